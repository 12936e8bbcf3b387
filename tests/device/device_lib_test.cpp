// The device library's sequence over a test flash that can lose power at any
// byte or word of a write and part way through an erase.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mparse/auth.h"
#include "mparse/device.h"
#include "mparse/protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kTestKey1(32, 0x11);
const Bytes kTestKey2(32, 0x22);
const char kCmdTopic[] = "fleet/pump-1/cmd";
const char kAckTopic[] = "fleet/pump-1/ack";
constexpr std::uint8_t kTopicLen = 16;
constexpr std::uint32_t kKeyUnit = 256;  // the key entries' erase unit, at address 0

// Flash (or EEPROM) with a write unit, erase units, and faults on demand: a
// power cut at the n-th program or erase call after k bytes of it, a read or
// program that reports failure. After a cut every call fails until reboot().
struct Flash {
    Bytes mem;
    std::uint8_t prog = 4;
    std::uint32_t page = 1024;
    std::uint32_t record_addr = kKeyUnit;
    long calls = 0;               // program and erase calls so far
    long cut_at = -1;             // the call at which power goes
    std::uint32_t cut_after = 0;  // bytes that call completes
    bool down = false;
    int fail_reads = 0;     // the next n reads report failure
    int fail_programs = 0;  // the next n programs report failure (writing nothing)
    int corrupt_reads = 0;  // the next n reads return a flipped first byte
    int corrupt_skip = 0;   // reads that pass before those
    long programs = 0;
    long erases = 0;
    std::vector<std::pair<bool, std::uint32_t>> log;  // (erase?, length) per call

    std::uint32_t unit_at(std::uint32_t addr) const { return addr < kKeyUnit ? kKeyUnit : page; }

    bool cut_now(std::uint32_t len, std::uint32_t* done)
    {
        const long n = calls++;
        *done = len;
        if (n == cut_at) {
            *done = cut_after < len ? cut_after : len;
            down = true;
            return true;
        }
        return false;
    }

    int read(std::uint32_t addr, std::uint8_t* out, std::uint16_t len)
    {
        EXPECT_LE(addr + len, mem.size());
        if (down || fail_reads > 0) {
            fail_reads -= fail_reads > 0 ? 1 : 0;
            return -1;
        }
        std::memcpy(out, mem.data() + addr, len);
        if (corrupt_reads > 0 && corrupt_skip > 0) {
            --corrupt_skip;
        } else if (corrupt_reads > 0) {
            --corrupt_reads;
            out[0] = static_cast<std::uint8_t>(out[0] ^ 0x01);
        }
        return 0;
    }

    int program(std::uint32_t addr, const std::uint8_t* data, std::uint16_t len)
    {
        EXPECT_EQ(addr % prog, 0U) << "unaligned program";
        EXPECT_EQ(len % prog, 0U) << "program of a partial write unit";
        EXPECT_LE(addr + len, mem.size());
        if (down) {
            return -1;
        }
        if (fail_programs > 0) {
            --fail_programs;
            return -1;
        }
        std::uint32_t done = 0;
        const bool cut = cut_now(len, &done);
        log.emplace_back(false, len);
        ++programs;
        for (std::uint32_t i = 0; i < done; ++i) {
            mem[addr + i] &= data[i];  // flash clears bits only
        }
        return cut ? -1 : 0;
    }

    int erase(std::uint32_t addr)
    {
        const std::uint32_t unit = unit_at(addr);
        EXPECT_EQ((addr < kKeyUnit ? addr : addr - record_addr) % unit, 0U) << "unaligned erase";
        if (down) {
            return -1;
        }
        std::uint32_t done = 0;
        const bool cut = cut_now(unit, &done);
        log.emplace_back(true, unit);
        ++erases;
        std::memset(mem.data() + addr, 0xFF, done);
        return cut ? -1 : 0;
    }
};

struct Ack {
    auth_ack_t ack;
    std::uint8_t version;
};

// One device on its board: the flash, the clock, the acknowledgements
// published (opened here under whichever key sealed them).
class Board {
  public:
    Board(device_layout_t layout, std::uint8_t prog, std::uint32_t page, std::uint16_t every_n = 0)
    {
        EXPECT_EQ(auth_key_init(&key1_, kTestKey1.data(), kTestKey1.size()), 0);
        EXPECT_EQ(auth_key_init(&key2_, kTestKey2.data(), kTestKey2.size()), 0);
        flash.prog = prog;
        flash.page = page;
        flash.mem.assign(kKeyUnit + 2 * page, 0xFF);
        cfg.context = this;
        cfg.read = [](void* c, std::uint32_t a, std::uint8_t* o, std::uint16_t n) {
            return static_cast<Board*>(c)->flash.read(a, o, n);
        };
        cfg.program = [](void* c, std::uint32_t a, const std::uint8_t* d, std::uint16_t n) {
            return static_cast<Board*>(c)->flash.program(a, d, n);
        };
        cfg.erase = [](void* c, std::uint32_t a) { return static_cast<Board*>(c)->flash.erase(a); };
        cfg.now_ms = [](void* c) { return static_cast<Board*>(c)->now; };
        cfg.publish = [](void* c, const char* t, std::int32_t tl, const std::uint8_t* f,
                         std::int32_t n, std::uint8_t kind) {
            static_cast<Board*>(c)->published(t, tl, f, n, kind);
        };
        cfg.cmd_topic = kCmdTopic;
        cfg.cmd_topic_len = kTopicLen;
        cfg.ack_topic = kAckTopic;
        cfg.ack_topic_len = kTopicLen;
        cfg.layout = static_cast<std::uint8_t>(layout);
        cfg.prog_size = prog;
        cfg.every_n = every_n;
        cfg.page_size = page;
        cfg.record_addr = kKeyUnit;
        cfg.key_addr = 0;
        cfg.answer_interval_ms = 60000;
    }
    ~Board()
    {
        auth_key_wipe(&key1_);
        auth_key_wipe(&key2_);
    }
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    void provision(bool with_next = true)
    {
        ASSERT_EQ(device_provision(&cfg, &key1_, 1, with_next ? &key2_ : nullptr), DEVICE_OK);
    }

