// `mparse_send run`: the sender's loop over one broker connection, on two
// threads. The store thread alone uses the store: it claims and seals a round
// through Sender and commits it while the network thread publishes the round
// before, records acknowledgements in batches, and has every in-flight job
// republished after each (re)connect and on its timer. The network thread
// alone uses the MQTT client: it publishes at QoS 1 only copies whose commit
// has returned, with at most max_inflight unacknowledged by the broker, and
// hands over the acknowledgements it receives. At most about two rounds of
// copies are in memory (the jobs stay in the store until their turn): memory
// does not grow with the fleet. Several runs on one store split the work
// (claims skip the devices another has locked) and the acknowledgements
// (AckRouting below).
#ifndef MPARSE_FLEET_RUNNER_H
#define MPARSE_FLEET_RUNNER_H

#include <atomic>
#include <cstddef>
#include <string>

#include "mparse/fleet/keys.h"
#include "mparse/fleet/rules.h"
#include "mparse/fleet/store.h"

namespace mparse::fleet {

// How runners on one store split the acknowledgements, so that each is
// recorded once (by one runner):
//   shared     MQTT 5 shared subscriptions ($share/mparse-FLEET/fleet/+/ack):
//              the broker hands each acknowledgement to one runner of the
//              group. A runner that dies keeps its broker session, which the
//              broker goes on handing its share: once the runner's heartbeat
//              lease runs out, a live runner drains that session and leaves it.
//   leases     each runner leases its share of kLeaseParts partitions of the
//              devices in the store (rules.h) and subscribes to the
//              acknowledgement topics of their devices; a dead runner's
//              partitions are taken over once its leases run out (the
//              policy's lease_ms, checked every lease_renew_ms). A topic
//              of a partition it gave back or lost stays subscribed until
//              a message comes on it while another runner holds that
//              partition (then it is left; the message is recorded all the
//              same), so that no acknowledgement falls between two runners.
//              Nothing is sealed while its subscriptions await the broker's
//              grant. Devices added while it runs are subscribed to within
//              20 lease rounds (a minute by default).
// With either, a killed runner's devices are taken over within lease_ms +
// lease_renew_ms (18 s by default), and what its broker session parked is
// drained then (at most drain_max_ms more); the in-flight copies it sealed are
// republished by the others when due, and the devices' answers to them (a
// duplicate answer for one already run) settle them.
//   automatic  shared where the broker offers it (MQTT 5 and not refused in
//              its CONNACK), else leases.
// Any runner records any acknowledgement: the store is shared, and the rules
// judge each on the recorded set, in whatever order it comes.
enum class AckRouting { automatic, shared, leases };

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
    Policy policy;                   // every wait, retry, reconnect and batching setting (rules.h)
    AckRouting acks = AckRouting::automatic;  // how runners split the acknowledgements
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
