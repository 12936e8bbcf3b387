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
    std::vector<std::int64_t> enqueue_all(const NewJob& j, std::int64_t n,
                                          const Progress& p) override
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

TEST_P(SenderTest, DeadlinesEndInExpiredWithTheBrokersExpiry)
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
    rig.advance(8000);  // the broker's expiry has passed, the margin not yet
    rig.service();
    EXPECT_EQ(rig.state(sent), JobState::expiring);
    rig.advance(2001);
    rig.service();
    EXPECT_EQ(rig.state(sent), JobState::expired);
    EXPECT_EQ(rig.runs(0, 1), 0);
}

// With an MQTT 3.1.1 broker there is no message expiry: a job past its
// deadline expires only when the device has moved 64 counters past it.
TEST_P(SenderTest, WithoutBrokerExpiryOnlyThe64CounterRuleExpires)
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
    EXPECT_EQ(rig.state(late), JobState::expired);
    EXPECT_TRUE(history_has(late, "acknowledged counter 65"));
    EXPECT_EQ(rig.runs(0, 1), 0);
}

// A store behind the device: restored from a copy taken after command 2
// while another store went on to 5; or a new store for a device that ran 70.
// The command sealed with a counter the device has used is unknown, never
// done; the counter resynchronises and the next command runs.
TEST_P(SenderTest, AStoreBehindTheDeviceIsDetected)
{
    const struct {
        const char* what;
        int in_copy;  // commands run through the store that comes back
        int lost;     // commands run through the store that is lost after
    } cases[] = {
        {"restored from a copy taken after command 2 of 5", 2, 3},
        {"a new store for a device that ran 70 commands", 0, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore copy_place(GetParam());
        TempStore lost_place(GetParam());
        std::unique_ptr<Store> copy = copy_place.create();
        std::unique_ptr<Store> lost = lost_place.create();
        Rig rig(*copy, 1);
        for (int i = 0; i < c.in_copy; ++i) {
            rig.enqueue(0);
        }
        rig.settle();
        // The store that went on from the copy, later lost.
        rig.use_store(*lost);
        const Device was = *copy->device(rig.id(0));
        set_counters(*lost, rig.id(0), was.next, was.sealed_max, was.acked_highest, was.uplink);
        for (int i = 0; i < c.lost; ++i) {
            rig.enqueue(0);
        }
        rig.settle(200);
        const auto highest = static_cast<std::uint32_t>(c.in_copy + c.lost);
        ASSERT_EQ(rig.runs(0, highest), 1);
        rig.use_store(*copy);
        const std::int64_t behind = rig.enqueue(0);
        rig.settle();
        EXPECT_EQ(rig.state(behind), JobState::unknown);
        EXPECT_TRUE(history_has(*copy, behind, "the store is stale"));
        EXPECT_EQ(copy->device(rig.id(0))->next, std::uint64_t{highest} + 1);
        EXPECT_TRUE(copy->device(rig.id(0))->stale);
        const std::int64_t after = rig.enqueue(0);
        rig.settle();
        EXPECT_EQ(rig.state(after), JobState::done);
        EXPECT_EQ(rig.job(after).counter, highest + 1);
        for (std::uint32_t k = 1; k <= highest + 1; ++k) {
            EXPECT_EQ(rig.runs(0, k), 1) << "counter " << k;
        }
    }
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
    EXPECT_EQ(rig.state(old_expiring), JobState::expired);
    EXPECT_TRUE(history_has(old_expiring, "moved to key 2"));
    rig.deliver(old_copies[1]);  // key 1's command, late
    rig.record_acks();
    EXPECT_EQ(rig.runs(0, 2, 1), 0) << "the erased key commanded";
    const Device d = *store_->device(rig.id(0));
    EXPECT_EQ(d.key_version, 2U);
    EXPECT_EQ(d.rotate_to, 0U);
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
    std::vector<Outgoing> sent[2];
    auto sender = [&](int k) {
        std::unique_ptr<Store> s = temp_->open();
        Sender snd(*s, master);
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
    std::size_t copies = 0;
    for (const auto& list : sent) {
        for (const Outgoing& o : list) {
            const Job j = *store_->job(o.job_id);
            const auto key = std::make_pair(j.device_id, j.counter);
            const auto [it, fresh] = by_counter.emplace(key, o.frame);
            EXPECT_TRUE(fresh || it->second == o.frame)
                << j.device_id << " counter " << j.counter << " sealed twice";
            ++copies;
        }
    }
    EXPECT_EQ(by_counter.size(), 120U) << "every job sealed: 60 a device, within the window";
    EXPECT_GE(copies, 120U);
    for (const char* id : {"a", "b"}) {
        EXPECT_EQ(store_->device(id)->next, 61U);
    }
}

INSTANTIATE_TEST_SUITE_P(Both, SenderTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return backend_name(p.param);
                         });

}  // namespace
}  // namespace fleet_test
