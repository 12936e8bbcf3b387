// The store in PostgreSQL, for several senders on one fleet. A device's row
// is its lock: a sender claims due devices with SELECT ... FOR UPDATE SKIP
// LOCKED (another sender skips them), acknowledgements lock their devices in id
// order and wait, and every job row is written only by the holder of its
// device's lock. Counters come from UPDATE ... SET next = next + n ...
// RETURNING in the transaction that stores the sealed bytes. synchronous_commit
// is on: COMMIT returns once the commit is on disk. Every statement of a round
// works on all of its devices at once (arrays), so that a round of a thousand
// devices costs a handful of round trips.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <libpq-fe.h>
#include <map>
#include <set>
#include <unordered_map>

#include "store_impl.h"
#include "store_rows.h"

#include "mparse/fleet/keys.h"
#include "mparse/fleet/store.h"

namespace mparse::fleet {

namespace {

// PostgreSQL's type of each kind of column.
std::string sql_type(Kind k)
{
    switch (k) {
        case Kind::text:
        case Kind::state:
            return "text";
        case Kind::blob:
            return "bytea";
        case Kind::small:
            return "integer";
        case Kind::big:
            break;
    }
    return "bigint";
}

// A device row lives in two tables: its due time in device_due (indexed, for
// the claims), the rest in devices. An update of a devices row then changes no
// indexed column, so that PostgreSQL writes it beside the old one on its page
// (fillfactor leaves the room) without a new entry in any of its indexes; and
// the due time's updates touch device_due's two indexes only.
bool in_devices(const Column<Device>& c) { return !c.is(kDue); }

const Column<Device>& due_column()
{
    const std::vector<Column<Device>>& columns = device_columns();
    const auto due = std::find_if(columns.begin(), columns.end(),
                                  [](const Column<Device>& c) { return c.is(kDue); });
    if (due == columns.end()) {
        throw StoreError("the device row has no due time");
    }
    return *due;
}

// Text columns (ids, topics, states) compare byte by byte, as in SQLite: the
// ids' order is the same in both stores, and every index lookup on them
// compares bytes instead of going through the locale.
const char* collation(Kind k)
{
    return k == Kind::text || k == Kind::state ? " COLLATE \"C\"" : "";
}

template <typename R, typename Keep>
std::string create_table(const char* name, const std::vector<Column<R>>& columns, Keep keep,
                         const char* with)
{
    std::string s = std::string("CREATE TABLE ") + name + "(";
    for (const Column<R>& c : columns) {
        if (!keep(c)) {
            continue;
        }
        const bool serial = c.is(kKey) && c.kind == Kind::big;
        s += std::string(s.back() == '(' ? "" : ",\n  ") + c.name + " " +
             (serial ? "bigserial" : sql_type(c.kind) + collation(c.kind) + " NOT NULL");
        s += c.is(kKey) ? " PRIMARY KEY" : c.is(kUnique) ? " UNIQUE" : "";
    }
    return s + ")" + with + ";\n";
}

// The indexes, each for the queries that need it: devices by id and by either
// topic (unique: a topic is one device's); device_due by id and by due time
// (claims); jobs by id, by device, key version and counter (unique: no
// counter sealed twice), and the unsettled jobs by device and state (a round's
// jobs, the counts of active and expiring jobs; a settled job leaves it);
// events by job. A job's device is not a foreign key: every job is inserted
// by enqueue_rows after it locked the job's device row (refusing the jobs of
// a device it did not find), no device is ever removed, and the check would
// cost each queued job a lookup of its device again (a third of an insert).
std::string schema()
{
    const auto all = [](const auto&) { return true; };
    const std::string due = due_column().name;
    return "CREATE TABLE meta(name text PRIMARY KEY, value text NOT NULL);\n" +
           create_table("devices", device_columns(), in_devices, " WITH (fillfactor = 50)") +
           "CREATE TABLE device_due(id text COLLATE \"C\" PRIMARY KEY REFERENCES devices(id), " +
           due + " " + sql_type(due_column().kind) +
           " NOT NULL);\n"
           "CREATE INDEX device_due_at ON device_due(" +
           due + ");\n" + create_table("jobs", job_columns(), all, "") +
           "CREATE UNIQUE INDEX jobs_counter ON jobs(device_id, key_version, counter) WHERE "
           "counter > 0;\n"
           "CREATE INDEX jobs_open ON jobs(device_id, state, id) WHERE state IN ('waiting', "
           "'in_flight', 'expiring');\n"
           "CREATE TABLE events(seq bigserial, job_id bigint NOT NULL, at_ms bigint NOT NULL, "
           "what text NOT NULL);\n"
           "CREATE INDEX events_job ON events(job_id, seq);\n";
}

// The layout's version in meta: 1 kept a device's due time in devices.
constexpr const char* kSchemaVersion = "2";

// The columns of a device row, from devices d and device_due q; of a job row.
const std::string kDeviceColumns = column_list(device_columns(), "d.", "q.");
constexpr const char* kDeviceTables = " FROM devices d JOIN device_due q ON q.id = d.id";
const std::string kJobColumns = column_list(job_columns());

// A result, cleared when it goes.
class Result {
  public:
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }

