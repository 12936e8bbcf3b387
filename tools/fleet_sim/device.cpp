/*
 * Simulates a device that runs authenticated commands arriving over a modem and stays consistent
 * when power fails at a chosen point. Bytes enter through receive, which hands each complete
 * message to handle; an accepted command then goes through accept, which stores the record, and
 * act, which logs the run and acknowledges it, while copies and stale counters go to answer. The
 * replay window, key version and uplink counter live in record_, mirrored in two flash slots that
 * boot reads back. A false return from receive, handle, accept or act means the simulated power
 * went, so the caller has to go through boot before feeding more.
 */
#include "device.h"

#include <cstdio>
#include <cstring>

namespace fleet_sim {

namespace {

// Indexed by the numeric value of RebootAt, so the order here must follow that enum.
constexpr const char* kRebootNames[] = {"none",        "before-write", "torn-write",
                                        "after-write", "after-act",    "after-ack"};
// Marks an answer slot as empty. It has to be tested before any subtraction, since now minus
// INT64_MIN overflows for every now of 0 or more.
constexpr std::int64_t kUnused = INT64_MIN;

std::string hex(const std::uint8_t* p, std::size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0x0F];
    }
    return s;
}

std::uint32_t le32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// Stops at UINT32_MAX instead of wrapping to a small counter that was already used. The comparison
// is arranged so that it cannot overflow itself: UINT32_MAX - 2 plus 5 gives UINT32_MAX.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b)
{
    return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

}  // namespace

const char* reboot_name(RebootAt at) { return kRebootNames[static_cast<int>(at)]; }

// The search starts at 1, so "none" is rejected like an unknown name. On failure *at keeps its old
// value.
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

Device::Device(Config config, const auth_key_t& current, const auth_key_t* next)
    : config_(std::move(config))
{
    keys_[0] = current;
    key_versions_[0] = 1;
    if (next != nullptr) {
        keys_[1] = *next;
        key_versions_[1] = 2;
    }
    // Flash starts erased, then receives one whole record at key version 1, so a first boot has
    // something to load. The image is copied in directly and does not count in flash_writes_.
    std::memset(flash_, 0xFF, sizeof flash_);
    auth_replay_init(&record_.window, 0);
    record_.key_version = 1;
    std::uint8_t image[AUTH_RECORD_SIZE];
    newest_ = auth_record_next(&record_, -1, image);
    std::memcpy(flash_[newest_], image, sizeof image);
    for (Answer& a : answers_) {
        a.at_ms = kUnused;
    }
}

// Touches flash only. The record in RAM stays in use until the next boot or write.
void Device::erase_record() { std::memset(flash_, 0xFF, sizeof flash_); }

// Version 0 marks an empty or wiped slot and never matches, even when asked for. The pointer leads
// into keys_, so it must not be used after that slot is wiped.
const auth_key_t* Device::key_for(std::uint8_t version) const
{
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (key_versions_[i] == version && version != 0) {
            return &keys_[i];
        }
    }
    return nullptr;
}

// One-shot: a hit disarms the point, so an armed reboot strikes once and the code after it runs
// normally the next time.
bool Device::strikes(RebootAt at)
{
    if (armed_ != at) {
        return false;
    }
    armed_ = RebootAt::none;
    return true;
}

// Writes record_ to the slot that auth_record_next picks from newest_. On a torn write newest_ and
// stored_highest_ stay as they were, still describing the last whole record; the caller must stop
// and return false.
bool Device::write_record(World& world, bool tear)
{
    std::uint8_t image[AUTH_RECORD_SIZE];
    const int slot = auth_record_next(&record_, newest_, image);
    ++flash_writes_;
    if (tear) {
        // The slot was erased, then programmed byte by byte until power went.
        const std::uint32_t written = world.random(AUTH_RECORD_SIZE);
        std::memset(flash_[slot], 0xFF, AUTH_RECORD_SIZE);
        std::memcpy(flash_[slot], image, written);
        world.log("\"ev\":\"torn\",\"dev\":\"" + config_.id + "\",\"slot\":" +
                  num(static_cast<std::uint64_t>(slot)) + ",\"bytes\":" + num(written));
        return false;
    }
    std::memcpy(flash_[slot], image, sizeof image);
    newest_ = slot;
    stored_highest_ = auth_replay_highest(&record_.window);
    return true;
}

