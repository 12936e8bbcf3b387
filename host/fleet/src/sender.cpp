/*
 * Runs sending rounds and books acknowledgements, each in one store transaction that starts over
 * when it loses to another. A round claims the due devices, checks them against floors made from
 * the clock, hands out stored frames again, then allocates counters and seals waiting jobs; the
 * caller gets the frames after the commit, so what it publishes is already stored.
 * Acknowledgements are opened with keys from the same cache, applied to their device's jobs and
 * written with its new due time. The session floor opens once the clock has passed the end of a
 * wait that has to be started first.
 */
#include "mparse/fleet/sender.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace mparse::fleet {

namespace {

constexpr std::size_t kCopiesPerDevice = 2;  // a round's copies per device it may claim

// Runs f again while it loses to another transaction (RetryError), at most
// p.store_attempts times, with the policy's doubling wait in between: a
// random part of it, so that two senders that collided do not collide again
// in step.
template <typename F>
auto with_retry(const Policy& p, F f) -> decltype(f())
{
    // One generator per thread, seeded on the thread's first use, so the draws need no lock.
    thread_local std::minstd_rand jitter(std::random_device{}());
    for (std::uint32_t attempt = 1;; ++attempt) {
        try {
            return f();
        } catch (const RetryError&) {
            // An attempt count of 0 or below still runs f once. With store_attempts at 3, the
            // first two losses wait and go round again, and the third passes its RetryError on to
            // the caller.
            if (attempt >= static_cast<std::uint32_t>(std::max(p.store_attempts, 1))) {
                throw;
            }
        }
        const std::int64_t wait = store_retry_wait(attempt, p);
        if (wait > 0) {
            std::uniform_int_distribution<std::int64_t> part(wait / 2, wait);
            std::this_thread::sleep_for(std::chrono::milliseconds(part(jitter)));
        }
    }
}

// Rounds the time left up to whole seconds, so a copy does not expire ahead of its deadline: 1500
// ms left gives (1500 + 999) / 1000 = 2. A deadline already reached gives 1, not 0, and a very
// distant one is capped at what 32 bits hold.
std::uint32_t expiry_seconds(std::int64_t deadline_ms, std::int64_t now_ms)
{
    const std::int64_t left = deadline_ms - now_ms;
    const std::int64_t s = left <= 0 ? 1 : (left + 999) / 1000;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(s, 0xFFFFFFFF));
}

constexpr std::size_t kKeyCacheSize = 4096;

// Opens an acknowledgement under the device's current key, then its previous
// one; returns the version, or 0 when neither opens it.
std::uint32_t open_ack(KeyCache& keys, const Device& d, const Incoming& in, auth_ack_t* ack)
{
    // The second condition stops the loop after two versions: at key 3 it tries 3 and 2, and v = 1
    // fails because 2 < 3. At key 1 it tries that one alone, since v >= 1 keeps 0 free to mean
    // that no key opened it.
    for (std::uint32_t v = d.key_version; v >= 1 && v + 1 >= d.key_version; --v) {
        const auth_result_t r = auth_ack_open(
            &keys.get(v, d.id), in.topic.data(), static_cast<std::int32_t>(in.topic.size()),
            in.payload.data(), static_cast<std::int32_t>(in.payload.size()), ack);
        if (r == AUTH_OK) {
            return v;
        }
    }
    return 0;
}

}  // namespace

// The capacity must be at least 1: get() makes room by taking the last entry of the list, which
// has to exist.
KeyCache::KeyCache(const MasterKey& master, std::size_t capacity)
    : master_(master), capacity_(capacity)
{
}

KeyCache::~KeyCache()
{
    // Key material is wiped before its memory is given back; get() does the same for an entry it
    // evicts.
    for (Entry& e : order_) {
        auth_key_wipe(&e.key);
    }
}

