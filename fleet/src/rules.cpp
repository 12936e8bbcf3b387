/*
 * Decides what happens to one device's jobs and counters when commands are to be sealed, when time
 * passes and when an acknowledgement comes in. sealable, apply_time and apply_ack change the
 * locked DeviceWork in place and append the changed jobs, the device and the history lines to
 * Changes; due_time only reads. Job states change through move_job alone, which checks each move
 * against one table. Moved jobs stay in w.open for the rest of the call, so the later steps of an
 * acknowledgement test the state again.
 */
#include "mparse/fleet/rules.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace mparse::fleet {

namespace {

// Staying in the same state is not a move either, so callers test a job's state before they move
// it.
bool allowed(JobState from, JobState to)
{
    switch (from) {
        case JobState::waiting:
            return to == JobState::in_flight || to == JobState::expired;
        case JobState::in_flight:
            return to == JobState::done || to == JobState::refused || to == JobState::unknown ||
                   to == JobState::expiring;
        case JobState::expiring:
            return to == JobState::done || to == JobState::refused || to == JobState::unknown ||
                   to == JobState::expired;
        default:
            return false;
    }
}

bool open_under(const Job& j, std::uint32_t version)
{
    return j.key_version == version &&
           (j.state == JobState::in_flight || j.state == JobState::expiring);
}

// Leaves out expiring jobs, which is what keeps them from holding back the window or a rotation.
bool in_flight_under(const Job& j, std::uint32_t version)
{
    return j.key_version == version && j.state == JobState::in_flight;
}

// A rotation that has to wait: commands under the old key are still in flight.
bool rotation_waits(const DeviceWork& w)
{
    if (w.device.rotate_to == 0) {
        return false;
    }
    return std::any_of(w.open.begin(), w.open.end(),
                       [&](const Job& j) { return in_flight_under(j, w.device.key_version); });
}

// How many counters may be sealed now under the current key: the window rule
// and the spent limit (a pending rotation is decided before).
std::uint32_t room(const DeviceWork& w)
{
    const Device& d = w.device;
    // Starting at next gives the full 64 counters when nothing is in flight. With next 70 and the
    // lowest in-flight counter 10, window_end is 74 and four counters, 70 to 73, may be sealed.
    std::uint64_t low = d.next;
    for (const Job& j : w.open) {
        if (in_flight_under(j, d.key_version)) {
            low = std::min<std::uint64_t>(low, j.counter);
        }
    }
    const std::uint64_t window_end = low + kWindow;  // first counter the window rule refuses
    // Returning here keeps the unsigned subtraction below from wrapping. As low is at most next,
    // the result is at most 64 and fits the narrower type.
    if (d.next >= window_end || d.next >= AUTH_COUNTER_SPENT) {
        return 0;
    }
    const std::uint64_t n = std::min<std::uint64_t>(window_end, AUTH_COUNTER_SPENT) - d.next;
    return static_cast<std::uint32_t>(n);
}

// Counters belong to a key, so all that is derived from them starts afresh. uplink is left alone:
// the device's uplink window carries on across keys.
void switch_key(Device& d)
{
    d.key_version = d.rotate_to;
    d.rotate_to = 0;
    d.next = 1;
    d.sealed_max = 0;
    d.acked_highest = 0;
    d.spent = false;
    d.rolled_back = false;
    d.stale = false;
}

std::string counter_text(std::uint64_t c) { return std::to_string(c); }

// Every open job under version becomes unknown, for the reason given.
void all_open_unknown(DeviceWork& w, std::uint32_t version, const std::string& why,
                      std::int64_t now, Changes& out)
{
    for (Job& j : w.open) {
        if (open_under(j, version)) {
            move_job(j, JobState::unknown, why, now, out);
        }
    }
}

// The state an acknowledgement's result gives a job, and its history line.
JobState result_state(std::uint8_t result)
{
    switch (result) {
        case AUTH_ACK_RUN:
        case AUTH_ACK_DUPLICATE:
            return JobState::done;
        case AUTH_ACK_REFUSED:
            return JobState::refused;
        // Takes every other value, key spent included. A boot report does not get here, because
        // apply_ack handles it without settling a job.
        default:
            return JobState::unknown;
    }
}

const char* result_text(std::uint8_t result)
{
    switch (result) {
        case AUTH_ACK_RUN:
            return "run";
        case AUTH_ACK_DUPLICATE:
            return "duplicate (accepted before)";
        case AUTH_ACK_UNKNOWN:
            return "unknown (too old to judge, or the device restarted while acting on it)";
        case AUTH_ACK_REFUSED:
            return "refused by the application";
        case AUTH_ACK_BOOT:
            return "boot";
        default:
            return "key spent";
    }
}

std::string ack_text(const auth_ack_t& ack)
{
    return std::string(result_text(ack.result)) + "; device highest " +
           std::to_string(ack.highest) + ", uplink " + std::to_string(ack.uplink);
}

// The device-wide rules of an acknowledgement under the current key.
void resynchronise(DeviceWork& w, const auth_ack_t& ack, std::int64_t now, Changes& out)
{
    Device& d = w.device;
    const std::uint32_t h = ack.highest;
    // Stands apart from the comparisons below, so a spent key can be found stale or rolled back as
    // well.
    if (h >= AUTH_COUNTER_SPENT || ack.result == AUTH_ACK_KEY_SPENT) {
        d.spent = true;
    }
    // next - 1 is the last counter allocated. With next 41 and a reported highest of 45 the store
    // is stale and next becomes 46. The reason text quotes the old next, so it is built before
    // next changes.
    if (h > d.next - 1) {
        d.stale = true;
        all_open_unknown(w, d.key_version,
                         "unknown: the device reported highest " + counter_text(h) +
                             ", above the " + counter_text(d.next - 1) +
                             " this store allocated (the store is stale, or the device resumed "
                             "its window above what it stored)",
                         now, out);
        // Widened before adding, so that the largest 32-bit value does not wrap to 0.
        d.next = std::uint64_t{h} + 1;
        d.acked_highest = h;
    } else if (h < d.acked_highest) {
        d.rolled_back = true;
        all_open_unknown(w, d.key_version,
                         "unknown: the device rolled back (it reported highest " + counter_text(h) +
                             " after " + counter_text(d.acked_highest) + ")",
                         now, out);
        // With 60 as the highest sealed counter and next 61, next jumps to 124. The max keeps next
        // from moving back when it is already higher.
        d.next = std::max<std::uint64_t>(d.next, std::uint64_t{d.sealed_max} + kWindow);
        // The lower value is kept, so that the next report of the same highest is not taken for
        // another rollback.
        d.acked_highest = h;
    } else {
        d.acked_highest = h;
    }
}

// Expiring jobs under version that lie 64 or more below the device's highest
// can no longer run.
void expire_below_window(DeviceWork& w, std::uint32_t version, std::uint32_t highest,
                         std::int64_t now, Changes& out)
{
    // Counter 10 expires at highest 74, since 10 + 64 <= 74, but is still inside the window at 73.
    // In-flight jobs are passed over, as the state machine has no move from in_flight to expired.
    for (Job& j : w.open) {
        if (j.key_version == version && j.state == JobState::expiring &&
            std::uint64_t{j.counter} + kWindow <= highest) {
            move_job(j, JobState::expired,
                     "expired: the device acknowledged counter " + counter_text(highest) +
                         ", 64 or more above it",
                     now, out);
        }
    }
}

// Commands under keys older than version can no longer run: the device has
// moved to version and erased the old key.
void expire_older_keys(DeviceWork& w, std::uint32_t version, std::int64_t now, Changes& out)
{
    // The version test is strict, so jobs under the acknowledged key itself stay as they are.
    for (Job& j : w.open) {
        if (j.key_version < version && j.state == JobState::expiring) {
            move_job(j, JobState::expired,
                     "expired: the device moved to key " + std::to_string(version) +
                         " and erased this one",
                     now, out);
        }
    }
}

// Looks for the acknowledged job among those at hand, then through find, and moves it only if it
// is still open. A command found in neither place is passed over without a history line.
void settle_job(DeviceWork& w, std::uint32_t version, const auth_ack_t& ack, std::int64_t now,
                Changes& out, const FindSealed& find)
{
    if (ack.command == 0) {
        return;  // no command's counter is 0
    }
    const std::string what = "acknowledged: " + ack_text(ack);
    for (Job& j : w.open) {
        if (j.key_version == version && j.counter == ack.command) {
            // Earlier steps of the same acknowledgement may have closed the job, for instance as
            // unknown after a rollback. The result then goes into the history only.
            if (open_under(j, version)) {
                move_job(j, result_state(ack.result), what, now, out);
                return;
            }
            out.events.push_back({j.id, now, "late acknowledgement, state kept: " + what});
            return;
        }
    }
    if (const std::optional<Job> j = find(version, ack.command)) {
        out.events.push_back({j->id, now, "late acknowledgement, state kept: " + what});
    }
}

}  // namespace

