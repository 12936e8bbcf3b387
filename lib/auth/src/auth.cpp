// Authenticated commands: the prepared key, the tag, the replay window, and
// sealing and opening a frame.
#include "mparse/auth.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "hmac_detail.h"
#include "le_bytes.h"

#include "mparse/protocol.h"

namespace {

// What the tag's message begins with: the scheme, the kind of frame and the
// version, so that a tag made for anything else never matches: a command's
// tag is no acknowledgement's, nor the other way round.
struct domain {
    const char* text;
    size_t len;
};
constexpr char kCommandText[] = "mparse-auth-1";
constexpr char kAckText[] = "mparse-ack-1";
constexpr domain kCommand = {kCommandText, sizeof kCommandText - 1};
constexpr domain kAck = {kAckText, sizeof kAckText - 1};
constexpr size_t kCrcSize = 2;
constexpr unsigned kWindow = 64;

// The tag of the frame's first n bytes (HEAD up to the tag) under topic.
void make_tag(const auth_key_t* key, domain d, const char* topic, int32_t topic_len,
              const uint8_t* frame, size_t n, uint8_t tag[AUTH_TAG_SIZE])
{
    auth_sha256_t c;
    memcpy(c.h, key->inner, sizeof c.h);
    c.bytes = 64;  // the inner state has taken the key's block
    auth_sha256_update(&c, reinterpret_cast<const uint8_t*>(d.text), d.len);
    const auto len_byte = static_cast<uint8_t>(topic_len);
    auth_sha256_update(&c, &len_byte, 1);
    auth_sha256_update(&c, reinterpret_cast<const uint8_t*>(topic), static_cast<size_t>(topic_len));
    auth_sha256_update(&c, frame, n);
    uint8_t mac[AUTH_SHA256_SIZE];
    mparse_detail::hmac_finish(&c, key->outer, mac);
    memcpy(tag, mac, AUTH_TAG_SIZE);
    mparse_detail::wipe(mac, sizeof mac);
}

// Equal without a data-dependent branch or early exit.
bool same_tag(const uint8_t* a, const uint8_t* b)
{
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < AUTH_TAG_SIZE; ++i) {
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    }
    return diff == 0;
}

uint32_t load_le32(const uint8_t* p) { return mparse_detail::get_le32(p); }
uint64_t load_le64(const uint8_t* p) { return mparse_detail::get_le(p, 8); }
void store_le32(uint8_t* p, uint32_t v) { mparse_detail::put_le(p, v, 4); }
void store_le64(uint8_t* p, uint64_t v) { mparse_detail::put_le(p, v, 8); }

// The acknowledgement body's field offsets.
constexpr size_t kAckCommand = 0;
constexpr size_t kAckResult = 4;
constexpr size_t kAckHighest = 5;
constexpr size_t kAckFloor = 9;
constexpr size_t kAckAccepted = 13;
constexpr size_t kAckRefused = 21;
static_assert(kAckRefused + 8 == AUTH_ACK_BODY, "the refused bits close the body");

// A window a device can report: the floor at most the highest, refused only
// what was accepted.
bool ack_window_possible(uint32_t highest, uint32_t floor, uint64_t accepted, uint64_t refused)
{
    return floor <= highest && (refused & ~accepted) == 0;
}

bool fresh(const auth_replay_t* r, uint32_t counter)
{
    if (counter > r->highest) {
        return true;
    }
    const uint32_t behind = r->highest - counter;
    return counter > r->floor && behind < kWindow && ((r->seen >> behind) & 1U) == 0;
}

// Why a genuine counter that is not fresh is refused: the window recorded it,
// or it cannot tell (at or below the floor, or fallen out of the window).
auth_result_t why_not_fresh(const auth_replay_t* r, uint32_t counter)
{
    if (counter > r->floor && r->highest - counter < kWindow) {
        return AUTH_DUPLICATE;
    }
    return auth_replay_spent(r) != 0 ? AUTH_KEY_SPENT : AUTH_TOO_OLD;
}

void record(auth_replay_t* r, uint32_t counter)
{
    if (counter > r->highest) {
        const uint32_t ahead = counter - r->highest;
        r->seen = ahead >= kWindow ? 1U : (r->seen << ahead) | 1U;
        r->highest = counter;
    } else {
        r->seen |= uint64_t{1} << (r->highest - counter);
    }
}

bool bad_topic(const char* topic, int32_t topic_len)
{
    return topic_len < 0 || topic_len > AUTH_MAX_TOPIC || (topic == nullptr && topic_len > 0);
}

}  // namespace

int auth_key_init(auth_key_t* k, const uint8_t* secret, size_t len)
{
    if (k == nullptr || secret == nullptr || len < AUTH_KEY_MIN || len > AUTH_KEY_MAX) {
        return -1;
    }
    mparse_detail::hmac_states(secret, len, k->inner, k->outer);
    return 0;
}