// Finds or derives the key of one device at one version, most recently used first. The reference
// points into the list and holds until a later get() evicts that entry, so use it before asking
// for many others. Versions have to fit in 8 bits, as the cast for the derivation cuts off the
// rest.
const auth_key_t& KeyCache::get(std::uint32_t version, const std::string& id)
{
    std::string name = std::to_string(version) + ":" + id;
    const auto it = by_name_.find(name);
    if (it != by_name_.end()) {
        // Splicing relinks the node without copying the key, so the iterator kept in by_name_
        // stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->key;
    }
    if (order_.size() >= capacity_) {
        auth_key_wipe(&order_.back().key);
        // The map entry goes before the list node, because its name is read from that node.
        by_name_.erase(order_.back().name);
        order_.pop_back();
    }
    order_.push_front({name, master_.device_key(static_cast<std::uint8_t>(version), id)});
    by_name_[std::move(name)] = order_.begin();
    return order_.front().key;
}

Sender::Sender(Store& store, const MasterKey& master, Policy policy)
    : store_(store),
      keys_(master, kKeyCacheSize),
      timing_(policy),
      clock_([](Transaction& t) { return t.clock_ms(); })
{
}

// Opens the session floor as a side effect when start_session()'s wait has run out, so a sender
// that does not block in open_session() gets its session during an ordinary round. The floor is
// fixed at that moment, while f.now follows the clock on every call.
Floors Sender::floors(Transaction& txn)
{
    const std::int64_t clock = clock_(txn);
    if (session_started_ && !session_open_ && clock >= session_until_) {
        session_floor_ = counter_floor(clock);
        session_open_ = true;
    }
    Floors f;
    f.open = session_open_;
    f.session = session_floor_;
    f.now = counter_floor(clock);
    f.lead = timing_.lead;
    return f;
}

std::int64_t Sender::read_clock()
{
    return with_retry(timing_, [&] {
        std::unique_ptr<Transaction> txn = store_.begin();
        return clock_(*txn);
    });
}

void Sender::start_session()
{
    // Whatever an earlier connection sealed lies below its floor + lead:
    // below the floor once it has grown by the lead from here.
    session_until_ = read_clock() + std::int64_t{timing_.lead} * kFloorStepMs;
    session_started_ = true;
    session_open_ = false;
}

// Blocks through the caller's sleep until the wait is over. The clock is read again after each
// sleep rather than assumed to have advanced, so a sleep that returns early just leads to another,
// shorter one.
void Sender::open_session(const std::function<void(std::int64_t ms)>& sleep)
{
    start_session();
    for (;;) {
        const std::int64_t clock = read_clock();
        if (clock >= session_until_) {
            session_floor_ = counter_floor(clock);
            session_open_ = true;
            return;
        }
        sleep(session_until_ - clock);
    }
}

std::vector<Outgoing> Sender::service(std::int64_t now_ms, std::size_t max_devices)
{
    return with_retry(timing_, [&] { return service_once(now_ms, max_devices); });
}

AckTally Sender::record_acks(const std::vector<Incoming>& acks, std::int64_t now_ms)
{
    if (acks.empty()) {
        return {};
    }
    return with_retry(timing_, [&] { return record_once(acks, now_ms); });
}

// Changes the job as well as building the message, so call it before the job is copied into the
// changes to be written. With a deadline at 10000 and now at 8500 the copy lives 2 s, and
// broker_expiry_ms becomes at least 10500; the maximum keeps the latest end of any copy handed
// out. Without broker expiry, expiry_sure is cleared.
Outgoing Sender::copy_of(Job& job, const Device& d, std::int64_t now_ms) const
{
    Outgoing o;
    o.job_id = job.id;
    o.topic = d.cmd_topic;
    o.frame = job.sealed;
    if (broker_expiry_) {
        o.expiry_s = expiry_seconds(job.deadline_ms, now_ms);
        job.broker_expiry_ms =
            std::max(job.broker_expiry_ms, now_ms + std::int64_t{o.expiry_s} * 1000);
    } else {
        job.expiry_sure = false;
    }
    return o;
}