void move_job(Job& job, JobState to, const std::string& why, std::int64_t now_ms, Changes& out)
{
    // Checked before anything changes, so a forbidden move leaves both job and out untouched.
    if (!allowed(job.state, to)) {
        throw std::logic_error(std::string("a job cannot move from ") + state_name(job.state) +
                               " to " + state_name(to));
    }
    job.state = to;
    // Only in-flight jobs are sent again. The timer is cleared before the job is recorded, so that
    // the record carries the cleared value.
    if (to != JobState::in_flight) {
        job.next_publish_ms = kNever;
    }
    out.jobs.push_back(job);
    out.events.push_back({job.id, now_ms, why});
}

std::uint32_t sealable(DeviceWork& w, Changes& out)
{
    Device& d = w.device;
    // The rotation is decided first. If it completes, the room below is counted under the new key
    // from counter 1; if it has to wait, nothing is sealed.
    if (d.rotate_to != 0 && !rotation_waits(w)) {
        switch_key(d);
        out.devices.push_back(d);
    }
    if (d.rotate_to != 0) {
        return 0;
    }
    const std::uint32_t n = room(w);
    // No room can also mean a full window, so the counter itself is tested. Testing the flag too
    // records the device once, not on every call.
    if (n == 0 && d.next >= AUTH_COUNTER_SPENT && !d.spent) {
        d.spent = true;
        out.devices.push_back(d);
    }
    return std::min<std::uint32_t>(n, static_cast<std::uint32_t>(w.waiting.size()));
}