    PGresult* get() const { return r_; }

    int rows() const { return PQntuples(r_); }
    std::string text(int row, int col) const { return PQgetvalue(r_, row, col); }
    std::int64_t i64(int row, int col) const
    {
        return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10);
    }
    std::uint32_t u32(int row, int col) const { return static_cast<std::uint32_t>(i64(row, col)); }
    Bytes bytes(int row, int col) const
    {
        // bytea in hex output: \x followed by two digits a byte.
        const char* p = PQgetvalue(r_, row, col);
        Bytes b;
        if (p[0] != '\\' || p[1] != 'x') {
            throw StoreError("PostgreSQL sent bytea in a form this program does not read");
        }
        for (p += 2; p[0] != '\0' && p[1] != '\0'; p += 2) {
            b.push_back(static_cast<std::uint8_t>(digit(p[0]) * 16 + digit(p[1])));
        }
        return b;
    }

  private:
    static int digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
    PGresult* r_;
};

// One row of a result.
class ResultRow : public RowReader {
  public:
    ResultRow(const Result& r, int row) : r_(r), row_(row) {}
    std::int64_t i64(int col) const override { return r_.i64(row_, col); }
    std::string text(int col) const override { return r_.text(row_, col); }
    Bytes bytes(int col) const override { return r_.bytes(row_, col); }

  private:
    const Result& r_;
    int row_;
};

std::string hex_bytea(const Bytes& b) { return "\\x" + to_hex(b.data(), b.size()); }

// A text array literal of the values, each quoted.
std::string array_of(const std::vector<std::string>& values)
{
    std::string s = "{";
    for (const std::string& v : values) {
        if (s.size() > 1) {
            s += ',';
        }
        s += '"';
        for (const char c : v) {
            if (c == '"' || c == '\\') {
                s += '\\';
            }
            s += c;
        }
        s += '"';
    }
    return s + "}";
}

std::vector<Device> read_devices(const Result& r)
{
    std::vector<Device> devices;
    devices.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        devices.push_back(read_row(device_columns(), ResultRow(r, i)));
    }
    return devices;
}

// Column c of row r as PostgreSQL reads it in text.
template <typename R>
std::string value_text(const Column<R>& c, const R& r)
{
    switch (c.kind) {
        case Kind::text:
            return r.*c.text;
        case Kind::blob:
            return hex_bytea(r.*c.blob);
        case Kind::state:
            return state_name(static_cast<JobState>(c.get(r)));
        case Kind::small:
        case Kind::big:
            break;
    }
    return std::to_string(c.get(r));
}

// The columns of rows that keep(c), each as one array: the parameters of an
// unnest over them. Its text: "unnest($n::type[], ...) AS u(name, ...)" from
// $first on.
template <typename R>
struct Unnest {
    std::vector<const Column<R>*> columns;

    template <typename Keep>
    Unnest(const std::vector<Column<R>>& all, Keep keep)
    {
        for (const Column<R>& c : all) {
            if (keep(c)) {
                columns.push_back(&c);
            }
        }
    }

    std::string text(int first = 1) const
    {
        std::string types;
        std::string aliases;
        int n = first;
        for (const Column<R>* c : columns) {
            types += (types.empty() ? "$" : ", $") + std::to_string(n++) +
                     "::" + sql_type(c->kind) + "[]";
            aliases += (aliases.empty() ? "" : ", ") + std::string(c->name);
        }
        return "unnest(" + types + ") AS u(" + aliases + ")";
    }

    std::string names(const char* prefix = "") const
    {
        std::string s;
        for (const Column<R>* c : columns) {
            s += (s.empty() ? "" : ", ") + std::string(prefix) + c->name;
        }
        return s;
    }

    std::vector<std::string> params(const std::vector<R>& rows) const
    {
        std::vector<std::string> out;
        std::vector<std::string> values(rows.size());
        for (const Column<R>* c : columns) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                values[i] = value_text(*c, rows[i]);
            }
            out.push_back(array_of(values));
        }
        return out;
    }
};

class PostgresStore;

class PostgresTransaction : public Transaction {
  public:
    explicit PostgresTransaction(PostgresStore& store) : store_(store) {}
    ~PostgresTransaction() override;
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
    std::vector<DeviceWork> with_jobs(const Result& devices, std::int64_t now_ms,
                                      std::size_t max_waiting);
    PostgresStore& store_;
    bool open_ = true;
};