void Device::boot(World& world)
{
    armed_ = RebootAt::none;
    accepted_since_store_ = 0;
    for (Answer& a : answers_) {
        a.at_ms = kUnused;
    }
    // With no usable record the replay state is unknown, so the device ignores commands altogether
    // rather than start from an empty window.
    newest_ = auth_record_load(flash_[0], flash_[1], &record_);
    if (newest_ < 0) {
        failed_closed_ = true;
        world.log("\"ev\":\"boot\",\"dev\":\"" + config_.id + "\",\"failed_closed\":true");
        return;
    }
    failed_closed_ = false;
    // Keys below the stored version are retired: a record at version 2 wipes key 1, so the device
    // cannot fall back to it.
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (key_versions_[i] != 0 && key_versions_[i] < record_.key_version) {
            auth_key_wipe(&keys_[i]);
            key_versions_[i] = 0;
        }
    }
    // The counter of the last command stored under per_command. It is not cleared once the command
    // has run, so after a reboot the device cannot tell whether it did.
    const std::uint32_t pending = record_.pending;
    if (config_.scheme == Scheme::every_n) {
        auth_replay_resume(&record_.window, auth_replay_highest(&record_.window), config_.every_n);
        record_.refused = 0;  // every counter of the new window lies at or below its floor
    } else if (pending != 0) {
        auth_replay_init(&record_.window, auth_replay_highest(&record_.window));
        record_.refused = 0;
    }
    // Counters up to the margin above the stored value may have gone out without a write, so all
    // of them are skipped. With 100 stored and a margin of 10, 101 to 110 may be used, and the
    // next one sent is 111.
    uplink_used_ = saturating_add(record_.uplink, kUplinkMargin);
    record_.uplink = uplink_used_;
    write_record(world, false);
    world.log("\"ev\":\"boot\",\"dev\":\"" + config_.id + "\",\"v\":" + num(record_.key_version) +
              ",\"highest\":" + num(auth_replay_highest(&record_.window)) +
              ",\"pending\":" + num(pending));
    std::uint32_t uplink = 0;
    if (reserve_uplink(world, &uplink)) {
        acknowledge(world, record_.key_version, uplink, 0, AUTH_ACK_BOOT);
    }
    // Reports the pending command as unknown and notes it in the first slot, so a copy arriving
    // within the answer interval is not answered again.
    if (pending != 0 && reserve_uplink(world, &uplink)) {
        answers_[0] = {pending, record_.key_version, world.now_ms()};
        acknowledge(world, record_.key_version, uplink, pending, AUTH_ACK_UNKNOWN);
    }
}

// Hands out the next uplink counter, writing flash only when it would pass the stored value plus
// the margin. The write comes before the counter is used, so boot can always skip past what was
// sent.
bool Device::reserve_uplink(World& world, std::uint32_t* counter)
{
    if (uplink_used_ == UINT32_MAX) {
        return false;  // no uplink counter left: the device stays silent
    }
    const std::uint32_t u = uplink_used_ + 1;
    if (u > saturating_add(record_.uplink, kUplinkMargin)) {
        record_.uplink = u;
        if (!write_record(world, false)) {
            return false;
        }
    }
    uplink_used_ = u;
    *counter = u;
    return true;
}

void Device::acknowledge(World& world, std::uint8_t version, std::uint32_t uplink,
                         std::uint32_t command, std::uint8_t result)
{
    // Without the key for that version no acknowledgement can be sealed, and the device stays
    // silent.
    const auth_key_t* key = key_for(version);
    if (key == nullptr) {
        return;
    }
    auth_ack_t ack{};
    ack.uplink = uplink;
    ack.command = command;
    ack.highest = auth_replay_highest(&record_.window);
    ack.result = result;
    ack.floor = record_.window.floor;
    ack.accepted = record_.window.seen;
    ack.refused = record_.refused;
    std::uint8_t frame[AUTH_ACK_FRAME];
    const int n = auth_ack_seal(key, &ack_seq_, config_.ack_topic.data(),
                                static_cast<std::int32_t>(config_.ack_topic.size()), &ack, frame,
                                sizeof frame);
    if (n < 0) {
        return;
    }
    // The fault injected: the answer to a command acted on is lost (the
    // answers to its copies then have to make up for it).
    const bool lost = (result == AUTH_ACK_RUN || result == AUTH_ACK_REFUSED) && world.lose_ack();
    world.log("\"ev\":\"ack\",\"dev\":\"" + config_.id + "\",\"v\":" + num(version) +
              ",\"uplink\":" + num(uplink) + ",\"c\":" + num(command) + ",\"result\":" +
              num(result) + ",\"highest\":" + num(ack.highest) + (lost ? ",\"lost\":true" : ""));
    if (!lost) {
        world.publish(config_.ack_topic, frame, n);
    }
}

