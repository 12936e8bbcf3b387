// The sender's rules, each written once: the job state machine, when a
// counter may be sealed, what an acknowledgement proves, and what time does.
// They work on devices a transaction has locked (DeviceWork) and record what
// they change in Changes; they touch no store and no clock of their own.
//
// The job state machine (every move appends an event to the job's history):
//
//   waiting   -> in_flight  sealed: counter allocated, bytes stored, one commit
//   waiting   -> expired    deadline passed before it was sealed: never sent
//   in_flight -> done       acknowledged run, or shown accepted and not refused
//                           in the window an acknowledgement carries
//   in_flight -> refused    acknowledged refused, or shown accepted and refused
//   in_flight -> unknown    acknowledged unknown or key spent; at or below the
//                           device's window floor (it restarted); covered by a
//                           stale store or a rollback; out of the window or of
//                           the key with nothing to prove whether it ran
//   in_flight -> expiring   deadline passed: no longer republished
//   expiring  -> done, refused, unknown   as from in_flight
//   expiring  -> expired    proven never run and never to run: it left the
//                           device's window (or key) while the window showed
//                           it not accepted, every uplink counter from that
//                           acknowledgement to the one that showed it gone was
//                           recorded with no boot among them, and the broker's
//                           expiry of every copy (plus a margin) has passed
//
// Nothing leaves done, refused, expired or unknown; an acknowledgement that
// comes later is written into the history only. The broker's expiry of the
// copies alone proves nothing: it only ends the republishing.
//
// Counters (the clock floor): floor = (the store's clock - 2026-01-01 UTC) in
// quarter seconds. After each connection to the store a sender waits until
// the floor has grown by the lead (Policy::lead) and takes the floor then as
// its session floor: a device's first counter of the session is at least that,
// later ones follow on. No counter is sealed at floor + lead or above, so
// whatever a lost copy of the store allocated lies below the session floor of
// any later connection, provided the clock never went back. The window rule
// besides: a counter c is sealed only while c minus the lowest counter of the
// device's in-flight jobs under the same key is at most 63, so that no command
// falls out of the device's 64-counter window before it arrives (new jobs
// wait for old ones rather than jump past them); expiring jobs are retired
// and do not hold it. No counter at or above AUTH_COUNTER_SPENT is sealed: the
// device is shown spent and its jobs wait for a rotation. A rotation waits
// until no command under the old key is in flight, then seals under the next
// version (from the session floor: the floor does not depend on the key).
//
// Acknowledgements: a genuine one (auth_ack_open under the device's current
// or previous key version, on its acknowledgement topic). Under a version
// older than the newest acknowledged it is refused and counted (a retired key
// moves nothing). The sender keeps a 64-counter window of the uplink counters
// recorded under the newest version (restarted at the first acknowledgement
// under a new one); one already recorded or below the window is a replay. The
// newest (above the window) moves it and, under the current version,
// resynchronises the counter: next becomes at least the reported highest + 1;
// a highest above anything allocated means the store is stale (its open jobs
// become unknown); a highest below one reported before means the device rolled
// back (its open jobs become unknown, next jumps to the highest sealed + 64); a
// highest at or above AUTH_COUNTER_SPENT marks the key spent. The window bits
// of every acknowledgement (see auth.h) settle the jobs of its key.
#ifndef MPARSE_FLEET_RULES_H
#define MPARSE_FLEET_RULES_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mparse/auth.h"
#include "mparse/fleet/store.h"

namespace mparse::fleet {

// The device's replay window: the highest counter and the 63 below it.
constexpr std::uint32_t kWindow = 64;

// Every wait, retry, backoff, reconnect and batching setting of the fleet
// sender, each with its default and unit, in one place. The rules below, the
// store retries (sender.cpp), the broker reconnects (mqtt.cpp) and the run
// loop (runner.cpp) read them from here; the waits are the pure functions
// after the struct.
struct Policy {
    // Republishing (rules): copy 1 waits republish_first_ms for its answer,
    // each later copy twice as long as the one before, at most republish_max_ms.
    std::int64_t republish_first_ms = 5000;  // ms
    std::int64_t republish_max_ms = 160000;  // ms
    // After a copy's broker expiry, for a copy still in delivery.
    std::int64_t expiry_margin_ms = 10000;  // ms
    // Counters sealed may run this far ahead of the floor (a burst); a sender
    // waits lead / 4 s after connecting to its store.
    std::uint32_t lead = 128;  // counters (quarter seconds)

