#include "mparse/fleet/rules.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

namespace mparse::fleet {

namespace {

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

// How many counters may be sealed now under the current key: the window rule,
// the lead over the floor and the spent limit (a pending rotation is decided
// before).
std::uint32_t room(const DeviceWork& w, const Floors& f)
{
    if (!f.open) {
        return 0;
    }
    const Device& d = w.device;
    const std::uint64_t first = first_counter(w, f);
    std::uint64_t low = first;
    for (const Job& j : w.open) {
        if (in_flight_under(j, d.key_version)) {
            low = std::min<std::uint64_t>(low, j.counter);
        }
    }
    // The first counter each rule refuses.
    const std::uint64_t end =
        std::min({low + kWindow, f.now + f.lead, std::uint64_t{AUTH_COUNTER_SPENT}});
    return first >= end ? 0 : static_cast<std::uint32_t>(end - first);
}

// Waiting jobs held only by the lead: the floor has to catch up first.
bool held_by_lead(const DeviceWork& w, const Floors& f)
{
    return f.open && first_counter(w, f) >= f.now + f.lead;
}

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

// The state an acknowledgement's result gives its command's job; none for a
// duplicate, which the window's bits decide.
std::optional<JobState> result_state(std::uint8_t result)
{
    switch (result) {
        case AUTH_ACK_RUN:
            return JobState::done;
        case AUTH_ACK_DUPLICATE:
            return std::nullopt;
        case AUTH_ACK_REFUSED:
            return JobState::refused;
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
    if (h >= AUTH_COUNTER_SPENT || ack.result == AUTH_ACK_KEY_SPENT) {
        d.spent = true;
    }
    if (h > d.next - 1) {
        d.stale = true;
        all_open_unknown(w, d.key_version,
                         "unknown: the device reported highest " + counter_text(h) +
                             ", above the " + counter_text(d.next - 1) +
                             " this store allocated (the store is stale, or the device resumed "
                             "its window above what it stored)",
                         now, out);
        d.next = std::uint64_t{h} + 1;
        d.acked_highest = h;
    } else if (h < d.acked_highest) {
        d.rolled_back = true;
        all_open_unknown(w, d.key_version,
                         "unknown: the device rolled back (it reported highest " + counter_text(h) +
                             " after " + counter_text(d.acked_highest) + ")",
                         now, out);
        d.next = std::max<std::uint64_t>(d.next, std::uint64_t{d.sealed_max} + kWindow);
        d.acked_highest = h;
    } else {
        d.acked_highest = h;
    }
}

// What an acknowledgement's window says of counter c under its key.
enum class Seen { accepted, refused, not_accepted, below_window, at_or_below_floor };

Seen seen_in(const auth_ack_t& a, std::uint32_t c)
{
    if (c <= a.floor) {
        return Seen::at_or_below_floor;  // such bits prove nothing
    }
    if (c > a.highest) {
        return Seen::not_accepted;
    }
    const std::uint32_t i = a.highest - c;
    if (i >= kWindow) {
        return Seen::below_window;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    if ((a.accepted & bit) == 0) {
        return Seen::not_accepted;
    }
    return (a.refused & bit) != 0 ? Seen::refused : Seen::accepted;
}

// Whether uplink counter u is recorded in d's uplink window.
bool recorded(const Device& d, std::uint64_t u)
{
    return u <= d.uplink && d.uplink - u < kWindow && ((d.uplink_seen >> (d.uplink - u)) & 1U) != 0;
}

// Whether every uplink counter from `from` to `to` is recorded: then no
// acknowledgement the device sent in between is missing. A reboot needs no
// check of its own: a device that accepted the command before it either
// answered (an uplink counter of the chain) or lost that answer with the
// reboot, whose uplink counters resume past a margin (a gap); and its window
// after the boot has the command at or below its floor (a pending counter, or
// stored + N above any counter it accepted), which nothing proves from.
bool unbroken(const Device& d, std::uint32_t from, std::uint32_t to)
{
    if (from == 0 || from > to) {
        return false;
    }
    for (std::uint64_t u = from; u <= to; ++u) {
        if (!recorded(d, u)) {
            return false;
        }
    }
    return true;
}

std::string ack_ref(const auth_ack_t& a)
{
    return "the acknowledgement with uplink " + std::to_string(a.uplink) + " (device highest " +
           std::to_string(a.highest) + ", floor " + std::to_string(a.floor) + ")";
}

// A job proven never accepted: expired once no copy can still be delivered.
void finish_not_run(Job& j, std::int64_t now, const Timing& t, Changes& out)
{
    if (j.state == JobState::in_flight) {
        move_job(j, JobState::expiring,
                 "expiring: it can no longer arrive in time; no longer republished", now, out);
    }
    if (!j.expiry_sure) {
        move_job(j, JobState::unknown,
                 "unknown: not run so far, but a copy without the broker's expiry may still be "
                 "delivered",
                 now, out);
    } else if (j.broker_expiry_ms <= now - t.expiry_margin_ms) {
        move_job(j, JobState::expired,
                 "expired: never run (it left the device's window unaccepted, every "
                 "acknowledgement in between recorded) and the broker's expiry of every copy has "
                 "passed",
                 now, out);
    } else {
        out.jobs.push_back(j);
    }
}

// The window of acknowledgement a (opened under version, its uplink counter
// recorded) applied to the open jobs of that version: accepted bits settle
// them; a job shown not accepted notes the uplink counter; one that left the
// window (only the newest acknowledgement judges that) is proven never run
// when every acknowledgement since it was shown not accepted is recorded, else
// unknown.
void read_window(DeviceWork& w, std::uint32_t version, const auth_ack_t& a, bool newest,
                 std::int64_t now, const Timing& t, Changes& out)
{
    for (Job& j : w.open) {
        if (!open_under(j, version)) {
            continue;
        }
        switch (seen_in(a, j.counter)) {
            case Seen::accepted:
                move_job(j, JobState::done, "done: shown accepted and run in " + ack_ref(a), now,
                         out);
                break;
            case Seen::refused:
                move_job(j, JobState::refused,
                         "refused: shown accepted and refused by the application in " + ack_ref(a),
                         now, out);
                break;
            case Seen::not_accepted:
                if (a.uplink > j.unseen_uplink) {
                    j.unseen_uplink = a.uplink;
                    out.jobs.push_back(j);
                }
                break;
            case Seen::below_window:
                if (!newest || j.not_run) {
                    break;
                }
                if (unbroken(w.device, j.unseen_uplink, a.uplink)) {
                    j.not_run = true;
                    finish_not_run(j, now, t, out);
                } else {
                    move_job(j, JobState::unknown,
                             "unknown: it fell below the device's window in " + ack_ref(a) +
                                 ", and no acknowledgement shows whether it ran",
                             now, out);
                }
                break;
            case Seen::at_or_below_floor:
                if (newest) {
                    move_job(j, JobState::unknown,
                             "unknown: at or below the device's window floor in " + ack_ref(a) +
                                 " (it restarted): nothing shows whether it ran",
                             now, out);
                }
                break;
        }
    }
}

// The device acknowledged under version, newer than any before: it has moved
// to that key and erased the older ones, whose commands can no longer run.
// Each is proven never run when the window of its key showed it not accepted
// and every acknowledgement from then up to this one (uplink counter
// `uplink`) is recorded; else unknown.
void settle_older_keys(DeviceWork& w, std::uint32_t version, std::uint32_t uplink, std::int64_t now,
                       const Timing& t, Changes& out)
{
    for (Job& j : w.open) {
        if (j.key_version >= version ||
            (j.state != JobState::in_flight && j.state != JobState::expiring)) {
            continue;
        }
        if (!j.not_run && uplink > 0 && j.unseen_uplink < uplink &&
            unbroken(w.device, j.unseen_uplink, uplink - 1)) {
            j.not_run = true;
        }
        if (j.not_run) {
            finish_not_run(j, now, t, out);
        } else {
            move_job(j, JobState::unknown,
                     "unknown: the device moved to key " + std::to_string(version) +
                         " and erased this one; no acknowledgement shows whether it ran",
                     now, out);
        }
    }
}

// The result the acknowledgement gives its own command's job (a duplicate
// is decided from the window).
void settle_job(DeviceWork& w, std::uint32_t version, const auth_ack_t& ack, std::int64_t now,
                Changes& out, const FindSealed& find)
{
    if (ack.command == 0) {
        return;  // no command's counter is 0
    }
    const std::string what = "acknowledged: " + ack_text(ack);
    // The job under the acknowledgement's own key version with its counter.
    const auto it = std::find_if(w.open.begin(), w.open.end(), [&](const Job& j) {
        return j.key_version == version && j.counter == ack.command;
    });
    if (it != w.open.end()) {
        Job& j = *it;
        if (!open_under(j, version)) {
            out.events.push_back({j.id, now, "late acknowledgement, state kept: " + what});
        } else if (const std::optional<JobState> to = result_state(ack.result)) {
            move_job(j, *to, what, now, out);
        } else {
            out.events.push_back({j.id, now, what});
        }
        return;
    }
    if (const std::optional<Job> j = find(version, ack.command)) {
        out.events.push_back({j->id, now, "late acknowledgement, state kept: " + what});
    }
}

// Records uplink counter u under the newest version: the newest moves the
// window up. Returns false when u was recorded before or lies below it.
bool record_uplink(Device& d, std::uint32_t u, bool* newest)
{
    if (u > d.uplink) {
        d.uplink_seen = auth_replay_shift(d.uplink_seen, d.uplink, u) | 1U;
        d.uplink = u;
        *newest = true;
        return true;
    }
    if (recorded(d, u) || d.uplink - u >= kWindow) {
        return false;
    }
    d.uplink_seen |= std::uint64_t{1} << (d.uplink - u);
    *newest = false;
    return true;
}

}  // namespace

void move_job(Job& job, JobState to, const std::string& why, std::int64_t now_ms, Changes& out)
{
    if (!allowed(job.state, to)) {
        throw std::logic_error(std::string("a job cannot move from ") + state_name(job.state) +
                               " to " + state_name(to));
    }
    job.state = to;
    if (to != JobState::in_flight) {
        job.next_publish_ms = kNever;
    }
    out.jobs.push_back(job);
    out.events.push_back({job.id, now_ms, why});
}

std::uint64_t counter_floor(std::int64_t clock_ms)
{
    return clock_ms <= kCounterEpochMs
               ? 0
               : static_cast<std::uint64_t>((clock_ms - kCounterEpochMs) / kFloorStepMs);
}

std::string floor_refusal(const Device& d, const Floors& f)
{
    if (!f.open || d.sealed_max == 0 || d.sealed_max < f.now + f.lead) {
        return {};
    }
    const std::uint64_t ahead = d.sealed_max - (f.now + f.lead) + 1;
    return "device " + d.id + ": the store sealed counter " + std::to_string(d.sealed_max) +
           " under key " + std::to_string(d.key_version) +
           ", above what the clock allows now (floor " + std::to_string(f.now) + " + lead " +
           std::to_string(f.lead) +
           "): this machine's clock (the database server's for "
           "PostgreSQL) has gone back, or the store comes from another machine whose clock "
           "runs ahead. Set the clock right, or wait until it has caught up (about " +
           std::to_string(ahead * kFloorStepMs / 1000 + 1) +
           " s), then run again; nothing was sealed";
}

std::uint64_t first_counter(const DeviceWork& w, const Floors& f)
{
    return std::max<std::uint64_t>(w.device.next, f.session);
}

std::uint32_t sealable(DeviceWork& w, const Floors& f, Changes& out)
{
    Device& d = w.device;
    if (d.rotate_to != 0 && !rotation_waits(w)) {
        switch_key(d);
        out.devices.push_back(d);
    }
    if (d.rotate_to != 0) {
        return 0;
    }
    const std::uint32_t n = room(w, f);
    if (n == 0 && f.open && first_counter(w, f) >= AUTH_COUNTER_SPENT && !d.spent) {
        d.spent = true;
        out.devices.push_back(d);
    }
    return std::min<std::uint32_t>(n, static_cast<std::uint32_t>(w.waiting.size()));
}

void apply_time(DeviceWork& w, std::int64_t now_ms, const Timing& t, Changes& out)
{
    for (Job& j : w.waiting) {
        if (j.state == JobState::waiting && j.deadline_ms <= now_ms) {
            move_job(j, JobState::expired, "expired: its deadline passed before it was sealed",
                     now_ms, out);
            --w.waiting_count;
        }
    }
    w.waiting.erase(std::remove_if(w.waiting.begin(), w.waiting.end(),
                                   [](const Job& j) { return j.state != JobState::waiting; }),
                    w.waiting.end());
    for (Job& j : w.open) {
        if (j.state == JobState::in_flight && j.deadline_ms <= now_ms) {
            move_job(j, JobState::expiring, "expiring: its deadline passed; no longer republished",
                     now_ms, out);
        } else if (j.state == JobState::expiring && j.not_run && j.expiry_sure &&
                   j.broker_expiry_ms <= now_ms - t.expiry_margin_ms) {
            finish_not_run(j, now_ms, t, out);
        }
    }
}

std::int64_t doubling_wait(std::uint32_t tries, std::int64_t first_ms, std::int64_t max_ms)
{
    std::int64_t wait = first_ms;
    for (std::uint32_t i = 1; i < tries && wait < max_ms; ++i) {
        wait *= 2;
    }
    return std::min(wait, max_ms);
}

std::int64_t republish_wait(std::uint32_t publishes, const Timing& t)
{
    return doubling_wait(publishes, t.republish_first_ms, t.republish_max_ms);
}

std::int64_t store_retry_wait(std::uint32_t attempt, const Policy& p)
{
    return doubling_wait(attempt, p.store_retry_first_ms, p.store_retry_max_ms);
}

std::int64_t reconnect_wait(std::uint32_t failures, const Policy& p)
{
    return doubling_wait(failures, p.reconnect_first_ms, p.reconnect_max_ms);
}

std::int64_t due_time(const DeviceWork& w, std::int64_t now_ms, const Timing& t, const Floors& f)
{
    const Device& d = w.device;
    if (d.rotate_to != 0 && !rotation_waits(w)) {
        return now_ms;
    }
    std::int64_t due = kNever;
    if (w.waiting_count > 0) {
        due = w.waiting_deadline_ms;
        if (!f.open) {
            due = std::min(due, now_ms + kFloorStepMs);  // sealed once the session opens
        } else if (d.rotate_to == 0 && room(w, f) > 0) {
            due = now_ms;
        } else if (d.rotate_to == 0 && held_by_lead(w, f)) {
            // The floor reaches first - lead + 1 after this many steps.
            const std::uint64_t steps = first_counter(w, f) - (f.now + f.lead) + 1;
            const std::uint64_t wait = std::min<std::uint64_t>(steps, 1U << 20) * kFloorStepMs;
            due = std::min(due, now_ms + static_cast<std::int64_t>(wait));
        }
    }
    for (const Job& j : w.open) {
        if (j.state == JobState::in_flight) {
            due = std::min({due, j.next_publish_ms, j.deadline_ms});
        } else if (j.state == JobState::expiring && j.not_run && j.expiry_sure) {
            due = std::min(due, j.broker_expiry_ms + t.expiry_margin_ms);
        }
    }
    return due;
}

AckEffect apply_ack(DeviceWork& w, std::uint32_t version, const auth_ack_t& ack,
                    std::int64_t now_ms, const Timing& t, Changes& out, const FindSealed& find)
{
    Device& d = w.device;
    const bool boot = ack.result == AUTH_ACK_BOOT;
    if (version < d.ack_version) {
        ++d.retired_acks;  // a retired key moves nothing
        out.devices.push_back(d);
        return AckEffect::retired;
    }
    bool newest = true;
    if (version > d.ack_version) {
        // The first under a newer key: the older keys' commands are judged on
        // the window kept so far, then the window restarts here.
        settle_older_keys(w, version, ack.uplink, now_ms, t, out);
        d.ack_version = version;
        d.uplink = ack.uplink;
        d.uplink_seen = 1;
    } else if (!record_uplink(d, ack.uplink, &newest)) {
        return AckEffect::replayed;
    }
    if (newest && version == d.key_version) {
        resynchronise(w, ack, now_ms, out);
    }
    if (boot) {
        if (newest) {
            // The device has just started: what it may have missed goes again now.
            for (Job& j : w.open) {
                if (j.state == JobState::in_flight) {
                    j.next_publish_ms = now_ms;
                    out.jobs.push_back(j);
                }
            }
        }
    } else {
        settle_job(w, version, ack, now_ms, out, find);
    }
    read_window(w, version, ack, newest, now_ms, t, out);
    out.devices.push_back(d);
    return AckEffect::applied;
}

int lease_part(const std::string& device_id)
{
    // FNV-1a: the same part for the same id in every runner, whatever the host.
    std::uint32_t h = 2166136261U;
    for (const char c : device_id) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 16777619U;
    }
    return static_cast<int>(h % static_cast<std::uint32_t>(kLeaseParts));
}

LeasePlan plan_leases(const std::vector<LeaseRow>& rows, std::int64_t now_ms, const std::string& me)
{
    std::vector<std::string> live{me};
    std::vector<bool> taken_by_other(kLeaseParts, false);
    std::vector<int> mine;
    for (const LeaseRow& r : rows) {
        if (r.part < 0 || r.until_ms <= now_ms) {
            continue;
        }
        if (r.holder != me && std::find(live.begin(), live.end(), r.holder) == live.end()) {
            live.push_back(r.holder);  // a partition or a heartbeat: a live runner
        }
        if (r.part >= kLeaseParts) {
            continue;
        }
        if (r.holder == me) {
            mine.push_back(r.part);
            continue;
        }
        taken_by_other[static_cast<std::size_t>(r.part)] = true;
    }
    std::sort(mine.begin(), mine.end());
    const std::size_t share =
        (static_cast<std::size_t>(kLeaseParts) + live.size() - 1) / live.size();
    LeasePlan plan;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        (i < share ? plan.renew : plan.give_back).push_back(mine[i]);
    }
    // Each live runner looks from its own place (its rank among the live
    // holders times the share), so that runners that share at the same
    // moment do not all reach for the same parts.
    std::sort(live.begin(), live.end());
    const auto rank =
        static_cast<std::size_t>(std::find(live.begin(), live.end(), me) - live.begin());
    const int start = static_cast<int>((rank * share) % static_cast<std::size_t>(kLeaseParts));
    for (int k = 0; k < kLeaseParts && plan.renew.size() + plan.take.size() < share; ++k) {
        const int part = (start + k) % kLeaseParts;
        if (!taken_by_other[static_cast<std::size_t>(part)] &&
            !std::binary_search(mine.begin(), mine.end(), part)) {
            plan.take.push_back(part);
        }
    }
    return plan;
}

}  // namespace mparse::fleet
