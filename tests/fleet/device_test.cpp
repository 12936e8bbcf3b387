// The simulated device's own rules: answers bounded per counter and minute,
// uplink counters that never repeat across reboots, failing closed.
#include "device.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "fleet_fixture.h"

#include "mparse/auth.h"
#include "mparse/fleet/keys.h"

namespace fleet_test {
namespace {

// A world of one device: the acknowledgements it publishes, opened here.
class OneDevice : public fleet_sim::World {
  public:
    explicit OneDevice(fleet_sim::Scheme scheme = fleet_sim::Scheme::per_command)
        : master_(kTestMaster, sizeof kTestMaster)
    {
        EXPECT_EQ(urc_stream_init(&uart_, buf_, sizeof buf_), 0);
        fleet_sim::Config c;
        c.id = "pump-1";
        c.cmd_topic = "fleet/pump-1/cmd";
        c.ack_topic = "fleet/pump-1/ack";
        c.scheme = scheme;
        c.every_n = 4;
        key_ = master_.device_key(1, c.id);
        auth_key_t next = master_.device_key(2, c.id);
        device_ = std::make_unique<fleet_sim::Device>(c, key_, &next);
        auth_key_wipe(&next);
        device_->boot(*this);
    }
    ~OneDevice() override { auth_key_wipe(&key_); }

    Bytes command(std::uint32_t counter)
    {
        Bytes f(PROTOCOL_MAX_FRAME_LEN);
        const std::uint8_t body[] = {7};
        const char* topic = "fleet/pump-1/cmd";
        const int n =
            auth_seal_r(&key_, &seq_, topic, 16, 0x01, 0, counter, body, 1, f.data(), f.size());
        f.resize(static_cast<std::size_t>(n));
        return f;
    }

    void deliver(const Bytes& frame)
    {
        const std::vector<std::uint8_t> line = notification("fleet/pump-1/cmd", frame);
        if (!device_->receive(*this, &uart_, line.data(), static_cast<std::int32_t>(line.size()))) {
            device_->boot(*this);
        }
    }

    std::vector<auth_ack_t> opened_acks() const
    {
        std::vector<auth_ack_t> out;
        for (const Bytes& f : acks_) {
            auth_ack_t a{};
            EXPECT_EQ(auth_ack_open(&key_, "fleet/pump-1/ack", 16, f.data(),
                                    static_cast<std::int32_t>(f.size()), &a),
                      AUTH_OK);
            out.push_back(a);
        }
        return out;
    }

    fleet_sim::Device& device() { return *device_; }
    void advance(std::int64_t ms) { now_ += ms; }
    void clear() { acks_.clear(); }
    int runs() const
    {
        return static_cast<int>(std::count_if(log_.begin(), log_.end(), [](const std::string& l) {
            return l.rfind("\"ev\":\"run\"", 0) == 0;
        }));
    }

    std::int64_t now_ms() override { return now_; }
    void publish(const std::string& /*topic*/, const std::uint8_t* f, int len) override
    {
        acks_.emplace_back(f, f + len);
    }
    void log(const std::string& fields) override { log_.push_back(fields); }
    std::uint32_t random(std::uint32_t below) override { return 13 % below; }
    bool lose_ack() override { return false; }