class PostgresStore : public Store {
  public:
    explicit PostgresStore(const std::string& url);
    ~PostgresStore() override { PQfinish(conn_); }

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

    // Runs a statement with text parameters; throws on failure (RetryError
    // for a deadlock or a serialization failure, BadInput for a unique key
    // taken when taken_is_bad).
    Result run(const std::string& sql, const std::vector<std::string>& params = {},
               bool taken_is_bad = false);
    // Runs statements without parameters (several at once).
    void exec(const char* sql);
    template <typename F>
    auto in_transaction(F f) -> decltype(f());

  private:
    void check(const Result& r, bool taken_is_bad);
    std::string meta(const char* name);
    bool created();
    // BadInput unless the store was created, with this program's layout.
    void check_schema();

    PGconn* conn_ = nullptr;
    std::map<std::string, std::string> prepared_;  // sql -> statement name
    bool created_ = false;
    bool schema_seen_ = false;  // checked once a connection: a store's layout stays
};

PostgresStore::PostgresStore(const std::string& url)
{
    conn_ = PQconnectdb(url.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string why = PQerrorMessage(conn_);
        PQfinish(conn_);
        conn_ = nullptr;
        throw BadInput("cannot connect to the store: " + why);
    }
    exec("SET synchronous_commit = on");
    exec("SET client_min_messages = warning");
    // Every join of the store's statements is a batch of at most a round's
    // rows with a table by its key: a walk of the index for each. A hash or
    // merge join would read the whole table for them instead (the planner's
    // guess of an unnest's rows leads it there).
    exec("SET enable_hashjoin = off");
    exec("SET enable_mergejoin = off");
}

void PostgresStore::check(const Result& r, bool taken_is_bad)
{
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return;
    }
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    const std::string code = state == nullptr ? "" : state;
    const std::string why = "PostgreSQL: " + std::string(PQerrorMessage(conn_));
    if (code == "40P01" || code == "40001") {
        throw RetryError(why);
    }
    if (code == "23505" && taken_is_bad) {
        throw BadInput(why);
    }
    throw StoreError(why);
}

void PostgresStore::exec(const char* sql)
{
    const Result r(PQexec(conn_, sql));
    check(r, false);
}

Result PostgresStore::run(const std::string& sql, const std::vector<std::string>& params,
                          bool taken_is_bad)
{
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        const std::string name = "mparse_" + std::to_string(prepared_.size());
        const Result p(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
        check(p, false);
        it = prepared_.emplace(sql, name).first;
    }
    std::vector<const char*> values(params.size());
    std::transform(params.begin(), params.end(), values.begin(),
                   [](const std::string& v) { return v.c_str(); });
    Result r(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(values.size()),
                            values.data(), nullptr, nullptr, 0));
    check(r, taken_is_bad);
    return r;
}

template <typename F>
auto PostgresStore::in_transaction(F f) -> decltype(f())
{
    exec("BEGIN");
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            exec("COMMIT");
        } else {
            auto result = f();
            exec("COMMIT");
            return result;
        }
    } catch (...) {
        PQclear(PQexec(conn_, "ROLLBACK"));
        throw;
    }
}

bool PostgresStore::created()
{
    if (!created_) {
        const Result r = run("SELECT to_regclass('meta') IS NOT NULL");
        created_ = r.rows() == 1 && r.text(0, 0) == "t";
    }
    return created_;
}

void PostgresStore::check_schema()
{
    if (schema_seen_) {
        return;
    }
    const std::string version = meta("schema");
    if (version != kSchemaVersion) {
        throw BadInput("the store's tables are of layout " + version + ", this program's are " +
                       kSchemaVersion +
                       " (the due times moved to a table of their own): a store created by "
                       "an older mparse_send needs a new one (mparse_send init)");
    }
    schema_seen_ = true;
}

std::string PostgresStore::meta(const char* name)
{
    if (!created()) {
        throw BadInput("the store was never created (mparse_send init)");
    }
    const Result r = run("SELECT value FROM meta WHERE name = $1", {name});
    if (r.rows() != 1) {
        throw StoreError(std::string("the store has no ") + name);
    }
    return r.text(0, 0);
}

void PostgresStore::create(const std::string& check_value, const std::string& fleet_id)
{
    in_transaction([&] {
        // One creator at a time; a second finds the tables there.
        run("SELECT pg_advisory_xact_lock(hashtext('mparse-fleet-create'))");
        if (created()) {
            throw BadInput("the store exists already");
        }
        exec(schema().c_str());
        run("INSERT INTO meta VALUES ('schema', $3), ('check', $1), ('fleet_id', $2)",
            {check_value, fleet_id, kSchemaVersion});
    });
    created_ = true;
}