void auth_key_wipe(auth_key_t* k)
{
    if (k != nullptr) {
        mparse_detail::wipe(k, sizeof *k);
    }
}

void auth_replay_init(auth_replay_t* r, uint32_t last_counter)
{
    r->highest = last_counter;
    r->floor = last_counter;
    r->seen = ~uint64_t{0};
}

void auth_replay_resume(auth_replay_t* r, uint32_t stored, uint32_t margin)
{
    const uint32_t floor = stored > UINT32_MAX - margin ? UINT32_MAX : stored + margin;
    auth_replay_init(r, floor);
}

uint32_t auth_replay_highest(const auth_replay_t* r) { return r->highest; }

int auth_replay_spent(const auth_replay_t* r) { return r->highest >= AUTH_COUNTER_SPENT ? 1 : 0; }

uint64_t auth_replay_shift(uint64_t bits, uint32_t from_highest, uint32_t to_highest)
{
    if (to_highest <= from_highest) {
        return bits;
    }
    const uint32_t ahead = to_highest - from_highest;
    return ahead >= kWindow ? 0 : bits << ahead;
}

namespace {

// What a sealed frame carries besides its body.
struct header_fields {
    uint8_t cmd;
    uint8_t flags;
    uint32_t counter;
};

// Seals body under domain d into out with the sequence counter at seq, or the
// process-wide one of build_frame when seq is null. The payload is laid out
// in out itself (body, counter, a zero tag) and the frame built around it, so
// no copy of it stands on the stack.
int seal(const auth_key_t* key, domain d, uint8_t* seq, const char* topic, int32_t topic_len,
         header_fields f, const uint8_t* body, int32_t body_len, uint8_t* out, size_t out_size)
{
    if (key == nullptr || out == nullptr || bad_topic(topic, topic_len) || body_len < 0 ||
        body_len > AUTH_MAX_BODY || (body == nullptr && body_len > 0) ||
        out_size < static_cast<size_t>(AUTH_MIN_FRAME + body_len)) {
        return -1;
    }
    uint8_t* payload = out + PROTOCOL_HEADER_SIZE;
    if (body_len > 0) {
        memmove(payload, body, static_cast<size_t>(body_len));
    }
    store_le32(payload + body_len, f.counter);
    memset(payload + body_len + AUTH_COUNTER_SIZE, 0, AUTH_TAG_SIZE);
    const auto payload_len = static_cast<uint16_t>(body_len + AUTH_OVERHEAD);
    const int n = seq == nullptr
                      ? build_frame_in_place(f.cmd, f.flags, payload_len, out, out_size)
                      : build_frame_in_place_r(seq, f.cmd, f.flags, payload_len, out, out_size);
    if (n < 0) {
        return -1;  // not reached: the size was checked above
    }
    const size_t tag_at = static_cast<size_t>(n) - kCrcSize - AUTH_TAG_SIZE;
    make_tag(key, d, topic, topic_len, out, tag_at, out + tag_at);
    const auto crc_at = static_cast<uint16_t>(n - static_cast<int>(kCrcSize));
    protocol_put_le16(out + crc_at, protocol_crc16(out, crc_at));
    return n;
}

// Checks that the len bytes at frame are a frame sealed under domain d for
// topic: AUTH_OK, or why not.
auth_result_t check_sealed(const auth_key_t* key, domain d, const char* topic, int32_t topic_len,
                           const uint8_t* frame, int32_t len)
{
    if (len > PROTOCOL_MAX_FRAME_LEN || !protocol_verify(frame, static_cast<uint16_t>(len))) {
        return AUTH_NOT_A_FRAME;
    }
    if (len < AUTH_MIN_FRAME) {
        return AUTH_TOO_SHORT;
    }
    const size_t tag_at = static_cast<size_t>(len) - kCrcSize - AUTH_TAG_SIZE;
    uint8_t expected[AUTH_TAG_SIZE];
    make_tag(key, d, topic, topic_len, frame, tag_at, expected);
    const bool genuine = same_tag(expected, frame + tag_at);
    mparse_detail::wipe(expected, sizeof expected);
    return genuine ? AUTH_OK : AUTH_BAD_TAG;
}

// The counter of a sealed frame of len bytes.
uint32_t sealed_counter(const uint8_t* frame, int32_t len)
{
    return load_le32(frame + len -
                     static_cast<int32_t>(kCrcSize + AUTH_TAG_SIZE + AUTH_COUNTER_SIZE));
}

}  // namespace

int auth_seal(const auth_key_t* key, const char* topic, int32_t topic_len, uint8_t cmd,
              uint8_t flags, uint32_t counter, const uint8_t* body, int32_t body_len, uint8_t* out,
              size_t out_size)
{
    return seal(key, kCommand, nullptr, topic, topic_len, {cmd, flags, counter}, body, body_len,
                out, out_size);
}

