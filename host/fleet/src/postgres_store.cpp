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
#include <libpq-fe.h>
#include <map>
#include <set>

#include "store_impl.h"

#include "mparse/fleet/keys.h"
#include "mparse/fleet/store.h"

namespace mparse::fleet {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE meta(name text PRIMARY KEY, value text NOT NULL);
CREATE TABLE devices(
  id text PRIMARY KEY,
  cmd_topic text NOT NULL UNIQUE,
  ack_topic text NOT NULL UNIQUE,
  key_version integer NOT NULL,
  next bigint NOT NULL,
  sealed_max bigint NOT NULL,
  acked_highest bigint NOT NULL,
  ack_version integer NOT NULL,
  uplink bigint NOT NULL,
  seq integer NOT NULL,
  rotate_to integer NOT NULL,
  rolled_back integer NOT NULL,
  stale integer NOT NULL,
  spent integer NOT NULL,
  due_ms bigint NOT NULL,
  uplink_seen bigint NOT NULL DEFAULT 0,
  retired_acks bigint NOT NULL DEFAULT 0);
CREATE INDEX devices_due ON devices(due_ms);
CREATE TABLE jobs(
  id bigserial PRIMARY KEY,
  device_id text NOT NULL REFERENCES devices(id),
  cmd integer NOT NULL,
  flags integer NOT NULL,
  body bytea NOT NULL,
  created_ms bigint NOT NULL,
  deadline_ms bigint NOT NULL,
  state text NOT NULL,
  key_version integer NOT NULL,
  counter bigint NOT NULL,
  sealed bytea NOT NULL,
  publishes integer NOT NULL,
  next_publish_ms bigint NOT NULL,
  broker_expiry_ms bigint NOT NULL,
  expiry_sure integer NOT NULL,
  unseen_uplink bigint NOT NULL DEFAULT 0,
  not_run integer NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX jobs_counter ON jobs(device_id, key_version, counter) WHERE counter > 0;
CREATE INDEX jobs_device_state ON jobs(device_id, state, id);
CREATE INDEX jobs_state ON jobs(state);
CREATE TABLE events(seq bigserial PRIMARY KEY, job_id bigint NOT NULL, at_ms bigint NOT NULL,
  what text NOT NULL);
CREATE INDEX events_job ON events(job_id, seq);
)sql";

constexpr const char* kDeviceColumns =
    "id, cmd_topic, ack_topic, key_version, next, sealed_max, acked_highest, ack_version, "
    "uplink, seq, rotate_to, rolled_back, stale, spent, due_ms, uplink_seen, "
    "retired_acks";
constexpr const char* kJobColumns =
    "id, device_id, cmd, flags, body, created_ms, deadline_ms, state, key_version, counter, "
    "sealed, publishes, next_publish_ms, broker_expiry_ms, expiry_sure, unseen_uplink, not_run";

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

Device read_device(const Result& r, int row)
{
    Device d;
    d.id = r.text(row, 0);
    d.cmd_topic = r.text(row, 1);
    d.ack_topic = r.text(row, 2);
    d.key_version = r.u32(row, 3);
    d.next = static_cast<std::uint64_t>(r.i64(row, 4));
    d.sealed_max = r.u32(row, 5);
    d.acked_highest = r.u32(row, 6);
    d.ack_version = r.u32(row, 7);
    d.uplink = r.u32(row, 8);
    d.seq = static_cast<std::uint8_t>(r.i64(row, 9));
    d.rotate_to = static_cast<std::uint8_t>(r.i64(row, 10));
    d.rolled_back = r.i64(row, 11) != 0;
    d.stale = r.i64(row, 12) != 0;
    d.spent = r.i64(row, 13) != 0;
    d.due_ms = r.i64(row, 14);
    d.uplink_seen = static_cast<std::uint64_t>(r.i64(row, 15));
    d.retired_acks = static_cast<std::uint64_t>(r.i64(row, 16));
    return d;
}

Job read_job(const Result& r, int row)
{
    Job j;
    j.id = r.i64(row, 0);
    j.device_id = r.text(row, 1);
    j.cmd = static_cast<std::uint8_t>(r.i64(row, 2));
    j.flags = static_cast<std::uint8_t>(r.i64(row, 3));
    j.body = r.bytes(row, 4);
    j.created_ms = r.i64(row, 5);
    j.deadline_ms = r.i64(row, 6);
    j.state = parse_state(r.text(row, 7));
    j.key_version = r.u32(row, 8);
    j.counter = r.u32(row, 9);
    j.sealed = r.bytes(row, 10);
    j.publishes = r.u32(row, 11);
    j.next_publish_ms = r.i64(row, 12);
    j.broker_expiry_ms = r.i64(row, 13);
    j.expiry_sure = r.i64(row, 14) != 0;
    j.unseen_uplink = r.u32(row, 15);
    j.not_run = r.i64(row, 16) != 0;
    return j;
}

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

