// What the fleet's library tests share: a fresh store of each kind (SQLite in
// a temporary folder, PostgreSQL in a new database of the server that
// tests/fleet/with_postgres.py started), and a rig that runs the sender's
// rounds against simulated devices in one process, on a clock of its own.
#ifndef MPARSE_TESTS_FLEET_FIXTURE_H
#define MPARSE_TESTS_FLEET_FIXTURE_H

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "device.h"

#include "mparse/fleet/keys.h"
#include "mparse/fleet/sender.h"
#include "mparse/fleet/store.h"

namespace fleet_test {

using namespace mparse::fleet;

enum class Backend { sqlite, postgres };
const char* backend_name(Backend b);

// A test master secret, named as such.
extern const std::uint8_t kTestMaster[32];

// One fresh store location; removed when it goes.
class TempStore {
  public:
    // Makes the location; for PostgreSQL, available() is false without a
    // server (MPARSE_TEST_PG_URL unset).
    explicit TempStore(Backend b);
    ~TempStore();
    bool available() const { return !url_.empty(); }
    const std::string& url() const { return url_; }
    // A created store (check value of kTestMaster).
    std::unique_ptr<Store> create();
    std::unique_ptr<Store> open();

  private:
    std::string url_;
    std::string dir_;
    std::string database_;
};

// A suite run once per store kind: each test gets a fresh created store;
// PostgreSQL's tests are skipped when no server was started for them.
class BackendTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override;
    // Adds the devices with the default topics.
    void add(const std::vector<std::string>& ids);

    std::unique_ptr<TempStore> temp_;
    std::unique_ptr<Store> store_;
};

// The sender and its devices in one process. Copies are delivered to the
// devices as the modem's notifications; acknowledgements come back through
// record_acks. The clock starts at a fixed time and moves only when told; it
// is the sender's store clock too, and starts so that the first session's
// floor is 0 (counters from 1).
class Rig : public fleet_sim::World {
  public:
    Rig(Store& store, std::size_t devices,
        fleet_sim::Scheme scheme = fleet_sim::Scheme::per_command, std::uint32_t every_n = 4);

    std::string id(std::size_t i) const { return "dev-" + std::to_string(i); }
    // From now on a new sender works on another store (its devices added to
    // it), after the wait of a new session (the clock moves by lead / 4 s).
    void use_store(Store& store);
    // A new sender on the same store (a restarted process), after its wait.
    void start_sender();
    fleet_sim::Device& device(std::size_t i) { return *devices_.at(i); }
    Sender& sender() { return *sender_; }
    const MasterKey& master() const { return master_; }
    std::int64_t now() const { return now_; }
    void advance(std::int64_t ms) { now_ += ms; }

    std::int64_t enqueue(std::size_t device, std::uint8_t cmd = 0x01,
                         std::int64_t expires_ms = 3600000);
    // sender.service; every copy returned is kept in sent().
    std::vector<Outgoing> service();
    // Hands a copy to its device; reboots it (and boots it) when it stopped.
    void deliver(const Outgoing& copy);
    // service, deliver all, record the acknowledgements.
    void round();
    void record_acks();

    // Rounds (advancing the clock by step_ms) until no job is waiting or in
    // flight, at most max_rounds.
    void settle(int max_rounds = 50, std::int64_t step_ms = 6000);

    JobState state(std::int64_t job);
    Job job(std::int64_t id);
    // How often the device ran the command with this counter and key version.
    int runs(std::size_t device, std::uint32_t counter, std::uint32_t version = 1) const;
    const std::vector<Outgoing>& sent() const { return sent_; }
    std::vector<Incoming>& acks() { return acks_; }
    const std::vector<std::string>& log_lines() const { return log_; }
    void lose_next_acks(int n) { lose_ = n; }

    // fleet_sim::World
    std::int64_t now_ms() override { return now_; }
    void publish(const std::string& topic, const std::uint8_t* frame, int len) override;
    void log(const std::string& fields) override;
    std::uint32_t random(std::uint32_t below) override;
    bool lose_ack() override;

  private:
    void add_devices(Store& store);

    Store* store_;
    MasterKey master_;
    std::unique_ptr<Sender> sender_;
    std::vector<std::unique_ptr<fleet_sim::Device>> devices_;
    std::int64_t now_ = kCounterEpochMs - std::int64_t{Timing{}.lead} * kFloorStepMs;
    std::vector<Outgoing> sent_;
    std::vector<Incoming> acks_;
    std::vector<std::string> log_;
    std::uint32_t seed_ = 12345;
    int lose_ = 0;
    urc_stream_t uart_{};
    char uart_buf_[1024] = {};
};

// The modem's notification (length-field form) for a message.
std::vector<std::uint8_t> notification(const std::string& topic, const Bytes& payload);

}  // namespace fleet_test

#endif  // MPARSE_TESTS_FLEET_FIXTURE_H
