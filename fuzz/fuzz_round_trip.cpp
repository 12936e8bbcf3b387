// Frame -> notification -> frame. From the input: cmd, flags, a topic without
// quote or NUL, and up to 290 payload bytes. The length-driven reader must give
// the frame back byte for byte; the quote-delimited one must cut it at its
// first 0x22, and only an uncut frame may verify.
//
// Input: [cmd][flags][topic length] topic... payload...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"

#include "mparse/protocol.h"
#include "mparse/urc.h"

namespace {

constexpr std::size_t kMaxTopic = 100;
constexpr std::size_t kMaxPayload = PROTOCOL_MAX_FRAME_LEN - PROTOCOL_MIN_FRAME_LEN;
constexpr int kUrcSize = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    const std::uint8_t cmd = data[0];
    const std::uint8_t flags = data[1];
    const std::size_t topic_len = std::min<std::size_t>(data[2] % (kMaxTopic + 1), size - 3);
    char topic[kMaxTopic + 1];
    for (std::size_t i = 0; i < topic_len; ++i) {
        const auto c = static_cast<char>(data[3 + i]);
        topic[i] = (c == '"' || c == '\0') ? '_' : c;
    }
    topic[topic_len] = '\0';
    const std::uint8_t* payload = data + 3 + topic_len;
    const std::size_t payload_len = std::min(size - 3 - topic_len, kMaxPayload);

    std::uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    const int flen = build_frame(cmd, flags, payload, static_cast<std::uint16_t>(payload_len),
                                 frame, sizeof frame);
    FUZZ_CHECK(flen == static_cast<int>(payload_len) + PROTOCOL_MIN_FRAME_LEN);
    FUZZ_CHECK(protocol_verify(frame, static_cast<std::uint16_t>(flen)));
    FUZZ_CHECK(fuzz::reference_crc16(frame, static_cast<std::size_t>(flen)) == 0);

    char urc[kUrcSize];
    const int ulen = build_urc(topic, frame, flen, urc, kUrcSize);
    FUZZ_CHECK(ulen == 15 + static_cast<int>(topic_len) + 3 + flen + 1);

    std::uint8_t by_len[PROTOCOL_MAX_FRAME_LEN];
    int by_len_count = -1;
    char topic_back[128];
    FUZZ_CHECK(new_parse(urc, ulen, by_len, &by_len_count, topic_back, sizeof topic_back) == 0);
    FUZZ_CHECK(by_len_count == flen);
    FUZZ_CHECK(std::memcmp(by_len, frame, static_cast<std::size_t>(flen)) == 0);
    FUZZ_CHECK(std::strcmp(topic_back, topic) == 0);

    const auto* first_quote =
        static_cast<const std::uint8_t*>(std::memchr(frame, '"', static_cast<std::size_t>(flen)));
    const int cut = first_quote != nullptr ? static_cast<int>(first_quote - frame) : flen;
    std::uint8_t by_quote[PROTOCOL_MAX_FRAME_LEN];
    int by_quote_count = -1;
    FUZZ_CHECK(old_parse(urc, ulen, by_quote, sizeof by_quote, &by_quote_count) == 0);
    FUZZ_CHECK(by_quote_count == cut);
    FUZZ_CHECK(std::memcmp(by_quote, frame, static_cast<std::size_t>(cut)) == 0);
    FUZZ_CHECK(protocol_verify(by_quote, static_cast<std::uint16_t>(by_quote_count)) ==
               (first_quote == nullptr));
    return 0;
}