    // A reboot: RAM is lost, the flash stays; power is back.
    device_status_t boot()
    {
        flash.down = false;
        flash.cut_at = -1;
        std::memset(&dev, 0xA5, sizeof dev);  // RAM holds garbage before a boot
        return device_boot(&dev, &cfg, answers);
    }

    // Cuts the power at the n-th storage call from now, after k bytes of it.
    void cut(long n, std::uint32_t k)
    {
        flash.cut_at = flash.calls + n;
        flash.cut_after = k - k % flash.prog;  // a write unit is programmed whole
    }

    Bytes command(std::uint32_t counter, std::uint8_t version = 1, std::uint8_t cmd = 0x01)
    {
        Bytes f(PROTOCOL_MAX_FRAME_LEN);
        const std::uint8_t body[] = {0x42, static_cast<std::uint8_t>(counter)};
        const int n = auth_seal_r(version == 1 ? &key1_ : &key2_, &seq_, kCmdTopic, kTopicLen, cmd,
                                  0, counter, body, sizeof body, f.data(), f.size());
        EXPECT_GT(n, 0);
        f.resize(static_cast<std::size_t>(n));
        return f;
    }

    // Delivers a frame; a command to act on is run (its counter logged) and
    // finished with the verdict, unless finish is false.
    device_status_t deliver(const Bytes& frame, device_command_t* out = nullptr, bool finish = true,
                            device_verdict_t verdict = DEVICE_RUN)
    {
        device_command_t c;
        const device_status_t s = device_receive(&dev, kCmdTopic, kTopicLen, frame.data(),
                                                 static_cast<std::int32_t>(frame.size()), &c);
        if (s == DEVICE_ACT) {
            ran.push_back(c.counter);
            if (finish) {
                EXPECT_EQ(device_done(&dev, verdict), DEVICE_OK);
            }
        }
        if (out != nullptr) {
            *out = c;
        }
        return s;
    }

    int runs_of(std::uint32_t counter) const
    {
        return static_cast<int>(std::count(ran.begin(), ran.end(), counter));
    }

    // The acknowledgements since the last clear, oldest first.
    std::vector<Ack> acks;
    std::vector<std::uint32_t> ran;
    std::set<std::uint32_t> uplinks_seen;
    bool uplink_repeated = false;

    Flash flash;
    device_config_t cfg{};
    device_t dev{};
    device_answer_t answers[DEVICE_ANSWERS]{};
    std::uint32_t now = 1000;

  private:
    void published(const char* topic, std::int32_t topic_len, const std::uint8_t* f, std::int32_t n,
                   std::uint8_t kind)
    {
        if (flash.down) {
            return;  // no power, no modem
        }
        EXPECT_EQ(std::string(topic, static_cast<std::size_t>(topic_len)), kAckTopic);
        Ack a{};
        if (auth_ack_open(&key1_, kAckTopic, kTopicLen, f, n, &a.ack) == AUTH_OK) {
            a.version = 1;
        } else {
            ASSERT_EQ(auth_ack_open(&key2_, kAckTopic, kTopicLen, f, n, &a.ack), AUTH_OK);
            a.version = 2;
        }
        EXPECT_EQ(kind, a.ack.result);
        if (!uplinks_seen.insert(a.ack.uplink).second) {
            uplink_repeated = true;
        }
        acks.push_back(a);
    }

    auth_key_t key1_{};
    auth_key_t key2_{};
    std::uint8_t seq_ = 0;
};

struct Geometry {
    const char* name;
    device_layout_t layout;
    std::uint8_t prog;
    std::uint32_t page;
};

// The layouts under test: EEPROM-like byte writes and word writes, two slots
// and the page log (the nRF51's 1 KiB pages written a word at a time).
const Geometry kGeometries[] = {
    {"two_slots_bytes", DEVICE_LAYOUT_TWO_SLOTS, 1, 64},
    {"two_slots_words", DEVICE_LAYOUT_TWO_SLOTS, 4, 64},
    {"log_bytes_256", DEVICE_LAYOUT_PAGE_LOG, 1, 256},
    {"log_nrf51_words", DEVICE_LAYOUT_PAGE_LOG, 4, 1024},
};

void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

std::uint32_t slots_per_page(const Geometry& g)
{
    const std::uint32_t stride = (g.prog == 1 ? 39U : 40U) + 4U;
    return g.layout == DEVICE_LAYOUT_TWO_SLOTS ? 1 : g.page / stride;
}

class Layouts : public ::testing::TestWithParam<Geometry> {};
INSTANTIATE_TEST_SUITE_P(Device, Layouts, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<Geometry>& i) {
                             return std::string(i.param.name);
                         });

TEST_P(Layouts, BootWithoutPendingSendsOneBootAcknowledgement)
{
    Board b(GetParam().layout, GetParam().prog, GetParam().page);
    b.provision();
    const long writes = b.flash.programs;
    ASSERT_EQ(b.boot(), DEVICE_OK);
    EXPECT_EQ(b.flash.programs - writes, 2) << "one record write: image and commit word";
    ASSERT_EQ(b.acks.size(), 1U);
    EXPECT_EQ(b.acks[0].ack.result, AUTH_ACK_BOOT);
    EXPECT_EQ(b.acks[0].ack.command, 0U);
    EXPECT_EQ(b.acks[0].ack.highest, 0U);
    EXPECT_EQ(b.acks[0].ack.uplink, 17U) << "the factory uplink 0, resumed past its margin of 16";
    EXPECT_EQ(b.acks[0].version, 1);
}

