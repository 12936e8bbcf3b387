// The sender's guarantees, against simulated devices in one process, on
// SQLite and on PostgreSQL.
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

#include "fleet_fixture.h"
#include "test_names.h"

#include "mparse/auth.h"

namespace fleet_test {
namespace {

struct Crash : std::runtime_error {
    Crash() : std::runtime_error("crash") {}
};

// A store whose next commit "crashes": before the commit (nothing written) or
// right after it (written, but the sender never gets to publish).
class CrashingStore : public Store {
  public:
    enum class At { none, before_commit, after_commit };
    explicit CrashingStore(Store& inner) : inner_(inner) {}
    At at = At::none;

    void create(const std::string& c, const std::string& f) override { inner_.create(c, f); }
    std::string check_value() override { return inner_.check_value(); }
    std::string fleet_id() override { return inner_.fleet_id(); }
    void add_devices(const std::vector<Device>& d) override { inner_.add_devices(d); }
    std::optional<Device> device(const std::string& id) override { return inner_.device(id); }
    std::vector<std::string> device_ids(const std::string& a, std::size_t m) override
    {
        return inner_.device_ids(a, m);
    }
    std::vector<std::int64_t> enqueue(const std::vector<NewJob>& j, std::int64_t n) override
    {
        return inner_.enqueue(j, n);
    }
    std::uint64_t enqueue_all(const NewJob& j, std::int64_t n, const Progress& p) override
    {
        return inner_.enqueue_all(j, n, p);
    }
    std::unique_ptr<Transaction> begin() override;
    void republish_all() override { inner_.republish_all(); }
    Counts counts() override { return inner_.counts(); }
    Expiring expiring_jobs(std::size_t m) override { return inner_.expiring_jobs(m); }
    std::uint64_t active_jobs() override { return inner_.active_jobs(); }
    std::optional<Job> job(std::int64_t id) override { return inner_.job(id); }
    std::vector<Event> history(std::int64_t id) override { return inner_.history(id); }
    std::vector<Device> flagged_devices() override { return inner_.flagged_devices(); }
    std::vector<std::string> other_ack_topics(const std::string& a, std::size_t m) override
    {
        return inner_.other_ack_topics(a, m);
    }
    int claim_sender_slot() override { return inner_.claim_sender_slot(); }
    Leases leases() override { return inner_.leases(); }
    bool take_lease(int part, const std::string& holder, std::int64_t for_ms) override
    {
        return inner_.take_lease(part, holder, for_ms);
    }
    void release_leases(const std::string& holder, int part) override
    {
        inner_.release_leases(holder, part);
    }
    std::vector<std::pair<std::string, std::string>> ack_topics(const std::string& after,
                                                                std::size_t max) override
    {
        return inner_.ack_topics(after, max);
    }

  private:
    Store& inner_;
};

class CrashingTransaction : public Transaction {
  public:
    CrashingTransaction(std::unique_ptr<Transaction> inner, CrashingStore& s)
        : inner_(std::move(inner)), s_(s)
    {
    }
    std::vector<DeviceWork> claim_due(std::int64_t n, std::size_t d, std::size_t w) override
    {
        return inner_->claim_due(n, d, w);
    }
    std::vector<DeviceWork> lock_devices(const std::vector<std::string>& i) override
    {
        return inner_->lock_devices(i);
    }
    std::vector<DeviceWork> lock_by_ack_topic(const std::vector<std::string>& t) override
    {
        return inner_->lock_by_ack_topic(t);
    }
    std::vector<std::uint64_t> allocate(const std::vector<Allocation>& a) override
    {
        return inner_->allocate(a);
    }
    std::int64_t clock_ms() override { return inner_->clock_ms(); }
    std::optional<Job> find_sealed(const std::string& d, std::uint32_t v, std::uint32_t c) override
    {
        return inner_->find_sealed(d, v, c);
    }
    void write(const Changes& c) override { inner_->write(c); }
    void commit() override
    {
        const CrashingStore::At at = s_.at;
        s_.at = CrashingStore::At::none;
        if (at == CrashingStore::At::before_commit) {
            throw Crash();
        }
        inner_->commit();
        if (at == CrashingStore::At::after_commit) {
            throw Crash();
        }
    }

  private:
    std::unique_ptr<Transaction> inner_;
    CrashingStore& s_;
};

std::unique_ptr<Transaction> CrashingStore::begin()
{
    return std::make_unique<CrashingTransaction>(inner_.begin(), *this);
}

class SenderTest : public BackendTest {
  protected:
    std::vector<std::string> history(std::int64_t job) { return history(*store_, job); }

    static std::vector<std::string> history(Store& s, std::int64_t job)
    {
        const std::vector<Event> events = s.history(job);
        std::vector<std::string> lines(events.size());
        std::transform(events.begin(), events.end(), lines.begin(),
                       [](const Event& e) { return e.what; });
        return lines;
    }

    bool history_has(std::int64_t job, const std::string& part)
    {
        return history_has(*store_, job, part);
    }

    static bool history_has(Store& s, std::int64_t job, const std::string& part)
    {
        const std::vector<std::string> lines = history(s, job);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    // Overwrites fields of a device's row as a store restored from an older
    // copy, or a new store for a device already in the field, would hold them.
    static void set_counters(Store& s, const std::string& id, std::uint64_t next,
                             std::uint32_t sealed_max, std::uint32_t acked_highest,
                             std::uint32_t uplink)
    {
        std::unique_ptr<Transaction> t = s.begin();
        Device d = t->lock_devices({id}).at(0).device;
        d.next = next;
        d.sealed_max = sealed_max;
        d.acked_highest = acked_highest;
        d.uplink = uplink;
        Changes c;
        c.devices.push_back(d);
        t->write(c);
        t->commit();
    }

    // An acknowledgement made with the device's key, as only the device could.
    Incoming hand_ack(Rig& rig, std::size_t i, auth_ack_t ack, std::uint8_t version = 1)
    {
        auth_key_t key = rig.master().device_key(version, rig.id(i));
        const std::string topic = default_ack_topic(rig.id(i));
        std::uint8_t seq = 0;
        Bytes frame(AUTH_ACK_FRAME);
        EXPECT_EQ(auth_ack_seal(&key, &seq, topic.data(), static_cast<std::int32_t>(topic.size()),
                                &ack, frame.data(), frame.size()),
                  AUTH_ACK_FRAME);
        auth_key_wipe(&key);
        return {topic, frame};
    }
};

TEST_P(SenderTest, EachCommandRunsOnceAndEndsDone)
{
    Rig rig(*store_, 3);
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < 3; ++i) {
        ids.push_back(rig.enqueue(i));
    }
    rig.round();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.state(ids[i]), JobState::done);
        EXPECT_EQ(rig.runs(i, 1), 1);
        EXPECT_EQ(rig.job(ids[i]).publishes, 1U);
    }
    const std::vector<std::string> h = history(ids[0]);
    ASSERT_EQ(h.size(), 3U);
    EXPECT_EQ(h[1], "sealed under key 1 with counter 1");
    EXPECT_EQ(h[2].rfind("acknowledged: run; device highest 1, uplink ", 0), 0U) << h[2];
    EXPECT_EQ(store_->active_jobs(), 0U);
}