    PGconn* conn_ = nullptr;
    std::map<std::string, std::string> prepared_;  // sql -> statement name
    bool created_ = false;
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
        exec(kSchema);
        run("INSERT INTO meta VALUES ('schema', '1'), ('check', $1), ('fleet_id', $2)",
            {check_value, fleet_id});
    });
    created_ = true;
}

void PostgresStore::add_devices(const std::vector<Device>& devices)
{
    meta("schema");
    std::vector<std::string> ids;
    std::vector<std::string> cmd;
    std::vector<std::string> ack;
    for (const Device& d : devices) {
        ids.push_back(d.id);
        cmd.push_back(d.cmd_topic);
        ack.push_back(d.ack_topic);
    }
    const std::string why = batch_topics_problem(devices);
    if (!why.empty()) {
        throw BadInput(why);
    }
    std::vector<std::string> topics = cmd;
    topics.insert(topics.end(), ack.begin(), ack.end());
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
            run("INSERT INTO devices SELECT u.id, u.cmd, u.ack, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
                "$4, 0, 0 FROM unnest($1::text[], $2::text[], $3::text[]) AS u(id, cmd, ack)",
                {array_of(ids), array_of(cmd), array_of(ack), std::to_string(kNever)}, true);
        });
    } catch (const BadInput& e) {
        throw BadInput(std::string("a device or one of its topics is in the store already (") +
                       e.what() + ")");
    }
}