TEST_P(Layouts, ACommandIsPersistedBeforeItIsActedOnAndAcknowledged)
{
    Board b(GetParam().layout, GetParam().prog, GetParam().page);
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    b.acks.clear();
    const long writes = b.flash.programs;
    device_command_t c;
    const Bytes frame = b.command(3);
    ASSERT_EQ(b.deliver(frame, &c, false), DEVICE_ACT);
    EXPECT_EQ(b.flash.programs - writes, 2) << "written before the caller acts";
    EXPECT_TRUE(b.acks.empty()) << "acknowledged before the verdict";
    EXPECT_EQ(c.counter, 3U);
    EXPECT_EQ(c.opened, AUTH_OK);
    EXPECT_EQ(c.cmd, 0x01);
    ASSERT_EQ(c.body_len, 2);
    EXPECT_EQ(c.body[0], 0x42);
    EXPECT_EQ(c.key_version, 1);
    EXPECT_EQ(c.retired_version, 0);
    EXPECT_EQ(b.deliver(b.command(4)), DEVICE_BUSY) << "a second command while the first acts";
    ASSERT_EQ(device_done(&b.dev, DEVICE_RUN), DEVICE_OK);
    EXPECT_EQ(device_done(&b.dev, DEVICE_RUN), DEVICE_BAD_ARGUMENT) << "finished twice";
    ASSERT_EQ(b.acks.size(), 1U);
    EXPECT_EQ(b.acks[0].ack.result, AUTH_ACK_RUN);
    EXPECT_EQ(b.acks[0].ack.command, 3U);
    EXPECT_EQ(b.acks[0].ack.highest, 3U);
    EXPECT_EQ(b.acks[0].ack.floor, 0U);
    EXPECT_EQ(b.acks[0].ack.accepted & 7U, 1U) << "3 accepted, 2 and 1 not";
    EXPECT_EQ(b.acks[0].ack.refused, 0U);

    // A refused one: its bit travels in every later acknowledgement.
    ASSERT_EQ(b.deliver(b.command(5), nullptr, true, DEVICE_REFUSED), DEVICE_ACT);
    ASSERT_EQ(b.acks.size(), 2U);
    EXPECT_EQ(b.acks[1].ack.result, AUTH_ACK_REFUSED);
    ASSERT_EQ(b.deliver(b.command(6)), DEVICE_ACT);
    EXPECT_EQ(b.acks[2].ack.refused, 2U) << "5 = highest 6 - 1 was refused";
    EXPECT_EQ(b.acks[2].ack.accepted & 0xFU, 0xBU) << "6, 5 and 3 accepted, 4 not";

    // The record keeps the refused bit across a reboot without pending.
    device_command_t copy;
    EXPECT_EQ(b.deliver(b.command(3), &copy), DEVICE_COPY);
    EXPECT_EQ(copy.opened, AUTH_DUPLICATE);
    EXPECT_EQ(copy.answered, 1);
    EXPECT_EQ(b.acks.back().ack.result, AUTH_ACK_DUPLICATE);
    EXPECT_EQ(b.runs_of(3), 1);
}

TEST_P(Layouts, BootWithPendingAnswersItUnknownAndNeverRunsItAgain)
{
    Board b(GetParam().layout, GetParam().prog, GetParam().page);
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(b.deliver(b.command(1)), DEVICE_ACT);
    ASSERT_EQ(b.deliver(b.command(5), nullptr, false), DEVICE_ACT);  // a reboot while acting
    const std::uint32_t last_uplink = b.acks.back().ack.uplink;
    b.acks.clear();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(b.acks.size(), 2U);
    EXPECT_EQ(b.acks[0].ack.result, AUTH_ACK_BOOT);
    EXPECT_EQ(b.acks[0].ack.highest, 5U);
    EXPECT_EQ(b.acks[0].ack.floor, 5U) << "the window restarts at the highest";
    EXPECT_GT(b.acks[0].ack.uplink, last_uplink + 1) << "the command's own uplink was stored";
    EXPECT_EQ(b.acks[1].ack.result, AUTH_ACK_UNKNOWN);
    EXPECT_EQ(b.acks[1].ack.command, 5U);
    device_command_t c;
    EXPECT_EQ(b.deliver(b.command(5), &c), DEVICE_COPY);
    EXPECT_EQ(c.opened, AUTH_TOO_OLD);
    EXPECT_EQ(c.answered, 0) << "answered unknown at boot, within the interval";
    EXPECT_EQ(b.deliver(b.command(4)), DEVICE_COPY) << "never called fresh nor a duplicate";
    EXPECT_EQ(b.runs_of(5), 1);
    // A second boot still reports it (pending kept until the next command's write).
    b.acks.clear();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(b.acks.size(), 2U);
    EXPECT_EQ(b.acks[1].ack.command, 5U);
    // The next command's write replaces the pending counter with its own.
    ASSERT_EQ(b.deliver(b.command(6)), DEVICE_ACT);
    b.acks.clear();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(b.acks.size(), 2U);
    EXPECT_EQ(b.acks[1].ack.command, 6U);
    EXPECT_EQ(b.runs_of(5), 1);
}

// The command's record write torn at every byte (or word) of every call it
// makes: the device boots on the last durable record and the command, never
// acted on, is fresh when its copy comes.
TEST_P(Layouts, ACommandWriteTornAnywhereLeavesTheLastDurableRecord)
{
    const Geometry& g = GetParam();
    // The calls one command's write makes, from a run without faults; the
    // log layout's command after a full page also erases the other page.
    // Provisioning takes slot 0 and the boot slot 1: after per_page - 2
    // commands the next write moves to the other page and erases it first.
    const std::uint32_t per_page = slots_per_page(g);
    const std::uint32_t fill = per_page > 3 ? per_page - 2 : 1;
    for (const std::uint32_t before : {1U, fill}) {
        std::vector<std::pair<bool, std::uint32_t>> calls;
        {
            Board dry(g.layout, g.prog, g.page);
            dry.provision();
            ASSERT_EQ(dry.boot(), DEVICE_OK);
            for (std::uint32_t c = 1; c <= before; ++c) {
                ASSERT_EQ(dry.deliver(dry.command(c)), DEVICE_ACT);
            }
            dry.flash.log.clear();
            ASSERT_EQ(dry.deliver(dry.command(before + 1)), DEVICE_ACT);
            calls = dry.flash.log;
        }
        ASSERT_GE(calls.size(), 2U);
        for (std::size_t call = 0; call < calls.size(); ++call) {
            const std::uint32_t step = calls[call].first ? 16U : g.prog;
            for (std::uint32_t k = 0; k < calls[call].second; k += step) {
                SCOPED_TRACE("before " + std::to_string(before) + " call " + std::to_string(call) +
                             " bytes " + std::to_string(k));
                Board b(g.layout, g.prog, g.page);
                b.provision();
                ASSERT_EQ(b.boot(), DEVICE_OK);
                for (std::uint32_t c = 1; c <= before; ++c) {
                    ASSERT_EQ(b.deliver(b.command(c)), DEVICE_ACT);
                }
                b.cut(static_cast<long>(call), k);
                EXPECT_EQ(b.deliver(b.command(before + 1)), DEVICE_STORAGE_FAILED);
                ASSERT_EQ(b.boot(), DEVICE_OK);
                EXPECT_EQ(device_highest(&b.dev), before) << "the last durable record";
                EXPECT_EQ(b.deliver(b.command(before + 1)), DEVICE_ACT);
                EXPECT_EQ(b.runs_of(before + 1), 1);
                ASSERT_EQ(b.boot(), DEVICE_OK);  // and the write after the tear is durable
                EXPECT_EQ(device_highest(&b.dev), before + 1);
                EXPECT_FALSE(b.uplink_repeated);
            }
        }
    }
}

