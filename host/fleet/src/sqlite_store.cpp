// The store in one SQLite file: WAL, synchronous=FULL (a commit is on disk
// when COMMIT returns), and every write transaction BEGIN IMMEDIATE, so that
// it holds the file's write lock from its first read: what a transaction read
// cannot change before it commits, and a claimed device is claimed by it alone.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "store_impl.h"
#include "store_rows.h"

#include "mparse/fleet/store.h"

namespace mparse::fleet {

namespace {

// SQLite's type of each kind of column.
const char* sql_type(Kind k)
{
    // Both integer kinds share INTEGER, which in SQLite holds up to 64 signed bits. States are
    // kept as text, which lets the queries in this store compare them with names such as
    // 'waiting'.
    switch (k) {
        case Kind::text:
        case Kind::state:
            return "TEXT";
        case Kind::blob:
            return "BLOB";
        case Kind::small:
        case Kind::big:
            break;
    }
    return "INTEGER";
}

// Writes the CREATE TABLE from the same column descriptions that the inserts, updates and reads
// use, so the schema and the statements cannot drift apart. The references text is added to a
// column named device_id alone.
template <typename R>
std::string create_table(const char* name, const std::vector<Column<R>>& columns,
                         const char* references)
{
    std::string s = std::string("CREATE TABLE ") + name + "(";
    for (const Column<R>& c : columns) {
        // The text still ends in the opening bracket when the first column is added, which is how
        // the loop knows to leave out the comma.
        s += std::string(s.back() == '(' ? "" : ",\n  ") + c.name + " " + sql_type(c.kind) +
             " NOT NULL";
        s += c.is(kKey) ? " PRIMARY KEY" : c.is(kUnique) ? " UNIQUE" : "";
        s += std::string(c.name) == "device_id" ? references : "";
    }
    return s + ");\n";
}

// The jobs_counter index makes the database itself refuse two jobs of one device with the same key
// version and counter. Rows with counter 0 lie outside it, so a device may have any number of
// them. The due index takes its column from the kDue flag, because claim_due() looks devices up by
// that time.
std::string schema()
{
    const std::vector<Column<Device>>& columns = device_columns();
    const auto due_column = std::find_if(columns.begin(), columns.end(),
                                         [](const Column<Device>& c) { return c.is(kDue); });
    const char* due = due_column == columns.end() ? "due_ms" : due_column->name;
    return "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);\n" +
           create_table("devices", device_columns(), "") + "CREATE INDEX devices_due ON devices(" +
           due + ");\n" + create_table("jobs", job_columns(), " REFERENCES devices(id)") +
           "CREATE UNIQUE INDEX jobs_counter ON jobs(device_id, key_version, counter) WHERE "
           "counter > 0;\n"
           "CREATE INDEX jobs_device_state ON jobs(device_id, state, id);\n"
           "CREATE INDEX jobs_state ON jobs(state);\n"
           "CREATE TABLE events(job_id INTEGER NOT NULL, at_ms INTEGER NOT NULL, what TEXT NOT "
           "NULL);\n"
           "CREATE INDEX events_job ON events(job_id);\n";
}

// The columns of a device row, and of a job row (of jobs named j).
const std::string kDeviceColumns = column_list(device_columns());
// The select lists follow the order of the column descriptions. read_row() gets those same
// descriptions and a reader that fetches by position, so a query must select exactly such a list,
// starting at position 0.
const std::string kJobColumns = column_list(job_columns());
const std::string kJobColumnsOfJ = column_list(job_columns(), "j.");

// The jobs j of the devices in the JSON array ?1 whose state is given: each
// device's looked up through jobs_device_state (CROSS JOIN keeps the planner
// from walking the whole of a state in jobs_state instead).
constexpr const char* kJobsOfDevices =
    " FROM json_each(?1) AS d CROSS JOIN jobs AS j WHERE j.device_id = d.value AND ";

// Every transaction takes the write lock at its start.
constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";

// One prepared statement, reset after each use.
class Stmt : public RowReader {
  public:
    // Borrows the prepared statement; the store's cache owns it and finalizes it.
    Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
    // A statement that is not reset stays active in SQLite and would hand its next user the middle
    // of the old result. Resetting does not clear the bound values, so they are cleared
    // separately.
    ~Stmt()
    {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    // A copy would reset the shared statement in its destructor while the first object was still
    // reading rows.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Parameters are bound left to right, starting at 1, and each call returns the object, so
    // bind(a).bind(b) fills ?1 and then ?2. The calls must follow the numbering in the SQL text.
    Stmt& bind(std::int64_t v)
    {
        check(sqlite3_bind_int64(s_, ++at_, v));
        return *this;
    }
    Stmt& bind(const std::string& v)
    {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary such as the result of
        // json_array() may be bound directly.
        check(sqlite3_bind_text(s_, ++at_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bind(const Bytes& v)
    {
        // A null pointer would bind NULL, which the NOT NULL columns refuse, and an empty vector
        // may well have a null data(). Pointing at a dummy byte with length 0 stores an empty blob
        // instead.
        static const std::uint8_t kEmpty = 0;
        check(sqlite3_bind_blob(s_, ++at_, v.empty() ? &kEmpty : v.data(),
                                static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }

    // True while there is a row.
    bool step()
    {
        const int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        // A broken constraint, such as a duplicate key or a missing referenced row, is blamed on
        // the input and not on the store. add_devices() relies on that to name the device
        // concerned.
        if (rc == SQLITE_CONSTRAINT) {
            throw BadInput(std::string("the store refused it: ") + sqlite3_errmsg(db_));
        }
        check(rc);
        return false;
    }
    // Steps to the end and drops any rows, so a statement with RETURNING is finished as well.
    void run()
    {
        while (step()) {
        }
    }

    std::int64_t i64(int col) const override { return sqlite3_column_int64(s_, col); }
    std::uint32_t u32(int col) const { return static_cast<std::uint32_t>(i64(col)); }
    std::string text(int col) const override
    {
        // The text is fetched before its length, since fetching may convert the value and so
        // change its byte count. NULL reads as an empty string; enqueue_all() uses this to see its
        // last page.
        const auto* p = sqlite3_column_text(s_, col);
        return p == nullptr ? std::string()
                            : std::string(reinterpret_cast<const char*>(p),
                                          static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
    }
    Bytes bytes(int col) const override
    {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
        const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s_, col));
        return p == nullptr ? Bytes() : Bytes(p, p + n);
    }

  private:
    void check(int rc) const
    {
        // Lock conflicts become RetryError, the one error that with_retry() in the sender answers
        // by running the transaction again.
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            throw RetryError(std::string("the store is busy: ") + sqlite3_errmsg(db_));
        }
        if (rc != SQLITE_OK) {
            throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db_));
        }
    }

    sqlite3* db_;
    sqlite3_stmt* s_;
    // Number of the parameter bound last.
    int at_ = 0;
};

// A JSON array of the strings, for json_each: one statement for many rows.
std::string json_array(const std::vector<std::string>& values)
{
    // The two strings a"b and c become ["a\"b","c"]. Quotes, backslashes and control characters
    // are escaped and other bytes go through unchanged, so the input should be UTF-8. No strings
    // give [], from which json_each makes no rows.
    std::string out = "[";
    for (const std::string& v : values) {
        if (out.size() > 1) {
            out += ',';
        }
        out += '"';
        for (const char c : v) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char esc[8];
                (void)std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                out += esc;
            } else {
                out += c;
            }
        }
        out += '"';
    }
    return out + "]";
}

// Binds column c of row r.
template <typename R>
void bind_column(Stmt& s, const Column<R>& c, const R& r)
{
    switch (c.kind) {
        case Kind::text:
            s.bind(r.*c.text);
            break;
        case Kind::blob:
            s.bind(r.*c.blob);
            break;
        // The number held in the struct is turned into the state's name here; counts() turns names
        // back with parse_state().
        case Kind::state:
            s.bind(std::string(state_name(static_cast<JobState>(c.get(r)))));
            break;
        case Kind::small:
        case Kind::big:
            s.bind(c.get(r));
            break;
    }
}

// "INSERT INTO table (a, b, ...) VALUES (?, ?, ...)" of the columns, with the
// key or without it (then SQLite numbers the row).
template <typename R>
std::string insert_text(const char* table, const std::vector<Column<R>>& columns, bool with_key)
{
    // Both lists grow in the same pass, so the nth mark belongs to the nth name.
    std::string names;
    std::string marks;
    for (const Column<R>& c : columns) {
        if (with_key || !c.is(kKey)) {
            names += (names.empty() ? "" : ", ") + std::string(c.name);
            marks += marks.empty() ? "?" : ", ?";
        }
    }
    return std::string("INSERT INTO ") + table + " (" + names + ") VALUES (" + marks + ")";
}

// send --all's insert of a page of jobs: "INSERT INTO jobs (a, b, ...) SELECT
// ?, ?, ... FROM devices WHERE id > ? AND id <= ? ORDER BY id RETURNING
// device_id, id", the device id taken from each device's row, every other
// column but the key bound (in job_columns()'s order), then the page's ends.
std::string insert_page_text()
{
    std::string names;
    std::string values;
    // enqueue_all() binds its values with the same two columns left out; a column skipped here has
    // to be skipped there too, or every later value lands one place off.
    for (const Column<Job>& c : job_columns()) {
        if (c.is(kKey)) {
            continue;
        }
        names += (names.empty() ? "" : ", ") + std::string(c.name);
        values += values.empty() ? "" : ", ";
        values += std::strcmp(c.name, "device_id") == 0 ? "id" : "?";
    }
    return "INSERT INTO jobs (" + names + ") SELECT " + values +
           " FROM devices WHERE id > ? AND id <= ? ORDER BY id RETURNING device_id, id";
}

// Takes the same columns and the same with_key as the insert_text() call that made the statement,
// since the values are matched to the marks by order alone.
template <typename R>
void bind_insert(Stmt& s, const std::vector<Column<R>>& columns, const R& r, bool with_key)
{
    for (const Column<R>& c : columns) {
        if (with_key || !c.is(kKey)) {
            bind_column(s, c, r);
        }
    }
}

// Every written column.
template <typename R>
bool every_column(const Column<R>& /*c*/)
{
    return true;
}

// "UPDATE table SET a = ?, b = ? ... WHERE key = ?" of the written columns
// that keep(c).
template <typename R>
std::string update_text(const char* table, const std::vector<Column<R>>& columns,
                        bool (*keep)(const Column<R>&) = every_column<R>)
{
    // Columns without the kWritten flag are not part of the update and keep what the row already
    // holds.
    std::string set;
    for (const Column<R>& c : columns) {
        if (c.is(kWritten) && keep(c)) {
            set += (set.empty() ? "" : ", ") + std::string(c.name) + " = ?";
        }
    }
    return std::string("UPDATE ") + table + " SET " + set + " WHERE " + key_name(columns) + " = ?";
}

// The key is bound after all the others because its mark stands in the WHERE clause, at the end of
// the text. The keep function must be the one the statement was built with; another would shift
// the values.
template <typename R>
void bind_update(Stmt& s, const std::vector<Column<R>>& columns, const R& r,
                 bool (*keep)(const Column<R>&) = every_column<R>)
{
    for (const Column<R>& c : columns) {
        if (c.is(kWritten) && keep(c)) {
            bind_column(s, c, r);
        }
    }
    for (const Column<R>& c : columns) {
        if (c.is(kKey)) {
            bind_column(s, c, r);
        }
    }
}

// The job columns an index is on besides device_id (jobs_counter: key
// version and counter; jobs_device_state and jobs_state: state).
bool counter_column(const Column<Job>& c)
{
    return std::strcmp(c.name, "key_version") == 0 || std::strcmp(c.name, "counter") == 0;
}
// Lets the state through and holds back key version and counter: the choice for a job that changes
// state under an unchanged counter.
bool but_counter(const Column<Job>& c) { return !counter_column(c); }
bool unindexed(const Column<Job>& c) { return !counter_column(c) && c.kind != Kind::state; }

class SqliteStore;

// A write transaction on the store's one connection, begun by SqliteStore::begin() before the
// object is made. As SQLite does not nest BEGIN, the store cannot begin another while this one is
// open, and the store must outlive it. Dropping the object without commit() rolls everything back.
class SqliteTransaction : public Transaction {
  public:
    explicit SqliteTransaction(SqliteStore& store);
    ~SqliteTransaction() override;
    std::vector<DeviceWork> claim_due(std::int64_t now_ms, std::size_t max_devices,
                                      std::size_t max_waiting) override;
    std::vector<DeviceWork> lock_devices(const std::vector<std::string>& ids) override;
    std::vector<DeviceWork> lock_by_ack_topic(const std::vector<std::string>& topics) override;
    std::vector<std::uint64_t> allocate(const std::vector<Allocation>& wanted) override;
    std::int64_t clock_ms() override;
    std::optional<Job> find_sealed(const std::string& device_id, std::uint32_t version,
                                   std::uint32_t counter) override;
    void write(const Changes& changes) override;
    void commit() override;