    // A store transaction that lost to another one (RetryError) is run again,
    // at most store_attempts times in all, after a wait that starts at
    // store_retry_first_ms and doubles up to store_retry_max_ms (a random
    // part of it: between half and all of it).
    int store_attempts = 50;                // attempts
    std::int64_t store_retry_first_ms = 1;  // ms
    std::int64_t store_retry_max_ms = 200;  // ms

    // The broker: the first answer to a connect is awaited this long; a lost
    // connection is tried again after reconnect_first_ms, each failed try
    // doubling the wait up to reconnect_max_ms.
    int connect_timeout_ms = 10000;         // ms
    std::int64_t reconnect_first_ms = 500;  // ms
    std::int64_t reconnect_max_ms = 8000;   // ms

    // The run loop (runner.cpp): acknowledgements received wait at most
    // ack_batch_ms for the commit that records them (or until a batch of
    // RunOptions::batch is there); a round that found nothing is followed by
    // the next one after idle_service_ms.
    std::int64_t ack_batch_ms = 20;      // ms
    std::int64_t idle_service_ms = 100;  // ms
    // After a (re)connect the broker first hands over what the session
    // queued (a device's boot may be among it): nothing is sealed until that
    // has come in and been recorded, i.e. until the acknowledgements pause
    // for drain_quiet_ms, at most drain_max_ms after the connect.
    std::int64_t drain_quiet_ms = 150;  // ms
    std::int64_t drain_max_ms = 3000;   // ms