// After any restart the same bytes go again: never sealed again.
TEST_P(SenderTest, RepublishedCopiesAreTheStoredBytes)
{
    Rig rig(*store_, 1);
    const std::int64_t id = rig.enqueue(0);
    const std::vector<Outgoing> first = rig.service();
    ASSERT_EQ(first.size(), 1U);
    EXPECT_TRUE(rig.service().empty()) << "republished before its time";
    rig.advance(5000);
    const std::vector<Outgoing> second = rig.service();
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0].frame, first[0].frame);
    Sender restarted(*store_, rig.master());
    store_->republish_all();
    const std::vector<Outgoing> third = restarted.service(rig.now());
    ASSERT_EQ(third.size(), 1U);
    EXPECT_EQ(third[0].frame, first[0].frame);
    EXPECT_EQ(rig.job(id).sealed, first[0].frame);
    for (const Outgoing* o : {&first[0], &second[0], &third[0]}) {
        rig.deliver(*o);  // a QoS 1 redelivery, twice
    }
    rig.record_acks();
    EXPECT_EQ(rig.runs(0, 1), 1) << "a copy ran again";
    EXPECT_EQ(rig.state(id), JobState::done);
    EXPECT_EQ(rig.job(id).publishes, 3U);
}

TEST_P(SenderTest, ACrashBeforeTheCommitSealsNothing)
{
    CrashingStore crashing(*store_);
    Rig rig(crashing, 1);
    const std::int64_t id = rig.enqueue(0);
    crashing.at = CrashingStore::At::before_commit;
    EXPECT_THROW(rig.service(), Crash);
    EXPECT_EQ(rig.state(id), JobState::waiting);
    EXPECT_TRUE(rig.job(id).sealed.empty());
    EXPECT_EQ(store_->device(rig.id(0))->next, 1U) << "the counter was allocated for nothing";
    rig.round();
    EXPECT_EQ(rig.job(id).counter, 1U);
    EXPECT_EQ(rig.state(id), JobState::done);
}

TEST_P(SenderTest, ACrashAfterTheCommitPublishesTheStoredBytes)
{
    CrashingStore crashing(*store_);
    Rig rig(crashing, 1);
    const std::int64_t id = rig.enqueue(0);
    crashing.at = CrashingStore::At::after_commit;
    EXPECT_THROW(rig.service(), Crash);
    const Job sealed = rig.job(id);
    ASSERT_EQ(sealed.state, JobState::in_flight);
    ASSERT_EQ(sealed.counter, 1U);
    store_->republish_all();  // the restarted sender's reconnect
    const std::vector<Outgoing> out = rig.service();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].frame, sealed.sealed);
    EXPECT_EQ(store_->device(rig.id(0))->next, 2U);
    rig.deliver(out[0]);
    rig.record_acks();
    EXPECT_EQ(rig.state(id), JobState::done);
}

// A counter is sealed only while it lies within 63 of the device's lowest
// counter in flight.
TEST_P(SenderTest, NoCommandFallsOutOfTheWindow)
{
    Rig rig(*store_, 1);
    std::vector<std::int64_t> ids;
    ids.reserve(70);
    for (int i = 0; i < 70; ++i) {
        ids.push_back(rig.enqueue(0));
    }
    const std::vector<Outgoing> out = rig.service();
    ASSERT_EQ(out.size(), 64U);
    EXPECT_EQ(rig.job(ids[63]).counter, 64U);
    EXPECT_EQ(rig.state(ids[64]), JobState::waiting);
    EXPECT_TRUE(rig.service().empty());
    rig.deliver(out[1]);  // counter 2 arrives first; 1 is still on its way
    rig.record_acks();
    EXPECT_TRUE(rig.service().empty()) << "counter 65 would push 1 out of the window";
    rig.deliver(out[0]);
    rig.record_acks();
    const std::vector<Outgoing> more = rig.service();
    ASSERT_EQ(more.size(), 2U) << "3 is now the lowest in flight: 65 and 66 fit";
    EXPECT_EQ(rig.job(ids[65]).counter, 66U);
    for (std::size_t k = 2; k < out.size(); ++k) {
        rig.deliver(out[k]);
    }
    for (const Outgoing& o : more) {
        rig.deliver(o);
    }
    rig.record_acks();
    rig.settle();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        EXPECT_EQ(rig.state(ids[k]), JobState::done) << "job " << ids[k];
        EXPECT_EQ(rig.runs(0, static_cast<std::uint32_t>(k + 1)), 1);
    }
}

// A round hands out at most two copies per device it may claim; the rest of
// a device's work stays due for the next round.
TEST_P(SenderTest, ARoundsCopiesAreBounded)
{
    Rig rig(*store_, 1);
    for (int i = 0; i < 5; ++i) {
        rig.enqueue(0);
    }
    std::vector<std::size_t> per_round;
    per_round.reserve(4);
    for (int round = 0; round < 4; ++round) {
        per_round.push_back(rig.sender().service(rig.now(), 1).size());
    }
    EXPECT_EQ(per_round, (std::vector<std::size_t>{2, 2, 1, 0}));
    EXPECT_EQ(store_->active_jobs(), 5U);
    EXPECT_EQ(store_->device(rig.id(0))->next, 6U);
}

TEST_P(SenderTest, ALostAcknowledgementEndsInADuplicate)
{
    Rig rig(*store_, 1);
    const std::int64_t id = rig.enqueue(0);
    rig.lose_next_acks(1);
    rig.round();
    EXPECT_EQ(rig.state(id), JobState::in_flight);
    rig.advance(5000);
    rig.round();
    EXPECT_EQ(rig.state(id), JobState::done);
    EXPECT_TRUE(history_has(id, "acknowledged: duplicate"));
    EXPECT_EQ(rig.runs(0, 1), 1);
}