  private:
    std::vector<DeviceWork> with_jobs(std::vector<Device> devices, std::int64_t now_ms,
                                      std::size_t max_waiting);
    // The devices whose column holds one of the values, in id order.
    std::vector<Device> devices_where(const char* column, const std::vector<std::string>& values);
    // Remembers the counter columns of the devices and jobs this transaction
    // read or wrote: what write() and allocate() compare with.
    void saw(const Device& d) { next_[d.id] = d.next; }
    void saw(const Job& j) { jobs_[j.id] = {j.state, j.key_version, j.counter}; }
    // The allocations not yet stored by a write of their device's row: stored
    // before COMMIT.
    void store_allocations();

    // What a job row held in this transaction: an UPDATE leaves the indexed
    // columns out when they keep their values (SQLite then leaves the
    // indexes on them alone).
    struct JobKey {
        JobState state;
        std::uint32_t key_version;
        std::uint32_t counter;
    };
    SqliteStore& store_;
    // Cleared once COMMIT has succeeded; until then the destructor rolls back.
    bool open_ = true;
    // Devices locked by this transaction: their next counter as the row holds
    // it now, once written or allocated.
    std::unordered_map<std::string, std::uint64_t> next_;
    // Allocations whose device row has not been written since: the next
    // counter the row must hold at the commit.
    std::unordered_map<std::string, std::uint64_t> allocated_;
    std::unordered_map<std::int64_t, JobKey> jobs_;
};

// One SQLite connection with its cache of prepared statements. It is opened with
// SQLITE_OPEN_NOMUTEX, so no two threads may use the same object at once; separate processes open
// the file themselves and meet at its lock. When creating, the object works on a file under a
// temporary name until create() has finished.
class SqliteStore : public Store {
  public:
    SqliteStore(const std::string& path, bool creating);
    ~SqliteStore() override;

