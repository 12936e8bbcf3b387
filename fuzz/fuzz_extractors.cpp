// Hostile notifications through both extractors. The input decides urc_len,
// topic_size, out_size and the notification bytes; each extractor's result is
// held against the reference field model, and every buffer is fenced.
//
// Input: [mode][k lo][k hi][topic_size][out_size lo][out_size hi] notification...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "fuzz_check.h"
#include "test_support.h"

#include "mparse/protocol.h"
#include "mparse/urc.h"

namespace {

// Turns each input into one set of arguments and one notification, then runs old_parse and
// new_parse on them. The reference model locates topic and payload once, and both checks work from
// that location. Each check predicts a length or a refusal by itself, calls its extractor on
// canary-filled buffers and hands both results to check_outcome. The two share no output buffers,
// so neither call can hide what the other wrote.
constexpr std::size_t kHeaderLen = 6;
constexpr std::size_t kFence = 16;
// A length is never negative, so finding this value afterwards proves that out_len was not
// written.
constexpr int kUntouched = -777;

// Arguments outside the contract, chosen by the high nibble of the first byte.
enum class BadArg {
    none,
    null_urc,
    negative_urc_len,
    null_out,
    negative_out_size,
    null_out_len,
    null_topic,
    zero_topic_size,
    negative_topic_size
};

struct Params {
    int urc_len;
    int topic_size;
    int out_size;
    BadArg bad;
};

// urc_len is the whole buffer (past any NUL), the text up to the first NUL,
// or any length in between, never beyond the bytes held.
Params decode_params(const std::uint8_t* data, const char* urc, std::size_t n)
{
    const auto k = static_cast<unsigned>(data[1] | (data[2] << 8));
    int urc_len = static_cast<int>(n);
    // The same byte also supplies the bad-argument selector. For example, 0x17 is 23: 23 % 3 = 2
    // takes the length from k, and 23 >> 4 = 1 selects null_urc.
    switch (data[0] % 3) {
        case 1:
            urc_len = static_cast<int>(std::strlen(urc));
            break;
        case 2:
            // Taking the remainder by n + 1 makes n itself reachable: with n = 10, k = 25 gives 3
            // and k = 10 gives 10.
            urc_len = static_cast<int>(k % (n + 1));
            break;
        default:
            break;
    }
    // At least 1, so that topic_size - 1 cannot wrap in check_new_parse and negating it gives a
    // truly negative size.
    const int topic_size = 1 + data[3] % 160;
    const int out_size = static_cast<int>((data[4] | (data[5] << 8)) % 400);
    const int selector = data[0] >> 4;
    // Nibbles 9 to 15 name no case and fall back to none, so half of the selector values leave the
    // arguments valid.
    const BadArg bad = selector <= static_cast<int>(BadArg::negative_topic_size)
                           ? static_cast<BadArg>(selector)
                           : BadArg::none;
    return {urc_len, topic_size, out_size, bad};
}

bool all_canary(const std::uint8_t* p, std::size_t n)
{
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == kCanary; });
}

