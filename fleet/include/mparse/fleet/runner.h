// `mparse_send run`: the sender's loop over one broker connection. It claims
// and seals through Sender, publishes at QoS 1 with at most max_inflight
// copies unacknowledged by the broker (so that nothing queues up in memory:
// the jobs stay in the store until their turn), republishes every in-flight
// job after each (re)connect and on its timer, and records acknowledgements in
// batches. Memory does not grow with the fleet.
#ifndef MPARSE_FLEET_RUNNER_H
#define MPARSE_FLEET_RUNNER_H

#include <atomic>
#include <cstddef>
#include <string>

#include "mparse/fleet/keys.h"
#include "mparse/fleet/rules.h"
#include "mparse/fleet/store.h"

namespace mparse::fleet {

struct RunOptions {
    std::string host;
    int port = 1883;
    bool until_idle = false;         // return once no job is waiting or in flight
    std::size_t max_inflight = 100;  // copies awaiting the broker's PUBACK
    std::size_t batch = 1000;        // devices a round claims; acknowledgements a commit records
    bool progress = false;           // a progress line on stderr
    Timing timing;
    const std::atomic<bool>* stop = nullptr;  // set by a signal handler: return soon
};

// Runs until stopped or, with until_idle, until idle. Throws BadInput when the
// broker cannot be reached or refuses (the store untouched), StoreError when
// the store fails.
void run_sender(Store& store, const MasterKey& master, const RunOptions& options);

// Milliseconds since the epoch.
std::int64_t now_ms();

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_RUNNER_H