// Seals the first n waiting jobs with consecutive counters and moves them to the open ones; n must
// not exceed w.waiting.size(). With first = 100 and n = 3 the jobs get 100, 101 and 102,
// sealed_max ends at 102 and next at 103. The key reference stays good because nothing in the loop
// calls keys_.get() again.
void Sender::seal(DeviceWork& w, std::uint64_t first, std::uint32_t n, std::int64_t now_ms,
                  Changes& out, std::vector<Outgoing>& sends) const
{
    Device& d = w.device;
    const auth_key_t& key = keys_.get(d.key_version, d.id);
    for (std::uint32_t i = 0; i < n; ++i) {
        Job& j = w.waiting[i];
        const auto counter = static_cast<std::uint32_t>(first + i);
        std::uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
        const int len = auth_seal_r(&key, &d.seq, d.cmd_topic.data(),
                                    static_cast<std::int32_t>(d.cmd_topic.size()), j.cmd, j.flags,
                                    counter, j.body.data(),
                                    static_cast<std::int32_t>(j.body.size()), frame, sizeof frame);
        if (len < 0) {
            // Throwing here abandons the whole round: the transaction is not committed, so neither
            // the counters nor the jobs sealed before this one are stored.
            throw StoreError("job " + std::to_string(j.id) + " cannot be sealed");
        }
        j.key_version = d.key_version;
        j.counter = counter;
        j.sealed.assign(frame, frame + len);
        j.publishes = 1;
        j.next_publish_ms = now_ms + republish_wait(1, timing_);
        sends.push_back(copy_of(j, d, now_ms));
        move_job(j, JobState::in_flight,
                 "sealed under key " + std::to_string(d.key_version) + " with counter " +
                     std::to_string(counter),
                 now_ms, out);
        d.sealed_max = counter;
        w.open.push_back(j);
    }
    d.next = first + n;
    w.waiting.erase(w.waiting.begin(), w.waiting.begin() + n);
    w.waiting_count -= n;
}