void Device::log_open(World& world, const Opened& c, auth_result_t r)
{
    world.log("\"ev\":\"open\",\"dev\":\"" + config_.id + "\",\"v\":" + num(c.version) +
              ",\"c\":" + num(c.counter) + ",\"result\":\"" + auth_result_name(r) +
              "\",\"tag\":\"" + c.tag + "\"");
}

bool Device::receive(World& world, urc_stream_t* uart, const std::uint8_t* line, std::int32_t len)
{
    const std::uint8_t* data = line;
    std::int32_t left = len;
    urc_event_t ev;
    // One chunk can hold several messages, so feeding goes on after the bytes run out until no
    // event is reported.
    do {
        const std::int32_t used = urc_stream_feed(uart, data, left, &ev);
        data += used;
        left -= used;
        // Power went while handling this message: the partly assembled input and the rest of the
        // chunk are lost with it.
        if (ev.kind == URC_EVENT_MESSAGE && !handle(world, ev.message)) {
            urc_stream_reset(uart);
            return false;
        }
    } while (left > 0 || ev.kind != URC_EVENT_NONE);
    return true;
}

bool Device::handle(World& world, const urc_recv_t& m)
{
    if (failed_closed_ || m.topic_len != static_cast<std::int32_t>(config_.cmd_topic.size()) ||
        std::memcmp(m.topic, config_.cmd_topic.data(), config_.cmd_topic.size()) != 0) {
        return true;
    }
    const std::uint8_t* frame = m.payload;
    const std::int32_t len = m.payload_len;
    Opened c{};
    // The length check keeps the offsets from the end inside the frame. In a 40-byte frame the
    // counter is bytes 26 to 29 and the tag starts at 30.
    if (len >= AUTH_MIN_FRAME) {
        c.counter = le32(frame + len - 14);
        c.tag = hex(frame + len - 10, AUTH_TAG_SIZE);
        c.cmd = protocol_frame_cmd(frame);
        c.flags = protocol_frame_flags(frame);
    }
    const auto topic_len = static_cast<std::int32_t>(config_.cmd_topic.size());
    c.version = record_.key_version;
    // auth_open works on a copy, so record_ stays unchanged until accept takes the new window
    // over.
    auth_replay_t window = record_.window;
    auth_result_t r = auth_open(key_for(c.version), config_.cmd_topic.data(), topic_len, frame, len,
                                &window, &c.body, &c.body_len);
    // At version 255 the cast wraps to 0, for which key_for returns null, so no next key is tried.
    const auth_key_t* next = key_for(static_cast<std::uint8_t>(c.version + 1));
    if (r == AUTH_BAD_TAG && next != nullptr) {
        // A command under the next key: the sender has rotated.
        auth_replay_t fresh;
        auth_replay_init(&fresh, 0);
        if (auth_open(next, config_.cmd_topic.data(), topic_len, frame, len, &fresh, &c.body,
                      &c.body_len) == AUTH_OK) {
            c.version = static_cast<std::uint8_t>(c.version + 1);
            window = fresh;
            r = AUTH_OK;
        }
    }
    if (r == AUTH_OK) {
        log_open(world, c, r);
        return accept(world, c, window);
    }
    // These results get an answer, so that a sender whose acknowledgement was lost still learns
    // where it stands. Other refusals are logged only.
    if (r == AUTH_DUPLICATE || r == AUTH_TOO_OLD || r == AUTH_KEY_SPENT) {
        log_open(world, c, r);
        answer(world, c, r);
        return true;
    }
    world.log("\"ev\":\"refused\",\"dev\":\"" + config_.id + "\",\"result\":\"" +
              auth_result_name(r) + "\"");
    return true;
}

