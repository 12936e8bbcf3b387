// Both builders with input-chosen lengths, capacities and null pointers. The
// builder must refuse exactly what does not fit or breaks its contract, write
// nothing past the capacity, leave the buffer as it was on a frame refusal, and
// spend a sequence number only on a frame it built.
//
// Input: [switches][payload_len lo][payload_len hi][out_size lo][out_size hi]
//        [buf_size lo][buf_size hi][topic length] topic... payload bytes...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "test_support.h"

#include "mparse/protocol.h"
#include "mparse/urc.h"

namespace {

constexpr std::size_t kHeaderLen = 8;
constexpr std::size_t kFence = 16;
constexpr std::size_t kMaxTopic = 64;

unsigned le16(const std::uint8_t* p) { return static_cast<unsigned>(p[0] | (p[1] << 8)); }

bool all_canary(const std::uint8_t* p, std::size_t n)
{
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == kCanary; });
}

// The SEQ the next successful build will carry; spends one value.
std::uint8_t next_seq()
{
    std::uint8_t probe[PROTOCOL_MIN_FRAME_LEN];
    FUZZ_CHECK(build_frame(0, 0, nullptr, 0, probe, sizeof probe) == PROTOCOL_MIN_FRAME_LEN);
    return static_cast<std::uint8_t>(probe[7] + 1);
}

// Checks one build against the contract. Copies the built frame (its first
// 300 bytes at most) to frame_copy and returns how many bytes it copied, or -1
// when the build was refused.
int check_build_frame(std::uint8_t switches, const std::uint8_t* payload_source,
                      std::size_t available, unsigned payload_len, std::size_t out_size,
                      std::uint8_t* frame_copy)
{
    const bool null_payload = (switches & 1u) != 0;
    const bool null_out = (switches & 2u) != 0;
    // The payload pointer always covers payload_len bytes: extend what the input holds.
    auto payload = std::make_unique<std::uint8_t[]>(payload_len + 1);
    std::memset(payload.get(), 0x22, payload_len + 1);
    std::memcpy(payload.get(), payload_source, std::min<std::size_t>(available, payload_len));

    auto out = std::make_unique<std::uint8_t[]>(out_size + kFence);
    std::memset(out.get(), kCanary, out_size + kFence);
    const std::uint8_t seq = next_seq();
    const int len = build_frame(0x5A, switches, null_payload ? nullptr : payload.get(),
                                static_cast<std::uint16_t>(payload_len),
                                null_out ? nullptr : out.get(), out_size);

    const std::size_t total = payload_len + 10u;
    const bool must_refuse =
        null_out || (null_payload && payload_len != 0) || total > 0xFFFF || out_size < total;
    FUZZ_CHECK(all_canary(out.get() + std::min(out_size, total), kFence));
    if (must_refuse) {
        FUZZ_CHECK(len == -1);
        FUZZ_CHECK(all_canary(out.get(), out_size + kFence));
        FUZZ_CHECK(next_seq() == static_cast<std::uint8_t>(seq + 1));
        return -1;
    }
    FUZZ_CHECK(len == static_cast<int>(total));
    FUZZ_CHECK(out[7] == seq);
    FUZZ_CHECK(protocol_get_le16(out.get() + 3) == total);
    // The CRC of the near-64 KiB frames is left to the builder alone: checking it
    // twice more per run would slow the whole target tenfold.
    if (total <= 1024) {
        FUZZ_CHECK(protocol_verify(out.get(), static_cast<std::uint16_t>(len)));
        FUZZ_CHECK(fuzz::reference_crc16(out.get(), total) == 0);
    }
    if (payload_len != 0) {
        FUZZ_CHECK(std::memcmp(out.get() + 8, payload.get(), payload_len) == 0);
    }
    const std::size_t keep = std::min<std::size_t>(total, PROTOCOL_MAX_FRAME_LEN);
    std::memcpy(frame_copy, out.get(), keep);
    return static_cast<int>(keep);
}