// The boot's own write torn at every byte (or word) of every call it makes:
// the next boot works, and no uplink counter is used twice.
TEST_P(Layouts, ABootWriteTornAnywhereBootsAgain)
{
    const Geometry& g = GetParam();
    std::vector<std::pair<bool, std::uint32_t>> calls;
    {
        Board dry(g.layout, g.prog, g.page);
        dry.provision();
        ASSERT_EQ(dry.boot(), DEVICE_OK);
        ASSERT_EQ(dry.deliver(dry.command(1)), DEVICE_ACT);
        dry.flash.log.clear();
        ASSERT_EQ(dry.boot(), DEVICE_OK);
        calls = dry.flash.log;
    }
    ASSERT_GE(calls.size(), 2U);
    for (std::size_t call = 0; call < calls.size(); ++call) {
        const std::uint32_t step = calls[call].first ? 16U : g.prog;
        for (std::uint32_t k = 0; k < calls[call].second; k += step) {
            SCOPED_TRACE("call " + std::to_string(call) + " bytes " + std::to_string(k));
            Board b(g.layout, g.prog, g.page);
            b.provision();
            ASSERT_EQ(b.boot(), DEVICE_OK);
            ASSERT_EQ(b.deliver(b.command(1)), DEVICE_ACT);
            std::memset(&b.dev, 0, sizeof b.dev);
            b.cut(static_cast<long>(call), k);
            EXPECT_EQ(device_boot(&b.dev, &b.cfg, b.answers), DEVICE_STORAGE_FAILED);
            EXPECT_EQ(device_state(&b.dev), DEVICE_STORAGE_FAILED);
            ASSERT_EQ(b.boot(), DEVICE_OK);
            EXPECT_EQ(device_highest(&b.dev), 1U);
            EXPECT_EQ(b.acks.back().ack.result, AUTH_ACK_UNKNOWN) << "1 still pending";
            EXPECT_EQ(b.deliver(b.command(2)), DEVICE_ACT);
            EXPECT_FALSE(b.uplink_repeated);
        }
    }
}

// A read-back that fails, or reads other bytes than written, or a program that
// reports failure: the command is neither acted on nor answered, and its copy
// is judged as if it had never arrived.
TEST_P(Layouts, AFailedWriteOrReadBackLeavesTheRecordAsItWas)
{
    struct Fault {
        const char* name;
        int Flash::*counter;
    };
    const Fault faults[] = {{"read-back fails", &Flash::fail_reads},
                            {"read-back differs", &Flash::corrupt_reads},
                            {"program fails", &Flash::fail_programs}};
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        Board b(GetParam().layout, GetParam().prog, GetParam().page);
        b.provision();
        ASSERT_EQ(b.boot(), DEVICE_OK);
        ASSERT_EQ(b.deliver(b.command(1)), DEVICE_ACT);
        b.acks.clear();
        b.flash.*f.counter = 1;
        EXPECT_EQ(b.deliver(b.command(2)), DEVICE_STORAGE_FAILED);
        EXPECT_TRUE(b.acks.empty());
        EXPECT_EQ(device_highest(&b.dev), 1U);
        EXPECT_EQ(b.deliver(b.command(2)), DEVICE_ACT) << "the copy is fresh";
        EXPECT_EQ(b.runs_of(2), 1);
        ASSERT_EQ(b.acks.size(), 1U);
        EXPECT_EQ(b.acks[0].ack.result, AUTH_ACK_RUN);
        EXPECT_EQ(b.acks[0].ack.accepted & 3U, 3U);
        // Rebooted, the device holds the retried write, not the failed one.
        ASSERT_EQ(b.boot(), DEVICE_OK);
        EXPECT_EQ(device_highest(&b.dev), 2U);
        EXPECT_EQ(b.acks.back().ack.result, AUTH_ACK_UNKNOWN);
        EXPECT_EQ(b.acks.back().ack.command, 2U);
        EXPECT_FALSE(b.uplink_repeated);
    }
}

// After a failed write the next one never erases the newest record's page:
// a power cut at any call of the retry leaves the last durable record.
TEST_P(Layouts, ARetryAfterAFailedWriteKeepsTheNewestRecord)
{
    for (long call = 0; call < 3; ++call) {
        SCOPED_TRACE("cut at call " + std::to_string(call));
        Board b(GetParam().layout, GetParam().prog, GetParam().page);
        b.provision();
        ASSERT_EQ(b.boot(), DEVICE_OK);
        ASSERT_EQ(b.deliver(b.command(1)), DEVICE_ACT);
        b.flash.fail_programs = 1;
        ASSERT_EQ(b.deliver(b.command(2)), DEVICE_STORAGE_FAILED);
        b.cut(call, 0);
        (void)b.deliver(b.command(2));
        ASSERT_EQ(b.boot(), DEVICE_OK) << "no record left";
        EXPECT_GE(device_highest(&b.dev), 1U);
    }
}

// The commit word written but its read-back failing: the write counts as
// failed, so the slot must not load later either, or a reboot would bring
// back this record in place of the next one (and make that command fresh).
TEST_P(Layouts, ACommitWhoseReadBackFailedNeverLoads)
{
    Board b(GetParam().layout, GetParam().prog, GetParam().page);
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(b.deliver(b.command(1)), DEVICE_ACT);
    b.flash.corrupt_skip = 5;  // the image's read-back (8-byte reads), then the commit's
    b.flash.corrupt_reads = 1;
    ASSERT_EQ(b.deliver(b.command(2)), DEVICE_STORAGE_FAILED);
    EXPECT_EQ(b.flash.corrupt_reads, 0) << "the commit's read-back was not where expected";
    ASSERT_EQ(b.deliver(b.command(3)), DEVICE_ACT);
    ASSERT_EQ(b.boot(), DEVICE_OK);
    EXPECT_EQ(device_highest(&b.dev), 3U);
    EXPECT_EQ(b.deliver(b.command(3)), DEVICE_COPY);
    EXPECT_EQ(b.runs_of(3), 1);
}