void PostgresStore::add_devices(const std::vector<Device>& devices)
{
    check_schema();
    const std::string why = batch_topics_problem(devices);
    if (!why.empty()) {
        throw BadInput(why);
    }
    std::vector<std::string> topics;
    topics.reserve(2 * devices.size());
    std::transform(devices.begin(), devices.end(), std::back_inserter(topics),
                   [](const Device& d) { return d.cmd_topic; });
    std::transform(devices.begin(), devices.end(), std::back_inserter(topics),
                   [](const Device& d) { return d.ack_topic; });
    try {
        in_transaction([&] {
            // One adder at a time, so that the check below holds until the commit.
            run("SELECT pg_advisory_xact_lock(hashtext('mparse-fleet-add-devices'))");
            const Result taken = run(
                "SELECT id, CASE WHEN cmd_topic = ANY($1::text[]) THEN cmd_topic ELSE ack_topic "
                "END FROM devices WHERE cmd_topic = ANY($1::text[]) OR ack_topic = "
                "ANY($1::text[]) LIMIT 1",
                {array_of(topics)});
            if (taken.rows() > 0) {
                throw BadInput("topic '" + taken.text(0, 1) + "' is device " + taken.text(0, 0) +
                               "'s in the store already");
            }
            static const Unnest<Device> rows(device_columns(), in_devices);
            static const Unnest<Device> due(
                device_columns(), [](const Column<Device>& c) { return c.is(kKey) || c.is(kDue); });
            std::vector<Device> fresh(devices.size());
            for (std::size_t i = 0; i < devices.size(); ++i) {
                fresh[i].id = devices[i].id;
                fresh[i].cmd_topic = devices[i].cmd_topic;
                fresh[i].ack_topic = devices[i].ack_topic;
            }
            run("INSERT INTO devices (" + rows.names() + ") SELECT * FROM " + rows.text(),
                rows.params(fresh), true);
            run("INSERT INTO device_due (" + due.names() + ") SELECT * FROM " + due.text(),
                due.params(fresh), true);
        });
    } catch (const BadInput& e) {
        throw BadInput(std::string("a device or one of its topics is in the store already (") +
                       e.what() + ")");
    }
}

std::optional<Device> PostgresStore::device(const std::string& id)
{
    check_schema();
    const Result r = run("SELECT " + kDeviceColumns + kDeviceTables + " WHERE d.id = $1", {id});
    if (r.rows() == 0) {
        return std::nullopt;
    }
    return read_row(device_columns(), ResultRow(r, 0));
}

std::vector<std::string> PostgresStore::device_ids(const std::string& after, std::size_t max)
{
    const Result r = run("SELECT id FROM devices WHERE id > $1 ORDER BY id LIMIT $2",
                         {after, std::to_string(max)});
    std::vector<std::string> ids;
    ids.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        ids.push_back(r.text(i, 0));
    }
    return ids;
}

std::vector<std::int64_t> PostgresStore::enqueue_rows(const std::vector<NewJob>& jobs,
                                                      std::int64_t now_ms)
{
    std::set<std::string> devices;
    for (const NewJob& j : jobs) {
        devices.insert(j.device_id);
    }
    const std::vector<std::string> distinct(devices.begin(), devices.end());
    // The devices first, in id order, as every writer locks them.
    const Result locked =
        run("SELECT id FROM devices WHERE id = ANY($1::text[]) ORDER BY id FOR UPDATE",
            {array_of(distinct)});
    if (locked.rows() != static_cast<int>(distinct.size())) {
        std::set<std::string> found;
        for (int i = 0; i < locked.rows(); ++i) {
            found.insert(locked.text(i, 0));
        }
        for (const std::string& d : distinct) {
            if (found.count(d) == 0) {
                throw BadInput("no device " + d + " in the store");
            }
        }
    }
    static const std::string due = due_column().name;
    run("UPDATE device_due SET " + due + " = $2 WHERE id = ANY($1::text[]) AND " + due + " > $2",
        {array_of(distinct), std::to_string(now_ms)});
    const Result numbered =
        run("SELECT nextval('jobs_id_seq') FROM generate_series(1, $1) ORDER BY 1",
            {std::to_string(jobs.size())});
    if (numbered.rows() != static_cast<int>(jobs.size())) {
        throw StoreError("PostgreSQL numbered " + std::to_string(numbered.rows()) + " of " +
                         std::to_string(jobs.size()) + " jobs");
    }
    std::vector<Job> rows;
    std::vector<std::string> job_ids;
    std::vector<std::string> at;
    std::vector<std::string> events;
    std::vector<std::int64_t> out;
    rows.reserve(jobs.size());
    out.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job row = queued_job(jobs[i], now_ms);
        row.id = numbered.i64(static_cast<int>(i), 0);
        out.push_back(row.id);
        job_ids.push_back(std::to_string(row.id));
        at.push_back(std::to_string(now_ms));
        events.push_back(queued_text(jobs[i], now_ms));
        rows.push_back(std::move(row));
    }
    static const Unnest<Job> insert(job_columns(), [](const Column<Job>&) { return true; });
    run("INSERT INTO jobs (" + insert.names() + ") SELECT * FROM " + insert.text(),
        insert.params(rows));
    run("INSERT INTO events (job_id, at_ms, what) SELECT u.j, u.a, u.w FROM "
        "unnest($1::bigint[], $2::bigint[], $3::text[]) WITH ORDINALITY AS u(j, a, w, n) "
        "ORDER BY u.n",
        {array_of(job_ids), array_of(at), array_of(events)});
    return out;
}