// One attempt at a sending round. Everything it builds is local and returned after the commit, so
// an attempt that is repeated leaves no frames behind from the one that lost.
std::vector<Outgoing> Sender::service_once(std::int64_t now_ms, std::size_t max_devices)
{
    std::unique_ptr<Transaction> txn = store_.begin();
    std::vector<DeviceWork> work = txn->claim_due(now_ms, max_devices, kWindow);
    const Floors f = floors(*txn);
    // All claimed devices are checked before any is changed, so one refused floor stops the round
    // with nothing written.
    for (const DeviceWork& w : work) {
        const std::string refusal = floor_refusal(w.device, f);
        if (!refusal.empty()) {
            throw ClockError(refusal);
        }
    }
    Changes out;
    std::vector<std::vector<Outgoing>> sends(work.size());
    std::vector<Allocation> wanted;
    std::vector<std::size_t> wanted_by;
    // The copies a round hands out: what the sender holds in memory stays
    // bounded whatever the devices have waiting; the rest stays due.
    std::size_t budget = kCopiesPerDevice * max_devices;
    for (std::size_t i = 0; i < work.size(); ++i) {
        DeviceWork& w = work[i];
        // Time is applied first, so the loop below sees the states it leaves and does not resend a
        // job that is no longer in flight.
        apply_time(w, now_ms, timing_, out);
        for (Job& j : w.open) {
            // A resend reuses the stored frame and its counter and allocates nothing. With
            // max_devices = 100 the budget starts at 200 copies; a job passed over at 0 keeps its
            // old next_publish_ms, so a later round picks it up.
            if (j.state == JobState::in_flight && j.next_publish_ms <= now_ms && budget > 0) {
                --budget;
                ++j.publishes;
                j.next_publish_ms = now_ms + republish_wait(j.publishes, timing_);
                sends[i].push_back(copy_of(j, w.device, now_ms));
                out.jobs.push_back(j);
            }
        }
        const auto n =
            static_cast<std::uint32_t>(std::min<std::size_t>(sealable(w, f, out), budget));
        budget -= n;
        if (n > 0) {
            wanted.push_back({w.device.id, n, f.session});
            wanted_by.push_back(i);
        }
    }
    // A key switch moved a device's next counter: its row goes first, so that
    // the allocation counts from it.
    compact(out);
    txn->write(out);
    out = Changes{};
    const std::vector<std::uint64_t> firsts =
        wanted.empty() ? std::vector<std::uint64_t>{} : txn->allocate(wanted);
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        const std::size_t i = wanted_by[k];
        // The first counter is worked out here as well and must agree with the store's answer; a
        // difference means that the row was changed by someone else despite the lock.
        if (firsts[k] != first_counter(work[i], f)) {
            throw StoreError("device " + work[i].device.id +
                             ": the counter moved while the device was locked");
        }
        seal(work[i], firsts[k], wanted[k].count, now_ms, out, sends[i]);
    }
    // Due times are worked out last, from the jobs as resending and sealing left them, and each
    // claimed device is written even if it sent nothing.
    for (DeviceWork& w : work) {
        w.device.due_ms = due_time(w, now_ms, timing_, f);
        out.devices.push_back(w.device);
    }
    compact(out);
    txn->write(out);
    if (!wanted.empty()) {
        crash_point("after-allocate");
    }
    txn->commit();
    if (!wanted.empty()) {
        crash_point("after-commit");
    }
    // Copies are joined device by device, and within a device the resent ones come before the
    // newly sealed, which carry later counters.
    std::vector<Outgoing> all;
    for (std::vector<Outgoing>& s : sends) {
        std::move(s.begin(), s.end(), std::back_inserter(all));
    }
    return all;
}

AckTally Sender::record_once(const std::vector<Incoming>& acks, std::int64_t now_ms)
{
    std::unique_ptr<Transaction> txn = store_.begin();
    std::vector<std::string> topics(acks.size());
    std::transform(acks.begin(), acks.end(), topics.begin(),
                   [](const Incoming& a) { return a.topic; });
    // Sorted and without duplicates, so each device is asked for once however many
    // acknowledgements it has in the batch.
    std::sort(topics.begin(), topics.end());
    topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
    std::vector<DeviceWork> work = txn->lock_by_ack_topic(topics);
    const Floors f = floors(*txn);
    std::unordered_map<std::string, DeviceWork*> by_topic;
    for (DeviceWork& w : work) {
        // The map points into work, so work must not grow or be reordered from here on. Two
        // acknowledgements for one device change the same DeviceWork, the second seeing what the
        // first did.
        by_topic[w.device.ack_topic] = &w;
    }
    AckTally tally;
    Changes out;
    for (const Incoming& a : acks) {
        const auto it = by_topic.find(a.topic);
        if (it == by_topic.end()) {
            ++tally.no_device;
            continue;
        }
        DeviceWork& w = *it->second;
        auth_ack_t ack{};
        const std::uint32_t version = open_ack(keys_, w.device, a, &ack);
        if (version == 0) {
            ++tally.not_genuine;
            continue;
        }
        const std::string id = w.device.id;
        const FindSealed find = [&](std::uint32_t v, std::uint32_t c) {
            return txn->find_sealed(id, v, c);
        };
        switch (apply_ack(w, version, ack, now_ms, timing_, out, find)) {
            case AckEffect::applied:
                ++tally.applied;
                break;
            case AckEffect::replayed:
                ++tally.replayed;
                break;
            case AckEffect::retired:
                ++tally.retired;
                break;
        }
    }
    for (DeviceWork& w : work) {
        w.device.due_ms = due_time(w, now_ms, timing_, f);
        out.devices.push_back(w.device);
    }
    compact(out);
    txn->write(out);
    crash_point("mid-ack");
    txn->commit();
    return tally;
}