TEST_P(SenderTest, TheApplicationsRefusalIsShown)
{
    Rig rig(*store_, 1);
    const std::int64_t id = rig.enqueue(0, fleet_sim::kRefusedCmd);
    rig.round();
    EXPECT_EQ(rig.state(id), JobState::refused);
    EXPECT_TRUE(history_has(id, "acknowledged: refused by the application"));
}

// A refusal whose answer was lost: the answer to the copy (a duplicate)
// carries the refused bit, and the job ends refused, not done.
TEST_P(SenderTest, ALostRefusalIsShownByTheDuplicatesWindow)
{
    Rig rig(*store_, 1);
    const std::int64_t id = rig.enqueue(0, fleet_sim::kRefusedCmd);
    rig.lose_next_acks(1);
    rig.round();
    ASSERT_EQ(rig.state(id), JobState::in_flight);
    rig.advance(5000);
    rig.round();  // the copy, answered as a duplicate
    EXPECT_TRUE(history_has(id, "acknowledged: duplicate"));
    EXPECT_EQ(rig.state(id), JobState::refused);
}

struct RebootCase {
    const char* what;
    fleet_sim::RebootAt at;
    JobState end;
    int runs;
};

const RebootCase kReboots[] = {
    {"before the record write: sent again, runs once", fleet_sim::RebootAt::before_write,
     JobState::done, 1},
    {"a torn record write: the older slot holds, sent again, runs once",
     fleet_sim::RebootAt::torn_write, JobState::done, 1},
    {"between the write and acting: unknown, never run", fleet_sim::RebootAt::after_write,
     JobState::unknown, 0},
    {"after acting, before acknowledging: unknown, run once", fleet_sim::RebootAt::after_act,
     JobState::unknown, 1},
    {"after acknowledging: done, the boot's unknown comes late", fleet_sim::RebootAt::after_ack,
     JobState::done, 1},
};

// A reboot anywhere while a command is handled: it runs at most once, and its
// job ends as the device knows it.
TEST_P(SenderTest, RebootsAtEveryStep)
{
    for (const RebootCase& c : kReboots) {
        SCOPED_TRACE(c.what);
        TempStore t(GetParam());
        std::unique_ptr<Store> s = t.create();
        Rig rig(*s, 1);
        const std::int64_t id = rig.enqueue(0);
        rig.device(0).arm_reboot(c.at);
        rig.round();
        rig.settle();
        EXPECT_EQ(s->job(id)->state, c.end);
        EXPECT_EQ(rig.runs(0, 1), c.runs);
        // An unknown job is never sent again by itself.
        const std::size_t sent = rig.sent().size();
        rig.advance(3600000);
        rig.round();
        EXPECT_EQ(rig.sent().size(), sent);
        // The next command runs.
        const std::int64_t next = rig.enqueue(0);
        rig.settle();
        EXPECT_EQ(s->job(next)->state, JobState::done);
    }
}

// The broker's expiry of every copy ends the republishing and proves
// nothing: a job past its deadline is expired only once the device's window
// shows it never accepted and it has left that window with every
// acknowledgement in between recorded.
TEST_P(SenderTest, ExpiredOnlyWhenProvenNeverRun)
{
    Rig rig(*store_, 2);
    const std::int64_t sent = rig.enqueue(0, 0x01, 10000);
    const std::vector<Outgoing> out = rig.service();  // never delivered
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].expiry_s, 10U);
    const std::int64_t never_sealed = rig.enqueue(1, 0x01, 1000);
    rig.advance(11000);
    EXPECT_TRUE(rig.service().empty());
    EXPECT_EQ(rig.state(sent), JobState::expiring);
    EXPECT_EQ(rig.state(never_sealed), JobState::expired);
    EXPECT_TRUE(history_has(never_sealed, "before it was sealed"));
    rig.advance(3600000);  // every copy's expiry and its margin long past
    rig.service();
    EXPECT_EQ(rig.state(sent), JobState::expiring) << "the broker's expiry proved it never ran";
    // The device runs 63 commands: its window still holds counter 1, unaccepted.
    std::vector<std::int64_t> later;
    later.reserve(63);
    for (int i = 0; i < 63; ++i) {
        later.push_back(rig.enqueue(0));
    }
    rig.round();
    EXPECT_EQ(rig.state(sent), JobState::expiring) << "counter 1 is still in the window";
    later.push_back(rig.enqueue(0));
    rig.round();
    EXPECT_EQ(rig.state(sent), JobState::expired);
    EXPECT_TRUE(history_has(sent, "expired: never run"));
    EXPECT_EQ(rig.runs(0, 1), 0);
    for (const std::int64_t id : later) {
        EXPECT_EQ(rig.state(id), JobState::done);
    }
}

// The same, when an acknowledgement between the last window that showed it
// unaccepted and the one it left by is missing: that one may have been its
// own, so nothing proves it never ran.
TEST_P(SenderTest, AGapInTheUplinkCountersLeavesItUnknown)
{
    Rig rig(*store_, 1);
    const std::int64_t sent = rig.enqueue(0, 0x01, 10000);
    ASSERT_EQ(rig.service().size(), 1U);  // never delivered
    rig.advance(11000);
    rig.service();
    ASSERT_EQ(rig.state(sent), JobState::expiring);
    for (int i = 0; i < 63; ++i) {
        rig.enqueue(0);
    }
    rig.round();  // counters 2 .. 64: counter 1 still in the window, unaccepted
    ASSERT_EQ(rig.state(sent), JobState::expiring);
    const std::int64_t lost = rig.enqueue(0);
    rig.lose_next_acks(1);
    rig.round();  // counter 65 runs; its acknowledgement is lost
    ASSERT_EQ(rig.state(lost), JobState::in_flight);
    const std::int64_t next = rig.enqueue(0);
    rig.round();  // counter 66: its window no longer holds counter 1
    EXPECT_EQ(rig.state(sent), JobState::unknown);
    EXPECT_TRUE(history_has(sent, "fell below the device's window"));
    EXPECT_EQ(rig.state(lost), JobState::done) << "shown accepted in counter 66's window";
    EXPECT_TRUE(history_has(lost, "done: shown accepted and run"));
    EXPECT_EQ(rig.state(next), JobState::done);
    EXPECT_EQ(rig.runs(0, 1), 0);
}