std::vector<std::int64_t> PostgresStore::enqueue(const std::vector<NewJob>& jobs,
                                                 std::int64_t now_ms)
{
    check_schema();
    return in_transaction([&] { return enqueue_rows(jobs, now_ms); });
}

std::uint64_t PostgresStore::enqueue_all(const NewJob& proto, std::int64_t now_ms,
                                         const Progress& progress)
{
    check_schema();
    return in_transaction([&] { return enqueue_every_device(*this, proto, now_ms, progress); });
}

std::unique_ptr<Transaction> PostgresStore::begin()
{
    check_schema();
    exec("BEGIN");
    return std::make_unique<PostgresTransaction>(*this);
}

void PostgresStore::republish_all()
{
    in_transaction([&] {
        run("SELECT id FROM devices WHERE id IN (SELECT device_id FROM jobs WHERE state = "
            "'in_flight') ORDER BY id FOR UPDATE");
        run("UPDATE jobs SET next_publish_ms = 0 WHERE state = 'in_flight'");
        run("UPDATE device_due SET " + std::string(due_column().name) +
            " = 0 WHERE id IN (SELECT device_id FROM jobs WHERE state = 'in_flight')");
    });
}

Counts PostgresStore::counts()
{
    check_schema();
    Counts c;
    const Result r = run("SELECT state, count(*) FROM jobs GROUP BY state");
    for (int i = 0; i < r.rows(); ++i) {
        c.jobs[static_cast<std::size_t>(parse_state(r.text(i, 0)))] =
            static_cast<std::uint64_t>(r.i64(i, 1));
    }
    const Result d = run("SELECT count(*), coalesce(sum(retired_acks), 0) FROM devices");
    c.devices = static_cast<std::uint64_t>(d.i64(0, 0));
    c.retired_acks = static_cast<std::uint64_t>(d.i64(0, 1));
    return c;
}

Store::Expiring PostgresStore::expiring_jobs(std::size_t max)
{
    check_schema();
    Expiring e;
    const Result r =
        run("SELECT count(*), coalesce(min(q." + std::string(due_column().name) +
            "), 0) FROM jobs AS j JOIN device_due AS q ON q.id = j.device_id WHERE j.state = "
            "'expiring'");
    if (r.i64(0, 0) > 0) {
        e.count = static_cast<std::uint64_t>(r.i64(0, 0));
        e.due_ms = r.i64(0, 1);
    }
    const Result ids = run("SELECT id FROM jobs WHERE state = 'expiring' ORDER BY id LIMIT $1",
                           {std::to_string(max)});
    for (int i = 0; i < ids.rows(); ++i) {
        e.first.push_back(ids.i64(i, 0));
    }
    return e;
}

std::uint64_t PostgresStore::active_jobs()
{
    const Result r = run("SELECT count(*) FROM jobs WHERE state IN ('waiting', 'in_flight')");
    return static_cast<std::uint64_t>(r.i64(0, 0));
}

std::optional<Job> PostgresStore::job(std::int64_t id)
{
    check_schema();
    const Result r =
        run("SELECT " + kJobColumns + " FROM jobs WHERE id = $1", {std::to_string(id)});
    if (r.rows() == 0) {
        return std::nullopt;
    }
    return read_row(job_columns(), ResultRow(r, 0));
}

std::vector<Event> PostgresStore::history(std::int64_t job_id)
{
    const Result r = run("SELECT job_id, at_ms, what FROM events WHERE job_id = $1 ORDER BY seq",
                         {std::to_string(job_id)});
    std::vector<Event> events;
    events.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        events.push_back({r.i64(i, 0), r.i64(i, 1), r.text(i, 2)});
    }
    return events;
}

std::vector<Device> PostgresStore::flagged_devices()
{
    check_schema();
    return read_devices(run("SELECT " + kDeviceColumns + kDeviceTables + " WHERE " +
                            flagged_condition("d.") + " ORDER BY d.id"));
}

