// The sender's rules, each written once: the job state machine, when a
// counter may be sealed, what an acknowledgement changes, and what time does.
// They work on devices a transaction has locked (DeviceWork) and record what
// they change in Changes; they touch no store and no clock of their own.
//
// The job state machine (every move appends an event to the job's history):
//
//   waiting   -> in_flight  sealed: counter allocated, bytes stored, one commit
//   waiting   -> expired    deadline passed before it was sealed: never sent
//   in_flight -> done       acknowledged run, or duplicate (accepted before)
//   in_flight -> refused    acknowledged refused by the application
//   in_flight -> unknown    acknowledged unknown or key spent; or covered by a
//                           stale store or a rollback
//   in_flight -> expiring   deadline passed: no longer republished
//   expiring  -> done, refused, unknown   as from in_flight
//   expiring  -> expired    it can no longer run: the device acknowledged a
//                           counter at least 64 above it, or moved to a newer
//                           key, or every copy's MQTT 5 message expiry passed
//                           (plus a margin for a copy delivered just before)
//
// Nothing leaves done, refused, expired or unknown; an acknowledgement that
// comes later is written into the history only.
//
// Sealing (the window rule): a counter c is sealed only while c minus the
// lowest counter of the device's in-flight jobs under the same key is at most
// 63, so that no command falls out of the device's 64-counter window before it
// arrives; expiring jobs are retired (no longer sent) and do not hold it. No
// counter at or above AUTH_COUNTER_SPENT is sealed: the device is shown spent
// and its jobs wait for a rotation. A rotation waits until no command under the
// old key is in flight, then seals under the next version from counter 1.
//
// Acknowledgements: a genuine one (auth_ack_open under the device's current or
// previous key version, on its acknowledgement topic) counts only with an
// uplink counter above the device's uplink window, which it then moves, in the
// commit of the job states it changes. Under the current version it
// resynchronises the counter: next becomes at least the reported highest + 1;
// a highest above anything allocated means the store is stale (its open jobs
// become unknown); a highest below one reported before means the device rolled
// back (its open jobs become unknown, next jumps to the highest sealed + 64); a
// highest at or above AUTH_COUNTER_SPENT marks the key spent.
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
};

// Moves job to `to`, recording the job and the event `why` in out. Throws
// std::logic_error for a move the machine above does not have.
void move_job(Job& job, JobState to, const std::string& why, std::int64_t now_ms, Changes& out);

// How many of w's waiting jobs may be sealed now (the window rule, the spent
// limit, a rotation waiting for its old commands); first switches the device
// to its next key version when a rotation may complete (recorded in out).
std::uint32_t sealable(DeviceWork& w, Changes& out);

// Applies the deadlines: waiting jobs past theirs expire, in-flight ones start
// expiring, expiring ones expire once every copy's broker expiry (plus the
// margin) has passed.
void apply_time(DeviceWork& w, std::int64_t now_ms, const Timing& t, Changes& out);

// The wait before copy number `publishes` + 1 of an unacknowledged job.
std::int64_t republish_wait(std::uint32_t publishes, const Timing& t);

// When the sender should look at w's device again (kNever: nothing to do
// until an acknowledgement or a new job): now when jobs may be sealed, else
// the earliest deadline, republish or broker-expiry time.
std::int64_t due_time(const DeviceWork& w, std::int64_t now_ms, const Timing& t);

enum class AckEffect {
    applied,  // genuine with a fresh uplink counter: recorded
    replayed  // genuine, but its uplink counter is not above the window: ignored
};

// Looks up a sealed job of the device by version and counter, in any state.
using FindSealed = std::function<std::optional<Job>(std::uint32_t version, std::uint32_t counter)>;

// Applies a genuine acknowledgement opened under key `version` to w (the
// rules above; find looks up jobs that are no longer open, for the history).
AckEffect apply_ack(DeviceWork& w, std::uint32_t version, const auth_ack_t& ack,
                    std::int64_t now_ms, Changes& out, const FindSealed& find);

}  // namespace mparse::fleet

#endif  // MPARSE_FLEET_RULES_H