// Marks the device to move to its next key; the switch itself is left to a later sending round,
// and due_ms = 0 makes the device due for one at once. From key 3 this needs ack_version 3 and
// sets rotate_to to 4; with ack_version still 2 it is refused. Key 1 is exempt from that check.
Device request_rotation(Store& store, const std::string& id)
{
    return with_retry(Policy{}, [&] {
        std::unique_ptr<Transaction> txn = store.begin();
        std::vector<DeviceWork> work = txn->lock_devices({id});
        if (work.empty()) {
            throw BadInput("no device " + id + " in the store");
        }
        Device& d = work[0].device;
        if (d.rotate_to != 0) {
            throw BadInput("device " + id + " is already rotating to key " +
                           std::to_string(d.rotate_to));
        }
        if (d.key_version >= 255) {
            throw BadInput("device " + id + " is at key 255, the last version");
        }
        if (d.key_version > 1 && d.ack_version != d.key_version) {
            throw BadInput("device " + id + " has not acknowledged anything under key " +
                           std::to_string(d.key_version) +
                           " yet: it may not hold the key after it, and would not follow");
        }
        d.rotate_to = static_cast<std::uint8_t>(d.key_version + 1);
        d.due_ms = 0;
        Changes c;
        c.devices.push_back(d);
        txn->write(c);
        txn->commit();
        return d;
    });
}

// Keeps the last of the rows that share a key, in their order.
template <typename Row, typename KeyOf>
void keep_last_of_each(std::vector<Row>& rows, KeyOf key_of)
{
    // The call to rows.front() stands inside decltype and is not evaluated, so an empty vector is
    // fine here.
    std::unordered_map<std::decay_t<decltype(key_of(rows.front()))>, std::size_t> last;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        last[key_of(rows[i])] = i;
    }
    std::vector<Row> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // For rows with keys 7, 9, 7 the map holds 7 at index 2 and 9 at index 1, so the result is
        // 9 and then the second 7. The key is read before the row is moved from.
        if (last[key_of(rows[i])] == i) {
            kept.push_back(std::move(rows[i]));
        }
    }
    rows = std::move(kept);
}

// Leaves one row per job and per device, in its latest form. Events are left alone, since each is
// a history line of its own.
void compact(Changes& changes)
{
    keep_last_of_each(changes.jobs, [](const Job& j) { return j.id; });
    keep_last_of_each(changes.devices, [](const Device& d) { return d.id; });
}

// Kills the process at the call that a test chose through the environment: with
// "after-commit:2,mid-ack:1" the second call named after-commit dies, or the first named mid-ack.
// The setting is read once, on the first call. Items without a colon are skipped, and a count of 0
// or below never reaches zero by counting down. SIGKILL runs no destructors, so no rollback is
// sent either.
void crash_point(const char* name)
{
    static std::map<std::string, long> left = [] {
        std::map<std::string, long> m;
        const char* setting = std::getenv("MPARSE_FLEET_CRASH");
        std::string s = setting == nullptr ? "" : setting;
        std::size_t at = 0;
        while (at < s.size()) {
            std::size_t end = s.find(',', at);
            end = end == std::string::npos ? s.size() : end;
            const std::string item = s.substr(at, end - at);
            const std::size_t colon = item.find(':');
            if (colon != std::string::npos) {
                m[item.substr(0, colon)] = std::strtol(item.c_str() + colon + 1, nullptr, 10);
            }
            at = end + 1;
        }
        return m;
    }();
    const auto it = left.find(name);
    if (it != left.end() && --it->second == 0) {
        // Says where, for the test that reads it.
        (void)std::fprintf(stderr, "mparse_send: crash point %s\n", name);
        (void)std::fflush(stderr);
        (void)std::raise(SIGKILL);
    }
}

}  // namespace mparse::fleet