std::vector<std::string> PostgresStore::other_ack_topics(const std::string& after, std::size_t max)
{
    const Result r =
        run("SELECT ack_topic FROM devices WHERE ack_topic != 'fleet/' || id || '/ack' AND "
            "ack_topic > $1 ORDER BY ack_topic LIMIT $2",
            {after, std::to_string(max)});
    std::vector<std::string> topics;
    topics.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        topics.push_back(r.text(i, 0));
    }
    return topics;
}

int PostgresStore::claim_sender_slot()
{
    const std::string fleet = fleet_id();
    for (int slot = 0; slot < 1000; ++slot) {
        const Result r =
            run("SELECT pg_try_advisory_lock(hashtext($1), $2)", {fleet, std::to_string(slot)});
        if (r.text(0, 0) == "t") {
            return slot;
        }
    }
    throw StoreError("no free sender slot in the store");
}

PostgresTransaction::~PostgresTransaction()
{
    if (open_) {
        try {
            store_.exec("ROLLBACK");
        } catch (...) {
            // The server ends the transaction with the connection.
        }
    }
}

// A round's jobs in one statement instead of three: the devices' open jobs
// (by key version and counter), then their first waiting jobs by id, each row
// with its device's count of waiting jobs and their earliest deadline. One
// walk of jobs_open per device instead of one a statement. A device whose
// waiting jobs do not all fit in max_waiting has its first max_waiting by id
// and those past their deadline read again by the statement that picks them.
std::vector<DeviceWork> PostgresTransaction::with_jobs(const Result& devices, std::int64_t now_ms,
                                                       std::size_t max_waiting)
{
    static const std::string open_and_waiting =
        "SELECT " + kJobColumns +
        ", mp_count, mp_min FROM (SELECT *, CASE WHEN state = 'waiting' THEN row_number() OVER "
        "(PARTITION BY device_id, state = 'waiting' ORDER BY id) END AS mp_n, count(*) FILTER "
        "(WHERE state = 'waiting') OVER (PARTITION BY device_id) AS mp_count, min(deadline_ms) "
        "FILTER (WHERE state = 'waiting') OVER (PARTITION BY device_id) AS mp_min FROM jobs WHERE "
        "device_id = ANY($1::text[]) AND state IN ('waiting', 'in_flight', 'expiring')) x WHERE "
        "state <> 'waiting' OR mp_n <= $2 ORDER BY state = 'waiting', CASE WHEN state = 'waiting' "
        "THEN 0 ELSE key_version END, CASE WHEN state = 'waiting' THEN 0 ELSE counter END, id";
    static const std::string first_waiting =
        "SELECT " + kJobColumns +
        " FROM (SELECT *, row_number() OVER (PARTITION BY device_id ORDER BY id) AS by_id, "
        "row_number() OVER (PARTITION BY device_id ORDER BY deadline_ms) AS by_deadline "
        "FROM jobs WHERE device_id = ANY($1::text[]) AND state = 'waiting') w WHERE by_id <= "
        "$2 OR (deadline_ms <= $3 AND by_deadline <= $2) ORDER BY id";
    std::vector<DeviceWork> work;
    std::unordered_map<std::string, std::size_t> at;
    std::vector<std::string> ids;
    work.reserve(static_cast<std::size_t>(devices.rows()));
    for (int i = 0; i < devices.rows(); ++i) {
        DeviceWork w;
        w.device = read_row(device_columns(), ResultRow(devices, i));
        at[w.device.id] = work.size();
        ids.push_back(w.device.id);
        work.push_back(std::move(w));
    }
    if (ids.empty()) {
        return work;
    }
    const int counted = static_cast<int>(job_columns().size());
    // At least one waiting row a device, for its count, even when none is wanted.
    const std::size_t rows_each = std::max<std::size_t>(max_waiting, 1);
    const Result r = store_.run(open_and_waiting, {array_of(ids), std::to_string(rows_each)});
    bool all_fit = true;  // every device's waiting jobs are max_waiting or fewer
    for (int i = 0; i < r.rows(); ++i) {
        Job j = read_row(job_columns(), ResultRow(r, i));
        DeviceWork& w = work[at.at(j.device_id)];
        if (j.state != JobState::waiting) {
            w.open.push_back(std::move(j));
            continue;
        }
        w.waiting_count = static_cast<std::uint64_t>(r.i64(i, counted));
        w.waiting_deadline_ms = r.i64(i, counted + 1);
        all_fit = all_fit && w.waiting_count <= max_waiting;
        if (max_waiting > 0) {
            w.waiting.push_back(std::move(j));
        }
    }
    if (max_waiting == 0 || all_fit) {
        return work;
    }
    for (DeviceWork& w : work) {
        w.waiting.clear();
    }
    const Result first = store_.run(
        first_waiting, {array_of(ids), std::to_string(max_waiting), std::to_string(now_ms)});
    for (int i = 0; i < first.rows(); ++i) {
        Job j = read_row(job_columns(), ResultRow(first, i));
        work[at.at(j.device_id)].waiting.push_back(std::move(j));
    }
    return work;
}