std::optional<Device> PostgresStore::device(const std::string& id)
{
    meta("schema");
    const Result r =
        run(std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE id = $1", {id});
    if (r.rows() == 0) {
        return std::nullopt;
    }
    return read_device(r, 0);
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
    std::vector<std::string> ids;
    std::vector<std::string> cmds;
    std::vector<std::string> flags;
    std::vector<std::string> bodies;
    std::vector<std::string> deadlines;
    std::vector<std::string> events;
    for (const NewJob& j : jobs) {
        devices.insert(j.device_id);
        ids.push_back(j.device_id);
        cmds.push_back(std::to_string(j.cmd));
        flags.push_back(std::to_string(j.flags));
        bodies.push_back(hex_bytea(j.body));
        deadlines.push_back(std::to_string(j.deadline_ms));
        events.push_back(queued_text(j, now_ms));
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
    run("UPDATE devices SET due_ms = least(due_ms, $2) WHERE id = ANY($1::text[])",
        {array_of(distinct), std::to_string(now_ms)});
    const Result numbered =
        run("SELECT nextval('jobs_id_seq') FROM generate_series(1, $1) ORDER BY 1",
            {std::to_string(jobs.size())});
    std::vector<std::string> job_ids;
    std::vector<std::string> at;
    for (int i = 0; i < numbered.rows(); ++i) {
        job_ids.push_back(numbered.text(i, 0));
        at.push_back(std::to_string(now_ms));
    }
    run("INSERT INTO jobs (id, device_id, cmd, flags, body, created_ms, deadline_ms, state, "
        "key_version, counter, sealed, publishes, next_publish_ms, broker_expiry_ms, "
        "expiry_sure) SELECT u.i, u.d, u.c, u.f, u.b, $7, u.dl, 'waiting', 0, 0, '', 0, $8, "
        "0, 1 FROM unnest($1::bigint[], $2::text[], $3::int[], $4::int[], $5::bytea[], "
        "$6::bigint[]) AS u(i, d, c, f, b, dl)",
        {array_of(job_ids), array_of(ids), array_of(cmds), array_of(flags), array_of(bodies),
         array_of(deadlines), std::to_string(now_ms), std::to_string(kNever)});
    run("INSERT INTO events (job_id, at_ms, what) SELECT u.j, u.a, u.w FROM "
        "unnest($1::bigint[], $2::bigint[], $3::text[]) WITH ORDINALITY AS u(j, a, w, n) "
        "ORDER BY u.n",
        {array_of(job_ids), array_of(at), array_of(events)});
    const Result& r = numbered;
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        out.push_back(r.i64(i, 0));
    }
    return out;
}

std::vector<std::int64_t> PostgresStore::enqueue(const std::vector<NewJob>& jobs,
                                                 std::int64_t now_ms)
{
    meta("schema");
    return in_transaction([&] { return enqueue_rows(jobs, now_ms); });
}

std::uint64_t PostgresStore::enqueue_all(const NewJob& proto, std::int64_t now_ms,
                                         const Progress& progress)
{
    meta("schema");
    return in_transaction([&] { return enqueue_every_device(*this, proto, now_ms, progress); });
}

std::unique_ptr<Transaction> PostgresStore::begin()
{
    meta("schema");
    exec("BEGIN");
    return std::make_unique<PostgresTransaction>(*this);
}

void PostgresStore::republish_all()
{
    in_transaction([&] {
        run("SELECT id FROM devices WHERE id IN (SELECT device_id FROM jobs WHERE state = "
            "'in_flight') ORDER BY id FOR UPDATE");
        run("UPDATE jobs SET next_publish_ms = 0 WHERE state = 'in_flight'");
        run("UPDATE devices SET due_ms = 0 WHERE id IN (SELECT device_id FROM jobs WHERE state "
            "= 'in_flight')");
    });
}

Counts PostgresStore::counts()
{
    meta("schema");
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
    meta("schema");
    Expiring e;
    const Result r = run(
        "SELECT count(*), coalesce(min(d.due_ms), 0) FROM jobs AS j JOIN devices AS d ON d.id = "
        "j.device_id WHERE j.state = 'expiring'");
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
    meta("schema");
    const Result r = run(std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = $1",
                         {std::to_string(id)});
    if (r.rows() == 0) {
        return std::nullopt;
    }
    return read_job(r, 0);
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
    meta("schema");
    const Result r = run(std::string("SELECT ") + kDeviceColumns +
                         " FROM devices WHERE rolled_back != 0 OR stale != 0 OR spent != 0 OR "
                         "rotate_to != 0 ORDER BY id");
    std::vector<Device> devices;
    devices.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        devices.push_back(read_device(r, i));
    }
    return devices;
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

std::vector<DeviceWork> PostgresTransaction::with_jobs(const Result& devices, std::int64_t now_ms,
                                                       std::size_t max_waiting)
{
    std::vector<DeviceWork> work;
    std::map<std::string, std::size_t> at;
    std::vector<std::string> ids;
    for (int i = 0; i < devices.rows(); ++i) {
        DeviceWork w;
        w.device = read_device(devices, i);
        at[w.device.id] = work.size();
        ids.push_back(w.device.id);
        work.push_back(std::move(w));
    }
    if (ids.empty()) {
        return work;
    }
    const std::string id_array = array_of(ids);
    const Result open = store_.run(std::string("SELECT ") + kJobColumns +
                                       " FROM jobs WHERE device_id = ANY($1::text[]) AND state IN "
                                       "('in_flight', 'expiring') ORDER BY key_version, counter",
                                   {id_array});
    for (int i = 0; i < open.rows(); ++i) {
        Job j = read_job(open, i);
        work[at[j.device_id]].open.push_back(std::move(j));
    }
    const Result summary = store_.run(
        "SELECT device_id, count(*), min(deadline_ms) FROM jobs WHERE device_id = "
        "ANY($1::text[]) AND state = 'waiting' GROUP BY device_id",
        {id_array});
    bool all_fit = true;  // every device's waiting jobs are max_waiting or fewer
    for (int i = 0; i < summary.rows(); ++i) {
        DeviceWork& w = work[at[summary.text(i, 0)]];
        w.waiting_count = static_cast<std::uint64_t>(summary.i64(i, 1));
        w.waiting_deadline_ms = summary.i64(i, 2);
        all_fit = all_fit && w.waiting_count <= max_waiting;
    }
    if (max_waiting > 0 && summary.rows() > 0 && all_fit) {
        // All of them: the common case, without the window functions below.
        const Result waiting =
            store_.run(std::string("SELECT ") + kJobColumns +
                           " FROM jobs WHERE device_id = ANY($1::text[]) AND state = 'waiting' "
                           "ORDER BY id",
                       {id_array});
        for (int i = 0; i < waiting.rows(); ++i) {
            Job j = read_job(waiting, i);
            work[at[j.device_id]].waiting.push_back(std::move(j));
        }
    } else if (max_waiting > 0 && summary.rows() > 0) {
        // The first by id, and those past their deadline, which may lie beyond.
        const Result waiting = store_.run(
            std::string("SELECT ") + kJobColumns +
                " FROM (SELECT *, row_number() OVER (PARTITION BY device_id ORDER BY id) AS "
                "by_id, row_number() OVER (PARTITION BY device_id ORDER BY deadline_ms) AS "
                "by_deadline FROM jobs WHERE device_id = ANY($1::text[]) AND state = 'waiting') "
                "w WHERE by_id <= $2 OR (deadline_ms <= $3 AND by_deadline <= $2) ORDER BY id",
            {id_array, std::to_string(max_waiting), std::to_string(now_ms)});
        for (int i = 0; i < waiting.rows(); ++i) {
            Job j = read_job(waiting, i);
            work[at[j.device_id]].waiting.push_back(std::move(j));
        }
    }
    return work;
}

std::vector<DeviceWork> PostgresTransaction::claim_due(std::int64_t now_ms, std::size_t max_devices,
                                                       std::size_t max_waiting)
{
    const Result devices =
        store_.run(std::string("SELECT ") + kDeviceColumns +
                       " FROM devices WHERE due_ms <= $1 ORDER BY due_ms LIMIT $2 FOR UPDATE "
                       "SKIP LOCKED",
                   {std::to_string(now_ms), std::to_string(max_devices)});
    return with_jobs(devices, now_ms, max_waiting);
}

std::vector<DeviceWork> PostgresTransaction::lock_devices(const std::vector<std::string>& ids)
{
    const Result devices = store_.run(std::string("SELECT ") + kDeviceColumns +
                                          " FROM devices WHERE id = ANY($1::text[]) ORDER BY id "
                                          "FOR UPDATE",
                                      {array_of(ids)});
    return with_jobs(devices, 0, 0);
}

std::vector<DeviceWork> PostgresTransaction::lock_by_ack_topic(
    const std::vector<std::string>& topics)
{
    const Result devices = store_.run(std::string("SELECT ") + kDeviceColumns +
                                          " FROM devices WHERE ack_topic = ANY($1::text[]) ORDER "
                                          "BY id FOR UPDATE",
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
    const Result r = store_.run(std::string("SELECT ") + kJobColumns +
                                    " FROM jobs WHERE device_id = $1 AND key_version = $2 AND "
                                    "counter = $3 AND counter > 0",
                                {device_id, std::to_string(version), std::to_string(counter)});
    if (r.rows() == 0) {
        return std::nullopt;
    }
    return read_job(r, 0);
}

void PostgresTransaction::write(const Changes& changes)
{
    if (!changes.devices.empty()) {
        std::vector<std::vector<std::string>> cols(15);
        for (const Device& d : changes.devices) {
            const std::string values[15] = {
                d.id,
                std::to_string(d.key_version),
                std::to_string(d.next),
                std::to_string(d.sealed_max),
                std::to_string(d.acked_highest),
                std::to_string(d.ack_version),
                std::to_string(d.uplink),
                std::to_string(d.seq),
                std::to_string(d.rotate_to),
                std::to_string(d.rolled_back ? 1 : 0),
                std::to_string(d.stale ? 1 : 0),
                std::to_string(d.spent ? 1 : 0),
                std::to_string(d.due_ms),
                std::to_string(static_cast<std::int64_t>(d.uplink_seen)),
                std::to_string(d.retired_acks)};
            for (std::size_t c = 0; c < 15; ++c) {
                cols[c].push_back(values[c]);
            }
        }
        std::vector<std::string> params(cols.size());
        std::transform(cols.begin(), cols.end(), params.begin(), array_of);
        store_.run(
            "UPDATE devices d SET key_version = u.kv, next = u.nx, sealed_max = u.sm, "
            "acked_highest = u.ah, ack_version = u.av, uplink = u.ul, seq = u.sq, rotate_to = "
            "u.rt, rolled_back = u.rb, stale = u.st, spent = u.sp, due_ms = u.du, uplink_seen = "
            "u.us, retired_acks = u.ra FROM "
            "unnest($1::text[], $2::int[], $3::bigint[], $4::bigint[], $5::bigint[], $6::int[], "
            "$7::bigint[], $8::int[], $9::int[], $10::int[], $11::int[], $12::int[], "
            "$13::bigint[], $14::bigint[], $15::bigint[]) AS u(id, kv, nx, sm, ah, av, ul, sq, rt, "
            "rb, st, sp, du, us, ra) WHERE d.id = u.id",
            params);
    }
    if (!changes.jobs.empty()) {
        std::vector<std::vector<std::string>> cols(11);
        for (const Job& j : changes.jobs) {
            const std::string values[11] = {std::to_string(j.id),
                                            state_name(j.state),
                                            std::to_string(j.key_version),
                                            std::to_string(j.counter),
                                            hex_bytea(j.sealed),
                                            std::to_string(j.publishes),
                                            std::to_string(j.next_publish_ms),
                                            std::to_string(j.broker_expiry_ms),
                                            std::to_string(j.expiry_sure ? 1 : 0),
                                            std::to_string(j.unseen_uplink),
                                            std::to_string(j.not_run ? 1 : 0)};
            for (std::size_t c = 0; c < 11; ++c) {
                cols[c].push_back(values[c]);
            }
        }
        std::vector<std::string> params(cols.size());
        std::transform(cols.begin(), cols.end(), params.begin(), array_of);
        store_.run(
            "UPDATE jobs j SET state = u.st, key_version = u.kv, counter = u.ct, sealed = u.se, "
            "publishes = u.pu, next_publish_ms = u.np, broker_expiry_ms = u.be, expiry_sure = "
            "u.es, unseen_uplink = u.uu, not_run = u.nr FROM unnest($1::bigint[], $2::text[], "
            "$3::int[], $4::bigint[], $5::bytea[], $6::int[], $7::bigint[], $8::bigint[], "
            "$9::int[], $10::bigint[], $11::int[]) AS u(id, st, kv, ct, se, pu, np, be, es, uu, "
            "nr) WHERE j.id = u.id",
            params);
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

}  // namespace

std::unique_ptr<Store> open_postgres_store(const std::string& url)
{
    return std::make_unique<PostgresStore>(url);
}

}  // namespace mparse::fleet
