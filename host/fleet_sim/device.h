// One simulated field device: the device library (mparse/device.h) on a
// simulated board. The sequence (boot, a command persisted before it is acted
// on, answers to copies, rotation, failing closed) is the library's; this
// file is the board: its flash (the key entries and the record's two slots,
// which a power cut can tear), its clock, its uplink, and the application
// that acts on commands. Reboots are injected here, by the board's storage
// callbacks and around the calls into the library, never inside it. The
// device never allocates after it is made.
//
// Flash writes: one record write per command (image and commit word after an
// erase of the slot), plus one per boot, plus one per 16 answers to copies;
// with "store every N", one per N accepted commands, per key switch, and per
// command whose counter lies more than N above the stored highest (a jump).
// The two slots take turns, so each takes half; the library's page-log layout
// spreads the erases over a page of slots instead.
//
// Answers to copies (duplicate, too old, key spent) go at most once per counter
// per answer interval (a minute by default), from a table of 8 counters: a
// full table of recent answers means no answer. A bad tag or a frame that is
// no frame gets none.
#ifndef MPARSE_FLEET_SIM_DEVICE_H
#define MPARSE_FLEET_SIM_DEVICE_H

#include <array>
#include <cstdint>
#include <string>

#include "mparse/auth.h"
#include "mparse/device.h"
#include "mparse/stream.h"

namespace fleet_sim {

constexpr std::uint32_t kUplinkMargin = DEVICE_UPLINK_MARGIN;
constexpr int kAnswerSlots = DEVICE_ANSWERS;

// The command the simulated application refuses (to exercise refused jobs).
constexpr std::uint8_t kRefusedCmd = 0x7F;

enum class Scheme : std::uint8_t { per_command, every_n };

// Where a reboot strikes while the device handles a command.
enum class RebootAt : std::uint8_t {
    none,
    before_write,  // opened, not yet written: nothing of it survives (the
                   // board's first erase or program fails with no power)
    torn_write,    // the record write torn part way (the board's program stops
                   // after a random byte): the other slot survives
    after_write,   // written with the counter pending, not acted on
    after_act,     // acted on, not acknowledged
    after_ack      // acknowledged, before the next command
};
const char* reboot_name(RebootAt at);
bool parse_reboot(const std::string& s, RebootAt* at);

// What the devices need from the world: time, publishing, a log, and random
// numbers (for where a write tears).
class World {
  public:
    virtual ~World() = default;
    virtual std::int64_t now_ms() = 0;
    virtual void publish(const std::string& topic, const std::uint8_t* frame, int len) = 0;
    // One JSON object (without braces) for the log.
    virtual void log(const std::string& fields) = 0;
    virtual std::uint32_t random(std::uint32_t below) = 0;
    // Whether the acknowledgement of a command acted on is to be lost on its
    // way (a fault injected).
    virtual bool lose_ack() = 0;
};

struct Config {
    std::string id;
    std::string cmd_topic;
    std::string ack_topic;
    Scheme scheme = Scheme::per_command;
    std::uint32_t every_n = 8;  // 1 .. 65535
    std::int64_t answer_interval_ms = 60000;
};

class Device {
  public:
    // Provisions the device: its current key (version 1) and, if next is not
    // null, the next one (version 2); writes the factory record.
    Device(Config config, const auth_key_t& current, const auth_key_t* next);

    // Boots (the sequence above); publishes through world.
    void boot(World& world);

    // The modem's notification for one received message, fed through the
    // stream assembler uart (at a line boundary) and handled. Returns false
    // when the device rebooted on the way (it must be booted again).
    bool receive(World& world, urc_stream_t* uart, const std::uint8_t* line, std::int32_t len);

    // A reboot to strike at `at` while the next command is handled.
    void arm_reboot(RebootAt at) { armed_ = at; }

    // Erases both record slots, as a flash that lost them (for tests of
    // failing closed); takes effect at the next boot.
    void erase_record();

    const Config& config() const { return config_; }
    bool failed_closed() const
    {
        return dev_.config == nullptr || device_state(&dev_) != DEVICE_OK;
    }
    std::uint32_t flash_writes() const { return flash_writes_; }

  private:
    // The board's flash: the two key entries, then the record's two slots.
    static constexpr std::uint32_t kKeyUnit = 2 * DEVICE_KEY_ENTRY_SIZE;
    static constexpr std::uint32_t kSlot = AUTH_RECORD_SIZE + DEVICE_COMMIT_SIZE;
    static constexpr std::uint32_t kFlash = kKeyUnit + 2 * kSlot;

    static int read_cb(void* self, std::uint32_t addr, std::uint8_t* out, std::uint16_t len);
    static int program_cb(void* self, std::uint32_t addr, const std::uint8_t* data,
                          std::uint16_t len);
    static int erase_cb(void* self, std::uint32_t addr);
    static std::uint32_t now_cb(void* self);
    static void publish_cb(void* self, const char* topic, std::int32_t topic_len,
                           const std::uint8_t* frame, std::int32_t len, std::uint8_t kind);
    int program(std::uint32_t addr, const std::uint8_t* data, std::uint16_t len);
    int erase(std::uint32_t addr);
    void published(const std::uint8_t* frame, std::int32_t len, std::uint8_t kind);

    bool handle(World& world, const urc_recv_t& m);
    bool strikes(RebootAt at);
    // A power cut at a storage call: the call and every one after it fail
    // until the next boot.
    bool power_gone(RebootAt at);

    Config config_;
    device_config_t board_{};
    // Flash: survives reboots.
    std::array<std::uint8_t, kFlash> flash_{};
    // RAM: lost at a reboot.
    device_t dev_{};
    device_answer_t answers_[DEVICE_ANSWERS] = {};
    World* world_ = nullptr;         // during a call into the library
    bool down_ = false;              // the power went during this call
    std::int32_t tear_commit_ = -1;  // a torn write's bytes left for the commit word
    RebootAt armed_ = RebootAt::none;
    std::uint32_t flash_writes_ = 0;
};

}  // namespace fleet_sim

#endif  // MPARSE_FLEET_SIM_DEVICE_H