// A gap before the last window that showed it unaccepted does not matter:
// the proof runs from the newest such window.
TEST_P(SenderTest, AGapBeforeTheLastSightingDoesNotMatter)
{
    Rig rig(*store_, 1);
    const std::int64_t sent = rig.enqueue(0, 0x01, 10000);
    ASSERT_EQ(rig.service().size(), 1U);  // counter 1, never delivered
    rig.advance(10001);
    rig.service();
    ASSERT_EQ(rig.state(sent), JobState::expiring);
    rig.enqueue(0);
    rig.round();  // counter 2: shows counter 1 unaccepted
    const std::int64_t lost = rig.enqueue(0);
    rig.lose_next_acks(1);
    rig.round();  // counter 3 runs, its acknowledgement lost
    for (int i = 0; i < 61; ++i) {
        rig.enqueue(0);
    }
    rig.round();  // counters 4 .. 64, every acknowledgement recorded
    rig.enqueue(0);
    rig.round();  // counter 65: counter 1 leaves the window
    EXPECT_EQ(rig.state(lost), JobState::done) << "shown accepted in a later window";
    EXPECT_TRUE(rig.job(sent).not_run)
        << "the gap lies before the last window that showed it unaccepted";
    rig.advance(10000);  // the margin after the broker's expiry
    rig.service();
    EXPECT_EQ(rig.state(sent), JobState::expired);
    EXPECT_EQ(rig.runs(0, 1), 0);
}

// Commands of the old key when the device moves to the new one: the proof
// needs every acknowledgement up to the device's first under the new key.
TEST_P(SenderTest, OldKeyCommandsNeedEveryAcknowledgementUpToTheSwitch)
{
    Rig rig(*store_, 1);
    const std::int64_t x = rig.enqueue(0, 0x01, 3000);
    const std::int64_t y = rig.enqueue(0);
    const std::int64_t z = rig.enqueue(0, 0x01, 3000);
    const std::vector<Outgoing> out = rig.service();
    ASSERT_EQ(out.size(), 3U);
    rig.deliver(out[1]);  // y runs: its window shows x and z unaccepted
    rig.record_acks();
    ASSERT_EQ(rig.state(y), JobState::done);
    rig.lose_next_acks(1);
    rig.deliver(out[2]);  // z runs; its acknowledgement is lost
    rig.record_acks();
    rig.advance(3001);
    rig.service();
    ASSERT_EQ(rig.state(z), JobState::expiring);
    request_rotation(*store_, rig.id(0));
    const std::int64_t w = rig.enqueue(0);
    rig.round();  // under key 2: the device switches, key 1 is gone
    ASSERT_EQ(rig.state(w), JobState::done);
    ASSERT_EQ(rig.runs(0, rig.job(z).counter, 1), 1);
    EXPECT_EQ(rig.state(z), JobState::unknown) << "a command that ran was proven never run";
    EXPECT_EQ(rig.state(x), JobState::unknown);
    rig.advance(20000);
    rig.service();
    EXPECT_NE(rig.state(z), JobState::expired);
}

// Proven never run while a copy can still be delivered (the margin after
// the broker's expiry, for a copy in delivery): expiring until it has passed.
TEST_P(SenderTest, AProvenJobWaitsForTheBrokersExpiry)
{
    Rig rig(*store_, 1);
    const std::int64_t sent = rig.enqueue(0, 0x01, 10000);
    ASSERT_EQ(rig.service().size(), 1U);  // never delivered
    rig.advance(10001);
    rig.service();
    ASSERT_EQ(rig.state(sent), JobState::expiring);
    for (int i = 0; i < 64; ++i) {
        rig.enqueue(0);
    }
    rig.round();  // counters 2 .. 65: counter 1 leaves the window, unaccepted
    EXPECT_EQ(rig.state(sent), JobState::expiring) << "a copy may still be in delivery";
    EXPECT_TRUE(rig.job(sent).not_run);
    rig.advance(9000);
    rig.service();
    EXPECT_EQ(rig.state(sent), JobState::expiring);
    rig.advance(1000);
    rig.service();
    EXPECT_EQ(rig.state(sent), JobState::expired);
    EXPECT_EQ(rig.runs(0, 1), 0);
}

// With an MQTT 3.1.1 broker there is no message expiry: a copy may be
// delivered at any time, so a job past its deadline never ends expired;
// once it has left the device's window unaccepted it is unknown.
TEST_P(SenderTest, WithoutBrokerExpiryNothingEndsExpired)
{
    Rig rig(*store_, 1);
    rig.sender().set_broker_expiry(false);
    const std::int64_t late = rig.enqueue(0, 0x01, 10000);
    const std::vector<Outgoing> out = rig.service();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].expiry_s, 0U);
    rig.advance(20000);
    rig.service();
    EXPECT_EQ(rig.state(late), JobState::expiring);
    rig.advance(24LL * 3600 * 1000);
    rig.service();
    EXPECT_EQ(rig.state(late), JobState::expiring) << "nothing bounds it but the counters";
    for (int i = 0; i < 63; ++i) {
        rig.enqueue(0);
    }
    rig.settle();
    EXPECT_EQ(rig.state(late), JobState::expiring) << "the device is at 64: counter 1 may run";
    rig.enqueue(0);
    rig.settle();
    EXPECT_EQ(rig.state(late), JobState::unknown);
    EXPECT_TRUE(history_has(late, "without the broker's expiry"));
    EXPECT_EQ(rig.runs(0, 1), 0);
}