  private:
    MasterKey master_;
    auth_key_t key_{};
    std::uint8_t seq_ = 0;
    std::unique_ptr<fleet_sim::Device> device_;
    urc_stream_t uart_{};
    char buf_[1024] = {};
    std::int64_t now_ = 1000000;
    std::vector<Bytes> acks_;
    std::vector<std::string> log_;
};

TEST(SimDevice, BootsWithABootAcknowledgement)
{
    OneDevice d;
    const std::vector<auth_ack_t> acks = d.opened_acks();
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(acks[0].result, AUTH_ACK_BOOT);
    EXPECT_EQ(acks[0].command, 0U);
    EXPECT_EQ(acks[0].highest, 0U);
}

// Copies of one counter are answered once a minute; a full table of recent
// answers means silence, so replays drive no more publishes than that.
TEST(SimDevice, AnswersToCopiesAreBoundedPerCounterAndMinute)
{
    OneDevice d;
    const Bytes c5 = d.command(5);
    d.clear();
    for (int i = 0; i < 5; ++i) {
        d.deliver(c5);
    }
    std::vector<auth_ack_t> acks = d.opened_acks();
    ASSERT_EQ(acks.size(), 2U);
    EXPECT_EQ(acks[0].result, AUTH_ACK_RUN);
    EXPECT_EQ(acks[1].result, AUTH_ACK_DUPLICATE);
    EXPECT_EQ(d.runs(), 1);
    d.advance(59999);
    d.deliver(c5);
    EXPECT_EQ(d.opened_acks().size(), 2U);
    d.advance(1);
    d.deliver(c5);
    EXPECT_EQ(d.opened_acks().size(), 3U) << "a minute later the copy is answered again";

    // Nine different old counters within a minute: eight slots, then silence.
    for (std::uint32_t c = 100; c < 110; ++c) {
        d.deliver(d.command(c));  // counters 100..109 accepted, highest 109
    }
    d.advance(60000);
    d.clear();
    for (std::uint32_t c = 100; c < 109; ++c) {
        d.deliver(d.command(c));
    }
    acks = d.opened_acks();
    ASSERT_EQ(acks.size(), 8U);
    for (const auth_ack_t& a : acks) {
        EXPECT_EQ(a.result, AUTH_ACK_DUPLICATE);
    }
    EXPECT_EQ(d.runs(), 11);
}

// However the device reboots in between, no uplink counter is used twice.
TEST(SimDevice, UplinkCountersNeverRepeatAcrossReboots)
{
    OneDevice d;
    d.deliver(d.command(1));
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 20; ++i) {
            d.advance(61000);
            d.deliver(d.command(1));  // a duplicate, answered without a write
        }
        d.device().arm_reboot(fleet_sim::RebootAt::after_ack);
        d.deliver(d.command(static_cast<std::uint32_t>(2 + round)));
    }
    const std::vector<auth_ack_t> acks = d.opened_acks();
    ASSERT_GT(acks.size(), 120U);
    for (std::size_t i = 1; i < acks.size(); ++i) {
        ASSERT_GT(acks[i].uplink, acks[i - 1].uplink) << "acknowledgement " << i;
    }
}

TEST(SimDevice, WithoutAValidRecordItRefusesEveryCommand)
{
    OneDevice d;
    d.deliver(d.command(1));
    ASSERT_EQ(d.runs(), 1);
    d.device().erase_record();
    d.device().boot(d);  // a reboot onto flash that lost both slots
    EXPECT_TRUE(d.device().failed_closed());
    d.clear();
    d.deliver(d.command(2));
    EXPECT_EQ(d.runs(), 1) << "a device without its record ran a command";
    EXPECT_TRUE(d.opened_acks().empty()) << "it answered with an uplink counter it cannot know";
}

// "Store every N": a boot resumes the window N above the stored highest (the
// factory record's boot included); what was in flight comes back unknown.
TEST(SimDevice, StoreEveryNResumesAboveWhatItMayHaveAccepted)
{
    OneDevice d(fleet_sim::Scheme::every_n);
    ASSERT_EQ(d.opened_acks().at(0).highest, 4U) << "the first boot: 0 + 4";
    for (std::uint32_t c = 5; c <= 10; ++c) {
        d.deliver(d.command(c));  // stored at 8
    }
    d.device().arm_reboot(fleet_sim::RebootAt::after_ack);
    d.deliver(d.command(11));
    d.clear();
    d.deliver(d.command(12));  // 8 + 4 = 12 is the floor: too old
    d.deliver(d.command(13));
    const std::vector<auth_ack_t> acks = d.opened_acks();
    ASSERT_EQ(acks.size(), 2U);
    EXPECT_EQ(acks[0].result, AUTH_ACK_UNKNOWN);
    EXPECT_EQ(acks[0].command, 12U);
    EXPECT_EQ(acks[1].result, AUTH_ACK_RUN);
    EXPECT_EQ(d.runs(), 8);
}

// "Store every N" and a jump: a counter more than N above the stored highest
// is written before the device acts on it, for a reboot resumes the window at
// stored + N: a copy of it after the reboot is too old, never run again.
TEST(SimDevice, StoreEveryNWritesBeforeActingOnAJump)
{
    OneDevice d(fleet_sim::Scheme::every_n);  // N = 4, stored highest 4
    const Bytes jump = d.command(100);
    d.device().arm_reboot(fleet_sim::RebootAt::after_ack);
    d.deliver(jump);  // run, acknowledged, then a reboot
    ASSERT_EQ(d.runs(), 1);
    d.clear();
    d.deliver(jump);  // a copy (a QoS 1 redelivery)
    EXPECT_EQ(d.runs(), 1) << "a copy of the jump ran again after the reboot";
    const std::vector<auth_ack_t> acks = d.opened_acks();
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(acks[0].result, AUTH_ACK_UNKNOWN);
    EXPECT_EQ(acks[0].command, 100U);
    EXPECT_EQ(acks[0].floor, 104U) << "resumed at the stored 100 + 4";
}

}  // namespace
}  // namespace fleet_test