// Many writes: the page log erases a page only when it is full; both layouts
// keep loading the newest record across the wraps.
TEST_P(Layouts, ThePageLogErasesOnlyFullPages)
{
    const Geometry& g = GetParam();
    Board b(g.layout, g.prog, g.page);
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    const long erases = b.flash.erases;
    const long programs = b.flash.programs;
    constexpr std::uint32_t kCommands = 1000;
    for (std::uint32_t c = 1; c <= kCommands; ++c) {
        ASSERT_EQ(b.deliver(b.command(c)), DEVICE_ACT);
        if (c % 97 == 0) {
            ASSERT_EQ(b.boot(), DEVICE_OK);
            ASSERT_EQ(device_highest(&b.dev), c);
        }
    }
    const long writes = kCommands + kCommands / 97;  // commands and boots
    EXPECT_EQ(b.flash.programs - programs, 2 * writes);
    const long per_page = static_cast<long>(slots_per_page(g));
    const long expected_erases = g.layout == DEVICE_LAYOUT_TWO_SLOTS ? writes : writes / per_page;
    EXPECT_NEAR(static_cast<double>(b.flash.erases - erases), static_cast<double>(expected_erases),
                1.0);
}

// An erase of the log's other page cut part way (at every 16 bytes): the page
// holding the newest record is untouched, so the device boots on it.
TEST(DeviceLog, AnEraseCutPartWayLeavesTheNewestRecord)
{
    const Geometry g = kGeometries[3];
    const std::uint32_t per_page = slots_per_page(g);
    // Provisioning takes slot 0 and the boot slot 1; 2 * per_page - 2
    // commands fill both pages; the next write erases page 0 first.
    const std::uint32_t fill = 2 * per_page - 2;
    for (std::uint32_t k = 0; k < g.page; k += 16) {
        SCOPED_TRACE("erased bytes " + std::to_string(k));
        Board b(g.layout, g.prog, g.page);
        b.provision();
        ASSERT_EQ(b.boot(), DEVICE_OK);
        for (std::uint32_t c = 1; c <= fill; ++c) {
            ASSERT_EQ(b.deliver(b.command(c)), DEVICE_ACT);
        }
        const long erases = b.flash.erases;
        b.cut(0, k);
        EXPECT_EQ(b.deliver(b.command(fill + 1)), DEVICE_STORAGE_FAILED);
        ASSERT_EQ(b.flash.erases, erases + 1) << "the cut struck the erase";
        ASSERT_EQ(b.boot(), DEVICE_OK);
        EXPECT_EQ(device_highest(&b.dev), fill);
        EXPECT_EQ(b.deliver(b.command(fill + 1)), DEVICE_ACT);
        ASSERT_EQ(b.boot(), DEVICE_OK);
        EXPECT_EQ(device_highest(&b.dev), fill + 1);
        EXPECT_EQ(b.runs_of(fill + 1), 1);
    }
}

// Slots the device never completed do not load: an image whose CRC field is
// still erased although 0xFFFF would match, and a valid image far ahead in
// generation without its commit word.
TEST(DeviceRecord, AnUncommittedSlotNeverLoads)
{
    const Geometry g = kGeometries[3];
    Board b(g.layout, g.prog, g.page);
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(b.deliver(b.command(1)), DEVICE_ACT);  // slot 2 holds highest 1
    const std::uint32_t slot3 = kKeyUnit + 3 * 44;

    // A record whose CRC happens to be 0xFFFF: written up to its CRC field,
    // which an erased flash already "holds".
    auth_record_t r{};
    auth_replay_init(&r.window, 500);
    r.key_version = 1;
    r.generation = 100;
    std::uint8_t image[AUTH_RECORD_SIZE];
    for (r.uplink = 0;; ++r.uplink) {
        auth_record_encode(&r, image);
        if (image[37] == 0xFF && image[38] == 0xFF) {
            break;
        }
    }
    auth_record_t decoded;
    ASSERT_EQ(auth_record_decode(image, &decoded), 0) << "the image alone would load";
    std::memcpy(b.flash.mem.data() + slot3, image, 37);
    ASSERT_EQ(b.boot(), DEVICE_OK);
    EXPECT_EQ(device_highest(&b.dev), 1U) << "a torn slot with an erased CRC field loaded";

    // A complete image, generation far ahead, commit word never programmed.
    const std::uint32_t slot_far = kKeyUnit + 10 * 44;
    r.generation = 0x7FFFFFF0;
    auth_record_encode(&r, image);
    std::memcpy(b.flash.mem.data() + slot_far, image, sizeof image);
    ASSERT_EQ(b.boot(), DEVICE_OK);
    EXPECT_EQ(device_highest(&b.dev), 1U) << "an uncommitted slot loaded";
    // The same slot with its commit word counts (so the check above is the commit's).
    const std::uint8_t commit[4] = {0x6D, 0x70, 0x63, 0x31};
    std::memcpy(b.flash.mem.data() + slot_far + 40, commit, 4);
    ASSERT_EQ(b.boot(), DEVICE_OK);
    EXPECT_EQ(device_highest(&b.dev), 500U);
    // An erased slot (generation 0xFFFFFFFF as erased bytes read) never counts
    // as newest, even with a commit word.
    std::memcpy(b.flash.mem.data() + kKeyUnit + std::size_t{12} * 44 + 40, commit, 4);
    ASSERT_EQ(b.boot(), DEVICE_OK);
    EXPECT_EQ(device_highest(&b.dev), 500U);
}