std::vector<DeviceWork> PostgresTransaction::claim_due(std::int64_t now_ms, std::size_t max_devices,
                                                       std::size_t max_waiting)
{
    // The due time is read, not locked: only the holder of a device's lock
    // writes it, and the round sets it anew for every device it claimed.
    static const std::string claim = "SELECT " + kDeviceColumns + kDeviceTables + " WHERE q." +
                                     due_column().name + " <= $1 ORDER BY q." + due_column().name +
                                     " LIMIT $2 FOR UPDATE OF d SKIP LOCKED";
    const Result devices = store_.run(claim, {std::to_string(now_ms), std::to_string(max_devices)});
    return with_jobs(devices, now_ms, max_waiting);
}

std::vector<DeviceWork> PostgresTransaction::lock_devices(const std::vector<std::string>& ids)
{
    const Result devices = store_.run("SELECT " + kDeviceColumns + kDeviceTables +
                                          " WHERE d.id = ANY($1::text[]) ORDER BY d.id FOR UPDATE "
                                          "OF d",
                                      {array_of(ids)});
    return with_jobs(devices, 0, 0);
}

std::vector<DeviceWork> PostgresTransaction::lock_by_ack_topic(
    const std::vector<std::string>& topics)
{
    const Result devices = store_.run("SELECT " + kDeviceColumns + kDeviceTables +
                                          " WHERE d.ack_topic = ANY($1::text[]) ORDER BY d.id FOR "
                                          "UPDATE OF d",
                                      {array_of(topics)});
    return with_jobs(devices, 0, 0);
}

std::vector<std::uint64_t> PostgresTransaction::allocate(const std::vector<Allocation>& wanted)
{
    std::vector<std::string> ids;
    std::vector<std::string> counts;
    std::vector<std::string> floors;
    for (const Allocation& a : wanted) {
        ids.push_back(a.device_id);
        counts.push_back(std::to_string(a.count));
        floors.push_back(std::to_string(a.at_least));
    }
    const Result r = store_.run(
        "UPDATE devices d SET next = GREATEST(d.next, u.f) + u.n FROM unnest($1::text[], "
        "$2::bigint[], $3::bigint[]) AS u(id, n, f) WHERE d.id = u.id RETURNING d.id, d.next - "
        "u.n",
        {array_of(ids), array_of(counts), array_of(floors)});
    std::map<std::string, std::uint64_t> first;
    for (int i = 0; i < r.rows(); ++i) {
        first[r.text(i, 0)] = static_cast<std::uint64_t>(r.i64(i, 1));
    }
    std::vector<std::uint64_t> out;
    for (const Allocation& a : wanted) {
        const auto it = first.find(a.device_id);
        if (it == first.end()) {
            throw StoreError("no device " + a.device_id + " to allocate counters for");
        }
        if (it->second + a.count > (std::uint64_t{1} << 32)) {
            throw StoreError("device " + a.device_id + ": counters past 2^32");
        }
        out.push_back(it->second);
    }
    return out;
}

std::int64_t PostgresTransaction::clock_ms()
{
    // The server's clock, not the statement's start: the same for every sender.
    const Result r = store_.run("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint");
    return r.i64(0, 0);
}

std::optional<Job> PostgresTransaction::find_sealed(const std::string& device_id,
                                                    std::uint32_t version, std::uint32_t counter)
{
    const Result r = store_.run("SELECT " + kJobColumns +
                                    " FROM jobs WHERE device_id = $1 AND key_version = $2 AND "
                                    "counter = $3 AND counter > 0",
                                {device_id, std::to_string(version), std::to_string(counter)});
    if (r.rows() == 0) {
        return std::nullopt;
    }
    return read_row(job_columns(), ResultRow(r, 0));
}

// "UPDATE table t SET a = u.a, ... FROM u WHERE t.key = u.key AND (t.a, ...) IS
// DISTINCT FROM (u.a, ...)" of the written columns that keep(c): a row that did
// not change is not written again.
template <typename R, typename Keep>
std::string update_from_u(const char* table, const std::vector<Column<R>>& columns, Keep keep)
{
    std::string set;
    std::string old_values;
    std::string new_values;
    for (const Column<R>& c : columns) {
        if (c.is(kWritten) && keep(c)) {
            set += (set.empty() ? "" : ", ") + std::string(c.name) + " = u." + c.name;
            old_values += (old_values.empty() ? "t." : ", t.") + std::string(c.name);
            new_values += (new_values.empty() ? "u." : ", u.") + std::string(c.name);
        }
    }
    const std::string key = key_name(columns);
    return std::string("UPDATE ") + table + " t SET " + set + " FROM u WHERE t." + key + " = u." +
           key + " AND (" + old_values + ", NULL) IS DISTINCT FROM (" + new_values + ", NULL)";
}