// A store restored from a copy taken before any command, after the lost
// store had each device run 10: the restored store's new commands are sealed
// above every counter the lost one sealed (the floor grew during the wait
// after connecting), so the devices run them all, and no job is done unless
// its own frame ran.
TEST_P(SenderTest, ARestoredStoreReusesNoCounter)
{
    TempStore copy_place(GetParam());
    std::unique_ptr<Store> copy = copy_place.create();
    Rig rig(*copy, 5);  // the copy: devices added, no command yet
    TempStore lost_place(GetParam());
    std::unique_ptr<Store> lost = lost_place.create();
    rig.use_store(*lost);
    std::set<std::pair<std::size_t, std::uint32_t>> lost_counters;
    std::vector<std::pair<std::size_t, std::int64_t>> lost_jobs;
    for (std::size_t d = 0; d < 5; ++d) {
        for (int i = 0; i < 10; ++i) {
            lost_jobs.emplace_back(d, rig.enqueue(d));
        }
    }
    rig.settle();
    for (const auto& [d, id] : lost_jobs) {
        ASSERT_EQ(rig.state(id), JobState::done);
        lost_counters.emplace(d, rig.job(id).counter);
    }
    rig.use_store(*copy);  // restored: a new connection, a new session
    std::vector<std::pair<std::size_t, std::int64_t>> jobs;
    for (std::size_t d = 0; d < 5; ++d) {
        for (int i = 0; i < 10; ++i) {
            jobs.emplace_back(d, rig.enqueue(d));
        }
    }
    rig.settle();
    for (const auto& [d, id] : jobs) {
        const Job j = rig.job(id);
        EXPECT_EQ(lost_counters.count({d, j.counter}), 0U)
            << "device " << d << " counter " << j.counter << " sealed twice";
        EXPECT_EQ(j.state, JobState::done) << "job " << id;
        EXPECT_EQ(rig.runs(d, j.counter), 1) << "device " << d << " counter " << j.counter;
    }
}

// A store whose session floor lies above what the device used (a new store
// for a device that ran 70 commands through another) seals above it: the
// commands run.
TEST_P(SenderTest, ANewStoreForADeviceInTheFieldSealsAboveItsCounters)
{
    TempStore other_place(GetParam());
    std::unique_ptr<Store> other = other_place.create();
    Rig rig(*other, 1);
    for (int i = 0; i < 70; ++i) {
        rig.enqueue(0);
    }
    rig.settle(200);
    ASSERT_EQ(rig.runs(0, 70), 1);
    rig.use_store(*store_);
    const std::int64_t id = rig.enqueue(0);
    rig.settle();
    EXPECT_EQ(rig.state(id), JobState::done);
    EXPECT_GT(rig.job(id).counter, 70U);
    EXPECT_EQ(rig.runs(0, rig.job(id).counter), 1);
}

// The second line of defence: a device that reports a highest this store
// never allocated marks the store stale; its open jobs become unknown, never
// done, and the counter resynchronises above it.
TEST_P(SenderTest, AStoreBehindTheDeviceIsDetected)
{
    Rig rig(*store_, 1);
    const std::int64_t first = rig.enqueue(0);
    rig.round();
    ASSERT_EQ(rig.state(first), JobState::done);
    const std::int64_t open = rig.enqueue(0);
    ASSERT_EQ(rig.service().size(), 1U);  // counter 2, not delivered
    const Device d = *store_->device(rig.id(0));
    rig.acks().push_back(hand_ack(rig, 0, {d.uplink + 1, 0, 90, AUTH_ACK_BOOT, 90, ~0ULL, 0}));
    rig.record_acks();
    EXPECT_EQ(rig.state(open), JobState::unknown);
    EXPECT_TRUE(history_has(open, "the store is stale"));
    EXPECT_TRUE(store_->device(rig.id(0))->stale);
    EXPECT_EQ(store_->device(rig.id(0))->next, 91U);
}

TEST_P(SenderTest, ARolledBackDeviceIsShownAndSkippedPast)
{
    Rig rig(*store_, 1);
    for (int i = 0; i < 5; ++i) {
        rig.enqueue(0);
    }
    rig.settle();
    const std::int64_t open = rig.enqueue(0);
    ASSERT_EQ(rig.service().size(), 1U);  // counter 6, not delivered
    const std::uint32_t uplink = store_->device(rig.id(0))->uplink;
    rig.acks().push_back(hand_ack(rig, 0, {uplink + 10, 0, 2, AUTH_ACK_BOOT, 2, ~0ULL, 0}));
    rig.record_acks();
    const Device d = *store_->device(rig.id(0));
    EXPECT_TRUE(d.rolled_back);
    EXPECT_EQ(d.next, 6U + 64U) << "the highest sealed + 64";
    EXPECT_EQ(d.acked_highest, 2U);
    EXPECT_EQ(rig.state(open), JobState::unknown);
    EXPECT_TRUE(history_has(open, "rolled back"));
    const std::int64_t after = rig.enqueue(0);
    rig.service();
    EXPECT_EQ(rig.job(after).counter, 70U);
    // The device's later acknowledgements (above 2) are no second rollback.
    rig.acks().push_back(hand_ack(rig, 0, {uplink + 11, 0, 3, AUTH_ACK_BOOT, 3, ~0ULL, 0}));
    rig.record_acks();
    EXPECT_EQ(rig.state(after), JobState::in_flight);
}

// A highest within 64 of 2^32 marks the key spent; so does a next counter
// there: nothing more is sealed under it until the device is rotated.
TEST_P(SenderTest, ASpentKeyStopsSealingUntilARotation)
{
    Rig rig(*store_, 2);
    const std::uint32_t uplink = store_->device(rig.id(1))->uplink;
    rig.acks().push_back(hand_ack(
        rig, 1, {uplink + 1, 0, AUTH_COUNTER_SPENT, AUTH_ACK_BOOT, AUTH_COUNTER_SPENT, ~0ULL, 0}));
    rig.record_acks();
    EXPECT_TRUE(store_->device(rig.id(1))->spent) << "reported spent";

    // The floor up there (2060): the store's allocation is one the clock allows.
    rig.advance(std::int64_t{AUTH_COUNTER_SPENT} * kFloorStepMs);
    set_counters(*store_, rig.id(0), AUTH_COUNTER_SPENT, AUTH_COUNTER_SPENT - 1, 0, uplink);
    const std::int64_t id = rig.enqueue(0);
    EXPECT_TRUE(rig.service().empty());
    EXPECT_EQ(rig.state(id), JobState::waiting);
    EXPECT_TRUE(store_->device(rig.id(0))->spent) << "its counters ran out";
    request_rotation(*store_, rig.id(0));
    rig.round();
    EXPECT_EQ(rig.state(id), JobState::done);
    EXPECT_EQ(rig.job(id).key_version, 2U);
    EXPECT_EQ(rig.job(id).counter, 1U);
    EXPECT_FALSE(store_->device(rig.id(0))->spent);
}

