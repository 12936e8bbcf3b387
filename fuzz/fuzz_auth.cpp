// auth_open with one key. A frame the fuzzer makes up is never accepted (it has
// no key); a sealed one is accepted unless a byte of it was changed; no read
// leaves frame[0 .. len - 1] or the topic; the replay window changes only when
// a command is accepted, and a refusal leaves the body outputs alone.
//   input: [mode] ...
//     mode even: the rest is the frame as received, under a fixed topic;
//     mode odd:  [counter, 4 bytes LE][flip][topic length][topic...][body...]:
//                the body sealed with the key, then (flip > 0) one bit of it
//                changed and the CRC re-stamped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"

#include "mparse/auth.h"
#include "mparse/protocol.h"

namespace {

// A test key, named as such.
const std::uint8_t kTestKey[] = "TEST KEY ONLY - fuzzing, not for devices";

// Copies into a block of exactly n bytes, so that any read past it is caught.
std::unique_ptr<std::uint8_t[]> exact(const std::uint8_t* p, std::size_t n)
{
    auto b = std::make_unique<std::uint8_t[]>(n == 0 ? 1 : n);
    if (n > 0) {
        std::memcpy(b.get(), p, n);
    }
    return b;
}

auth_result_t open_once(const auth_key_t* key, const std::uint8_t* topic, std::size_t topic_len,
                        const std::uint8_t* frame, std::size_t len)
{
    const auto t = exact(topic, topic_len);
    const auto f = exact(frame, len);
    auth_replay_t replay;
    auth_replay_init(&replay, 0);
    const auth_replay_t before = replay;
    const std::uint8_t* body = nullptr;
    std::int32_t body_len = -3;
    const auth_result_t r =
        auth_open(key, reinterpret_cast<const char*>(t.get()), static_cast<std::int32_t>(topic_len),
                  f.get(), static_cast<std::int32_t>(len), &replay, &body, &body_len);
    if (r == AUTH_OK) {
        FUZZ_CHECK(body == f.get() + PROTOCOL_HEADER_SIZE);
        FUZZ_CHECK(body_len == static_cast<std::int32_t>(len) - AUTH_MIN_FRAME);
        FUZZ_CHECK(before.highest != replay.highest || before.seen != replay.seen);
        FUZZ_CHECK(before.floor == replay.floor);
    } else {
        FUZZ_CHECK(body == nullptr && body_len == -3);
        FUZZ_CHECK(before.highest == replay.highest && before.seen == replay.seen &&
                   before.floor == replay.floor);
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auth_key_t key;
    FUZZ_CHECK(auth_key_init(&key, kTestKey, sizeof kTestKey - 1) == 0);
    if (size < 1) {
        return 0;
    }
    static const char kTopic[] = "agri/valve/7/cmd";
    if ((data[0] & 1U) == 0) {
        FUZZ_CHECK(open_once(&key, reinterpret_cast<const std::uint8_t*>(kTopic), sizeof kTopic - 1,
                             data + 1, size - 1) != AUTH_OK);
        return 0;
    }
    if (size < 7) {
        return 0;
    }
    const std::uint32_t counter =
        static_cast<std::uint32_t>(data[1]) | (static_cast<std::uint32_t>(data[2]) << 8) |
        (static_cast<std::uint32_t>(data[3]) << 16) | (static_cast<std::uint32_t>(data[4]) << 24);
    const std::uint8_t flip = data[5];
    std::size_t topic_len = data[6];
    topic_len = topic_len < size - 7 ? topic_len : size - 7;
    const std::uint8_t* topic = data + 7;
    const std::uint8_t* body = topic + topic_len;
    std::size_t body_len = size - 7 - topic_len;
    body_len = body_len < AUTH_MAX_BODY ? body_len : AUTH_MAX_BODY;
    std::uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    const int n = auth_seal(&key, reinterpret_cast<const char*>(topic),
                            static_cast<std::int32_t>(topic_len), 0x21, 0x80, counter, body,
                            static_cast<std::int32_t>(body_len), frame, sizeof frame);
    FUZZ_CHECK(n == AUTH_MIN_FRAME + static_cast<int>(body_len));
    const auto len = static_cast<std::size_t>(n);
    FUZZ_CHECK(protocol_verify(frame, static_cast<std::uint16_t>(len)));
    if (flip > 0) {
        const std::size_t at = (flip - 1U) % (len - 2);
        frame[at] ^= static_cast<std::uint8_t>(1U << (flip % 8U));
        protocol_put_le16(frame + len - 2,
                          protocol_crc16(frame, static_cast<std::uint16_t>(len - 2)));
        FUZZ_CHECK(open_once(&key, topic, topic_len, frame, len) != AUTH_OK);
        return 0;
    }
    // Counter 0 is never fresh: it is the floor of a window started at 0.
    const auth_result_t r = open_once(&key, topic, topic_len, frame, len);
    FUZZ_CHECK(r == (counter == 0 ? AUTH_TOO_OLD : AUTH_OK));
    auth_key_wipe(&key);
    return 0;
}