// An extractor's result against the model: refused with out and out_len
// untouched, or the expected bytes from the payload's start, and nothing
// written past them.
void check_outcome(int rc, int out_len, const std::uint8_t* out, std::size_t cap,
                   const std::optional<std::size_t>& expected, const char* payload)
{
    // This must return before the comparison below, since callers pass a null payload when they
    // expect a refusal.
    if (!expected) {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(out_len == kUntouched);
        FUZZ_CHECK(all_canary(out, cap + kFence));
        return;
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(out_len >= 0 && static_cast<std::size_t>(out_len) == *expected);
    FUZZ_CHECK(std::memcmp(out, payload, *expected) == 0);
    FUZZ_CHECK(all_canary(out + *expected, cap + kFence - *expected));
}

// Models the reader that ends a payload at the next quote, so a 0x22 inside a binary frame cuts it
// short.
void check_old_parse(const char* urc, const Params& prm, const std::optional<fuzz::Location>& loc)
{
    const auto cap = static_cast<std::size_t>(prm.out_size);
    auto out = std::make_unique<std::uint8_t[]>(cap + kFence);
    std::memset(out.get(), kCanary, cap + kFence);
    int out_len = kUntouched;
    const BadArg bad = prm.bad;
    // Subtracting from -1 keeps the argument negative even when the decoded length or size is 0.
    const int rc = old_parse(bad == BadArg::null_urc ? nullptr : urc,
                             bad == BadArg::negative_urc_len ? -1 - prm.urc_len : prm.urc_len,
                             bad == BadArg::null_out ? nullptr : out.get(),
                             bad == BadArg::negative_out_size ? -1 - prm.out_size : prm.out_size,
                             bad == BadArg::null_out_len ? nullptr : &out_len);
    // The topic cases are absent because old_parse takes no topic; under them it must behave as
    // with valid arguments.
    const bool refused_args = bad == BadArg::null_urc || bad == BadArg::negative_urc_len ||
                              bad == BadArg::null_out || bad == BadArg::negative_out_size ||
                              bad == BadArg::null_out_len;

    std::optional<std::size_t> expected;
    if (!refused_args && loc && loc->payload_begin != std::string_view::npos) {
        const std::size_t start = loc->payload_begin;
        std::size_t stop = start;
        // Reaching urc_len ends the payload just as a quote does. The model located start without
        // regard to urc_len, so start may already lie at or past it; the loop then does not run
        // and an empty payload is expected.
        while (stop < static_cast<std::size_t>(prm.urc_len) && urc[stop] != '"') {
            ++stop;
        }
        // A payload that does not fit must be refused, not truncated: 5 bytes with an out_size of
        // 4 leave expected empty.
        if (stop - start <= cap) {
            expected = stop - start;
        }
    }
    check_outcome(rc, out_len, out.get(), cap, expected,
                  expected ? urc + loc->payload_begin : nullptr);
    if (expected) {
        FUZZ_CHECK(out_len <= prm.out_size && out_len <= prm.urc_len);
    }
}

// Models the reader that trusts the frame's own LEN field. The CRC plays no part, so a frame with
// a wrong one is still expected back.
std::optional<std::size_t> expected_frame_len(const char* urc, int urc_len, std::size_t start)
{
    // Five bytes reach through LEN at offsets 3 and 4. The subtraction is signed because start can
    // exceed urc_len, where an unsigned difference would wrap to a huge value.
    if (static_cast<long>(urc_len) - static_cast<long>(start) < 5) {
        return std::nullopt;
    }
    const auto* f = reinterpret_cast<const std::uint8_t*>(urc + start);
    // LEN is little-endian and counts the whole frame: bytes 0x2C 0x01 give 44 + 256 = 300, the
    // longest accepted.
    const std::size_t len = f[3] + 256u * f[4];
    if (f[0] != 0x55 || f[1] != 0xAA || len < 10 || len > 300 ||
        start + len > static_cast<std::size_t>(urc_len)) {
        return std::nullopt;
    }
    return len;
}

void check_new_parse(const char* urc, const Params& prm, const std::optional<fuzz::Location>& loc)
{
    // new_parse is given no output size, so the buffer has room for the longest frame and the
    // fence starts right after it.
    constexpr std::size_t cap = PROTOCOL_MAX_FRAME_LEN;
    auto out = std::make_unique<std::uint8_t[]>(cap + kFence);
    std::memset(out.get(), kCanary, cap + kFence);
    // Sized from the decoded topic_size even when zero or a negative size is passed below, so a
    // stray write still lands in canary bytes.
    const auto tcap = static_cast<std::size_t>(prm.topic_size);
    auto topic = std::make_unique<char[]>(tcap + kFence);
    std::memset(topic.get(), static_cast<int>(kCanary), tcap + kFence);
    int out_len = kUntouched;
    const BadArg bad = prm.bad;
    int topic_size = prm.topic_size;
    if (bad == BadArg::zero_topic_size) {
        topic_size = 0;
    } else if (bad == BadArg::negative_topic_size) {
        topic_size = -prm.topic_size;
    }
    const int rc = new_parse(bad == BadArg::null_urc ? nullptr : urc,
                             bad == BadArg::negative_urc_len ? -1 - prm.urc_len : prm.urc_len,
                             bad == BadArg::null_out ? nullptr : out.get(),
                             bad == BadArg::null_out_len ? nullptr : &out_len,
                             bad == BadArg::null_topic ? nullptr : topic.get(), topic_size);
    // negative_out_size is no error here, as there is no such argument to pass.
    const bool refused_args = bad != BadArg::none && bad != BadArg::negative_out_size;

    const auto* topic_bytes = reinterpret_cast<const std::uint8_t*>(topic.get());
    // The topic is judged apart from the payload: it must be stored even when the frame after it
    // is refused.
    if (!loc || refused_args) {
        FUZZ_CHECK(all_canary(topic_bytes, tcap + kFence));
    } else {
        // Once the topic is found it is stored, cut to topic_size - 1 and terminated.
        const std::size_t t = std::min(loc->topic_end - loc->topic_begin, tcap - 1);
        // With topic_size 4, the topic "valve" gives t = 3, so "val" and a terminator are expected
        // and the rest stays canary.
        FUZZ_CHECK(std::memcmp(topic.get(), urc + loc->topic_begin, t) == 0);
        FUZZ_CHECK(topic[t] == '\0');
        FUZZ_CHECK(all_canary(topic_bytes + t + 1, tcap + kFence - t - 1));
    }

    const std::optional<std::size_t> expected =
        !refused_args && loc && loc->payload_begin != std::string_view::npos
            ? expected_frame_len(urc, prm.urc_len, loc->payload_begin)
            : std::nullopt;
    check_outcome(rc, out_len, out.get(), cap, expected,
                  expected ? urc + loc->payload_begin : nullptr);
    if (expected) {
        FUZZ_CHECK(out_len >= PROTOCOL_MIN_FRAME_LEN && out_len <= PROTOCOL_MAX_FRAME_LEN);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < kHeaderLen) {
        return 0;
    }
    // The notification bytes plus one NUL in a block of exactly that size, so
    // AddressSanitizer sees the first byte read past it.
    const std::size_t n = size - kHeaderLen;
    auto urc = std::make_unique<char[]>(n + 1);
    std::memcpy(urc.get(), data + kHeaderLen, n);
    urc[n] = '\0';

    // Decoding has to wait for the terminator above, because one mode measures the text with
    // strlen.
    const Params prm = decode_params(data, urc.get(), n);
    const std::optional<fuzz::Location> loc = fuzz::reference_locate(urc.get());
    check_old_parse(urc.get(), prm, loc);
    check_new_parse(urc.get(), prm, loc);
    return 0;
}
