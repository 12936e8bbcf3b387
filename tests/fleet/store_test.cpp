// The store's contract, one suite run against SQLite and PostgreSQL.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "fleet_fixture.h"

namespace fleet_test {
namespace {

// Drives the store through its public calls and reads the rows back to see what stuck. A typical
// test adds devices, queues jobs, which makes their devices due, then begins a transaction that
// claims or locks devices, allocates counters and writes a Changes batch. Commit keeps that work,
// while a transaction destroyed without it is rolled back, so many tests put one in an inner scope
// to end it before the next begins. The fixture's tests run once per backend, and the plain tests
// at the end cover opening a store by file mode and URL form.
class StoreTest : public BackendTest {
  protected:
    // Sends one job per entry of ids in a single enqueue call, so the returned ids line up with
    // the input and a repeated device id gives that device several jobs. Both times are absolute
    // milliseconds: a deadline of 50 has passed at 60, whatever now was.
    std::vector<std::int64_t> queue(const std::vector<std::string>& ids, std::int64_t now,
                                    std::int64_t deadline)
    {
        std::vector<NewJob> jobs;
        for (const std::string& id : ids) {
            NewJob j;
            j.device_id = id;
            j.cmd = 0x21;
            j.flags = 0x80;
            // A zero, the code of a double quote and a byte above ASCII: values that get cut short
            // or altered if the body is ever handled as text.
            j.body = {0x00, 0x22, 0xFF};
            j.deadline_ms = deadline;
            jobs.push_back(j);
        }
        return store_->enqueue(jobs, now);
    }
};

TEST_P(StoreTest, CreatedOnceWithTheCheckValueOnly)
{
    const MasterKey master(kTestMaster, sizeof kTestMaster);
    EXPECT_EQ(store_->check_value(), master.check_value());
    EXPECT_EQ(store_->fleet_id(), "0123456789abcdef");
    // The arguments differ from the stored values, so a create that overwrote anything before
    // throwing would show in the next line.
    EXPECT_THROW(store_->create("00", "11"), BadInput);
    EXPECT_EQ(store_->check_value(), master.check_value()) << "a refused create changed it";
}

TEST_P(StoreTest, AStoreNeverCreatedRefusesWork)
{
    // The backends refuse at different points. SQLite fails in open_store, as the path's directory
    // does not exist. With PostgreSQL the open has to succeed, and the refusal comes from the
    // first real use.
    if (GetParam() == Backend::sqlite) {
        EXPECT_THROW(open_store("sqlite:/nonexistent/dir/fleet.db"), BadInput);
        return;
    }
    TempStore blank(GetParam());
    std::unique_ptr<Store> s = blank.open();
    EXPECT_THROW(s->check_value(), BadInput);
    EXPECT_THROW(s->counts(), BadInput);
    EXPECT_THROW(s->begin(), BadInput);
}

TEST_P(StoreTest, DevicesAreAddedAllOrNone)
{
    add({"a", "b"});
    Device taken_topic;
    taken_topic.id = "c";
    taken_topic.cmd_topic = "x/c/cmd";
    taken_topic.ack_topic = default_ack_topic("a");  // a's
    Device fine;
    fine.id = "d";
    fine.cmd_topic = "x/d/cmd";
    fine.ack_topic = "x/d/ack";
    // The acceptable device goes first, so a store that inserted row by row without undoing would
    // leave d behind when c's topic clashes.
    EXPECT_THROW(store_->add_devices({fine, taken_topic}), BadInput);
    EXPECT_FALSE(store_->device("d").has_value()) << "a refused batch added a device";
    // Keeps the topics of d, which are still free after the refused batch, so the id is the one
    // thing that can clash here.
    Device again = fine;
    again.id = "a";
    EXPECT_THROW(store_->add_devices({again}), BadInput);
    EXPECT_EQ(store_->counts().devices, 2U);
    const std::optional<Device> a = store_->device("a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->cmd_topic, "fleet/a/cmd");
    EXPECT_EQ(a->key_version, 1U);
    EXPECT_EQ(a->next, 1U);
    // A device without jobs has nothing to wake for, so it stays at kNever until an enqueue gives
    // it a due time.
    EXPECT_EQ(a->due_ms, kNever);
    // The first argument is a cursor that is itself left out: after "" come a and b, after "a"
    // comes just b. A caller pages by passing the last id it received.
    EXPECT_EQ(store_->device_ids("", 10), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store_->device_ids("a", 10), (std::vector<std::string>{"b"}));
}

TEST_P(StoreTest, JobsAreQueuedAllOrNoneAndMakeTheirDeviceDue)
{
    add({"a", "b"});
    std::vector<NewJob> jobs(2);
    jobs[0].device_id = "a";
    jobs[1].device_id = "nobody";
    // The valid job for a comes before the one for an unknown device, so the two checks below
    // would catch both a job left queued and a due time left changed.
    EXPECT_THROW(store_->enqueue(jobs, 100), BadInput);
    EXPECT_EQ(store_->counts().jobs[0], 0U) << "a refused batch queued a job";
    EXPECT_EQ(store_->device("a")->due_ms, kNever);

    const std::vector<std::int64_t> ids = queue({"a", "b", "a"}, 100, 5000);
    ASSERT_EQ(ids.size(), 3U);
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);
    // The due time is the enqueue's now (100), not the deadline (5000), so a sender can take up
    // the work at once.
    EXPECT_EQ(store_->device("a")->due_ms, 100);
    const Job j = *store_->job(ids[2]);
    EXPECT_EQ(j.device_id, "a");
    EXPECT_EQ(j.state, JobState::waiting);
    EXPECT_EQ(j.body, (Bytes{0x00, 0x22, 0xFF}));
    EXPECT_EQ(j.deadline_ms, 5000);
    // Queueing uses up no counter; the field stays 0 until a job is sealed.
    EXPECT_EQ(j.counter, 0U);
    EXPECT_EQ(store_->active_jobs(), 3U);
    const std::vector<Event> h = store_->history(ids[2]);
    ASSERT_EQ(h.size(), 1U);
    // The 4900 ms between 100 and 5000 are expected to read as 5 s.
    EXPECT_EQ(h[0].what, "queued: cmd 0x21, flags 0x80, 3 body bytes, deadline in 5 s");
}

// Due devices come earliest first, each with its open jobs, its first
// waiting jobs and those already past their deadline beyond them.
TEST_P(StoreTest, ClaimsBringWhatTheRulesNeed)
{
    add({"a", "b", "c"});
    // Seventy jobs for one device exceed the 64 waiting jobs asked for below, which forces the
    // claim to leave some out.
    std::vector<std::string> many(70, "a");
    queue(many, 10, 1000000);                              // jobs 1..70
    const std::int64_t late = queue({"a"}, 10, 50).at(0);  // job 71, deadline passed at 60
    // Queued last but with now 5, so b is due before a (10) and must come first. Device c has no
    // job and so is missing from the claim.
    queue({"b"}, 5, 1000000);
    std::unique_ptr<Transaction> t = store_->begin();
    // Claims at time 60, for up to 10 devices, with up to 64 waiting jobs by id for each, plus the
    // overdue ones beyond those. For a that means jobs 1 to 64 and job 71, 65 in total; jobs 65 to
    // 70 are left out but still counted in waiting_count.
    std::vector<DeviceWork> w = t->claim_due(60, 10, 64);
    ASSERT_EQ(w.size(), 2U);
    EXPECT_EQ(w[0].device.id, "b") << "earliest due first";
    DeviceWork& a = w[1];
    EXPECT_EQ(a.waiting_count, 71U);
    EXPECT_EQ(a.waiting_deadline_ms, 50);
    ASSERT_EQ(a.waiting.size(), 65U) << "64 by id and the late one";
    EXPECT_EQ(a.waiting.front().id, 1);
    EXPECT_EQ(a.waiting.back().id, late);
    EXPECT_TRUE(std::is_sorted(a.waiting.begin(), a.waiting.end(),
                               [](const Job& x, const Job& y) { return x.id < y.id; }));
    EXPECT_TRUE(w[0].open.empty());
    EXPECT_EQ(w[0].waiting_count, 1U);
}

// When every claimed device has max_waiting waiting jobs or fewer, a claim
// brings all of them (past their deadline or not), in id order, and leaves
// out the jobs in other states and the devices it did not claim.
TEST_P(StoreTest, AClaimWhoseWaitingJobsFitBringsThemAll)
{
    add({"a", "b", "c"});
    const std::vector<std::int64_t> ids = queue({"b", "a", "b", "a", "b"}, 10, 1000000);
    queue({"c"}, 20, 1000000);                                    // due after the others
    const std::int64_t late = queue({"a"}, 10, 50).at(0);         // deadline passed at 60
    const std::int64_t sealed = queue({"b"}, 10, 1000000).at(0);  // in flight below
    {
        std::unique_ptr<Transaction> t = store_->begin();
        t->lock_devices({"b"});
        Job j = *store_->job(sealed);
        j.state = JobState::in_flight;
        j.counter = 1;
        j.key_version = 1;
        j.sealed = {9};
        // The batch holds no device row, so b keeps its due time of 10 and is still claimed below.
        Changes c;
        c.jobs.push_back(j);
        t->write(c);
        t->commit();
    }
    std::unique_ptr<Transaction> t = store_->begin();
    // Device c is due too (20 is before 60), but the limit of 2 goes to a and b, due at 10. Each
    // of them has exactly 3 waiting jobs, the limit per device; b's fourth job is in flight, so it
    // counts as open instead.
    const std::vector<DeviceWork> w = t->claim_due(60, 2, 3);
    ASSERT_EQ(w.size(), 2U);
    // Grouped by device id because a and b are due at the same time, and the test does not rely on
    // which comes first.
    std::map<std::string, std::vector<std::int64_t>> waiting;
    std::map<std::string, std::vector<std::int64_t>> open;
    for (const DeviceWork& d : w) {
        for (const Job& j : d.waiting) {
            EXPECT_EQ(j.device_id, d.device.id);
            EXPECT_EQ(j.state, JobState::waiting);
            waiting[d.device.id].push_back(j.id);
        }
        for (const Job& j : d.open) {
            open[d.device.id].push_back(j.id);
        }
    }
    const std::vector<std::int64_t> of_a = {ids[1], ids[3], late};
    const std::vector<std::int64_t> of_b = {ids[0], ids[2], ids[4]};
    const std::vector<std::int64_t> open_b = {sealed};
    EXPECT_EQ(waiting["a"], of_a);
    EXPECT_EQ(waiting["b"], of_b);
    // Uses count, since indexing the map with "c" would create the very entry whose absence is
    // tested.
    EXPECT_EQ(waiting.count("c"), 0U);
    EXPECT_TRUE(open["a"].empty());
    EXPECT_EQ(open["b"], open_b);
}

// A device locked for its acknowledgements (by id or by acknowledgement
// topic) brings its open jobs by key version and counter, and only the count
// and earliest deadline of its waiting jobs, not the jobs; a device with
// waiting jobs only still has its count.
TEST_P(StoreTest, ADeviceLockedForAnAcknowledgementBringsItsWaitingCountOnly)
{
    add({"a", "b"});
    const std::vector<std::int64_t> sealed = queue({"a", "a"}, 10, 1000000);
    queue({"a", "a"}, 10, 1000000);
    queue({"a"}, 10, 70);
    queue({"b", "b", "b"}, 10, 90);
    {
        std::unique_ptr<Transaction> t = store_->begin();
        t->lock_devices({"a"});
        Changes c;
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            Job j = *store_->job(sealed[i]);
            j.state = JobState::in_flight;
            j.key_version = 1;
            // The first job gets counter 2 and the second counter 1, so ordering by id and
            // ordering by counter give opposite results.
            j.counter = static_cast<std::uint32_t>(2 - i);  // the later job the lower counter
            j.sealed = {9};
            c.jobs.push_back(j);
        }
        t->write(c);
        t->commit();
    }
    // Shared by both ways of locking, which must return the same work. It finds a and b by id, so
    // either order of devices passes. A failed ASSERT leaves the lambda but not the test.
    const auto check = [&](const std::vector<DeviceWork>& w) {
        ASSERT_EQ(w.size(), 2U);
        const DeviceWork& a = w[0].device.id == "a" ? w[0] : w[1];
        const DeviceWork& b = w[0].device.id == "a" ? w[1] : w[0];
        ASSERT_EQ(a.open.size(), 2U);
        EXPECT_EQ(a.open[0].id, sealed[1]) << "by counter, not by id";
        EXPECT_EQ(a.open[1].id, sealed[0]);
        // Two jobs with the far deadline and one at 70 are waiting; the two in flight are not
        // counted.
        EXPECT_EQ(a.waiting_count, 3U);
        EXPECT_EQ(a.waiting_deadline_ms, 70);
        EXPECT_TRUE(a.waiting.empty());
        EXPECT_TRUE(b.open.empty());
        EXPECT_EQ(b.waiting_count, 3U);
        EXPECT_EQ(b.waiting_deadline_ms, 90);
        EXPECT_TRUE(b.waiting.empty());
    };
    {
        std::unique_ptr<Transaction> t = store_->begin();
        // This transaction writes nothing and ends with its scope, which releases the devices
        // before they are locked again by topic.
        check(t->lock_devices({"a", "b"}));
    }
    std::unique_ptr<Transaction> t = store_->begin();
    check(t->lock_by_ack_topic({store_->device("a")->ack_topic, store_->device("b")->ack_topic}));
}

TEST_P(StoreTest, CountersComeFromTheDeviceRowAndGoBackWithARollback)
{
    add({"a", "b"});
    {
        std::unique_ptr<Transaction> t = store_->begin();
        t->lock_devices({"a", "b"});
        // Returns the first counter of each run, in the order of the requests, and moves the
        // device's next past the run. Three for a gives 1 to 3, so the following request for two
        // starts at 4, although nothing is committed yet.
        EXPECT_EQ(t->allocate({{"a", 3}, {"b", 1}}), (std::vector<std::uint64_t>{1, 1}));
        EXPECT_EQ(t->allocate({{"a", 2}}), (std::vector<std::uint64_t>{4}));
        // Not committed: rolled back when it goes.
    }
    EXPECT_EQ(store_->device("a")->next, 1U);
    {
        std::unique_ptr<Transaction> t = store_->begin();
        t->lock_devices({"a"});
        // Starts at 1 again because the rollback returned the earlier run. Five counters from 1
        // leave next at 6 once committed.
        EXPECT_EQ(t->allocate({{"a", 5}}), (std::vector<std::uint64_t>{1}));
        t->commit();
    }
    EXPECT_EQ(store_->device("a")->next, 6U);
}

TEST_P(StoreTest, ACounterIsStoredOncePerDeviceAndVersion)
{
    add({"a"});
    const std::vector<std::int64_t> ids = queue({"a", "a"}, 0, 1000);
    std::unique_ptr<Transaction> t = store_->begin();
    Job j1 = *store_->job(ids[0]);
    Job j2 = *store_->job(ids[1]);
    for (Job* j : {&j1, &j2}) {
        j->state = JobState::in_flight;
        j->key_version = 1;
        // Both jobs belong to a and get the same key version and counter, the combination that may
        // be stored once.
        j->counter = 7;
        j->sealed = {1, 2, 3};
    }
    Changes c;
    c.jobs = {j1, j2};
    // Accepts any exception type, since the test asks just that the write fails, not how a backend
    // reports it.
    EXPECT_ANY_THROW(t->write(c));
}

// A job row written again in the transaction that claimed it (sealed, then
// republished, then acknowledged) comes back as last written, is counted by
// the state it was last written with, and holds its counter.
TEST_P(StoreTest, AJobWrittenAgainInOneTransactionKeepsWhatWasWrittenLast)
{
    add({"a"});
    const std::int64_t id = queue({"a"}, 10, 1000000).at(0);
    {
        std::unique_ptr<Transaction> t = store_->begin();
        // The job was queued at 10 and is claimed at 10, so a device is due from its due time on,
        // that moment included.
        std::vector<DeviceWork> w = t->claim_due(10, 10, 64);
        ASSERT_EQ(w.size(), 1U);
        ASSERT_EQ(w[0].waiting.size(), 1U);
        // One copy is carried through the three writes, so each write sends the full row with the
        // earlier changes still in it.
        Job j = w[0].waiting[0];
        Changes c;
        j.state = JobState::in_flight;  // sealed: state and counter change
        j.key_version = 1;
        j.counter = 7;
        j.sealed = {1, 2, 3};
        j.publishes = 1;
        c.jobs = {j};
        t->write(c);
        j.publishes = 2;  // republished: neither changes
        j.next_publish_ms = 500;
        c.jobs = {j};
        t->write(c);
        j.state = JobState::done;  // acknowledged: the state changes, the counter not
        c.jobs = {j};
        t->write(c);
        t->commit();
    }
    const Job back = *store_->job(id);
    EXPECT_EQ(back.state, JobState::done);
    EXPECT_EQ(back.key_version, 1U);
    EXPECT_EQ(back.counter, 7U);
    EXPECT_EQ(back.publishes, 2U);
    EXPECT_EQ(back.next_publish_ms, 500);
    const Counts n = store_->counts();
    // One job counted as done and none as in flight or waiting shows that the earlier writes left
    // no stale count behind.
    EXPECT_EQ(n.jobs[static_cast<std::size_t>(JobState::done)], 1U);
    EXPECT_EQ(n.jobs[static_cast<std::size_t>(JobState::in_flight)], 0U);
    EXPECT_EQ(n.jobs[static_cast<std::size_t>(JobState::waiting)], 0U);
    // The counter is in the counter index: a second job sealed with it is refused.
    const std::int64_t other = queue({"a"}, 10, 1000000).at(0);
    std::unique_ptr<Transaction> t = store_->begin();
    Job j2 = *store_->job(other);
    j2.state = JobState::in_flight;
    j2.key_version = 1;
    // The first job is already done, yet its counter stays taken: finishing a job does not free
    // the counter for reuse under the same key version.
    j2.counter = 7;
    j2.sealed = {4, 5, 6};
    Changes c;
    c.jobs = {j2};
    EXPECT_ANY_THROW(t->write(c));
}

TEST_P(StoreTest, RowsComeBackAsWritten)
{
    add({"a"});
    const std::int64_t id = queue({"a"}, 0, 1000).at(0);
    {
        std::unique_ptr<Transaction> t = store_->begin();
        DeviceWork w = t->lock_devices({"a"}).at(0);
        Device& d = w.device;
        d.key_version = 3;
        // One past the largest 32-bit value, which is where next stands once counter 0xFFFFFFFF
        // has been used. A 32-bit column or cast would bring it back as 0.
        d.next = 0x100000000ULL;
        d.sealed_max = 0xFFFFFFFFU;
        d.acked_highest = 0xFFFFFFC0U;
        d.ack_version = 2;
        d.uplink = 0xFFFFFFFEU;
        d.seq = 255;
        d.rotate_to = 4;
        d.rolled_back = true;
        d.stale = true;
        d.spent = true;
        d.due_ms = 1234567890123;
        // The top bit is set, so this does not fit a signed 64-bit integer, the widest integer
        // type of both databases. It has to survive the conversion in both directions.
        d.uplink_seen = 0x8000000000000001ULL;
        d.retired_acks = 0x100000005ULL;
        Job j = *store_->job(id);
        j.state = JobState::expiring;
        j.key_version = 3;
        j.counter = 0xFFFFFFFFU;
        // Three hundred double quotes with a zero put first: a blob read as a C string would come
        // back empty, and one quoted carelessly would change its length.
        j.sealed = Bytes(300, 0x22);
        j.sealed[0] = 0;
        j.publishes = 9;
        j.next_publish_ms = kNever;
        j.broker_expiry_ms = 777;
        j.expiry_sure = false;
        j.unseen_uplink = 0xFFFFFFF0U;
        j.not_run = true;
        Changes c;
        c.devices = {d};
        c.jobs = {j};
        // Quotes, commas, backslashes and braces have a meaning in SQL array or JSON text, so the
        // event must come back unchanged however the batch is passed.
        c.events = {{id, 42, "a \"quoted\" line, with \\ and {braces}"}};
        t->write(c);
        t->commit();
    }
    const Device d = *store_->device("a");
    EXPECT_EQ(d.key_version, 3U);
    EXPECT_EQ(d.next, 0x100000000ULL);
    EXPECT_EQ(d.sealed_max, 0xFFFFFFFFU);
    EXPECT_EQ(d.acked_highest, 0xFFFFFFC0U);
    EXPECT_EQ(d.ack_version, 2U);
    EXPECT_EQ(d.uplink, 0xFFFFFFFEU);
    EXPECT_EQ(d.seq, 255);
    EXPECT_EQ(d.rotate_to, 4);
    EXPECT_TRUE(d.rolled_back && d.stale && d.spent);
    EXPECT_EQ(d.due_ms, 1234567890123);
    EXPECT_EQ(d.uplink_seen, 0x8000000000000001ULL);
    EXPECT_EQ(d.retired_acks, 0x100000005ULL);
    const Job j = *store_->job(id);
    EXPECT_EQ(j.state, JobState::expiring);
    EXPECT_EQ(j.counter, 0xFFFFFFFFU);
    EXPECT_EQ(j.sealed.size(), 300U);
    EXPECT_EQ(j.sealed[0], 0);
    EXPECT_EQ(j.sealed[1], 0x22);
    EXPECT_EQ(j.publishes, 9U);
    EXPECT_EQ(j.broker_expiry_ms, 777);
    EXPECT_FALSE(j.expiry_sure);
    EXPECT_EQ(j.key_version, 3U);
    EXPECT_EQ(j.next_publish_ms, kNever);
    EXPECT_EQ(j.unseen_uplink, 0xFFFFFFF0U);
    EXPECT_TRUE(j.not_run);
    // The new event comes after the one that enqueue recorded, so it is the last in the history.
    EXPECT_EQ(store_->history(id).back().what, "a \"quoted\" line, with \\ and {braces}");
    const std::vector<Device> flagged = store_->flagged_devices();
    ASSERT_EQ(flagged.size(), 1U);
    EXPECT_EQ(flagged[0].id, "a");
    std::unique_ptr<Transaction> t = store_->begin();
    EXPECT_EQ(t->find_sealed("a", 3, 0xFFFFFFFFU)->id, id);
    // The same device and counter under key version 2 finds nothing, so the key version is part of
    // the lookup.
    EXPECT_FALSE(t->find_sealed("a", 2, 0xFFFFFFFFU).has_value());
}

// Two senders, each with its own connection, allocating for the same devices
// at the same time: every counter is handed out once, none skipped.
TEST_P(StoreTest, ConcurrentSendersNeverShareACounter)
{
    add({"a", "b"});
    std::vector<std::uint64_t> got[2];
    auto sender = [&](int k) {
        // Each thread opens its own store, as separate sender processes would, so the two compete
        // in the database and not inside one object.
        std::unique_ptr<Store> s = temp_->open();
        for (int round = 0; round < 40; ++round) {
            // Repeats the round until a commit succeeds, so lost attempts do not reduce the totals
            // checked at the end.
            for (;;) {
                try {
                    std::unique_ptr<Transaction> t = s->begin();
                    const std::vector<DeviceWork> w = t->lock_devices({"a", "b"});
                    const std::vector<std::uint64_t> f = t->allocate({{"a", 2}, {"b", 1}});
                    // Keeps the transaction open a little longer, so that the two senders really
                    // overlap.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    t->commit();
                    // Recorded after the commit, because counters from a rolled-back attempt are
                    // handed out again. Adding 1000000 keeps b's counters apart from a's in the
                    // one set used below. Each thread appends to its own vector, and they are read
                    // after the joins, so no lock is needed.
                    got[k].insert(got[k].end(), {f[0], f[0] + 1, 1000000 + f[1]});
                    break;
                } catch (const RetryError&) {
                    // Lost to the other sender: nothing of it was written.
                }
            }
        }
    };
    std::thread t0(sender, 0);
    std::thread t1(sender, 1);
    t0.join();
    t1.join();
    std::set<std::uint64_t> all(got[0].begin(), got[0].end());
    all.insert(got[1].begin(), got[1].end());
    // A set drops duplicates, so it is smaller than the two lists together if any counter came up
    // twice. Without duplicates it holds 2 senders x 40 rounds x 3 counters = 240 values.
    ASSERT_EQ(all.size(), got[0].size() + got[1].size()) << "a counter was handed out twice";
    EXPECT_EQ(*all.begin(), 1U);
    // 2 senders x 40 rounds x 2 counters use 1 to 160 for a, so next is 161; with one counter a
    // round, b ends at 81. A higher value would mean that counters were skipped.
    EXPECT_EQ(store_->device("a")->next, 161U);
    EXPECT_EQ(store_->device("b")->next, 81U);
}

// A device claimed by one sender is skipped by the other until it commits.
TEST_P(StoreTest, AClaimedDeviceIsClaimedOnce)
{
    if (GetParam() == Backend::sqlite) {
        GTEST_SKIP() << "SQLite has one writer at a time: a second claim waits (BEGIN "
                        "IMMEDIATE), tested by ConcurrentSendersNeverShareACounter";
    }
    add({"a", "b"});
    queue({"a", "b"}, 0, 100000);
    std::unique_ptr<Store> other = temp_->open();
    std::unique_ptr<Transaction> t1 = store_->begin();
    // The limit of one device leaves the other, equally due, for the second sender.
    ASSERT_EQ(t1->claim_due(10, 1, 64).size(), 1U);
    std::unique_ptr<Transaction> t2 = other->begin();
    // Asks for up to 10 devices but gets the one that is free, without waiting for t1 to finish.
    const std::vector<DeviceWork> second = t2->claim_due(10, 10, 64);
    ASSERT_EQ(second.size(), 1U) << "the other sender got the claimed device too";
    // Dropping both transactions without a commit releases their claims and leaves the due times
    // as they were, so the next claim finds both devices again.
    t1.reset();
    t2.reset();
    std::unique_ptr<Transaction> t3 = other->begin();
    EXPECT_EQ(t3->claim_due(10, 10, 64).size(), 2U);
}

TEST_P(StoreTest, AReconnectMakesEveryInFlightJobDue)
{
    add({"a", "b"});
    const std::vector<std::int64_t> ids = queue({"a", "b"}, 0, 100000);
    {
        std::unique_ptr<Transaction> t = store_->begin();
        std::vector<DeviceWork> w = t->claim_due(0, 10, 64);
        Changes c;
        for (DeviceWork& d : w) {
            // Puts both devices to sleep, so a due time of 0 afterwards can come only from
            // republish_all.
            d.device.due_ms = kNever;
            c.devices.push_back(d.device);
        }
        Job j = *store_->job(ids[0]);
        j.state = JobState::in_flight;
        j.counter = 1;
        j.key_version = 1;
        j.sealed = {9};
        j.next_publish_ms = 99999;
        c.jobs.push_back(j);
        t->write(c);
        t->commit();
    }
    // Sets the in-flight job's next publish from 99999 to 0 and wakes its device. The job of b is
    // still waiting, so b stays at kNever.
    store_->republish_all();
    EXPECT_EQ(store_->job(ids[0])->next_publish_ms, 0);
    EXPECT_EQ(store_->device("a")->due_ms, 0);
    EXPECT_EQ(store_->device("b")->due_ms, kNever) << "no job of b is in flight";
}

TEST_P(StoreTest, SenderSlotsAreHeldUntilTheStoreGoes)
{
    std::unique_ptr<Store> a = temp_->open();
    std::unique_ptr<Store> b = temp_->open();
    // Opening a store takes no slot; the claim does, and it gives the lowest free one. After a
    // goes, slot 0 is free while b still holds 1, so c gets 0 and not 2.
    EXPECT_EQ(a->claim_sender_slot(), 0);
    EXPECT_EQ(b->claim_sender_slot(), 1);
    a.reset();
    std::unique_ptr<Store> c = temp_->open();
    EXPECT_EQ(c->claim_sender_slot(), 0) << "a restarted sender takes up the free slot";
}

TEST_P(StoreTest, OnlyOtherAckTopicsNeedTheirOwnSubscription)
{
    add({"a"});
    Device d;
    d.id = "z";
    d.cmd_topic = "site/z/down";
    d.ack_topic = "site/z/up";
    store_->add_devices({d});
    // Device a uses the default topic form and is left out; z's topic has another form and is
    // listed. As with device_ids, the cursor itself is excluded, so asking after z's topic gives
    // nothing.
    EXPECT_EQ(store_->other_ack_topics("", 10), (std::vector<std::string>{"site/z/up"}));
    EXPECT_TRUE(store_->other_ack_topics("site/z/up", 10).empty());
}

INSTANTIATE_TEST_SUITE_P(Both, StoreTest, ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             // Names each run after its backend instead of an index. GoogleTest
                             // needs these names to be unique and made of letters, digits and
                             // underscores.
                             return backend_name(p.param);
                         });

TEST(SqliteStore, AFileOthersMayWriteIsRefused)
{
    TempStore t(Backend::sqlite);
    t.create();
    // Drops the 7 characters of "sqlite:" to get the file path that chmod needs.
    const std::string path = t.url().substr(7);
    // Mode 0620 lets the group write. Going back to 0600 and opening again shows that the mode
    // alone caused the refusal.
    ASSERT_EQ(chmod(path.c_str(), 0620), 0);
    EXPECT_THROW(t.open(), BadInput);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_NO_THROW(t.open());
}

TEST(OpenStore, UrlsOfOtherFormsAreRefused)
{
    EXPECT_THROW(open_store("mysql://x"), BadInput);
    // The scheme is right but the path is empty; the next case is a bare file name, which is not
    // taken as an SQLite path without its scheme.
    EXPECT_THROW(open_store("sqlite:"), BadInput);
    EXPECT_THROW(open_store("mparse-fleet.db"), BadInput);
}

}  // namespace
}  // namespace fleet_test