    void create(const std::string& check_value, const std::string& fleet_id) override;
    std::string check_value() override { return meta("check"); }
    std::string fleet_id() override { return meta("fleet_id"); }
    void add_devices(const std::vector<Device>& devices) override;
    std::optional<Device> device(const std::string& id) override;
    std::vector<std::string> device_ids(const std::string& after, std::size_t max) override;
    std::vector<std::int64_t> enqueue(const std::vector<NewJob>& jobs,
                                      std::int64_t now_ms) override;
    std::uint64_t enqueue_all(const NewJob& proto, std::int64_t now_ms,
                              const Progress& progress) override;
    // enqueue's work inside the caller's transaction.
    std::vector<std::int64_t> enqueue_rows(const std::vector<NewJob>& jobs, std::int64_t now_ms);
    std::unique_ptr<Transaction> begin() override;
    void republish_all() override;
    Counts counts() override;
    Expiring expiring_jobs(std::size_t max) override;
    std::uint64_t active_jobs() override;
    std::optional<Job> job(std::int64_t id) override;
    std::vector<Event> history(std::int64_t job_id) override;
    std::vector<Device> flagged_devices() override;
    std::vector<std::string> other_ack_topics(const std::string& after, std::size_t max) override;
    int claim_sender_slot() override;
    // Leases (their own section at the end of this file).
    Leases leases() override;
    bool take_lease(int part, const std::string& holder, std::int64_t for_ms) override;
    void release_leases(const std::string& holder, int part) override;
    std::vector<std::pair<std::string, std::string>> ack_topics(const std::string& after,
                                                                std::size_t max) override;
    bool leases_ready_ = false;  // the lease table is known to be there

    Stmt sql(const std::string& text);
    // The prepared statement of text, prepared on first use: for a loop that
    // runs one statement many times (Stmt(db(), s) for each row).
    sqlite3_stmt* prepared(const std::string& text);
    sqlite3* db() const { return db_; }
    void exec(const char* text);
    // Runs f inside BEGIN IMMEDIATE ... COMMIT, rolled back when it throws.
    template <typename F>
    auto in_transaction(F f) -> decltype(f());

  private:
    // BadInput when the store was never created.
    void require_created();
    std::string meta(const char* name);

    // Opens file (the store, or the one being built) with the store's settings.
    void connect(const std::string& file);
    void disconnect();
    // Removes the file being built, if any, and what SQLite put beside it.
    void drop_building();

    // Remembers a positive answer of require_created(); a negative one is asked again.
    bool created_ = false;
    std::string path_;
    std::string building_;  // while creating: the file the schema goes into
    sqlite3* db_ = nullptr;
    // Statements by their SQL text. They belong to the connection, so disconnect() empties the map
    // before closing it.
    std::map<std::string, sqlite3_stmt*> cache_;
    // Open descriptors whose file locks hold the claimed sender slots; closing one gives its slot
    // up.
    std::vector<int> slot_locks_;
};

// The folder a store lives in must not be writable by group or others: they
// could replace the store, or plant its journal (-wal, -shm) beside it.
void check_folder(const std::string& path)
{
    // The folder is what precedes the last slash: "a.db" gives ".", "/a.db" gives "/", and
    // "/x/y/a.db" gives "/x/y".
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw BadInput("no folder " + folder + " for the store " + path);
    }
    // Either write bit is enough to refuse: mode 0775 fails through the group bit, while 0755
    // passes.
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (others_write) {
        throw BadInput("the store's folder " + folder +
                       " may be written by group or others, who could replace the store or "
                       "its journal: chmod go-w it, or keep the store in a folder of its own");
    }
}

SqliteStore::SqliteStore(const std::string& path, bool creating) : path_(path)
{
    check_folder(path);
    struct stat st {};
    std::string file = path;
    if (creating) {
        // Built under a name of its own and linked to path only once complete:
        // an init that fails leaves no store behind to block the next one.
        if (::lstat(path.c_str(), &st) == 0) {
            throw BadInput("the store " + path + " exists already");
        }
        // mkstemp() replaces the six X characters in place and creates the file, which connect()
        // needs, as it opens without the flag that would create one. The name starts with the
        // store's own path because link() in create() cannot cross file systems.
        std::string name = path + ".init-XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            throw BadInput("cannot create the store " + path + ": " + std::strerror(errno));
        }
        ::close(fd);
        building_ = name;
        file = name;
    } else if (::stat(path.c_str(), &st) != 0) {
        throw BadInput("no store at " + path + " (mparse_send init creates one)");
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw BadInput("the store " + path +
                       " may be written by others, who could command the fleet through it: "
                       "chmod 600 it first");
    }
    // The destructor does not run for an object whose constructor throws, so the file being built
    // has to be removed here.
    try {
        connect(file);
    } catch (...) {
        drop_building();
        throw;
    }
}

void SqliteStore::connect(const std::string& file)
{
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and the message lives in
        // it: the text is copied first, then the connection is closed.
        const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open the store " + path_ + ": " + why);
    }
    // A statement that meets another process's lock keeps trying for up to 30 seconds before
    // SQLITE_BUSY comes back and turns into a RetryError.
    sqlite3_busy_timeout(db_, 30000);
    // The file being built keeps a rollback journal until its schema is in
    // (then nothing of it lies in a -wal beside it when it is linked).
    exec(building_.empty() ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    exec("PRAGMA synchronous=FULL");
    // SQLite leaves foreign keys unenforced unless a connection asks for them, so the reference
    // from jobs to devices depends on this line. It has to be given for every new connection,
    // which is one reason why all opening goes through connect().
    exec("PRAGMA foreign_keys=ON");
    // A checkpoint copies each page of the log to the store once, however often
    // it was written since the last: run's rounds rewrite the same device and
    // index pages, so a longer log (about 32 MiB on disk instead of 4) copies
    // fewer pages in all. Every commit is still synced to the log.
    exec("PRAGMA wal_autocheckpoint=8000");
}