    // Leases (runner.h): a runner holds its heartbeat and, on an MQTT 3.1.1
    // broker (no shared subscriptions), the partitions it leased for
    // lease_ms after it last renewed them, and renews every lease_renew_ms;
    // a dead runner's partitions and broker session are taken over once its
    // leases run out. The drain of a dead runner's session follows the
    // drain_quiet_ms and drain_max_ms above.
    std::int64_t lease_ms = 15000;       // ms
    std::int64_t lease_renew_ms = 3000;  // ms
    // A runner's first heartbeat comes this long before its first share, so
    // that runners starting together see each other.
    std::int64_t lease_announce_ms = 300;  // ms
    // The held partitions' topics are subscribed again every so many lease
    // rounds, for the devices added since.
    std::uint32_t resubscribe_rounds = 20;  // lease rounds
};

// The name the rules' settings had before they joined the others.
using Timing = Policy;

// first_ms for try 1, doubling with each later try, at most max_ms (the one
// backoff every wait below follows).
std::int64_t doubling_wait(std::uint32_t tries, std::int64_t first_ms, std::int64_t max_ms);

// The wait before store attempt number attempt + 1 (attempt >= 1), before its
// random part: doubling from store_retry_first_ms, at most store_retry_max_ms.
std::int64_t store_retry_wait(std::uint32_t attempt, const Policy& p);

// The wait before the next connect after `failures` failed tries in a row
// (failures >= 1): doubling from reconnect_first_ms, at most reconnect_max_ms.
std::int64_t reconnect_wait(std::uint32_t failures, const Policy& p);

// The counter floor's epoch (2026-01-01T00:00:00Z, in ms) and its rate: 4 a
// second, so that 2^32 lasts until 2060-01-10.
constexpr std::int64_t kCounterEpochMs = 1767225600000;
constexpr std::int64_t kFloorStepMs = 250;

// The floor at a clock reading (0 before the epoch).
std::uint64_t counter_floor(std::int64_t clock_ms);

// What a round knows of the floor.
struct Floors {
    bool open = false;          // a session floor was taken; until then nothing is sealed
    std::uint64_t session = 0;  // the floor when the wait after connecting ended
    std::uint64_t now = 0;      // the floor now (the store's clock)
    std::uint32_t lead = 128;
};

// When d's store has sealed a counter the floor does not allow (at floor +
// lead or above: the clock went back, or the store comes from a machine whose
// clock runs ahead), what to tell the operator; empty otherwise.
std::string floor_refusal(const Device& d, const Floors& f);

// Moves job to `to`, recording the job and the event `why` in out. Throws
// std::logic_error for a move the machine above does not have.
void move_job(Job& job, JobState to, const std::string& why, std::int64_t now_ms, Changes& out);

// How many of w's waiting jobs may be sealed now (the window rule, the spent
// limit, a rotation waiting for its old commands); first switches the device
// to its next key version when a rotation may complete (recorded in out).
std::uint32_t sealable(DeviceWork& w, const Floors& f, Changes& out);

// The first counter the next allocation for w takes.
std::uint64_t first_counter(const DeviceWork& w, const Floors& f);

// Applies the deadlines: waiting jobs past theirs expire, in-flight ones start
// expiring; expiring ones proven never run expire once every copy's broker
// expiry (plus the margin) has passed.
void apply_time(DeviceWork& w, std::int64_t now_ms, const Timing& t, Changes& out);

// The wait before copy number `publishes` + 1 of an unacknowledged job
// (publishes >= 1): doubling from republish_first_ms, at most republish_max_ms.
std::int64_t republish_wait(std::uint32_t publishes, const Timing& t);

// When the sender should look at w's device again (kNever: nothing to do
// until an acknowledgement or a new job): now when jobs may be sealed, else
// the earliest deadline, republish or broker-expiry time.
std::int64_t due_time(const DeviceWork& w, std::int64_t now_ms, const Timing& t, const Floors& f);

enum class AckEffect {
    applied,   // genuine with an uplink counter not recorded before: recorded
    replayed,  // genuine, but its uplink counter was recorded or lies below the window: ignored
    retired    // genuine, under a key older than the newest acknowledged: refused, counted
};

// Looks up a sealed job of the device by version and counter, in any state.
using FindSealed = std::function<std::optional<Job>(std::uint32_t version, std::uint32_t counter)>;

// Applies a genuine acknowledgement opened under key `version` to w (the
// rules above; find looks up jobs that are no longer open, for the history).
AckEffect apply_ack(DeviceWork& w, std::uint32_t version, const auth_ack_t& ack,
                    std::int64_t now_ms, const Timing& t, Changes& out, const FindSealed& find);

// --- Runners that split the devices (an MQTT 3.1.1 broker) -----------------
// Without shared subscriptions each runner subscribes to the acknowledgement
// topics of the devices of the partitions it leases, so that each
// acknowledgement reaches one live runner. A device's partition:
constexpr int kLeaseParts = 64;
int lease_part(const std::string& device_id);

// Parts from kLeaseParts on are the runners' heartbeats (kLeaseParts + the
// runner's slot): they count a runner as live without a partition.
//
// What a runner does with the leases after reading them (rows as read, the
// store's clock now): renew those it holds, take free or run-out ones up to
// its share (kLeaseParts over the live holders of any part, itself counted,
// rounded up),
// and give back what it holds beyond the share (the highest parts first) so
// that a runner that joins gets its share. It looks for parts to take from
// its rank among the live holders (by name) times the share, round the end,
// so that runners sharing at once reach for different parts.
struct LeasePlan {
    std::vector<int> renew;
    std::vector<int> take;
    std::vector<int> give_back;
};
struct LeaseRow {
    int part = 0;
    std::string holder;
    std::int64_t until_ms = 0;
};
LeasePlan plan_leases(const std::vector<LeaseRow>& rows, std::int64_t now_ms,
                      const std::string& me);

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_RULES_H