TEST(DeviceBoot, WithoutARecordOrAKeyItFailsClosed)
{
    const Geometry g = kGeometries[1];
    {
        Board b(g.layout, g.prog, g.page);
        b.provision();
        ASSERT_EQ(b.boot(), DEVICE_OK);
        ASSERT_EQ(b.deliver(b.command(1)), DEVICE_ACT);
        std::memset(b.flash.mem.data() + kKeyUnit, 0xFF,
                    std::size_t{2} * g.page);  // both slots lost
        b.acks.clear();
        EXPECT_EQ(b.boot(), DEVICE_NO_RECORD);
        EXPECT_EQ(device_state(&b.dev), DEVICE_NO_RECORD);
        EXPECT_EQ(b.deliver(b.command(2)), DEVICE_NO_RECORD);
        EXPECT_TRUE(b.acks.empty()) << "it answered with an uplink counter it cannot know";
        EXPECT_EQ(b.runs_of(2), 0);
    }
    {
        Board b(g.layout, g.prog, g.page);
        b.provision();
        b.flash.mem[5] ^= 0x10;  // the current key's entry damaged
        b.acks.clear();
        EXPECT_EQ(b.boot(), DEVICE_NO_KEY);
        EXPECT_EQ(b.deliver(b.command(1)), DEVICE_NO_KEY);
        EXPECT_TRUE(b.acks.empty());
    }
    {
        Board b(g.layout, g.prog, g.page);  // never provisioned
        EXPECT_EQ(b.boot(), DEVICE_NO_RECORD);
    }
}

// A rotation: a command under the next key switches the device; the old
// key's entry is erased in place and commands under it are ignored.
TEST(DeviceKeys, ARotationSwitchesKeysAndRetiresTheOldOne)
{
    const Geometry g = kGeometries[3];
    Board b(g.layout, g.prog, g.page);
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(b.deliver(b.command(7)), DEVICE_ACT);
    device_command_t c;
    ASSERT_EQ(b.deliver(b.command(1, 2), &c), DEVICE_ACT);
    EXPECT_EQ(c.key_version, 2);
    EXPECT_EQ(c.retired_version, 1);
    EXPECT_EQ(device_key_version(&b.dev), 2);
    EXPECT_EQ(b.acks.back().version, 2) << "acknowledged under the key that opened it";
    EXPECT_EQ(b.acks.back().ack.highest, 1U) << "the new key's window";
    for (std::uint32_t i = 0; i < 68; ++i) {
        ASSERT_EQ(b.flash.mem[i], 0) << "old entry byte " << i;
    }
    EXPECT_EQ(b.deliver(b.command(8, 1), &c), DEVICE_IGNORED);
    EXPECT_EQ(c.opened, AUTH_BAD_TAG);
    EXPECT_EQ(b.deliver(b.command(2, 2)), DEVICE_ACT);
    ASSERT_EQ(b.boot(), DEVICE_OK);
    EXPECT_EQ(b.acks.back().version, 2);
    EXPECT_EQ(b.deliver(b.command(3, 2)), DEVICE_ACT);
    EXPECT_EQ(b.deliver(b.command(9, 1)), DEVICE_IGNORED);
}

// A reboot at every point of the rotation's write and of the old key's
// erasure (every word of it): the device never opens an old-key command
// again once the switch is durable, never loses the new key, and a torn
// erasure is finished at the next boot.
TEST(DeviceKeys, ARebootDuringTheRotationOrTheKeyErase)
{
    for (const Geometry& g : {kGeometries[2], kGeometries[3]}) {
        // Calls of the switching command: record image, commit word, then the
        // erasure, a write unit at a time (68 bytes, or 17 words).
        const long calls = 2 + 68 / g.prog;
        for (long call = 0; call < calls; ++call) {
            SCOPED_TRACE(std::string(g.name) + " call " + std::to_string(call));
            Board b(g.layout, g.prog, g.page);
            b.provision();
            ASSERT_EQ(b.boot(), DEVICE_OK);
            ASSERT_EQ(b.deliver(b.command(7)), DEVICE_ACT);
            b.cut(call, 0);
            const device_status_t s = b.deliver(b.command(1, 2), nullptr, false);
            ASSERT_TRUE(b.flash.down) << "the cut did not strike";
            const bool durable = call >= 2;
            EXPECT_EQ(s, durable ? DEVICE_ACT : DEVICE_STORAGE_FAILED);
            ASSERT_EQ(b.boot(), DEVICE_OK);
            EXPECT_EQ(device_key_version(&b.dev), durable ? 2 : 1);
            if (durable) {
                EXPECT_EQ(b.acks.back().ack.result, AUTH_ACK_UNKNOWN);
                EXPECT_EQ(b.acks.back().version, 2);
                for (std::uint32_t i = 0; i < 68; ++i) {
                    ASSERT_EQ(b.flash.mem[i], 0) << "the erasure finished at boot, byte " << i;
                }
                EXPECT_EQ(b.deliver(b.command(8, 1)), DEVICE_IGNORED);
                EXPECT_EQ(b.deliver(b.command(2, 2)), DEVICE_ACT);
            } else {
                EXPECT_EQ(b.deliver(b.command(8, 1)), DEVICE_ACT) << "still on key 1";
                EXPECT_EQ(b.deliver(b.command(1, 2)), DEVICE_ACT) << "the rotation again";
            }
            EXPECT_EQ(b.runs_of(1), 1);
        }
    }
}