// Statements are finalized first, because sqlite3_close() refuses a connection that still has
// some. Calling this twice does no harm: the map is then empty and closing a null connection does
// nothing.
void SqliteStore::disconnect()
{
    for (auto& [text, s] : cache_) {
        sqlite3_finalize(s);
    }
    cache_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
}

void SqliteStore::drop_building()
{
    // Does nothing for a store that was opened under its final name, or once create() has linked
    // the new file. In the remaining case it also closes the connection, so the object cannot be
    // queried afterwards.
    if (building_.empty()) {
        return;
    }
    disconnect();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        (void)::unlink((building_ + suffix).c_str());
    }
    building_.clear();
}

SqliteStore::~SqliteStore()
{
    // A store that was opened for creating but not completed by create() takes its temporary file
    // with it here.
    drop_building();
    disconnect();
    for (const int fd : slot_locks_) {
        ::close(fd);
    }
}

// The cache drops nothing until disconnect(), so texts should come from a small fixed set, with
// values bound and not written into them. The pointer stays the cache's and is good until then.
// SQLite prepares such a statement again by itself when the schema changes.
sqlite3_stmt* SqliteStore::prepared(const std::string& text)
{
    auto it = cache_.find(text);
    if (it == cache_.end()) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, text.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db_) + " in " + text);
        }
        it = cache_.emplace(text, s).first;
    }
    return it->second;
}

// Equal texts share one statement, so two Stmt objects of the same text must not be alive
// together. That is why many callers close a block around a Stmt before going on.
Stmt SqliteStore::sql(const std::string& text) { return Stmt(db_, prepared(text)); }

void SqliteStore::exec(const char* text)
{
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, text, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        // The message is copied before it is freed; when SQLite supplied none, the text for the
        // result code stands in.
        const std::string why = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        // BEGIN IMMEDIATE comes through here, so failing to get the write lock in time is reported
        // as something worth trying again.
        if (rc == SQLITE_BUSY) {
            throw RetryError("the store is busy: " + why);
        }
        throw StoreError("SQLite: " + why);
    }
}