int auth_seal_r(const auth_key_t* key, uint8_t* seq, const char* topic, int32_t topic_len,
                uint8_t cmd, uint8_t flags, uint32_t counter, const uint8_t* body, int32_t body_len,
                uint8_t* out, size_t out_size)
{
    if (seq == nullptr) {
        return -1;
    }
    return seal(key, kCommand, seq, topic, topic_len, {cmd, flags, counter}, body, body_len, out,
                out_size);
}

auth_result_t auth_open_counted(const auth_key_t* key, const char* topic, int32_t topic_len,
                                const uint8_t* frame, int32_t len, auth_replay_t* replay,
                                const uint8_t** body, int32_t* body_len, uint32_t* counter)
{
    if (key == nullptr || frame == nullptr || replay == nullptr || body == nullptr ||
        body_len == nullptr || counter == nullptr || len < 0 || bad_topic(topic, topic_len)) {
        return AUTH_BAD_ARGUMENT;
    }
    const auth_result_t sealed = check_sealed(key, kCommand, topic, topic_len, frame, len);
    if (sealed != AUTH_OK) {
        return sealed;
    }
    const uint32_t c = sealed_counter(frame, len);
    *counter = c;
    if (!fresh(replay, c)) {
        return why_not_fresh(replay, c);
    }
    record(replay, c);
    *body = frame + PROTOCOL_HEADER_SIZE;
    *body_len = len - AUTH_MIN_FRAME;
    return AUTH_OK;
}

auth_result_t auth_open(const auth_key_t* key, const char* topic, int32_t topic_len,
                        const uint8_t* frame, int32_t len, auth_replay_t* replay,
                        const uint8_t** body, int32_t* body_len)
{
    uint32_t counter = 0;
    return auth_open_counted(key, topic, topic_len, frame, len, replay, body, body_len, &counter);
}

int auth_ack_seal(const auth_key_t* key, uint8_t* seq, const char* topic, int32_t topic_len,
                  const auth_ack_t* ack, uint8_t* out, size_t out_size)
{
    if (seq == nullptr || ack == nullptr || ack->result > AUTH_ACK_KEY_SPENT ||
        !ack_window_possible(ack->highest, ack->floor, ack->accepted, ack->refused)) {
        return -1;
    }
    uint8_t body[AUTH_ACK_BODY];
    store_le32(body + kAckCommand, ack->command);
    body[kAckResult] = ack->result;
    store_le32(body + kAckHighest, ack->highest);
    store_le32(body + kAckFloor, ack->floor);
    store_le64(body + kAckAccepted, ack->accepted);
    store_le64(body + kAckRefused, ack->refused);
    return seal(key, kAck, seq, topic, topic_len, {AUTH_ACK_CMD, 0, ack->uplink}, body,
                AUTH_ACK_BODY, out, out_size);
}

auth_result_t auth_ack_open(const auth_key_t* key, const char* topic, int32_t topic_len,
                            const uint8_t* frame, int32_t len, auth_ack_t* ack)
{
    if (key == nullptr || frame == nullptr || ack == nullptr || len < 0 ||
        bad_topic(topic, topic_len)) {
        return AUTH_BAD_ARGUMENT;
    }
    const auth_result_t sealed = check_sealed(key, kAck, topic, topic_len, frame, len);
    if (sealed != AUTH_OK) {
        return sealed;
    }
    const uint8_t* body = frame + PROTOCOL_HEADER_SIZE;
    if (len != AUTH_ACK_FRAME || protocol_frame_cmd(frame) != AUTH_ACK_CMD ||
        protocol_frame_flags(frame) != 0 || body[kAckResult] > AUTH_ACK_KEY_SPENT ||
        !ack_window_possible(load_le32(body + kAckHighest), load_le32(body + kAckFloor),
                             load_le64(body + kAckAccepted), load_le64(body + kAckRefused))) {
        return AUTH_MALFORMED;
    }
    ack->uplink = sealed_counter(frame, len);
    ack->command = load_le32(body + kAckCommand);
    ack->result = body[kAckResult];
    ack->highest = load_le32(body + kAckHighest);
    ack->floor = load_le32(body + kAckFloor);
    ack->accepted = load_le64(body + kAckAccepted);
    ack->refused = load_le64(body + kAckRefused);
    return AUTH_OK;
}

const char* auth_result_name(auth_result_t r)
{
    switch (r) {
        case AUTH_OK:
            return "accepted";
        case AUTH_BAD_ARGUMENT:
            return "bad argument";
        case AUTH_NOT_A_FRAME:
            return "not a frame";
        case AUTH_TOO_SHORT:
            return "too short";
        case AUTH_BAD_TAG:
            return "bad tag";
        case AUTH_DUPLICATE:
            return "duplicate";
        case AUTH_TOO_OLD:
            return "too old";
        case AUTH_KEY_SPENT:
            return "key spent";
        case AUTH_MALFORMED:
            return "malformed";
    }
    return "unknown";
}