// The device moves to its next key at the first command under it and erases
// the old one, which commands nothing after.
TEST_P(SenderTest, RotationLetsOldCommandsEndThenSealsUnderTheNextKey)
{
    Rig rig(*store_, 1);
    const std::int64_t old_in_flight = rig.enqueue(0);
    const std::int64_t old_expiring = rig.enqueue(0, 0x01, 1000);
    const std::vector<Outgoing> old_copies = rig.service();
    ASSERT_EQ(old_copies.size(), 2U);
    rig.advance(2000);
    rig.service();
    ASSERT_EQ(rig.state(old_expiring), JobState::expiring);
    request_rotation(*store_, rig.id(0));
    EXPECT_THROW(request_rotation(*store_, rig.id(0)), BadInput);
    const std::int64_t next_key = rig.enqueue(0);
    rig.service();
    EXPECT_EQ(rig.state(next_key), JobState::waiting) << "sealed before key 1's command ended";
    rig.deliver(old_copies[0]);
    rig.record_acks();
    EXPECT_EQ(rig.state(old_in_flight), JobState::done);
    rig.round();
    EXPECT_EQ(rig.state(next_key), JobState::done);
    EXPECT_EQ(rig.job(next_key).key_version, 2U);
    EXPECT_EQ(rig.job(next_key).counter, 1U);
    EXPECT_EQ(rig.runs(0, 1, 2), 1);
    // Shown unaccepted under key 1, and no acknowledgement missing up to the
    // device's first under key 2: never run; expired once no copy can come.
    EXPECT_EQ(rig.state(old_expiring), JobState::expiring);
    rig.advance(10000);
    rig.service();
    EXPECT_EQ(rig.state(old_expiring), JobState::expired);
    EXPECT_TRUE(history_has(old_expiring, "expired: never run"));
    rig.deliver(old_copies[1]);  // key 1's command, late
    rig.record_acks();
    EXPECT_EQ(rig.runs(0, 2, 1), 0) << "the erased key commanded";
    const Device d = *store_->device(rig.id(0));
    EXPECT_EQ(d.key_version, 2U);
    EXPECT_EQ(d.rotate_to, 0U);
}

// After the device confirmed key 2, an acknowledgement under key 1 (a leaked
// key, say, with the highest uplink counter there is) is refused and counted:
// it moves no window and marks no job, later genuine acknowledgements count,
// and the device can be rotated again.
TEST_P(SenderTest, ARetiredKeysAcknowledgementMovesNothing)
{
    Rig rig(*store_, 1);
    request_rotation(*store_, rig.id(0));
    const std::int64_t first = rig.enqueue(0);
    rig.round();
    ASSERT_EQ(rig.state(first), JobState::done);
    ASSERT_EQ(rig.job(first).key_version, 2U);
    const Device before = *store_->device(rig.id(0));
    ASSERT_EQ(before.ack_version, 2U);
    const std::int64_t open = rig.enqueue(0);
    const std::vector<Outgoing> out = rig.service();
    ASSERT_EQ(out.size(), 1U);
    const std::uint32_t c = rig.job(open).counter;
    // Key 1's forgery: uplink 0xFFFFFFFF, claiming the open job ran.
    const AckTally tally = rig.sender().record_acks(
        {hand_ack(rig, 0, {0xFFFFFFFF, c, c, AUTH_ACK_RUN, 0, ~0ULL, 0}, 1)}, rig.now());
    EXPECT_EQ(tally.retired, 1U);
    EXPECT_EQ(tally.applied, 0U);
    const Device after = *store_->device(rig.id(0));
    EXPECT_EQ(after.uplink, before.uplink);
    EXPECT_EQ(after.ack_version, 2U);
    EXPECT_EQ(after.retired_acks, 1U);
    EXPECT_EQ(store_->counts().retired_acks, 1U);
    EXPECT_EQ(rig.state(open), JobState::in_flight) << "a retired key marked a job";
    rig.deliver(out[0]);
    rig.record_acks();
    EXPECT_EQ(rig.state(open), JobState::done) << "the genuine acknowledgement was ignored";
    EXPECT_NO_THROW(request_rotation(*store_, rig.id(0)));
}

// A device still on key 1 after the sender switched to key 2 (no key-2
// command has reached it) runs a key-1 command still in delivery: its key-1
// acknowledgement is opened with the previous key and the job ends done.
TEST_P(SenderTest, ThePreviousKeyCountsUntilTheDeviceHasSwitched)
{
    Rig rig(*store_, 1);
    const std::int64_t late = rig.enqueue(0, 0x01, 3000);
    const std::vector<Outgoing> out = rig.service();
    ASSERT_EQ(out.size(), 1U);
    rig.advance(3001);
    rig.service();
    ASSERT_EQ(rig.state(late), JobState::expiring);
    request_rotation(*store_, rig.id(0));
    rig.service();
    ASSERT_EQ(store_->device(rig.id(0))->key_version, 2U);
    rig.deliver(out[0]);  // the broker's copy, delivered late
    ASSERT_EQ(rig.runs(0, 1, 1), 1);
    rig.record_acks();
    EXPECT_EQ(rig.state(late), JobState::done);
}

// A job is settled by an acknowledgement under its own key only: after a
// rotation, key 2's counter 1 is not key 1's counter 1.
TEST_P(SenderTest, AnAcknowledgementSettlesOnlyItsKeysJobs)
{
    Rig rig(*store_, 1);
    const std::int64_t old = rig.enqueue(0, 0x01, 3000);
    const std::int64_t other = rig.enqueue(0);
    const std::vector<Outgoing> out = rig.service();
    ASSERT_EQ(out.size(), 2U);
    rig.deliver(out[1]);  // key 1's counter 2 runs; counter 1 is never delivered
    rig.record_acks();
    ASSERT_EQ(rig.state(other), JobState::done);
    rig.advance(3001);
    rig.service();
    ASSERT_EQ(rig.state(old), JobState::expiring);
    request_rotation(*store_, rig.id(0));
    const std::int64_t next = rig.enqueue(0);
    rig.round();
    ASSERT_EQ(rig.job(next).key_version, 2U);
    ASSERT_EQ(rig.job(next).counter, 1U);
    EXPECT_EQ(rig.state(next), JobState::done);
    EXPECT_TRUE(history_has(next, "acknowledged: run"));
    // Key 1's counter 1: shown unaccepted, no acknowledgement missing up to
    // the switch: never run, expiring until no copy can come.
    EXPECT_EQ(rig.state(old), JobState::expiring) << "key 2's acknowledgement settled a key-1 job";
    EXPECT_FALSE(history_has(old, "acknowledged: run")) << "written into the key-1 job's history";
    rig.advance(10000);
    rig.service();
    EXPECT_EQ(rig.state(old), JobState::expired);
    EXPECT_EQ(rig.runs(0, 1, 1), 0);
}