template <typename F>
auto SqliteStore::in_transaction(F f) -> decltype(f())
{
    // BEGIN stands outside the try block, since there is nothing to roll back if it fails. COMMIT
    // stands inside, so a commit that fails is rolled back too. Every Stmt made in f is gone by
    // the time COMMIT runs, and f must not begin a transaction of its own.
    exec(kBeginWrite);
    try {
        // A void result cannot be kept in a variable across the COMMIT, hence the two branches.
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            exec("COMMIT");
        } else {
            auto result = f();
            exec("COMMIT");
            return result;
        }
    } catch (...) {
        // Goes to SQLite directly and ignores the outcome, so a failing rollback cannot replace
        // the exception that caused it.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteStore::require_created()
{
    // Looks for the meta table, so a file without the schema gives a clear BadInput and not an SQL
    // error about a missing table.
    if (created_) {
        return;
    }
    Stmt s = sql("SELECT count(*) FROM sqlite_master WHERE name = 'meta'");
    if (!s.step() || s.i64(0) == 0) {
        throw BadInput("the store " + path_ + " was never created (mparse_send init)");
    }
    created_ = true;
}

std::string SqliteStore::meta(const char* name)
{
    require_created();
    Stmt s = sql("SELECT value FROM meta WHERE name = ?");
    s.bind(std::string(name));
    if (!s.step()) {
        throw StoreError(std::string("the store has no ") + name);
    }
    return s.text(0);
}

// Writes the schema and the three meta rows in one transaction, then gives a newly built file its
// final name. After an error in that second part the building file is gone and the object has no
// connection left.
void SqliteStore::create(const std::string& check_value, const std::string& fleet_id)
{
    in_transaction([&] {
        {
            Stmt s = sql("SELECT count(*) FROM sqlite_master WHERE name = 'meta'");
            if (s.step() && s.i64(0) != 0) {
                throw BadInput("the store " + path_ + " exists already");
            }
        }
        exec(schema().c_str());
        sql("INSERT INTO meta VALUES ('schema', '1')").run();
        sql("INSERT INTO meta VALUES ('check', ?)").bind(check_value).run();
        sql("INSERT INTO meta VALUES ('fleet_id', ?)").bind(fleet_id).run();
    });
    // The store was opened under its own name, so the schema is in place already and there is
    // nothing to link.
    if (building_.empty()) {
        return;
    }
    try {
        // The journal mode is recorded in the file itself, so the linked store starts out in WAL.
        // Closing the last connection merges the log and removes it; the check below makes sure of
        // that, because link() carries over the main file alone.
        exec("PRAGMA journal_mode=WAL");
        disconnect();
        struct stat st {};
        if (::stat((building_ + "-wal").c_str(), &st) == 0) {
            throw StoreError("the new store " + path_ + " kept a journal");
        }
        // link() fails when the name is taken, where rename() would replace the file. If two
        // processes create the same store at once, one gets the name and the other gets EEXIST.
        if (::link(building_.c_str(), path_.c_str()) != 0) {
            // Kept at once, since building the message may call functions that change errno.
            const int e = errno;
            throw BadInput("cannot create the store " + path_ + ": " + std::strerror(e) +
                           (e == EEXIST ? " (it exists already)" : ""));
        }
    } catch (...) {
        drop_building();
        throw;
    }
    // The store is in place under its name; the building name goes, and the
    // folder's entry is made durable.
    (void)::unlink(building_.c_str());
    building_.clear();
    const std::size_t slash = path_.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    // building_ is empty by now, so this connection gets the WAL setting; the earlier one was
    // closed before the link.
    connect(path_);
}

// The batch goes in whole or not at all. batch_topics_problem() looks at the devices given, before
// the transaction; the query in the loop compares each with the rows in the store, those added a
// moment ago included.
void SqliteStore::add_devices(const std::vector<Device>& devices)
{
    require_created();
    const std::string why = batch_topics_problem(devices);
    if (!why.empty()) {
        throw BadInput(why);
    }
    in_transaction([&] {
        for (const Device& d : devices) {
            {
                // A topic is one device's, as either kind.
                Stmt s = sql(
                    "SELECT id, cmd_topic, ack_topic FROM devices WHERE cmd_topic IN (?1, ?2) OR "
                    "ack_topic IN (?1, ?2) LIMIT 1");
                s.bind(d.cmd_topic).bind(d.ack_topic);
                if (s.step()) {
                    // The row found may clash on either topic. If one of its two topics equals the
                    // new command topic, that is the one to report; otherwise the match must have
                    // come from the acknowledgement topic.
                    const std::string taken = s.text(1) == d.cmd_topic || s.text(2) == d.cmd_topic
                                                  ? d.cmd_topic
                                                  : d.ack_topic;
                    throw BadInput("device " + d.id + ": topic '" + taken + "' is device " +
                                   s.text(0) + "'s in the store already");
                }
            }
            try {
                static const std::string insert = insert_text("devices", device_columns(), true);
                // Copies the id and the two topics and leaves the rest at a new Device's defaults,
                // so counters, key version or due time set by the caller are not stored.
                Device fresh;
                fresh.id = d.id;
                fresh.cmd_topic = d.cmd_topic;
                fresh.ack_topic = d.ack_topic;
                Stmt s = sql(insert);
                bind_insert(s, device_columns(), fresh, true);
                s.run();
            } catch (const BadInput&) {
                throw BadInput("device " + d.id + ", its command topic " + d.cmd_topic +
                               " or its acknowledgement topic " + d.ack_topic +
                               " is in the store already");
            }
        }
    });
}

std::optional<Device> SqliteStore::device(const std::string& id)
{
    require_created();
    Stmt s = sql(std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE id = ?");
    s.bind(id);
    if (!s.step()) {
        return std::nullopt;
    }
    return read_row(device_columns(), s);
}

// Pages by id: pass the last id of one page as after to get the next, until a page comes back
// empty. Rows added or removed between calls do not shift the later pages.
std::vector<std::string> SqliteStore::device_ids(const std::string& after, std::size_t max)
{
    Stmt s = sql("SELECT id FROM devices WHERE id > ? ORDER BY id LIMIT ?");
    s.bind(after).bind(static_cast<std::int64_t>(max));
    std::vector<std::string> ids;
    while (s.step()) {
        ids.push_back(s.text(0));
    }
    return ids;
}

std::vector<std::int64_t> SqliteStore::enqueue(const std::vector<NewJob>& jobs, std::int64_t now_ms)
{
    require_created();
    return in_transaction([&] { return enqueue_rows(jobs, now_ms); });
}

std::uint64_t SqliteStore::enqueue_all(const NewJob& proto, std::int64_t now_ms,
                                       const Progress& progress)
{
    require_created();
    // A page of devices in four statements (its last id, the devices' due
    // times, the jobs, their history lines) rather than three per device; the
    // ids come back from the insert and are put in device id order.
    return in_transaction([&] {
        constexpr std::int64_t kPage = 1000;
        // The history line and the job row are the same for all devices, so they are built once;
        // the device id is filled in by the insert itself.
        const std::string queued = queued_text(proto, now_ms);
        const Job row = queued_job(proto, now_ms);
        std::uint64_t count = 0;
        std::string after;
        std::vector<std::pair<std::string, std::int64_t>> rows;
        std::vector<std::int64_t> ids;
        for (;;) {
            std::string last;
            {
                // An aggregate over no rows still yields one row, holding NULL, which text() reads
                // as empty, and that ends the loop. With 2500 devices the pages hold 1000, 1000
                // and 500, and the fourth query finds nothing.
                Stmt s = sql(
                    "SELECT max(id) FROM (SELECT id FROM devices WHERE id > ? ORDER BY id LIMIT "
                    "?)");
                s.bind(after).bind(kPage);
                if (s.step()) {
                    last = s.text(0);
                }
            }
            if (last.empty()) {
                break;
            }
            // The minimum can bring a due time forward but not push it back, so a device that was
            // due earlier stays so. Its id range is the same as the insert's, so the two
            // statements cover the same devices.
            sql("UPDATE devices SET due_ms = min(due_ms, ?) WHERE id > ? AND id <= ?")
                .bind(now_ms)
                .bind(after)
                .bind(last)
                .run();
            rows.clear();
            {
                static const std::string insert = insert_page_text();
                Stmt s = sql(insert);
                for (const Column<Job>& c : job_columns()) {
                    if (!c.is(kKey) && std::strcmp(c.name, "device_id") != 0) {
                        bind_column(s, c, row);
                    }
                }
                s.bind(after).bind(last);
                while (s.step()) {
                    rows.emplace_back(s.text(0), s.i64(1));
                }
            }
            // SQLite promises no order for rows from RETURNING, whatever the ORDER BY of the
            // select, so the pairs are sorted by device id here.
            std::sort(rows.begin(), rows.end());
            ids.clear();
            std::string list = "[";
            for (const auto& [device, id] : rows) {
                ids.push_back(id);
                list += (list.size() > 1 ? "," : "") + std::to_string(id);
            }
            list += "]";
            sql("INSERT INTO events (job_id, at_ms, what) SELECT value, ?, ? FROM json_each(?)")
                .bind(now_ms)
                .bind(queued)
                .bind(list)
                .run();
            count += ids.size();
            after = last;
            // Called before the commit, with the write lock held: the ids become final when
            // enqueue_all() returns, and an exception on a later page undoes them. A slow callback
            // keeps other writers waiting.
            if (progress) {
                progress(ids);
            }
        }
        if (count == 0) {
            throw BadInput("the store has no devices");
        }
        return count;
    });
}

std::vector<std::int64_t> SqliteStore::enqueue_rows(const std::vector<NewJob>& jobs,
                                                    std::int64_t now_ms)
{
    std::vector<std::int64_t> ids;
    for (const NewJob& j : jobs) {
        {
            // Serves as the check that the device exists too. SQLite counts a matched row as
            // changed even when min() leaves its value as it was, so a count other than 1 means
            // there is no such device.
            Stmt d = sql("UPDATE devices SET due_ms = min(due_ms, ?) WHERE id = ?");
            d.bind(now_ms).bind(j.device_id).run();
            if (sqlite3_changes(db_) != 1) {
                throw BadInput("no device " + j.device_id + " in the store");
            }
        }
        {
            static const std::string insert = insert_text("jobs", job_columns(), false);
            Stmt s = sql(insert);
            bind_insert(s, job_columns(), queued_job(j, now_ms), false);
            s.run();
        }
        // Read before the next insert, because the row added to events would replace the value.
        const std::int64_t id = sqlite3_last_insert_rowid(db_);
        sql("INSERT INTO events VALUES (?, ?, ?)")
            .bind(id)
            .bind(now_ms)
            .bind(queued_text(j, now_ms))
            .run();
        ids.push_back(id);
    }
    return ids;
}

// Takes the write lock before anything is read and throws RetryError if it cannot. The transaction
// object then answers for ending it.
std::unique_ptr<Transaction> SqliteStore::begin()
{
    require_created();
    exec(kBeginWrite);
    return std::make_unique<SqliteTransaction>(*this);
}

void SqliteStore::republish_all()
{
    // Both updates are needed: claim_due() finds devices by due_ms, and the sender then looks at
    // each job's next_publish_ms. Setting one alone would leave the frames unsent. Jobs in other
    // states are not touched.
    in_transaction([&] {
        exec("UPDATE jobs SET next_publish_ms = 0 WHERE state = 'in_flight'");
        exec(
            "UPDATE devices SET due_ms = 0 WHERE id IN "
            "(SELECT device_id FROM jobs WHERE state = 'in_flight')");
    });
}

Counts SqliteStore::counts()
{
    require_created();
    Counts c;
    // A state without jobs gives no row, so its entry keeps the value that Counts started with.
    Stmt s = sql("SELECT state, count(*) FROM jobs GROUP BY state");
    while (s.step()) {
        c.jobs[static_cast<std::size_t>(parse_state(s.text(0)))] =
            static_cast<std::uint64_t>(s.i64(1));
    }
    // The sum over no devices is NULL, and coalesce turns that into 0.
    Stmt d = sql("SELECT count(*), coalesce(sum(retired_acks), 0) FROM devices");
    if (d.step()) {
        c.devices = static_cast<std::uint64_t>(d.i64(0));
        c.retired_acks = static_cast<std::uint64_t>(d.i64(1));
    }
    return c;
}

// Gives the total count and earliest due time of the expiring jobs, but the ids of no more than
// max of them, so e.count may exceed e.first.size().
Store::Expiring SqliteStore::expiring_jobs(std::size_t max)
{
    require_created();
    Expiring e;
    {
        Stmt s =
            sql("SELECT count(*), min(d.due_ms) FROM jobs AS j JOIN devices AS d ON d.id = "
                "j.device_id WHERE j.state = 'expiring'");
        // The count query yields a row even when nothing is expiring; min() is NULL then and would
        // read as time 0, so both fields are left alone.
        if (s.step() && s.i64(0) > 0) {
            e.count = static_cast<std::uint64_t>(s.i64(0));
            e.due_ms = s.i64(1);
        }
    }
    Stmt s = sql("SELECT id FROM jobs WHERE state = 'expiring' ORDER BY id LIMIT ?");
    s.bind(static_cast<std::int64_t>(max));
    while (s.step()) {
        e.first.push_back(s.i64(0));
    }
    return e;
}

std::uint64_t SqliteStore::active_jobs()
{
    // Expiring jobs are not counted here; expiring_jobs() reports them.
    Stmt s = sql("SELECT count(*) FROM jobs WHERE state IN ('waiting', 'in_flight')");
    return s.step() ? static_cast<std::uint64_t>(s.i64(0)) : 0;
}

std::optional<Job> SqliteStore::job(std::int64_t id)
{
    require_created();
    Stmt s = sql(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?");
    s.bind(id);
    if (!s.step()) {
        return std::nullopt;
    }
    return read_row(job_columns(), s);
}

std::vector<Event> SqliteStore::history(std::int64_t job_id)
{
    // Ordered by rowid, the order of insertion here, so lines with the same at_ms keep their
    // sequence.
    Stmt s = sql("SELECT job_id, at_ms, what FROM events WHERE job_id = ? ORDER BY rowid");
    s.bind(job_id);
    std::vector<Event> events;
    while (s.step()) {
        events.push_back({s.i64(0), s.i64(1), s.text(2)});
    }
    return events;
}

std::vector<Device> SqliteStore::flagged_devices()
{
    require_created();
    Stmt s = sql(std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE " +
                 flagged_condition() + " ORDER BY id");
    std::vector<Device> devices;
    while (s.step()) {
        devices.push_back(read_row(device_columns(), s));
    }
    return devices;
}

// Lists the topics that differ from the pattern fleet/<id>/ack: device d7 with topic fleet/d7/ack
// is left out, with plant/d7/ack it is returned. Paging goes by the topic itself, which works
// because add_devices() lets no two devices share one.
std::vector<std::string> SqliteStore::other_ack_topics(const std::string& after, std::size_t max)
{
    Stmt s =
        sql("SELECT ack_topic FROM devices WHERE ack_topic != 'fleet/' || id || '/ack' AND "
            "ack_topic > ? ORDER BY ack_topic LIMIT ?");
    s.bind(after).bind(static_cast<std::int64_t>(max));
    std::vector<std::string> topics;
    while (s.step()) {
        topics.push_back(s.text(0));
    }
    return topics;
}

// Takes the lowest number whose lock file nobody holds: with 0 and 2 taken, the next caller gets
// 1. The kernel drops the lock when the process ends, however it ends, so a crash frees the slot.
// The files stay behind on purpose: deleting one could let two processes lock different files
// under the same name.
int SqliteStore::claim_sender_slot()
{
    for (int slot = 0; slot < 1000; ++slot) {
        const std::string lock = path_ + ".sender" + std::to_string(slot);
        // O_CLOEXEC keeps a program started by this process from inheriting the descriptor and
        // holding the slot after this process has gone.
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw StoreError("cannot open " + lock + ": " + std::strerror(errno));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            slot_locks_.push_back(fd);
            return slot;
        }
        ::close(fd);
    }
    throw StoreError("no free sender slot beside " + path_);
}

SqliteTransaction::SqliteTransaction(SqliteStore& store) : store_(store) {}

SqliteTransaction::~SqliteTransaction()
{
    // Also reached after a COMMIT that threw, since open_ is cleared after it. The exception is
    // swallowed because one leaving a destructor would end the program.
    if (open_) {
        try {
            store_.exec("ROLLBACK");
        } catch (...) {
            // The connection closes the transaction anyway.
        }
    }
}

std::vector<DeviceWork> SqliteTransaction::with_jobs(std::vector<Device> devices,
                                                     std::int64_t now_ms, std::size_t max_waiting)
{
    // The queries fetch, in order: open jobs by key version and counter; each device's waiting
    // count and earliest deadline; all waiting jobs; and a limited choice of them. That last one
    // takes the first ?2 by id plus up to ?2 whose deadline has come by ?3. With ?2 = 2 and
    // waiting jobs 5, 6, 7, 8, where 8 alone is overdue, it returns 5, 6 and 8. An overdue job is
    // thus seen even far back in the queue.
    static const JobQueries q = {
        "SELECT " + kJobColumnsOfJ + kJobsOfDevices +
            "j.state IN ('in_flight', 'expiring') ORDER BY j.key_version, j.counter",
        std::string("SELECT j.device_id, count(*), min(j.deadline_ms)") + kJobsOfDevices +
            "j.state = 'waiting' GROUP BY j.device_id",
        "SELECT " + kJobColumnsOfJ + kJobsOfDevices + "j.state = 'waiting' ORDER BY j.id",
        "SELECT " + kJobColumns +
            " FROM (SELECT j.*, row_number() OVER (PARTITION BY j.device_id ORDER BY j.id) AS "
            "by_id, row_number() OVER (PARTITION BY j.device_id ORDER BY j.deadline_ms) AS "
            "by_deadline" +
            kJobsOfDevices +
            "j.state = 'waiting') WHERE by_id <= ?2 OR (deadline_ms <= ?3 AND by_deadline <= ?2) "
            "ORDER BY id"};
    std::vector<DeviceWork> work =
        fleet::with_jobs(std::move(devices), now_ms, max_waiting, q,
                         [&](const std::string& sql, const std::vector<std::string>& ids,
                             const std::vector<std::int64_t>& extra, const EachRow& each) {
                             Stmt s = store_.sql(sql);
                             // The id list becomes ?1 and the extra numbers follow as ?2 and ?3,
                             // the numbering that the query texts use.
                             s.bind(json_array(ids));
                             for (const std::int64_t v : extra) {
                                 s.bind(v);
                             }
                             while (s.step()) {
                                 // Hands over the statement itself as the row reader; the row is
                                 // good until the next step.
                                 each(s);
                             }
                         });
    // Each loaded row is noted as it stands in the file, so that write() can later tell which
    // indexed columns changed.
    for (const DeviceWork& w : work) {
        saw(w.device);
        for (const Job& j : w.open) {
            saw(j);
        }
        for (const Job& j : w.waiting) {
            saw(j);
        }
    }
    return work;
}

// Takes the devices that have been due longest first. Claiming marks nothing in the rows: the
// transaction's write lock keeps others off, and a device stays due until a later due_ms is
// written, so a round that rolls back leaves it to be claimed again.
std::vector<DeviceWork> SqliteTransaction::claim_due(std::int64_t now_ms, std::size_t max_devices,
                                                     std::size_t max_waiting)
{
    static const std::string claim = std::string("SELECT ") + kDeviceColumns +
                                     " FROM devices WHERE due_ms <= ? ORDER BY due_ms LIMIT ?";
    std::vector<Device> devices;
    {
        Stmt s = store_.sql(claim);
        s.bind(now_ms).bind(static_cast<std::int64_t>(max_devices));
        while (s.step()) {
            devices.push_back(read_row(device_columns(), s));
        }
    }
    return with_jobs(std::move(devices), now_ms, max_waiting);
}

// Ids that are not in the store are missing from the result without an error; request_rotation()
// checks for that.
std::vector<DeviceWork> SqliteTransaction::lock_devices(const std::vector<std::string>& ids)
{
    return with_jobs(devices_where("id", ids), 0, 0);
}

std::vector<DeviceWork> SqliteTransaction::lock_by_ack_topic(const std::vector<std::string>& topics)
{
    return with_jobs(devices_where("ack_topic", topics), 0, 0);
}

// The column name goes into the SQL text as it is, so it must be a fixed name from the code; the
// callers pass "id" and "ack_topic". The values are bound as one array, and a repeated value still
// yields its device once.
std::vector<Device> SqliteTransaction::devices_where(const char* column,
                                                     const std::vector<std::string>& values)
{
    std::vector<Device> devices;
    Stmt s = store_.sql(std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE " + column +
                        " IN (SELECT value FROM json_each(?)) ORDER BY id");
    s.bind(json_array(values));
    while (s.step()) {
        devices.push_back(read_row(device_columns(), s));
    }
    return devices;
}

// Returns the first counter of each request, in the order of the requests. A device already read
// here is handled in memory; any other has its row updated at once.
std::vector<std::uint64_t> SqliteTransaction::allocate(const std::vector<Allocation>& wanted)
{
    std::vector<std::uint64_t> firsts;
    for (const Allocation& a : wanted) {
        const auto known = next_.find(a.device_id);
        if (known != next_.end()) {
            // Read by this transaction, which has held the store's one write
            // lock since it began: the row's next counter is known. The new
            // one is stored with the device's row by write(), or by commit()
            // before COMMIT; either way in the commit that stores what is
            // sealed with it.
            std::uint64_t next = known->second;
            // Earlier allocations in this transaction may not be in the row yet, so they are taken
            // into account. With next at 40, a request for 3 counters from at least 100 gets 100
            // and leaves 103 pending; a further request for 2 then starts at 103.
            const auto pending = allocated_.find(a.device_id);
            if (pending != allocated_.end()) {
                next = std::max(next, pending->second);
            }
            const std::uint64_t first = std::max(next, a.at_least);
            // The last counter handed out is first + count - 1, so a sum of exactly 2^32 is still
            // allowed: that counter is the largest that 32 bits hold.
            if (first + a.count > (std::uint64_t{1} << 32)) {
                throw StoreError("device " + a.device_id + ": counters past 2^32");
            }
            allocated_[a.device_id] = first + a.count;
            firsts.push_back(first);
            continue;
        }
        // RETURNING sees the row after the update, so taking the count off again gives the first
        // counter. With next at 10, ?3 at 0 and ?1 at 3, the row becomes 13 and 10 is returned.
        Stmt s = store_.sql(
            "UPDATE devices SET next = max(next, ?3) + ?1 WHERE id = ?2 RETURNING next - ?1");
        s.bind(std::int64_t{a.count}).bind(a.device_id).bind(static_cast<std::int64_t>(a.at_least));
        if (!s.step()) {
            throw StoreError("no device " + a.device_id + " to allocate counters for");
        }
        const auto first = static_cast<std::uint64_t>(s.i64(0));
        if (first + a.count > (std::uint64_t{1} << 32)) {
            throw StoreError("device " + a.device_id + ": counters past 2^32");
        }
        firsts.push_back(first);
        s.run();
        // Now the device counts as known, and another request for it in this transaction takes the
        // path in memory.
        next_[a.device_id] = first + a.count;
    }
    return firsts;
}

// Raises the rows of devices whose allocation no write() has covered. Without it such counters
// would be handed out again by a later transaction. The maximum keeps a row that is already
// further on from being set back.
void SqliteTransaction::store_allocations()
{
    for (const auto& [id, next] : allocated_) {
        Stmt s = store_.sql("UPDATE devices SET next = max(next, ?1) WHERE id = ?2 RETURNING next");
        s.bind(static_cast<std::int64_t>(next)).bind(id);
        if (!s.step()) {
            throw StoreError("no device " + id + " to allocate counters for");
        }
        s.run();
        next_[id] = next;
    }
    allocated_.clear();
}

// This machine's wall clock in milliseconds since 1970; the sender derives its counter floors from
// it. It reads nothing from the file.
std::int64_t SqliteTransaction::clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<Job> SqliteTransaction::find_sealed(const std::string& device_id,
                                                  std::uint32_t version, std::uint32_t counter)
{
    // The condition counter > 0 looks redundant but repeats that of the partial index
    // jobs_counter, which SQLite uses just when the query implies it. It also keeps counter 0 from
    // matching a job without one.
    Stmt s = store_.sql(std::string("SELECT ") + kJobColumns +
                        " FROM jobs WHERE device_id = ? AND key_version = ? AND counter = ? AND "
                        "counter > 0");
    s.bind(device_id).bind(std::int64_t{version}).bind(std::int64_t{counter});
    if (!s.step()) {
        return std::nullopt;
    }
    Job j = read_row(job_columns(), s);
    saw(j);
    return j;
}

// May be called several times in a transaction, as the sender does before and after allocating.
// Each row written is noted with saw(), so the next call compares with what the file then holds.
void SqliteTransaction::write(const Changes& changes)
{
    static const std::string update_device = update_text("devices", device_columns());
    // A job row's update by what it changes: its counter (every column), its
    // state (no counter columns), neither (no indexed column).
    using Keep = bool (*)(const Column<Job>&);
    static const Keep keep[3] = {every_column<Job>, but_counter, unindexed};
    static const std::string update_job[3] = {update_text("jobs", job_columns(), keep[0]),
                                              update_text("jobs", job_columns(), keep[1]),
                                              update_text("jobs", job_columns(), keep[2])};
    if (!changes.devices.empty()) {
        sqlite3_stmt* const st = store_.prepared(update_device);
        for (const Device& d : changes.devices) {
            Stmt s(store_.db(), st);
            bind_update(s, device_columns(), d);
            s.run();
            saw(d);
            const auto pending = allocated_.find(d.id);
            // The row covers the allocation when its next counter has reached the pending value. A
            // row written with a lower one leaves the entry in place, and commit() raises the row
            // again.
            if (pending != allocated_.end() && d.next >= pending->second) {
                allocated_.erase(pending);  // stored with the row
            }
        }
    }
    if (!changes.jobs.empty()) {
        sqlite3_stmt* const st[3] = {store_.prepared(update_job[0]), store_.prepared(update_job[1]),
                                     store_.prepared(update_job[2])};
        for (const Job& j : changes.jobs) {
            const auto old = jobs_.find(j.id);
            // Starts from the update of every column, which is right for a job this transaction
            // has not read. A job that was just sealed has a new counter and keeps 0; one moving
            // from in_flight to expiring under the same counter gets 1; one that was merely
            // published again gets 2 and touches no index.
            int v = 0;
            if (old != jobs_.end() && old->second.key_version == j.key_version &&
                old->second.counter == j.counter) {
                v = old->second.state == j.state ? 2 : 1;
            }
            Stmt s(store_.db(), st[v]);
            bind_update(s, job_columns(), j, keep[v]);
            s.run();
            saw(j);
        }
    }
    if (!changes.events.empty()) {
        sqlite3_stmt* const st = store_.prepared("INSERT INTO events VALUES (?, ?, ?)");
        for (const Event& e : changes.events) {
            Stmt(store_.db(), st).bind(e.job_id).bind(e.at_ms).bind(e.what).run();
        }
    }
}

// Pending allocations go in first, so the counters and the frames sealed with them are stored
// together or not at all. If either step throws, open_ stays true and the destructor rolls back.
void SqliteTransaction::commit()
{
    store_allocations();
    store_.exec("COMMIT");
    open_ = false;
}

// --- Leases --------------------------------------------------------------------
// Their own table, made on first use; the clock is this machine's.

constexpr const char* kSqliteLeaseTable =
    "CREATE TABLE IF NOT EXISTS sender_leases (part INTEGER PRIMARY KEY, holder TEXT NOT NULL, "
    "until_ms INTEGER NOT NULL)";

std::int64_t lease_clock_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Returns expired leases too, along with the time on the clock that until_ms was set by, so the
// caller can judge them without using a clock of its own.
Store::Leases SqliteStore::leases()
{
    if (!leases_ready_) {
        exec(kSqliteLeaseTable);
        leases_ready_ = true;
    }
    Leases out;
    out.now_ms = lease_clock_ms();
    Stmt s = sql("SELECT part, holder, until_ms FROM sender_leases ORDER BY part");
    while (s.step()) {
        out.rows.push_back({static_cast<int>(s.i64(0)), s.text(1), s.i64(2)});
    }
    return out;
}

// A single statement decides and writes, so two processes cannot both win a part. A free part is
// inserted; one held by the same holder is extended; one that has run out changes hands. Say A
// holds a part until 5000: B gets false at 4000 and true at 5000, with the lease then running to
// 5000 + for_ms.
bool SqliteStore::take_lease(int part, const std::string& holder, std::int64_t for_ms)
{
    if (!leases_ready_) {
        exec(kSqliteLeaseTable);
        leases_ready_ = true;
    }
    const std::int64_t now = lease_clock_ms();
    Stmt s =
        sql("INSERT INTO sender_leases AS l (part, holder, until_ms) VALUES (?, ?, ?) ON CONFLICT "
            "(part) DO UPDATE SET holder = excluded.holder, until_ms = excluded.until_ms WHERE "
            "l.holder = excluded.holder OR l.until_ms <= ? RETURNING part");
    s.bind(std::int64_t{part}).bind(holder).bind(now + for_ms).bind(now);
    bool held = false;
    // A conflict whose WHERE fails updates nothing and returns no row, which is how refusal shows.
    // Stepping to the end also finishes the statement, and with it the commit that SQLite does by
    // itself.
    while (s.step()) {
        held = true;
    }
    return held;
}

void SqliteStore::release_leases(const std::string& holder, int part)
{
    if (!leases_ready_) {
        exec(kSqliteLeaseTable);
        leases_ready_ = true;
    }
    // A negative part gives up every lease of this holder, any other just that one. Rows of other
    // holders are not matched, so releasing a lease that has since been taken over does nothing.
    // The part is bound twice because the text has two separate marks for it.
    Stmt s = sql("DELETE FROM sender_leases WHERE holder = ? AND (? < 0 OR part = ?)");
    s.bind(holder).bind(std::int64_t{part}).bind(std::int64_t{part}).run();
}

std::vector<std::pair<std::string, std::string>> SqliteStore::ack_topics(const std::string& after,
                                                                         std::size_t max)
{
    // Pages by device id, not by topic: the after value for the next page is the first member of
    // the last pair.
    Stmt s = sql("SELECT id, ack_topic FROM devices WHERE id > ? ORDER BY id LIMIT ?");
    s.bind(after).bind(static_cast<std::int64_t>(max));
    std::vector<std::pair<std::string, std::string>> out;
    while (s.step()) {
        out.emplace_back(s.text(0), s.text(1));
    }
    return out;
}

namespace {

}  // namespace

// With creating set, the file appears at path once create() has been called and succeeds;
// destroying the store before that leaves nothing behind. Otherwise the file must exist already.
std::unique_ptr<Store> open_sqlite_store(const std::string& path, bool creating)
{
    return std::make_unique<SqliteStore>(path, creating);
}

}  // namespace mparse::fleet