void apply_time(DeviceWork& w, std::int64_t now_ms, const Timing& t, Changes& out)
{
    // A deadline equal to now counts as passed, here and for the open jobs below.
    for (Job& j : w.waiting) {
        if (j.state == JobState::waiting && j.deadline_ms <= now_ms) {
            move_job(j, JobState::expired, "expired: its deadline passed before it was sealed",
                     now_ms, out);
            // waiting_count is held apart from the vector, so it has to follow each move; due_time
            // relies on it.
            --w.waiting_count;
        }
    }
    // Erased after the loop, since removing elements during it would invalidate the iteration.
    w.waiting.erase(std::remove_if(w.waiting.begin(), w.waiting.end(),
                                   [](const Job& j) { return j.state != JobState::waiting; }),
                    w.waiting.end());
    // Each job takes one branch per call, so a job that starts expiring now can expire in a later
    // call at the earliest.
    for (Job& j : w.open) {
        if (j.state == JobState::in_flight && j.deadline_ms <= now_ms) {
            move_job(j, JobState::expiring, "expiring: its deadline passed; no longer republished",
                     now_ms, out);
        } else if (j.state == JobState::expiring && j.expiry_sure &&
                   j.broker_expiry_ms <= now_ms - t.expiry_margin_ms) {
            // With a broker expiry of 50000 and a margin of 10000 the job expires from 60000 on.
            // Without expiry_sure, time alone does not end it.
            move_job(j, JobState::expired, "expired: the broker's expiry of every copy has passed",
                     now_ms, out);
        }
    }
}

std::int64_t republish_wait(std::uint32_t publishes, const Timing& t)
{
    // With the default timing the wait is 5000 after one publish, 10000 after two and 160000 from
    // six on. Doubling stops at the limit, so a large count cannot overflow; the min below trims a
    // last doubling that overshoots.
    std::int64_t wait = t.republish_first_ms;
    for (std::uint32_t i = 1; i < publishes && wait < t.republish_max_ms; ++i) {
        wait *= 2;
    }
    return std::min(wait, t.republish_max_ms);
}

std::int64_t due_time(const DeviceWork& w, std::int64_t now_ms, const Timing& t)
{
    const Device& d = w.device;
    // The key switch that sealable would make is due at once, even when no job is waiting.
    if (d.rotate_to != 0 && !rotation_waits(w)) {
        return now_ms;
    }
    std::int64_t due = kNever;
    if (w.waiting_count > 0) {
        // Without room, or while a rotation waits, the waiting jobs need attention only when their
        // deadline comes.
        due = d.rotate_to == 0 && room(w) > 0 ? now_ms : w.waiting_deadline_ms;
    }
    for (const Job& j : w.open) {
        if (j.state == JobState::in_flight) {
            due = std::min({due, j.next_publish_ms, j.deadline_ms});
        } else if (j.state == JobState::expiring && j.expiry_sure) {
            // The same moment from which apply_time expires the job.
            due = std::min(due, j.broker_expiry_ms + t.expiry_margin_ms);
        }
    }
    return due;
}

AckEffect apply_ack(DeviceWork& w, std::uint32_t version, const auth_ack_t& ack,
                    std::int64_t now_ms, Changes& out, const FindSealed& find)
{
    Device& d = w.device;
    // An equal counter is a replay too. Nothing has been changed at this point, so a replay leaves
    // no trace.
    if (ack.uplink <= d.uplink) {
        return AckEffect::replayed;
    }
    d.uplink = ack.uplink;
    d.ack_version = version;
    // Counters under the previous key cannot be compared with next or acked_highest, which belong
    // to the current one, so an older version skips the device-wide rules.
    if (version == d.key_version) {
        resynchronise(w, ack, now_ms, out);
        expire_older_keys(w, version, now_ms, out);
    }
    // Holds for the previous key as well, because it compares only counters under the same
    // version.
    expire_below_window(w, version, ack.highest, now_ms, out);
    if (ack.result == AUTH_ACK_BOOT) {
        // The device has just started: what it may have missed goes again now.
        for (Job& j : w.open) {
            // The state does not change, so the job is recorded directly, without move_job or a
            // history line. Jobs that resynchronise has just made unknown are passed over.
            if (j.state == JobState::in_flight) {
                j.next_publish_ms = now_ms;
                out.jobs.push_back(j);
            }
        }
    } else {
        settle_job(w, version, ack, now_ms, out, find);
    }
    // Recorded last, so that the entry carries all the changes made above.
    out.devices.push_back(d);
    return AckEffect::applied;
}

}  // namespace mparse::fleet