// A copy handed out less than a second before its deadline still carries the
// broker's expiry (rounded up, at least 1 s), or the broker would keep it
// for ever.
TEST_P(SenderTest, ACopyCloseToItsDeadlineStillCarriesAnExpiry)
{
    Rig rig(*store_, 1);
    const std::int64_t id = rig.enqueue(0, 0x01, 5400);
    ASSERT_EQ(rig.service().at(0).expiry_s, 6U);
    rig.advance(5000);  // the first republish, 400 ms before the deadline
    const std::vector<Outgoing> again = rig.service();
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].expiry_s, 1U);
    EXPECT_GE(rig.job(id).broker_expiry_ms, rig.job(id).deadline_ms);
}

// After connecting to its store a sender seals nothing until the floor has
// grown by the lead (lead / 4 s); then a device's first counter is at least
// the floor, later ones follow on, and none reaches floor + lead.
TEST_P(SenderTest, CountersFollowTheClockFloor)
{
    Rig rig(*store_, 1);
    rig.advance(3600000);  // an hour on: the floor is 14400
    rig.start_sender();    // a restarted sender: its wait moves the clock by lead / 4 s
    const std::uint64_t floor = counter_floor(rig.now());
    ASSERT_EQ(floor, 14400U + Timing{}.lead);
    std::vector<std::int64_t> ids;
    ids.reserve(3);
    for (int i = 0; i < 3; ++i) {
        ids.push_back(rig.enqueue(0));
    }
    rig.round();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.job(ids[static_cast<std::size_t>(i)]).counter,
                  floor + static_cast<std::uint64_t>(i));
        EXPECT_EQ(rig.state(ids[static_cast<std::size_t>(i)]), JobState::done);
    }
    // A burst: 64 in flight at most, none at floor + lead or above.
    rig.advance(60000);
    const std::uint64_t later = counter_floor(rig.now());
    std::vector<std::int64_t> burst;
    burst.reserve(500);
    for (int i = 0; i < 500; ++i) {
        burst.push_back(rig.enqueue(0));
    }
    std::uint32_t top = 0;
    for (int r = 0; r < 8; ++r) {
        rig.round();
        for (const Outgoing& o : rig.sent()) {
            top = std::max(top, rig.job(o.job_id).counter);
        }
        EXPECT_LT(top, counter_floor(rig.now()) + Timing{}.lead);
    }
    EXPECT_EQ(rig.job(burst[0]).counter, floor + 3) << "consecutive within the session";
    EXPECT_EQ(top, later + Timing{}.lead - 1) << "held at the lead";
    rig.settle(200, 1000);
    for (const std::int64_t id : burst) {
        ASSERT_EQ(rig.state(id), JobState::done);
    }
}

// Before the wait after connecting is over, nothing is sealed.
TEST_P(SenderTest, NothingIsSealedBeforeTheWaitAfterConnecting)
{
    Rig rig(*store_, 1);
    Sender fresh(*store_, rig.master());
    fresh.set_clock([&](Transaction& /*txn*/) { return rig.now(); });
    fresh.start_session();
    const std::int64_t id = rig.enqueue(0);
    const std::uint64_t session_floor = counter_floor(rig.now()) + Timing{}.lead;
    rig.advance(std::int64_t{Timing{}.lead} * kFloorStepMs - 1);
    EXPECT_TRUE(fresh.service(rig.now()).empty());
    EXPECT_EQ(rig.state(id), JobState::waiting);
    EXPECT_LE(store_->device(rig.id(0))->due_ms, rig.now() + kFloorStepMs)
        << "the device is not due when the session opens";
    rig.advance(kFloorStepMs);
    const std::vector<Outgoing> out = fresh.service(rig.now());
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(rig.job(id).counter, session_floor);
}

// A store that sealed a counter at floor + lead or above (the clock went
// back, or the store comes from a machine whose clock runs ahead): the sender
// refuses to seal and says which and what to do; nothing is written.
TEST_P(SenderTest, AStoreAheadOfTheClockIsRefused)
{
    Rig rig(*store_, 1);
    const std::uint64_t limit = counter_floor(rig.now()) + Timing{}.lead;
    set_counters(*store_, rig.id(0), limit + 1, static_cast<std::uint32_t>(limit), 0,
                 store_->device(rig.id(0))->uplink);
    const std::int64_t id = rig.enqueue(0);
    try {
        rig.service();
        ADD_FAILURE() << "sealed above the clock";
    } catch (const ClockError& e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("device dev-0"), std::string::npos) << m;
        EXPECT_NE(m.find("clock"), std::string::npos) << m;
        EXPECT_NE(m.find("has gone back"), std::string::npos) << m;
        EXPECT_NE(m.find("another machine"), std::string::npos) << m;
    }
    EXPECT_EQ(rig.state(id), JobState::waiting);
    EXPECT_EQ(store_->device(rig.id(0))->next, limit + 1);
    rig.advance(2 * kFloorStepMs);  // the clock has caught up
    EXPECT_EQ(rig.service().size(), 1U);
    EXPECT_EQ(rig.job(id).counter, limit + 1);
}

