// The store's promises that no single answer shows: a commit is on disk when
// it returns (SQLite syncs its journal at every commit), a write transaction
// holds the write lock from its start (SQLite) or its devices' rows
// (PostgreSQL), a sealed frame is found by its device as well as its version
// and counter, topics are checked before anything is added, and a fleet-wide
// send is one commit.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <set>
#include <sqlite3.h>
#include <string>
#include <thread>

#include "fleet_fixture.h"

#include "mparse/fleet/rules.h"

namespace fleet_test {
namespace {

// --- An SQLite VFS that counts the syncs of each kind of file -------------

struct SyncCounts {
    std::atomic<int> wal{0};
    std::atomic<int> main{0};
    std::atomic<int> other{0};
};

struct CountingFile {
    sqlite3_file base;
    sqlite3_file* real;
    std::atomic<int>* syncs;
};

sqlite3_vfs* g_real_vfs = nullptr;
SyncCounts* g_counts = nullptr;

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int c_close(sqlite3_file* f)
{
    sqlite3_file* r = real_of(f);
    const int rc = r->pMethods != nullptr ? r->pMethods->xClose(r) : SQLITE_OK;
    return rc;
}
int c_read(sqlite3_file* f, void* p, int n, sqlite3_int64 off)
{
    return real_of(f)->pMethods->xRead(real_of(f), p, n, off);
}
int c_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 off)
{
    return real_of(f)->pMethods->xWrite(real_of(f), p, n, off);
}
int c_truncate(sqlite3_file* f, sqlite3_int64 size)
{
    return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int c_sync(sqlite3_file* f, int flags)
{
    ++*reinterpret_cast<CountingFile*>(f)->syncs;
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int c_size(sqlite3_file* f, sqlite3_int64* size)
{
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int c_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int c_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int c_reserved(sqlite3_file* f, int* out)
{
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int c_control(sqlite3_file* f, int op, void* arg)
{
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int c_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int c_traits(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int c_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p)
{
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, p);
}
int c_shm_lock(sqlite3_file* f, int offset, int n, int flags)
{
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void c_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int c_shm_unmap(sqlite3_file* f, int del)
{
    return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
int c_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** p)
{
    return real_of(f)->pMethods->xFetch(real_of(f), off, n, p);
}
int c_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p)
{
    return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods kCountingMethods = {
    3,          c_close,       c_read,      c_write,   c_truncate, c_sync,   c_size,
    c_lock,     c_unlock,      c_reserved,  c_control, c_sector,   c_traits, c_shm_map,
    c_shm_lock, c_shm_barrier, c_shm_unmap, c_fetch,   c_unfetch};

int c_open(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* f, int flags, int* out_flags)
{
    auto* cf = reinterpret_cast<CountingFile*>(f);
    cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
    cf->syncs = (flags & SQLITE_OPEN_WAL) != 0       ? &g_counts->wal
                : (flags & SQLITE_OPEN_MAIN_DB) != 0 ? &g_counts->main
                                                     : &g_counts->other;
    const int rc = g_real_vfs->xOpen(g_real_vfs, name, cf->real, flags, out_flags);
    f->pMethods = cf->real->pMethods != nullptr ? &kCountingMethods : nullptr;
    return rc;
}

// Installs the counting VFS as the default while it lives.
class CountingVfs {
  public:
    explicit CountingVfs(SyncCounts& counts)
    {
        g_real_vfs = sqlite3_vfs_find(nullptr);
        g_counts = &counts;
        vfs_ = *g_real_vfs;
        vfs_.zName = "mparse-counting";
        vfs_.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_real_vfs->szOsFile;
        vfs_.pNext = nullptr;
        vfs_.xOpen = c_open;
        if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) {
            throw std::runtime_error("the counting VFS was refused");
        }
    }
    ~CountingVfs()
    {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(g_real_vfs, 1);
    }
    CountingVfs(const CountingVfs&) = delete;
    CountingVfs& operator=(const CountingVfs&) = delete;

  private:
    sqlite3_vfs vfs_{};
};

// A commit returns only once its journal is on disk: with WAL that is a sync
// of the -wal file in every commit (synchronous=FULL; NORMAL leaves it to the
// checkpoints, and a power cut can take a commit back).
TEST(SqliteDurability, EveryCommitSyncsTheJournal)
{
    SyncCounts counts;
    const CountingVfs vfs(counts);
    TempStore temp(Backend::sqlite);
    temp.create();
    std::unique_ptr<Store> store = temp.open();
    Device d;
    d.id = "a";
    d.cmd_topic = default_cmd_topic("a");
    d.ack_topic = default_ack_topic("a");
    store->add_devices({d});
    constexpr int kCommits = 5;
    for (int i = 0; i < kCommits; ++i) {
        const int before = counts.wal.load();
        NewJob j;
        j.device_id = "a";
        j.deadline_ms = 1000;
        store->enqueue({j}, 10 + i);
        EXPECT_GE(counts.wal.load() - before, 1) << "commit " << i << " was not synced";
    }
    {
        const int before = counts.wal.load();
        std::unique_ptr<Transaction> t = store->begin();
        t->lock_devices({"a"});
        t->allocate({{"a", 1}});
        t->commit();
        EXPECT_GE(counts.wal.load() - before, 1) << "a round's commit was not synced";
    }
}

// A store transaction holds the file's write lock from its first statement:
// another writer cannot start until it ends (BEGIN IMMEDIATE; a plain BEGIN
// takes it only at the first write, and two such transactions that read
// first make one of them fail and retry).
TEST(SqliteLocking, ATransactionHoldsTheWriteLockFromItsStart)
{
    TempStore temp(Backend::sqlite);
    temp.create();
    std::unique_ptr<Store> store = temp.open();
    Device d;
    d.id = "a";
    d.cmd_topic = default_cmd_topic("a");
    d.ack_topic = default_ack_topic("a");
    store->add_devices({d});
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(temp.url().substr(7).c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(other, 0);
    auto other_may_write = [&] {
        const int rc = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        return rc != SQLITE_BUSY;
    };
    EXPECT_TRUE(other_may_write()) << "no transaction is open";
    {
        std::unique_ptr<Transaction> t = store->begin();
        EXPECT_FALSE(other_may_write()) << "a round's transaction let another writer in";
        t->claim_due(0, 10, 64);
        EXPECT_FALSE(other_may_write());
    }
    EXPECT_TRUE(other_may_write());
    // enqueue_all's transaction (the library's own BEGIN) likewise.
    bool checked = false;
    NewJob proto;
    proto.deadline_ms = 1000;
    store->enqueue_all(proto, 0, [&](const std::vector<std::int64_t>&) {
        EXPECT_FALSE(other_may_write()) << "a send's transaction let another writer in";
        checked = true;
    });
    EXPECT_TRUE(checked);
    sqlite3_close(other);
}

// Eight senders on one SQLite file, each with its own connection: every round
// of each completes (none lost to a transaction that gave up retrying), and
// every job is sealed once.
TEST(SqliteLocking, EightSendersLoseNoRound)
{
    TempStore temp(Backend::sqlite);
    std::unique_ptr<Store> store = temp.create();
    constexpr int kSenders = 8;
    constexpr int kRounds = 100;
    std::vector<Device> devices;
    for (int i = 0; i < 12; ++i) {
        Device d;
        d.id = "d" + std::to_string(i);
        d.cmd_topic = default_cmd_topic(d.id);
        d.ack_topic = default_ack_topic(d.id);
        devices.push_back(d);
    }
    store->add_devices(devices);
    std::atomic<int> lost{0};
    auto run_sender = [&](int k) {
        std::unique_ptr<Store> s = temp.open();
        const MasterKey master(kTestMaster, sizeof kTestMaster);
        Sender sender(*s, master);
        for (int round = 0; round < kRounds; ++round) {
            try {
                NewJob j;
                j.device_id = devices[static_cast<std::size_t>((k + round) % 12)].id;
                j.deadline_ms = 4000000000000;
                s->enqueue({j}, 1000);
                sender.service(2000 + round, 4);
            } catch (const RetryError&) {
                ++lost;
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(kSenders);
    for (int k = 0; k < kSenders; ++k) {
        threads.emplace_back(run_sender, k);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(lost.load(), 0) << "rounds lost to exhausted retries";
    const Counts c = store->counts();
    EXPECT_EQ(c.jobs[0] + c.jobs[1], static_cast<std::uint64_t>(kSenders * kRounds));
}

// --- Both stores ------------------------------------------------------------

class StoreRulesTest : public BackendTest {
  protected:
    // Seals job id under version 1 with counter c on its device.
    void seal(std::int64_t id, std::uint32_t c)
    {
        Job j = *store_->job(id);
        std::unique_ptr<Transaction> t = store_->begin();
        t->lock_devices({j.device_id});
        j.state = JobState::done;
        j.key_version = 1;
        j.counter = c;
        j.sealed = {static_cast<std::uint8_t>(id)};
        Changes ch;
        ch.jobs.push_back(j);
        t->write(ch);
        t->commit();
    }
    std::int64_t queue(const std::string& device)
    {
        NewJob j;
        j.device_id = device;
        j.deadline_ms = 100000;
        return store_->enqueue({j}, 0).at(0);
    }
};

// Devices share versions and counters; a sealed frame is found by its own
// device only (a late acknowledgement's history lands on its own job).
TEST_P(StoreRulesTest, ASealedFrameIsFoundByItsDevice)
{
    add({"a", "b", "c"});
    const std::int64_t of_a = queue("a");
    const std::int64_t of_b = queue("b");
    seal(of_a, 7);
    seal(of_b, 7);
    std::unique_ptr<Transaction> t = store_->begin();
    ASSERT_TRUE(t->find_sealed("a", 1, 7).has_value());
    ASSERT_TRUE(t->find_sealed("b", 1, 7).has_value());
    EXPECT_EQ(t->find_sealed("a", 1, 7)->id, of_a);
    EXPECT_EQ(t->find_sealed("b", 1, 7)->id, of_b);
    EXPECT_FALSE(t->find_sealed("c", 1, 7).has_value()) << "c sealed nothing";
    EXPECT_FALSE(t->find_sealed("a", 2, 7).has_value());
    EXPECT_FALSE(t->find_sealed("a", 1, 8).has_value());
}

// A topic is one device's, whichever kind it is for each; a refused batch
// adds nothing.
TEST_P(StoreRulesTest, ATopicBelongsToOneDevice)
{
    auto device = [](const std::string& id, const std::string& cmd, const std::string& ack) {
        Device d;
        d.id = id;
        d.cmd_topic = cmd;
        d.ack_topic = ack;
        return d;
    };
    store_->add_devices({device("a", "site/a/down", "site/a/up")});
    const struct {
        const char* name;
        std::vector<Device> batch;
    } cases[] = {
        {"command topic is a's command topic", {device("b", "site/a/down", "site/b/up")}},
        {"command topic is a's ack topic", {device("b", "site/a/up", "site/b/up")}},
        {"ack topic is a's command topic", {device("b", "site/b/down", "site/a/down")}},
        {"ack topic is a's ack topic", {device("b", "site/b/down", "site/a/up")}},
        {"two new devices share a topic across kinds",
         {device("b", "site/b/down", "site/x"), device("c", "site/x", "site/c/up")}},
        {"another device's default topic", {device("b", "fleet/c/ack", "site/b/up")}},
        {"a wildcard", {device("b", "site/+/down", "site/b/up")}},
        {"the broker's own topic", {device("b", "site/b/down", "$SYS/b")}},
        {"a NUL byte", {device("b", std::string("site/b\0x", 8), "site/b/up")}},
        {"a quote", {device("b", "site/\"b", "site/b/up")}},
        {"256 bytes", {device("b", "s/" + std::string(254, 'x'), "site/b/up")}},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(store_->add_devices(c.batch), BadInput) << c.name;
        EXPECT_EQ(store_->counts().devices, 1U) << c.name << ": a refused batch added a device";
    }
    EXPECT_NO_THROW(store_->add_devices({device("b", "s/" + std::string(253, 'x'), "site/b/up"),
                                         device("c", default_cmd_topic("c"), "site/c/up")}));
    EXPECT_EQ(store_->counts().devices, 3U);
}

// A fleet-wide send is one commit: a failure after some pages queues none;
// then every device gets one job, in id order.
TEST_P(StoreRulesTest, ASendToAllIsOneCommit)
{
    std::vector<Device> devices;
    for (int i = 0; i < 2500; ++i) {
        char id[16];
        (void)std::snprintf(id, sizeof id, "d%05d", i);
        Device d;
        d.id = id;
        d.cmd_topic = default_cmd_topic(id);
        d.ack_topic = default_ack_topic(id);
        devices.push_back(d);
    }
    store_->add_devices(devices);
    NewJob proto;
    proto.cmd = 0x21;
    proto.deadline_ms = 100000;
    proto.device_id = "ignored";
    std::vector<std::size_t> pages;
    std::vector<std::int64_t> ids;
    const Store::Progress keep = [&](const std::vector<std::int64_t>& page) {
        pages.push_back(page.size());
        ids.insert(ids.end(), page.begin(), page.end());
    };
    EXPECT_THROW(store_->enqueue_all(proto, 50,
                                     [&](const std::vector<std::int64_t>& page) {
                                         keep(page);
                                         if (pages.size() == 2) {
                                             throw StoreError("injected: the disk is full");
                                         }
                                     }),
                 StoreError);
    EXPECT_EQ(pages, (std::vector<std::size_t>{1000, 1000}));
    EXPECT_EQ(store_->counts().jobs[0], 0U) << "a failed send queued jobs";
    EXPECT_EQ(store_->device("d00000")->due_ms, kNever) << "a failed send made a device due";
    pages.clear();
    ids.clear();
    EXPECT_EQ(store_->enqueue_all(proto, 50, keep), 2500U);
    EXPECT_EQ(pages, (std::vector<std::size_t>{1000, 1000, 500}));
    ASSERT_EQ(ids.size(), 2500U);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), ids.size())
        << "an id given twice";
    EXPECT_EQ(store_->counts().jobs[0], 2500U);
    EXPECT_EQ(store_->job(ids.front())->device_id, "d00000");
    EXPECT_EQ(store_->job(ids.back())->device_id, "d02499");
    EXPECT_EQ(store_->job(ids[1234])->cmd, 0x21);
    EXPECT_EQ(store_->device("d01234")->due_ms, 50);
    TempStore empty(GetParam());
    EXPECT_THROW(empty.create()->enqueue_all(proto, 0, nullptr), BadInput);
}

INSTANTIATE_TEST_SUITE_P(Both, StoreRulesTest,
                         ::testing::Values(Backend::sqlite, Backend::postgres),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return backend_name(p.param);
                         });

// --- PostgreSQL: a device's row is its lock ---------------------------------

// How many backends of the test's database wait for a lock.
int waiting_for_a_lock(const std::string& url)
{
    PGconn* c = PQconnectdb(url.c_str());
    PGresult* r = PQexec(c,
                         "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                         "AND datname = current_database()");
    const int n = PQresultStatus(r) == PGRES_TUPLES_OK
                      ? static_cast<int>(std::strtol(PQgetvalue(r, 0, 0), nullptr, 10))
                      : -1;
    PQclear(r);
    PQfinish(c);
    return n;
}

// A transaction that locks a device (by id or by acknowledgement topic) waits
// for the one holding it, and then reads what that one committed: two senders
// recording acknowledgements for one device lose none of each other's
// updates.
TEST(PostgresLocking, ALockedDeviceIsReadOnlyAfterItsHolderCommits)
{
    const struct {
        const char* name;
        std::function<std::vector<DeviceWork>(Transaction&)> lock;
    } ways[] = {
        {"by acknowledgement topic",
         [](Transaction& t) { return t.lock_by_ack_topic({default_ack_topic("a")}); }},
        {"by id", [](Transaction& t) { return t.lock_devices({"a"}); }},
    };
    for (const auto& way : ways) {
        TempStore temp(Backend::postgres);
        if (!temp.available()) {
            GTEST_SKIP() << "no PostgreSQL server (run through with_postgres.py)";
        }
        std::unique_ptr<Store> first = temp.create();
        Device d;
        d.id = "a";
        d.cmd_topic = default_cmd_topic("a");
        d.ack_topic = default_ack_topic("a");
        first->add_devices({d});
        std::unique_ptr<Store> second = temp.open();

        std::unique_ptr<Transaction> holder = first->begin();
        DeviceWork w = holder->lock_by_ack_topic({default_ack_topic("a")}).at(0);
        w.device.uplink = w.device.uplink + 5;
        Changes c;
        c.devices.push_back(w.device);
        holder->write(c);

        std::atomic<bool> done{false};
        std::uint32_t seen = 0;
        std::thread other([&] {
            std::unique_ptr<Transaction> t = second->begin();
            const std::vector<DeviceWork> got = way.lock(*t);
            seen = got.empty() ? 0 : got[0].device.uplink;
            done = true;
        });
        // The other transaction must come to wait for the row, bounded.
        bool waits = false;
        for (int i = 0; i < 1000 && !done && !waits; ++i) {
            waits = waiting_for_a_lock(temp.url()) > 0;
            if (!waits) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_TRUE(waits && !done) << way.name << ": the lock did not wait for its holder";
        holder->commit();
        other.join();
        EXPECT_EQ(seen, 5U) << way.name << ": read the device's row before its holder committed";
    }
}

}  // namespace
}  // namespace fleet_test
