// One simulated field device: what its firmware does with the device library
// (auth_open, the two-slot record, acknowledgements), over a simulated flash
// that a power cut can tear. The device never allocates after it is made.
//
// Boot sequence:
//  1. Load the record (auth_record_load). With no valid slot the device fails
//     closed: it refuses every command and sends nothing, for no uplink
//     counter can be trusted either.
//  2. The key: the record's key version selects the current key; a provisioned
//     key below it is erased (a switch that a reboot interrupted), the next
//     version's key is kept for a rotation.
//  3. The command window:
//     - a write per command: a pending counter means the device may have been
//       acting on it when it stopped. The window restarts at its highest
//       (auth_replay_init(highest)): every counter up to it, the pending one
//       included, is too old from now on, answered unknown, never run again
//       and never called a duplicate (which the sender would count as done).
//     - "store every N": auth_replay_resume(stored highest, N): the commands
//       in flight at the reboot come back unknown.
//  4. The uplink counter resumes at stored + kUplinkMargin, held at
//     0xFFFFFFFF (the saturating rule): between two writes the device uses at
//     most kUplinkMargin uplink counters, so the resumed one lies past
//     anything it may have used.
//  5. One record write (the new floor and uplink counter; pending kept, so a
//     second boot reports it again; the next command's write replaces it).
//  6. Acknowledge: boot (command 0, the highest), then unknown for a pending
//     counter.
//
// A command, with a write per command: auth_open against a copy of the window;
// a genuine fresh one is written with the record (window, pending = its
// counter, the uplink counter its acknowledgement will use) before the device
// acts on it, then acted on (run, or refused by the application), then
// acknowledged. One flash write per command, alternating between the two
// slots; a boot adds one, and answers to copies add one per kUplinkMargin
// answers. Levelling: the two slots take turns, so each takes half the writes;
// on parts rated for few erase cycles, keep the record as a log of slots
// across a whole flash page (written in turn, the newest valid one loaded, the
// page erased only when full), which spreads the erases over the page's
// slots: a 4 KiB page holds 132 records of 31 bytes.
//
// With "store every N" the record is written every N accepted commands, when
// the uplink margin runs out, and before acting on a counter more than N
// above the highest stored (a jump: after a reboot the window resumes at
// stored + N, which would make a copy of it fresh again): N times fewer
// writes, at the price that a reboot makes the commands in flight come back
// unknown.
//
// Answers to copies (duplicate, too old, key spent) go at most once per counter
// per answer interval (a minute by default), from a table of 8 counters: a
// full table of recent answers means no answer. A bad tag or a frame that is
// no frame gets none. Replayed captures thus drive no more publishes or flash
// writes than that.
#ifndef MPARSE_FLEET_SIM_DEVICE_H
#define MPARSE_FLEET_SIM_DEVICE_H

#include <array>
#include <cstdint>
#include <string>

#include "mparse/auth.h"
#include "mparse/stream.h"

namespace fleet_sim {

constexpr std::uint32_t kUplinkMargin = 16;
constexpr int kAnswerSlots = 8;

// The command the simulated application refuses (to exercise refused jobs).
constexpr std::uint8_t kRefusedCmd = 0x7F;

enum class Scheme : std::uint8_t { per_command, every_n };

// Where a reboot strikes while the device handles a command.
enum class RebootAt : std::uint8_t {
    none,
    before_write,  // opened, not yet written: nothing of it survives
    torn_write,    // the record write torn part way: the other slot survives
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
    std::uint32_t every_n = 8;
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
    bool failed_closed() const { return failed_closed_; }
    std::uint32_t flash_writes() const { return flash_writes_; }

  private:
    struct Answer {
        std::uint32_t counter;
        std::uint8_t version;
        std::int64_t at_ms;
    };

    // A genuine command as opened: its counter, key version and content.
    struct Opened {
        std::uint32_t counter;
        std::uint8_t version;
        std::uint8_t cmd;
        std::uint8_t flags;
        const std::uint8_t* body;
        std::int32_t body_len;
        std::string tag;  // hex, for the log: tells one sealing from another
    };

    bool handle(World& world, const urc_recv_t& m);
    bool accept(World& world, const Opened& c, const auth_replay_t& window);
    bool act(World& world, const Opened& c, std::uint32_t uplink);
    void answer(World& world, const Opened& c, auth_result_t why);
    bool write_record(World& world, bool tear);
    bool reserve_uplink(World& world, std::uint32_t* counter);
    void acknowledge(World& world, std::uint8_t version, std::uint32_t uplink,
                     std::uint32_t command, std::uint8_t result);
    void log_open(World& world, const Opened& c, auth_result_t r);
    bool strikes(RebootAt at);
    const auth_key_t* key_for(std::uint8_t version) const;

    Config config_;
    // Secure key storage: keys by version (0 erased); survives reboots.
    std::array<auth_key_t, 2> keys_{};
    std::array<std::uint8_t, 2> key_versions_{};
    // Flash: the record's two slots; survives reboots.
    std::uint8_t flash_[2][AUTH_RECORD_SIZE];
    // RAM: lost at a reboot.
    auth_record_t record_{};
    int newest_ = -1;
    std::uint32_t uplink_used_ = 0;
    std::uint32_t accepted_since_store_ = 0;
    std::uint32_t stored_highest_ = 0;  // the window's highest in the newest slot written
    std::uint8_t ack_seq_ = 0;
    Answer answers_[kAnswerSlots] = {};
    bool failed_closed_ = false;
    RebootAt armed_ = RebootAt::none;
    std::uint32_t flash_writes_ = 0;
};

}  // namespace fleet_sim

#endif  // MPARSE_FLEET_SIM_DEVICE_H