// Acknowledgements that arrive out of order count: the uplink window is the
// set recorded, not the highest so far; a copy of one is a replay.
TEST_P(SenderTest, AcknowledgementsOutOfOrderCount)
{
    Rig rig(*store_, 1);
    const std::int64_t a = rig.enqueue(0, fleet_sim::kRefusedCmd);
    const std::int64_t b = rig.enqueue(0);
    const std::vector<Outgoing> out = rig.service();
    ASSERT_EQ(out.size(), 2U);
    rig.deliver(out[0]);
    rig.deliver(out[1]);
    ASSERT_EQ(rig.acks().size(), 2U);
    const Incoming first = rig.acks()[0];
    const Incoming second = rig.acks()[1];
    rig.acks().clear();
    AckTally t = rig.sender().record_acks({second, first, first}, rig.now());
    EXPECT_EQ(t.applied, 2U);
    EXPECT_EQ(t.replayed, 1U);
    EXPECT_EQ(rig.state(a), JobState::refused);
    EXPECT_EQ(rig.state(b), JobState::done);
    EXPECT_TRUE(history_has(a, "acknowledged: refused by the application"));
    // The older one (highest 1 after 2) is no rollback: only the newest
    // resynchronises.
    EXPECT_FALSE(store_->device(rig.id(0))->rolled_back);
    // 64 below the highest recorded is below the window: a replay.
    const std::uint32_t top = store_->device(rig.id(0))->uplink + 100;
    const auth_ack_t boot{top, 0, 2, AUTH_ACK_BOOT, 2, ~0ULL, 0};
    t = rig.sender().record_acks({hand_ack(rig, 0, boot)}, rig.now());
    EXPECT_EQ(t.applied, 1U);
    auth_ack_t old = boot;
    old.uplink = top - 64;
    auth_ack_t inside = boot;
    inside.uplink = top - 63;
    t = rig.sender().record_acks({hand_ack(rig, 0, old), hand_ack(rig, 0, inside)}, rig.now());
    EXPECT_EQ(t.replayed, 1U) << "an uplink counter below the window was taken";
    EXPECT_EQ(t.applied, 1U);
}

TEST_P(SenderTest, AcknowledgementsReplayedOrReflectedChangeNothing)
{
    Rig rig(*store_, 2);
    const std::int64_t a = rig.enqueue(0);
    const std::int64_t b = rig.enqueue(1);
    std::vector<Outgoing> out = rig.service();
    ASSERT_EQ(out.size(), 2U);
    rig.deliver(out[0]);  // device 0 answers; device 1's copy stays in flight
    ASSERT_EQ(rig.acks().size(), 1U);
    const Incoming ack = rig.acks()[0];
    rig.record_acks();
    ASSERT_EQ(rig.state(a), JobState::done);
    const Incoming reflected = {default_ack_topic(rig.id(1)), ack.payload};
    const Incoming command_as_ack = {default_ack_topic(rig.id(1)), out[1].frame};
    const Incoming no_device = {"fleet/nobody/ack", ack.payload};
    const AckTally tally =
        rig.sender().record_acks({ack, reflected, command_as_ack, no_device}, rig.now());
    EXPECT_EQ(tally.replayed, 1U);
    EXPECT_EQ(tally.not_genuine, 2U);
    EXPECT_EQ(tally.no_device, 1U);
    EXPECT_EQ(tally.applied, 0U);
    EXPECT_EQ(rig.state(b), JobState::in_flight);
}

TEST_P(SenderTest, AKeyOfOneDeviceCommandsNoOther)
{
    Rig rig(*store_, 2);
    auth_key_t a_key = rig.master().device_key(1, rig.id(0));
    const std::string b_topic = default_cmd_topic(rig.id(1));
    std::uint8_t seq = 0;
    Bytes frame(PROTOCOL_MAX_FRAME_LEN);
    const std::uint8_t body[] = {1, 2, 3};
    const int n =
        auth_seal_r(&a_key, &seq, b_topic.data(), static_cast<std::int32_t>(b_topic.size()), 0x01,
                    0, 1, body, 3, frame.data(), frame.size());
    auth_key_wipe(&a_key);
    ASSERT_GT(n, 0);
    frame.resize(static_cast<std::size_t>(n));
    rig.deliver({0, b_topic, frame, 0});
    EXPECT_EQ(rig.runs(1, 1), 0);
    EXPECT_TRUE(rig.acks().empty()) << "a bad tag is answered";
    EXPECT_EQ(rig.log_lines().back(),
              "\"ev\":\"refused\",\"dev\":\"dev-1\",\"result\":\"bad tag\"");
}

// Two senders, each with its own connection, queueing to and sealing for the
// same devices at once: no counter is sealed twice.
TEST_P(SenderTest, TwoSendersNeverSealACounterTwice)
{
    add({"a", "b"});
    const MasterKey master(kTestMaster, sizeof kTestMaster);
    std::atomic<bool> queued{false};
    // One store clock for both; both connect at once, so both sessions open
    // at the same floor once the wait is over.
    std::atomic<std::int64_t> clock{kCounterEpochMs};
    std::unique_ptr<Store> stores[2] = {temp_->open(), temp_->open()};
    std::unique_ptr<Sender> senders[2];
    for (int k = 0; k < 2; ++k) {
        senders[k] = std::make_unique<Sender>(*stores[k], master);
        senders[k]->set_clock([&](Transaction& /*txn*/) { return clock.load(); });
        senders[k]->start_session();
    }
    clock += std::int64_t{Timing{}.lead} * kFloorStepMs;
    std::vector<Outgoing> sent[2];
    auto sender = [&](int k) {
        Store* s = stores[k].get();
        Sender& snd = *senders[k];
        for (int i = 0; i < 60; ++i) {
            NewJob j;
            j.device_id = i % 2 == 0 ? "a" : "b";
            j.deadline_ms = 1900000000000;
            s->enqueue({j}, 1800000000000 + i);
            for (Outgoing& o : snd.service(1800000000000 + i, 1)) {
                sent[k].push_back(std::move(o));
            }
        }
        queued = true;
        for (int i = 0; i < 20; ++i) {
            for (Outgoing& o : snd.service(1800000000100, 1000)) {
                sent[k].push_back(std::move(o));
            }
        }
    };
    std::thread t0(sender, 0);
    std::thread t1(sender, 1);
    t0.join();
    t1.join();
    std::map<std::pair<std::string, std::uint32_t>, Bytes> by_counter;
    std::map<std::string, std::uint32_t> highest;
    std::size_t copies = 0;
    for (const auto& list : sent) {
        for (const Outgoing& o : list) {
            const Job j = *store_->job(o.job_id);
            const auto key = std::make_pair(j.device_id, j.counter);
            const auto [it, fresh] = by_counter.emplace(key, o.frame);
            EXPECT_TRUE(fresh || it->second == o.frame)
                << j.device_id << " counter " << j.counter << " sealed twice";
            highest[j.device_id] = std::max(highest[j.device_id], j.counter);
            ++copies;
        }
    }
    EXPECT_EQ(by_counter.size(), 120U) << "every job sealed: 60 a device, within the window";
    EXPECT_GE(copies, 120U);
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(store_->device(id)->next, std::uint64_t{highest[id]} + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Both, SenderTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return backend_name(p.param);
                         });

}  // namespace
}  // namespace fleet_test