void check_build_urc(std::uint8_t switches, const char* topic, const std::uint8_t* data,
                     int data_len, int buf_size)
{
    const bool null_topic = (switches & 4u) != 0;
    const bool null_buf = (switches & 8u) != 0;
    const bool null_data = (switches & 16u) != 0;
    const auto cap = static_cast<std::size_t>(std::max(buf_size, 0));
    auto buf = std::make_unique<std::uint8_t[]>(cap + kFence);
    std::memset(buf.get(), kCanary, cap + kFence);
    char* text = reinterpret_cast<char*>(buf.get());

    const int n = build_urc(null_topic ? nullptr : topic, null_data ? nullptr : data, data_len,
                            null_buf ? nullptr : text, buf_size);
    FUZZ_CHECK(all_canary(buf.get() + cap, kFence));

    const bool bad_args =
        null_topic || null_buf || buf_size < 0 || data_len < 0 || (null_data && data_len != 0);
    if (bad_args) {
        FUZZ_CHECK(n == -1);
        FUZZ_CHECK(all_canary(buf.get(), cap + kFence));
        return;
    }
    const std::size_t prefix = 15 + std::strlen(topic) + 3;
    const std::size_t needed = prefix + static_cast<std::size_t>(data_len) + 2;
    if (cap < needed) {
        FUZZ_CHECK(n == -1);
        return;
    }
    FUZZ_CHECK(n == static_cast<int>(needed - 1));
    FUZZ_CHECK(std::memcmp(text, "+QMTRECV: 1,0,\"", 15) == 0);
    FUZZ_CHECK(std::memcmp(text + 15, topic, std::strlen(topic)) == 0);
    FUZZ_CHECK(std::memcmp(text + prefix - 3, "\",\"", 3) == 0);
    if (data_len > 0) {
        FUZZ_CHECK(std::memcmp(text + prefix, data, static_cast<std::size_t>(data_len)) == 0);
    }
    FUZZ_CHECK(text[n - 1] == '"' && text[n] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < kHeaderLen) {
        return 0;
    }
    const std::uint8_t switches = data[0];
    // Mostly small lengths; with the high bit, lengths whose LEN reaches past 16 bits.
    const unsigned payload_len =
        (switches & 0x80u) != 0 ? 65500u + le16(data + 1) % 36u : le16(data + 1) % 400u;
    const std::size_t out_size = le16(data + 3) % 420u + ((switches & 0x80u) != 0 ? 65500u : 0u);
    // buf_size may be negative: its top bit is taken as the sign.
    const int buf_size = (switches & 0x40u) != 0 ? -static_cast<int>(le16(data + 5) % 8u)
                                                 : static_cast<int>(le16(data + 5) % 600u);
    const std::size_t topic_len =
        std::min<std::size_t>(data[7] % (kMaxTopic + 1), size - kHeaderLen);
    char topic[kMaxTopic + 1];
    for (std::size_t i = 0; i < topic_len; ++i) {
        const auto c = static_cast<char>(data[kHeaderLen + i]);
        topic[i] = (c == '"' || c == '\0') ? '_' : c;
    }
    topic[topic_len] = '\0';
    const std::uint8_t* rest = data + kHeaderLen + topic_len;
    const std::size_t rest_len = size - kHeaderLen - topic_len;

    std::uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    const int flen = check_build_frame(switches, rest, rest_len, payload_len, out_size, frame);
    // A refused frame still gives build_urc something to wrap: the raw input,
    // with a negative length when the switches ask for one.
    const int data_len = flen >= 0 ? flen
                         : (switches & 0x20u) != 0
                             ? -1
                             : static_cast<int>(std::min<std::size_t>(rest_len, 300));
    check_build_urc(switches, topic, flen >= 0 ? frame : rest, data_len, buf_size);
    return 0;
}