bool Device::accept(World& world, const Opened& c, const auth_replay_t& window)
{
    // Nothing is recorded yet, so this command leaves no trace in the window.
    if (strikes(RebootAt::before_write)) {
        return false;
    }
    // Saved before record_ is overwritten, because the refused bits, the write decision and the
    // key wipe below compare against it.
    const std::uint8_t old_version = record_.key_version;
    // The refused bits follow the window; a new key's window starts with none.
    record_.refused =
        c.version != old_version
            ? 0
            : auth_replay_shift(record_.refused, record_.window.highest, window.highest);
    record_.window = window;
    record_.key_version = c.version;
    std::uint32_t uplink = 0;
    if (config_.scheme == Scheme::per_command) {
        // The acknowledgement's uplink counter goes into the same write (none
        // once the uplink counters are used up).
        if (uplink_used_ != UINT32_MAX) {
            uplink = uplink_used_ + 1;
            uplink_used_ = uplink;
            record_.uplink = uplink;
        }
        // Stored before the command runs, so a reboot afterwards finds its counter already spent
        // and a copy does not run it twice.
        record_.pending = c.counter;
        if (!write_record(world, strikes(RebootAt::torn_write))) {
            return false;
        }
    } else {
        // A jump: a reboot now would resume the window at stored + N, below
        // this counter, and make a copy of it fresh again. Written first.
        const bool jump =
            c.counter > stored_highest_ && c.counter - stored_highest_ > config_.every_n;
        // The first test guards the unsigned subtraction in jump. With N = 8 and 100 stored,
        // counter 108 can wait for the next write, while 109 is written at once. A key change is
        // also written at once.
        if (++accepted_since_store_ >= config_.every_n || c.version != old_version || jump) {
            accepted_since_store_ = 0;
            record_.pending = 0;
            if (!write_record(world, strikes(RebootAt::torn_write))) {
                return false;
            }
        }
        // An uplink of 0 means no acknowledgement; the command still runs.
        if (!reserve_uplink(world, &uplink)) {
            uplink = 0;
        }
    }
    // Done only after the write succeeded: a torn write leaves the old record in force, and that
    // one still needs the old key.
    if (c.version != old_version) {
        // Switched: the old key commands nothing from now on.
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (key_versions_[i] == old_version) {
                auth_key_wipe(&keys_[i]);
                key_versions_[i] = 0;
            }
        }
        world.log("\"ev\":\"switch\",\"dev\":\"" + config_.id + "\",\"v\":" + num(c.version));
    }
    if (strikes(RebootAt::after_write)) {
        return false;
    }
    return act(world, c, uplink);
}

bool Device::act(World& world, const Opened& c, std::uint32_t uplink)
{
    const bool refused = c.cmd == kRefusedCmd;
    // The bit number is the distance below the highest counter: with highest 100, a refused
    // command 97 sets bit 3.
    if (refused) {
        // Kept beside the window (and written with the next record) so that
        // every later acknowledgement tells the sender this one did not run.
        record_.refused |= std::uint64_t{1} << (record_.window.highest - c.counter);
    }
    world.log(std::string("\"ev\":\"") + (refused ? "app_refused" : "run") + "\",\"dev\":\"" +
              config_.id + "\",\"v\":" + num(c.version) + ",\"c\":" + num(c.counter) +
              ",\"cmd\":" + num(c.cmd) + ",\"flags\":" + num(c.flags) + ",\"body\":\"" +
              hex(c.body, static_cast<std::size_t>(c.body_len)) + "\"");
    if (strikes(RebootAt::after_act)) {
        return false;
    }
    if (uplink != 0) {
        acknowledge(world, c.version, uplink, c.counter, refused ? AUTH_ACK_REFUSED : AUTH_ACK_RUN);
    }
    return !strikes(RebootAt::after_ack);
}

// Limits replies to repeated commands. With an interval of 1000 ms, a command answered at 5000
// gets silence at 5999 and a new answer at 6000.
void Device::answer(World& world, const Opened& c, auth_result_t why)
{
    const std::int64_t now = world.now_ms();
    Answer* free_slot = nullptr;
    for (Answer& a : answers_) {
        const bool recent = a.at_ms != kUnused && now - a.at_ms < config_.answer_interval_ms;
        if (recent && a.counter == c.counter && a.version == c.version) {
            return;  // answered within the interval
        }
        if (!recent && free_slot == nullptr) {
            free_slot = &a;
        }
    }
    if (free_slot == nullptr) {
        return;  // every slot answered recently: no answer, no write
    }
    // Reserved only once a slot is found, so suppressed answers use up no uplink counter.
    std::uint32_t uplink = 0;
    if (!reserve_uplink(world, &uplink)) {
        return;
    }
    *free_slot = {c.counter, c.version, now};
    // A counter too old for the window is reported as unknown, since the window no longer shows
    // whether it was accepted.
    const std::uint8_t result = why == AUTH_DUPLICATE   ? AUTH_ACK_DUPLICATE
                                : why == AUTH_KEY_SPENT ? AUTH_ACK_KEY_SPENT
                                                        : AUTH_ACK_UNKNOWN;
    acknowledge(world, c.version, uplink, c.counter, result);
}

}  // namespace fleet_sim