// Copies: at most one answer per counter per interval (wrap-safe clock), from
// 8 entries; a full table of recent answers means silence.
TEST(DeviceAnswers, AtMostOncePerCounterPerIntervalFromEightEntries)
{
    const Geometry g = kGeometries[1];
    Board b(g.layout, g.prog, g.page);
    b.now = 0xFFFFFFFFU - 30000;  // the clock wraps during the test
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    for (std::uint32_t c = 100; c < 110; ++c) {
        ASSERT_EQ(b.deliver(b.command(c)), DEVICE_ACT);
    }
    b.acks.clear();
    device_command_t copy;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b.deliver(b.command(105), &copy), DEVICE_COPY);
    }
    EXPECT_EQ(b.acks.size(), 1U);
    b.now += 59999;  // wrapped
    EXPECT_EQ(b.deliver(b.command(105), &copy), DEVICE_COPY);
    EXPECT_EQ(copy.answered, 0);
    b.now += 1;
    EXPECT_EQ(b.deliver(b.command(105), &copy), DEVICE_COPY);
    EXPECT_EQ(copy.answered, 1) << "an interval later it is answered again";
    // Nine other counters within the interval: seven entries left, then silence.
    b.acks.clear();
    for (std::uint32_t c = 100; c < 109; ++c) {
        (void)b.deliver(b.command(c), &copy);
    }
    EXPECT_EQ(b.acks.size(), 7U);
    for (const Ack& a : b.acks) {
        EXPECT_EQ(a.ack.result, AUTH_ACK_DUPLICATE);
    }
    // Bad tags and non-frames get nothing.
    Bytes forged = b.command(200);
    forged[forged.size() - 4] ^= 1;
    forged[forged.size() - 2] = 0;
    forged[forged.size() - 1] = 0;
    const std::uint16_t crc =
        protocol_crc16(forged.data(), static_cast<std::uint16_t>(forged.size() - 2));
    protocol_put_le16(forged.data() + forged.size() - 2, crc);
    EXPECT_EQ(b.deliver(forged, &copy), DEVICE_IGNORED);
    EXPECT_EQ(copy.opened, AUTH_BAD_TAG);
    const Bytes garbage = {1, 2, 3};
    EXPECT_EQ(b.deliver(garbage, &copy), DEVICE_IGNORED);
    EXPECT_EQ(copy.opened, AUTH_NOT_A_FRAME);
    device_command_t other;
    EXPECT_EQ(device_receive(&b.dev, kAckTopic, kTopicLen, b.command(300).data(),
                             static_cast<std::int32_t>(b.command(300).size()), &other),
              DEVICE_IGNORED)
        << "another topic";
    EXPECT_EQ(b.acks.size(), 7U);
    EXPECT_EQ(b.runs_of(300), 0);
}

TEST(DeviceAnswers, ASpentKeyIsSaid)
{
    const Geometry g = kGeometries[1];
    Board b(g.layout, g.prog, g.page);
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(b.deliver(b.command(AUTH_COUNTER_SPENT + 3)), DEVICE_ACT);
    device_command_t c;
    EXPECT_EQ(b.deliver(b.command(40), &c), DEVICE_COPY);
    EXPECT_EQ(c.opened, AUTH_KEY_SPENT);
    EXPECT_EQ(c.counter, 40U);
    ASSERT_FALSE(b.acks.empty());
    EXPECT_EQ(b.acks.back().ack.result, AUTH_ACK_KEY_SPENT);
    EXPECT_EQ(b.acks.back().ack.command, 40U);
    EXPECT_EQ(b.deliver(b.command(AUTH_COUNTER_SPENT + 4)), DEVICE_ACT) << "fresh still runs";
}

// "Store every N": writes every N accepted commands and on a jump past the
// stored highest + N; a reboot resumes N above the stored highest.
TEST(DeviceEveryN, AJumpIsWrittenBeforeItRunsSoItsCopyIsTooOld)
{
    const Geometry g = kGeometries[3];
    Board b(g.layout, g.prog, g.page, 4);
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    EXPECT_EQ(b.acks[0].ack.highest, 4U) << "the first boot: 0 + 4";
    EXPECT_EQ(b.acks[0].ack.floor, 4U);
    long programs = b.flash.programs;
    ASSERT_EQ(b.deliver(b.command(5)), DEVICE_ACT);
    ASSERT_EQ(b.deliver(b.command(6)), DEVICE_ACT);
    EXPECT_EQ(b.flash.programs, programs) << "no write within N";
    ASSERT_EQ(b.deliver(b.command(100)), DEVICE_ACT);  // a jump larger than N
    EXPECT_EQ(b.flash.programs, programs + 2) << "the jump is written before it runs";
    ASSERT_EQ(b.boot(), DEVICE_OK);
    EXPECT_EQ(b.acks.back().ack.highest, 104U);
    device_command_t c;
    EXPECT_EQ(b.deliver(b.command(100), &c), DEVICE_COPY);
    EXPECT_EQ(c.opened, AUTH_TOO_OLD);
    EXPECT_EQ(b.acks.back().ack.result, AUTH_ACK_UNKNOWN);
    EXPECT_EQ(b.runs_of(100), 1);

    // Every N accepted commands: 105..108 → the fourth writes.
    programs = b.flash.programs;
    for (std::uint32_t n = 105; n <= 108; ++n) {
        ASSERT_EQ(b.deliver(b.command(n)), DEVICE_ACT);
        EXPECT_EQ(b.flash.programs, programs + (n == 108 ? 2 : 0)) << n;
    }
    ASSERT_EQ(b.deliver(b.command(109)), DEVICE_ACT);
    ASSERT_EQ(b.deliver(b.command(110)), DEVICE_ACT);
    ASSERT_EQ(b.boot(), DEVICE_OK);  // stored 108: resumes at 112
    EXPECT_EQ(b.deliver(b.command(110)), DEVICE_COPY);
    EXPECT_EQ(b.deliver(b.command(112)), DEVICE_COPY);
    EXPECT_EQ(b.deliver(b.command(113)), DEVICE_ACT);
}

// However the device reboots, no uplink counter is used twice: answers to
// copies spend uplink counters without a write until the margin runs out.
TEST(DeviceUplink, CountersNeverRepeatAcrossReboots)
{
    const Geometry g = kGeometries[2];
    Board b(g.layout, g.prog, g.page);
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(b.deliver(b.command(1)), DEVICE_ACT);
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 20; ++i) {
            b.now += 61000;
            ASSERT_EQ(b.deliver(b.command(1)), DEVICE_COPY);
        }
        ASSERT_EQ(b.boot(), DEVICE_OK);
    }
    EXPECT_GT(b.acks.size(), 120U);
    EXPECT_FALSE(b.uplink_repeated);
    for (std::size_t i = 1; i < b.acks.size(); ++i) {
        ASSERT_GT(b.acks[i].ack.uplink, b.acks[i - 1].ack.uplink) << i;
    }
}