void PostgresTransaction::write(const Changes& changes)
{
    const auto written = [](const auto& c) { return c.is(kKey) || c.is(kWritten); };
    if (!changes.devices.empty()) {
        // Both tables of the rows in one statement.
        static const Unnest<Device> rows(device_columns(), written);
        static const std::string sql =
            "WITH u AS (SELECT * FROM " + rows.text() + "), d AS (" +
            update_from_u("devices", device_columns(), in_devices) + ") " +
            update_from_u("device_due", device_columns(),
                          [](const Column<Device>& c) { return c.is(kDue); });
        store_.run(sql, rows.params(changes.devices));
    }
    if (!changes.jobs.empty()) {
        static const Unnest<Job> rows(job_columns(), written);
        static const std::string sql = "WITH u AS (SELECT * FROM " + rows.text() + ") " +
                                       update_from_u("jobs", job_columns(), written);
        store_.run(sql, rows.params(changes.jobs));
    }
    if (!changes.events.empty()) {
        std::vector<std::string> jobs;
        std::vector<std::string> at;
        std::vector<std::string> what;
        for (const Event& e : changes.events) {
            jobs.push_back(std::to_string(e.job_id));
            at.push_back(std::to_string(e.at_ms));
            what.push_back(e.what);
        }
        store_.run(
            "INSERT INTO events (job_id, at_ms, what) SELECT u.j, u.a, u.w FROM "
            "unnest($1::bigint[], $2::bigint[], $3::text[]) WITH ORDINALITY AS u(j, a, w, n) "
            "ORDER BY u.n",
            {array_of(jobs), array_of(at), array_of(what)});
    }
}

void PostgresTransaction::commit()
{
    store_.exec("COMMIT");
    open_ = false;
}

// --- Leases --------------------------------------------------------------------
// Their own table, made on first use (by whichever runner comes first; a
// second one racing it finds it made).

constexpr const char* kPgLeaseTable =
    "CREATE TABLE IF NOT EXISTS sender_leases (part INTEGER PRIMARY KEY, holder TEXT NOT NULL, "
    "until_ms BIGINT NOT NULL)";
constexpr const char* kPgClock = "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";

void pg_lease_table(PostgresStore& s, bool& ready)
{
    if (ready) {
        return;
    }
    try {
        s.exec(kPgLeaseTable);
    } catch (const StoreError&) {
        s.exec(kPgLeaseTable);  // lost the race to make it: it is there now
    }
    ready = true;
}

}  // namespace

Store::Leases PostgresStore::leases()
{
    pg_lease_table(*this, leases_ready_);
    const Result r = run("SELECT part, holder, until_ms FROM sender_leases ORDER BY part");
    Leases out;
    const Result now = run(std::string("SELECT ") + kPgClock);
    out.now_ms = now.i64(0, 0);
    for (int i = 0; i < r.rows(); ++i) {
        out.rows.push_back({static_cast<int>(r.i64(i, 0)), r.text(i, 1), r.i64(i, 2)});
    }
    return out;
}

bool PostgresStore::take_lease(int part, const std::string& holder, std::int64_t for_ms)
{
    pg_lease_table(*this, leases_ready_);
    const Result r = run(std::string("INSERT INTO sender_leases AS l (part, holder, until_ms) "
                                     "VALUES ($1::integer, $2, ") +
                             kPgClock +
                             " + $3::bigint) ON CONFLICT (part) DO UPDATE SET holder = "
                             "EXCLUDED.holder, until_ms = EXCLUDED.until_ms WHERE l.holder = "
                             "EXCLUDED.holder OR l.until_ms <= " +
                             kPgClock + " RETURNING part",
                         {std::to_string(part), holder, std::to_string(for_ms)});
    return r.rows() == 1;
}

void PostgresStore::release_leases(const std::string& holder, int part)
{
    pg_lease_table(*this, leases_ready_);
    (void)run(
        "DELETE FROM sender_leases WHERE holder = $1 AND ($2::integer < 0 OR part = "
        "$2::integer)",
        {holder, std::to_string(part)});
}

std::vector<std::pair<std::string, std::string>> PostgresStore::ack_topics(const std::string& after,
                                                                           std::size_t max)
{
    const Result r = run("SELECT id, ack_topic FROM devices WHERE id > $1 ORDER BY id LIMIT $2",
                         {after, std::to_string(max)});
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        out.emplace_back(r.text(i, 0), r.text(i, 1));
    }
    return out;
}

namespace {

}  // namespace

std::unique_ptr<Store> open_postgres_store(const std::string& url)
{
    return std::make_unique<PostgresStore>(url);
}

}  // namespace mparse::fleet
