// `mparse_send run`: the sender's loop over one broker connection, on two
// threads. The store thread alone uses the store: it claims and seals a round
// through Sender and commits it while the network thread publishes the round
// before, records acknowledgements in batches, and has every in-flight job
// republished after each (re)connect and on its timer. The network thread
// alone uses the MQTT client: it publishes at QoS 1 only copies whose commit
// has returned, with at most max_inflight unacknowledged by the broker, and
// hands over the acknowledgements it receives. At most about two rounds of
// copies are in memory (the jobs stay in the store until their turn): memory
// does not grow with the fleet.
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
    bool until_idle = false;  // return once no job can still change (see run_sender)
    // With until_idle, once only acknowledgements can settle the jobs left
    // (expiring ones no rule of time will settle): how long to wait for one.
    std::int64_t idle_grace_ms = 5000;
    std::size_t max_inflight = 100;  // copies awaiting the broker's PUBACK
    std::size_t batch = 1000;        // devices a round claims; acknowledgements a commit records
    bool progress = false;           // a progress line on stderr
    Timing timing;
    const std::atomic<bool>* stop = nullptr;  // set by a signal handler: return soon
};

// Runs until stopped or, with until_idle, until no job can still change:
// none waiting or in flight, and none expiring; expiring jobs that a rule of
// time will settle (the broker's expiry of their copies) are waited for, and
// those only an acknowledgement can settle for idle_grace_ms after the last
// acknowledgement came in; then a line on stderr names them (the first ten)
// and says why they are still open. Throws BadInput when the
// broker cannot be reached or refuses (the store untouched), StoreError when
// the store fails.
void run_sender(Store& store, const MasterKey& master, const RunOptions& options);

// Milliseconds since the epoch.
std::int64_t now_ms();

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_RUNNER_H
