/*
 * Gives the fleet tests real stores and a whole command loop that runs in one thread on a
 * hand-moved clock. TempStore makes a throwaway database location, which create() must initialise
 * before open() or a Rig can use it. In a Rig, jobs go into the store, the sender turns them into
 * frames, and devices take those frames as modem lines and publish acknowledgements into a queue.
 * That queue reaches the sender only through record_acks.
 */
#include "fleet_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <libpq-fe.h>
#include <stdexcept>
#include <unistd.h>

namespace fleet_test {

// Fills all 32 bytes with no terminating zero, so its length comes from sizeof. The store's check
// value and the Rig's device keys both derive from it and must stay in step.
const std::uint8_t kTestMaster[32] = {'T', 'E', 'S', 'T', ' ', 'K', 'E', 'Y', ' ', 'O', 'N',
                                      'L', 'Y', ' ', '-', ' ', 'f', 'l', 'e', 'e', 't', ' ',
                                      'm', 'a', 's', 't', 'e', 'r', '!', '!', '!', '!'};

namespace {

// Runs one statement on the server's maintenance database.
void admin(const std::string& base, const std::string& sql)
{
    PGconn* c = PQconnectdb(base.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        // Copied before PQfinish, which frees the connection that owns the message text.
        const std::string why = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("PostgreSQL: " + why);
    }
    PGresult* r = PQexec(c, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string why = PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    if (!ok) {
        throw std::runtime_error("PostgreSQL: " + why);
    }
}

std::string with_database(const std::string& base, const std::string& db)
{
    const std::size_t q = base.find('?');
    const std::size_t slash = base.rfind('/', q);
    return base.substr(0, slash + 1) + db + base.substr(q);
}

}  // namespace

const char* backend_name(Backend b) { return b == Backend::sqlite ? "sqlite" : "postgres"; }

TempStore::TempStore(Backend b)
{
    // Counts the stores made in this process. Together with the process id it keeps database names
    // apart, also between test processes running at once.
    static int n = 0;
    ++n;
    if (b == Backend::sqlite) {
        char dir[] = "/tmp/mparse-fleet-test-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        dir_ = dir;
        url_ = "sqlite:" + dir_ + "/fleet.db";
        return;
    }
    const char* base = std::getenv("MPARSE_TEST_PG_URL");
    if (base == nullptr || *base == '\0') {
        // url_ stays empty here, which is what available() reports.
        return;
    }
    database_ = "t" + std::to_string(getpid()) + "_" + std::to_string(n);
    admin(base, "CREATE DATABASE " + database_);
    url_ = with_database(base, database_);
}

TempStore::~TempStore()
{
    if (!dir_.empty()) {
        std::filesystem::remove_all(dir_);
    }
    const char* base = std::getenv("MPARSE_TEST_PG_URL");
    if (!database_.empty() && base != nullptr) {
        try {
            // FORCE ends sessions still connected to the database; without it one open connection
            // would make the drop fail. A destructor must not let the error escape.
            admin(base, "DROP DATABASE " + database_ + " WITH (FORCE)");
        } catch (const std::exception&) {
            // The server goes with the test run anyway.
        }
    }
}

std::unique_ptr<Store> TempStore::create()
{
    std::unique_ptr<Store> s = open_store(url_, true);
    const MasterKey master(kTestMaster, sizeof kTestMaster);
    s->create(master.check_value(), "0123456789abcdef");
    return s;
}

std::unique_ptr<Store> TempStore::open() { return open_store(url_); }

Rig::Rig(Store& store, std::size_t devices, fleet_sim::Scheme scheme, std::uint32_t every_n)
    : store_(&store), master_(kTestMaster, sizeof kTestMaster)
{
    // This already moves the clock through the session wait, so the devices boot at the later
    // time.
    start_sender();
    if (urc_stream_init(&uart_, uart_buf_, sizeof uart_buf_) != 0) {
        throw std::logic_error("the stream assembler refused its buffer");
    }
    for (std::size_t i = 0; i < devices; ++i) {
        fleet_sim::Config c;
        c.id = id(i);
        c.cmd_topic = default_cmd_topic(c.id);
        c.ack_topic = default_ack_topic(c.id);
        c.scheme = scheme;
        c.every_n = every_n;
        auth_key_t k1 = master_.device_key(1, c.id);
        auth_key_t k2 = master_.device_key(2, c.id);
        devices_.push_back(std::make_unique<fleet_sim::Device>(c, k1, &k2));
        auth_key_wipe(&k1);
        auth_key_wipe(&k2);
    }
    // The rows go in before the boot acknowledgements are recorded, so the sender's store knows
    // the devices they come from.
    add_devices(store);
    for (auto& d : devices_) {
        d->boot(*this);
    }
    record_acks();
}

void Rig::add_devices(Store& store)
{
    std::vector<Device> rows;
    for (const auto& d : devices_) {
        Device row;
        row.id = d->config().id;
        row.cmd_topic = d->config().cmd_topic;
        row.ack_topic = d->config().ack_topic;
        rows.push_back(row);
    }
    store.add_devices(rows);
}

void Rig::use_store(Store& store)
{
    // The first device stands for all of them: a store that has it is taken to hold the full set,
    // so switching back adds nothing twice.
    if (!store.device(id(0))) {
        add_devices(store);
    }
    store_ = &store;
    start_sender();
}

void Rig::start_sender()
{
    sender_ = std::make_unique<Sender>(*store_, master_);
    // Both callbacks capture this Rig, so it must stay in place while the sender lives. The
    // session's wait adds to now_ instead of sleeping.
    sender_->set_clock([this](Transaction& /*txn*/) { return now_; });
    sender_->open_session([this](std::int64_t ms) { now_ += ms; });
}

std::int64_t Rig::enqueue(std::size_t device, std::uint8_t cmd, std::int64_t expires_ms)
{
    NewJob j;
    j.device_id = id(device);
    j.cmd = cmd;
    j.flags = 0x80;
    // The body includes CR, LF and NUL, so code handling it as a text line or C string would cut
    // it short.
    j.body = {static_cast<std::uint8_t>(device), 0x22, 0x0D, 0x0A, 0x00};
    j.deadline_ms = now_ + expires_ms;
    return store_->enqueue({j}, now_).at(0);
}

std::vector<Outgoing> Rig::service()
{
    std::vector<Outgoing> out = sender_->service(now_);
    sent_.insert(sent_.end(), out.begin(), out.end());
    return out;
}

void Rig::deliver(const Outgoing& copy)
{
    for (auto& d : devices_) {
        if (d->config().cmd_topic == copy.topic) {
            const std::vector<std::uint8_t> line = notification(copy.topic, copy.frame);
            // A false return means the device stopped while handling the line; booting it here may
            // queue further acknowledgements.
            if (!d->receive(*this, &uart_, line.data(), static_cast<std::int32_t>(line.size()))) {
                d->boot(*this);
            }
            return;
        }
    }
    throw std::logic_error("no device for " + copy.topic);
}

void Rig::round()
{
    for (const Outgoing& o : service()) {
        deliver(o);
    }
    record_acks();
}

void Rig::record_acks()
{
    sender_->record_acks(acks_, now_);
    // Without the clear, the next call would hand the same acknowledgements over again.
    acks_.clear();
}

// Reaching max_rounds is not an error, so callers must check the job's state themselves. The
// defaults move the clock by at most 50 * 6000 ms = 300 s.
void Rig::settle(int max_rounds, std::int64_t step_ms)
{
    for (int i = 0; i < max_rounds && store_->active_jobs() > 0; ++i) {
        round();
        advance(step_ms);
    }
}

JobState Rig::state(std::int64_t job) { return this->job(job).state; }

Job Rig::job(std::int64_t id)
{
    const std::optional<Job> j = store_->job(id);
    if (!j) {
        throw std::logic_error("no job " + std::to_string(id));
    }
    return *j;
}

int Rig::runs(std::size_t device, std::uint32_t counter, std::uint32_t version) const
{
    // The closing comma keeps counter 1 from also matching 12, and the match counts only at the
    // start of a log line.
    const std::string want = "\"ev\":\"run\",\"dev\":\"" + id(device) +
                             "\",\"v\":" + std::to_string(version) +
                             ",\"c\":" + std::to_string(counter) + ",";
    return static_cast<int>(std::count_if(
        log_.begin(), log_.end(), [&](const std::string& l) { return l.rfind(want, 0) == 0; }));
}

void Rig::publish(const std::string& topic, const std::uint8_t* frame, int len)
{
    acks_.push_back({topic, Bytes(frame, frame + len)});
}

void Rig::log(const std::string& fields) { log_.push_back(fields); }

std::uint32_t Rig::random(std::uint32_t below)
{
    // A fixed seed makes each run repeat the same sequence; unsigned overflow wraps by design.
    // From 12345 the state becomes 3554416254, shifted 13884438, so below = 10 gives 8. below must
    // not be 0.
    seed_ = seed_ * 1103515245U + 12345U;
    return (seed_ >> 8) % below;
}

bool Rig::lose_ack()
{
    if (lose_ > 0) {
        --lose_;
        return true;
    }
    return false;
}

std::vector<std::uint8_t> notification(const std::string& topic, const Bytes& payload)
{
    // The length counts payload bytes, so quotes or line ends inside the payload need no escaping:
    // "ab" on topic t gives +QMTRECV: 0,1,"t",2,"ab" and CR LF.
    const std::string head =
        "+QMTRECV: 0,1,\"" + topic + "\"," + std::to_string(payload.size()) + ",\"";
    std::vector<std::uint8_t> line(head.begin(), head.end());
    line.insert(line.end(), payload.begin(), payload.end());
    line.push_back('"');
    line.push_back('\r');
    line.push_back('\n');
    return line;
}

void BackendTest::SetUp()
{
    temp_ = std::make_unique<TempStore>(GetParam());
    if (!temp_->available()) {
        // The skip also returns from SetUp, leaving store_ null; the test body does not run then.
        GTEST_SKIP() << "no PostgreSQL server: run the suite through tests/fleet/with_postgres.py";
    }
    store_ = temp_->create();
}

void BackendTest::add(const std::vector<std::string>& ids)
{
    std::vector<Device> rows;
    for (const std::string& id : ids) {
        Device d;
        d.id = id;
        d.cmd_topic = default_cmd_topic(id);
        d.ack_topic = default_ack_topic(id);
        rows.push_back(d);
    }
    store_->add_devices(rows);
}

}  // namespace fleet_test
