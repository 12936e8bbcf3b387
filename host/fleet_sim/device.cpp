/*
 * Plays the board and the application around the device library. The constructor wires flash,
 * clock and publishing callbacks into board_ and provisions the keys; boot has to follow before
 * messages are handled. From then on receive feeds modem bytes to the stream assembler, handle
 * passes messages on the command topic to the library, and the library comes back through the
 * callbacks to write flash and publish answers. The one armed reboot is shared by the storage
 * callbacks and handle, and whichever reaches its point first uses it up. Once down_ is set,
 * storage and publishing fail until the next boot.
 */
#include "device.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "mparse/host/text.h"

namespace fleet_sim {

namespace {

using mparse::host::hex;

// In the order of RebootAt, whose number is the index. parse_reboot starts at 1, so it does not
// accept none.
constexpr const char* kRebootNames[] = {"none",        "before-write", "torn-write",
                                        "after-write", "after-act",    "after-ack"};

// Assembled byte by byte, so neither the host's byte order nor alignment matters: 01 02 00 00
// gives 513.
std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

const char* reboot_name(RebootAt at) { return kRebootNames[static_cast<int>(at)]; }

bool parse_reboot(const std::string& s, RebootAt* at)
{
    for (int i = 1; i <= static_cast<int>(RebootAt::after_ack); ++i) {
        if (s == kRebootNames[i]) {
            *at = static_cast<RebootAt>(i);
            return true;
        }
    }
    return false;
}

// board_ keeps pointers to this object and into the topics in config_, so the device has to stay
// at its address from here on: a copy or a move would still refer to the old one.
Device::Device(Config config, const auth_key_t& current, const auth_key_t* next)
    : config_(std::move(config))
{
    // Checked before the narrowing casts: an N of 65536 would become 0, the value that
    // board_.every_n has for the per_command scheme.
    if (config_.cmd_topic.size() > AUTH_MAX_TOPIC || config_.ack_topic.size() > AUTH_MAX_TOPIC ||
        config_.every_n == 0 || config_.every_n > 0xFFFF) {
        throw std::invalid_argument("device " + config_.id + ": a topic over 255 bytes or N " +
                                    "outside 1..65535");
    }
    flash_.fill(0xFF);
    board_.context = this;
    board_.read = read_cb;
    board_.program = program_cb;
    board_.erase = erase_cb;
    board_.now_ms = now_cb;
    board_.publish = publish_cb;
    board_.cmd_topic = config_.cmd_topic.data();
    board_.cmd_topic_len = static_cast<std::uint8_t>(config_.cmd_topic.size());
    board_.ack_topic = config_.ack_topic.data();
    board_.ack_topic_len = static_cast<std::uint8_t>(config_.ack_topic.size());
    board_.layout = DEVICE_LAYOUT_TWO_SLOTS;
    board_.prog_size = 1;
    board_.every_n =
        config_.scheme == Scheme::every_n ? static_cast<std::uint16_t>(config_.every_n) : 0;
    board_.page_size = kSlot;
    board_.record_addr = kKeyUnit;
    board_.key_addr = 0;
    board_.answer_interval_ms = static_cast<std::uint32_t>(config_.answer_interval_ms);
    // The factory's provisioning: keys 1 and 2, the first record.
    if (device_provision(&board_, &current, 1, next) != DEVICE_OK) {
        throw std::runtime_error("device " + config_.id + ": provisioning failed");
    }
    // Provisioning writes its record through program, which counts it; the count is to start after
    // the factory.
    flash_writes_ = 0;
}

void Device::erase_record()
{
    std::memset(flash_.data() + kKeyUnit, 0xFF, flash_.size() - kKeyUnit);
}

int Device::read_cb(void* self, std::uint32_t addr, std::uint8_t* out, std::uint16_t len)
{
    auto* d = static_cast<Device*>(self);
    // A read fails once the power is gone but never triggers the armed reboot itself; only program
    // and erase do.
    if (d->down_ || addr + len > d->flash_.size()) {
        return -1;
    }
    std::memcpy(out, d->flash_.data() + addr, len);
    return 0;
}

int Device::program_cb(void* self, std::uint32_t addr, const std::uint8_t* data, std::uint16_t len)
{
    return static_cast<Device*>(self)->program(addr, data, len);
}

int Device::erase_cb(void* self, std::uint32_t addr)
{
    return static_cast<Device*>(self)->erase(addr);
}

// The cut to 32 bits makes the library's clock wrap about every 49.7 days.
std::uint32_t Device::now_cb(void* self)
{
    return static_cast<std::uint32_t>(static_cast<Device*>(self)->world_->now_ms());
}

void Device::publish_cb(void* self, const char* /*topic*/, std::int32_t /*topic_len*/,
                        const std::uint8_t* frame, std::int32_t len, std::uint8_t kind)
{
    static_cast<Device*>(self)->published(frame, len, kind);
}

// Disarms as it strikes, so one arming gives at most one reboot.
bool Device::strikes(RebootAt at)
{
    if (armed_ != at) {
        return false;
    }
    armed_ = RebootAt::none;
    return true;
}

bool Device::power_gone(RebootAt at)
{
    if (!down_ && strikes(at)) {
        down_ = true;
    }
    return down_;
}

int Device::program(std::uint32_t addr, const std::uint8_t* data, std::uint16_t len)
{
    if (addr + len > flash_.size() || power_gone(RebootAt::before_write)) {
        return -1;
    }
    const bool record = addr >= kKeyUnit;
    // Tells the two calls of a record write apart: offset 0 is the image, anything else the commit
    // word after it.
    const std::uint32_t offset = record ? (addr - kKeyUnit) % kSlot : 0;
    std::uint32_t written = len;
    bool tear = false;
    if (record && offset == 0) {
        ++flash_writes_;  // a record write starts with its image
        if (strikes(RebootAt::torn_write)) {
            // Programmed byte by byte, image then commit word, until power went.
            const std::uint32_t k = world_->random(kSlot);
            // k counts the slot's bytes written before the cut. With an image of 40 bytes and a
            // commit word of 8, say, k = 25 tears the image, while k = 43 lets the image through
            // and leaves 3 bytes for the commit word. As k is drawn below kSlot, the commit word
            // is never completed.
            tear = k < len;
            written = tear ? k : len;
            tear_commit_ = tear ? -1 : static_cast<std::int32_t>(k - len);
        }
    } else if (record && tear_commit_ >= 0) {
        // 0 is a real value here, a cut exactly between image and commit word, which is why -1
        // means no tear.
        written = static_cast<std::uint32_t>(tear_commit_);
        tear = true;
    }
    for (std::uint32_t i = 0; i < written; ++i) {
        // As in NOR flash, programming only clears bits; setting them again takes an erase.
        flash_[addr + i] &= data[i];
    }
    if (tear) {
        world_->log("\"ev\":\"torn\",\"dev\":\"" + config_.id + "\",\"slot\":" +
                    num((addr - kKeyUnit) / kSlot) + ",\"bytes\":" + num(offset + written));
        tear_commit_ = -1;
        down_ = true;
        return -1;
    }
    return 0;
}

int Device::erase(std::uint32_t addr)
{
    if (power_gone(RebootAt::before_write)) {
        return -1;
    }
    // The key entries are erased together, the record one slot at a time. addr is not rounded
    // down, so it must be the start of a unit.
    const std::uint32_t unit = addr < kKeyUnit ? kKeyUnit : kSlot;
    if (addr + unit > flash_.size()) {
        return -1;
    }
    std::memset(flash_.data() + addr, 0xFF, unit);
    return 0;
}

void Device::published(const std::uint8_t* frame, std::int32_t len, std::uint8_t kind)
{
    if (down_ || len != AUTH_ACK_FRAME) {
        return;  // no power, no modem
    }
    const std::uint8_t* body = frame + PROTOCOL_HEADER_SIZE;
    const std::uint32_t uplink = le32(frame + len - AUTH_OVERHEAD - 2);
    // The fault injected: the answer to a command acted on is lost (the
    // answers to its copies then have to make up for it).
    const bool lost = (kind == AUTH_ACK_RUN || kind == AUTH_ACK_REFUSED) && world_->lose_ack();
    world_->log("\"ev\":\"ack\",\"dev\":\"" + config_.id +
                "\",\"v\":" + num(device_key_version(&dev_)) + ",\"uplink\":" + num(uplink) +
                ",\"c\":" + num(le32(body)) + ",\"result\":" + num(kind) +
                ",\"highest\":" + num(le32(body + 5)) + (lost ? ",\"lost\":true" : ""));
    // A lost answer is logged but not sent, and the library is not told.
    if (!lost) {
        world_->publish(config_.ack_topic, frame, len);
    }
}

void Device::boot(World& world)
{
    // The callbacks use world_ and down_, so both are set before device_boot. Clearing armed_
    // means a reboot has to be armed after booting.
    world_ = &world;
    armed_ = RebootAt::none;
    down_ = false;
    tear_commit_ = -1;
    const device_status_t s = device_boot(&dev_, &board_, answers_);
    if (s != DEVICE_OK) {
        world.log("\"ev\":\"boot\",\"dev\":\"" + config_.id + "\",\"failed_closed\":true");
        return;
    }
    world.log("\"ev\":\"boot\",\"dev\":\"" + config_.id + "\",\"v\":" +
              num(device_key_version(&dev_)) + ",\"highest\":" + num(device_highest(&dev_)) +
              ",\"pending\":" + num(device_pending(&dev_)));
}

bool Device::receive(World& world, urc_stream_t* uart, const std::uint8_t* line, std::int32_t len)
{
    const std::uint8_t* data = line;
    std::int32_t left = len;
    urc_event_t ev;
    while (urc_stream_next(uart, &data, &left, &ev) != 0) {
        if (ev.kind == URC_EVENT_MESSAGE && !handle(world, ev.message)) {
            // A reboot drops the rest of the line and whatever the assembler had gathered.
            urc_stream_reset(uart);
            return false;
        }
    }
    return true;
}

bool Device::handle(World& world, const urc_recv_t& m)
{
    if (failed_closed() || m.topic_len != static_cast<std::int32_t>(config_.cmd_topic.size()) ||
        std::memcmp(m.topic, config_.cmd_topic.data(), config_.cmd_topic.size()) != 0) {
        return true;
    }
    world_ = &world;
    device_command_t c;
    const device_status_t s =
        device_receive(&dev_, m.topic, m.topic_len, m.payload, m.payload_len, &c);
    // A storage failure counts as a reboot only if the power went; otherwise the device carries
    // on.
    if (s == DEVICE_STORAGE_FAILED) {
        return !down_;  // the power went during the record write
    }
    if (s == DEVICE_IGNORED) {
        world.log("\"ev\":\"refused\",\"dev\":\"" + config_.id + "\",\"result\":\"" +
                  auth_result_name(c.opened) + "\"");
        return true;
    }
    if (s != DEVICE_ACT && s != DEVICE_COPY) {
        return !down_;
    }
    const std::string tag = hex(m.payload + m.payload_len - AUTH_TAG_SIZE - 2, AUTH_TAG_SIZE);
    world.log("\"ev\":\"open\",\"dev\":\"" + config_.id + "\",\"v\":" + num(c.key_version) +
              ",\"c\":" + num(c.counter) + ",\"result\":\"" + auth_result_name(c.opened) +
              "\",\"tag\":\"" + tag + "\"");
    // A copy is not run again, but answering it can write the record, so the power may have gone
    // there.
    if (s == DEVICE_COPY) {
        return !down_;  // answered (or not) by the library
    }
    if (c.retired_version != 0) {
        world.log("\"ev\":\"switch\",\"dev\":\"" + config_.id + "\",\"v\":" + num(c.key_version));
    }
    // A reboot armed before the write that no write took (with "store every
    // N" most commands are not written): nothing of the command survives.
    if (strikes(RebootAt::before_write) || strikes(RebootAt::after_write)) {
        return false;
    }
    const bool refused = c.cmd == kRefusedCmd;
    world.log(std::string("\"ev\":\"") + (refused ? "app_refused" : "run") + "\",\"dev\":\"" +
              config_.id + "\",\"v\":" + num(c.key_version) + ",\"c\":" + num(c.counter) +
              ",\"cmd\":" + num(c.cmd) + ",\"flags\":" + num(c.flags) + ",\"body\":\"" +
              hex(c.body, static_cast<std::size_t>(c.body_len)) + "\"");
    // The run is already logged, but without device_done it is not acknowledged.
    if (strikes(RebootAt::after_act)) {
        return false;
    }
    (void)device_done(&dev_, refused ? DEVICE_REFUSED : DEVICE_RUN);
    return !strikes(RebootAt::after_ack);
}

}  // namespace fleet_sim
