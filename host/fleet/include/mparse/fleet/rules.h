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
// the floor has grown by the lead (Timing::lead) and takes the floor then as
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

#include "mparse/auth.h"
#include "mparse/fleet/store.h"

namespace mparse::fleet {

// The device's replay window: the highest counter and the 63 below it.
constexpr std::uint32_t kWindow = 64;

struct Timing {
    std::int64_t republish_first_ms = 5000;  // a copy unacknowledged this long is sent again,
    std::int64_t republish_max_ms = 160000;  // the wait doubling up to this
    std::int64_t expiry_margin_ms = 10000;   // after the broker's expiry, for a copy in delivery
    std::uint32_t lead = 128;  // counters sealed may run this far ahead of the floor (a burst);
                               // a sender waits lead / 4 s after connecting to its store
};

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

// The wait before copy number `publishes` + 1 of an unacknowledged job.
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

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_RULES_H