// The property: over random power cuts (at any storage call, after any byte)
// and reboots between calls (before the verdict, after it), with copies of
// old commands mixed in, no command is acted on twice and no uplink counter
// is used twice, in every layout and both schemes.
TEST(DeviceProperty, NoCommandRunsTwiceAcrossRandomReboots)
{
    for (const Geometry& g : kGeometries) {
        for (const std::uint16_t every_n : {std::uint16_t{0}, std::uint16_t{3}}) {
            for (std::uint32_t seed = 1; seed <= 6; ++seed) {
                SCOPED_TRACE(std::string(g.name) + " every " + std::to_string(every_n) + " seed " +
                             std::to_string(seed));
                std::mt19937 mt(seed);
                auto rng = [&mt]() { return static_cast<std::uint32_t>(mt()); };
                Board b(g.layout, g.prog, g.page, every_n);
                b.provision();
                ASSERT_EQ(b.boot(), DEVICE_OK);
                std::uint32_t next = 1;
                int reboots = 0;
                std::map<int, int> statuses;
                for (int step = 0; step < 400; ++step) {
                    b.now += rng() % 20000;
                    const bool fresh = rng() % 3 != 0;
                    const std::uint32_t counter = fresh ? next++ : 1 + rng() % next;
                    const int fault = static_cast<int>(rng() % 10);
                    if (fault == 0) {
                        b.cut(static_cast<long>(rng() % 3), static_cast<std::uint32_t>(rng() % 44));
                    }
                    device_command_t c;
                    const device_status_t s = b.deliver(b.command(counter), &c, false);
                    ++statuses[s];
                    if (s == DEVICE_ACT) {
                        EXPECT_EQ(c.counter, counter);
                        if (fault != 1) {  // 1: the power goes while it acts
                            EXPECT_EQ(device_done(&b.dev,
                                                  (counter % 5 == 0) ? DEVICE_REFUSED : DEVICE_RUN),
                                      DEVICE_OK);
                        }
                    }
                    if (b.flash.down || fault == 1 || fault == 2) {
                        ++reboots;
                        ASSERT_EQ(b.boot(), DEVICE_OK);
                        // The sender goes on above the boot's highest (with
                        // "store every N" it lies up to N above the last run).
                        next = std::max(next, device_highest(&b.dev) + 1);
                    }
                    b.flash.cut_at = -1;
                }
                std::map<std::uint32_t, int> runs;

                for (std::uint32_t r : b.ran) {
                    ASSERT_EQ(++runs[r], 1) << "counter " << r << " acted on twice";
                }
                EXPECT_GT(reboots, 40);
                EXPECT_GT(runs.size(), 100U);
                EXPECT_GT(statuses[DEVICE_COPY], 50);
                EXPECT_GT(statuses[DEVICE_STORAGE_FAILED], every_n == 0 ? 10 : 0);
                EXPECT_FALSE(b.uplink_repeated);
            }
        }
    }
}

TEST(DeviceArguments, NullsAndBadConfigurationsAreRefused)
{
    const Geometry g = kGeometries[1];
    Board b(g.layout, g.prog, g.page);
    auth_key_t k{};
    ASSERT_EQ(auth_key_init(&k, kTestKey1.data(), kTestKey1.size()), 0);
    EXPECT_EQ(device_provision(nullptr, &k, 1, nullptr), DEVICE_BAD_ARGUMENT);
    EXPECT_EQ(device_provision(&b.cfg, nullptr, 1, nullptr), DEVICE_BAD_ARGUMENT);
    EXPECT_EQ(device_provision(&b.cfg, &k, 0, nullptr), DEVICE_BAD_ARGUMENT);
    EXPECT_EQ(device_provision(&b.cfg, &k, 255, nullptr), DEVICE_BAD_ARGUMENT);
    struct Bad {
        const char* name;
        void (*spoil)(device_config_t*);
    };
    const Bad bad[] = {
        {"prog 3", [](device_config_t* c) { c->prog_size = 3; }},
        {"prog 16", [](device_config_t* c) { c->prog_size = 16; }},
        {"page below a slot", [](device_config_t* c) { c->page_size = 43; }},
        {"layout 2", [](device_config_t* c) { c->layout = 2; }},
        {"no read", [](device_config_t* c) { c->read = nullptr; }},
        {"no publish", [](device_config_t* c) { c->publish = nullptr; }},
        {"no topic", [](device_config_t* c) { c->cmd_topic = nullptr; }},
    };
    for (const Bad& x : bad) {
        SCOPED_TRACE(x.name);
        device_config_t c = b.cfg;
        x.spoil(&c);
        EXPECT_EQ(device_provision(&c, &k, 1, nullptr), DEVICE_BAD_ARGUMENT);
        device_t d;
        EXPECT_EQ(device_boot(&d, &c, b.answers), DEVICE_BAD_ARGUMENT);
        device_command_t cmd;
        EXPECT_EQ(device_receive(&d, kCmdTopic, kTopicLen, nullptr, 0, &cmd), DEVICE_BAD_ARGUMENT);
    }
    b.provision();
    ASSERT_EQ(b.boot(), DEVICE_OK);
    device_command_t cmd;
    const Bytes f = b.command(1);
    EXPECT_EQ(device_receive(&b.dev, kCmdTopic, kTopicLen, nullptr, 5, &cmd), DEVICE_BAD_ARGUMENT);
    EXPECT_EQ(device_receive(&b.dev, kCmdTopic, -1, f.data(), 5, &cmd), DEVICE_BAD_ARGUMENT);
    EXPECT_EQ(device_receive(&b.dev, kCmdTopic, kTopicLen, f.data(), -1, &cmd),
              DEVICE_BAD_ARGUMENT);
    EXPECT_EQ(device_receive(&b.dev, kCmdTopic, kTopicLen, f.data(), 5, nullptr),
              DEVICE_BAD_ARGUMENT);
    EXPECT_EQ(device_boot(nullptr, &b.cfg, b.answers), DEVICE_BAD_ARGUMENT);
    EXPECT_EQ(device_done(&b.dev, DEVICE_RUN), DEVICE_BAD_ARGUMENT) << "nothing to finish";
    auth_key_wipe(&k);
}

// Two devices on one process share nothing: each keeps its own window.
TEST(DeviceInstances, TwoDevicesShareNothing)
{
    const Geometry g = kGeometries[3];
    Board a(g.layout, g.prog, g.page);
    Board b(g.layout, g.prog, g.page);
    a.provision();
    b.provision();
    ASSERT_EQ(a.boot(), DEVICE_OK);
    ASSERT_EQ(b.boot(), DEVICE_OK);
    ASSERT_EQ(a.deliver(a.command(9)), DEVICE_ACT);
    EXPECT_EQ(device_highest(&b.dev), 0U);
    EXPECT_EQ(b.deliver(b.command(9)), DEVICE_ACT);
    EXPECT_EQ(b.deliver(b.command(9)), DEVICE_COPY);
}

}  // namespace
