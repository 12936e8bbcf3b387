// Shared pieces of the fuzz targets: a check that stops the run, and
// independent reference models the targets compare the library against.
#ifndef MPARSE_FUZZ_FUZZ_CHECK_H
#define MPARSE_FUZZ_FUZZ_CHECK_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

// Aborts with the failed condition, so that libFuzzer keeps the input and the
// replay driver exits non-zero.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            (void)std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, \
                               __LINE__);                                                  \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)

// The entry point every target defines and libFuzzer or the replay driver calls.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzz {

// Table-driven CRC-16/MODBUS: a second formulation to hold the bitwise one against.
inline std::uint16_t reference_crc16(const std::uint8_t* data, std::size_t len)
{
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            unsigned v = i;
            for (int k = 0; k < 8; ++k) {
                v = (v & 1u) != 0 ? (v >> 1) ^ 0xA001u : v >> 1;
            }
            t[i] = static_cast<std::uint16_t>(v);
        }
        return t;
    }();
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFFu];
    }
    return static_cast<std::uint16_t>(crc);
}

// Where the topic and the payload of a notification lie, as offsets.
struct Location {
    std::size_t topic_begin;
    std::size_t topic_end;      // the topic's closing quote
    std::size_t payload_begin;  // npos when no quote opens a payload
};

// Finds the topic (nullopt when there is none) and the payload's first byte.
// The field rules of the notification, written with string_view searches over
// the text up to its first NUL rather than with pointer scans.
inline std::optional<Location> reference_locate(const char* text)
{
    const std::string_view s(text);
    std::size_t i = s.find("+QMTRECV:");
    if (i == std::string_view::npos) {
        return std::nullopt;
    }
    i = s.find_first_not_of(" ,", i + 9);
    for (int field = 0; field < 2 && i != std::string_view::npos; ++field) {
        i = s.find_first_of(",\"", i);
        if (i != std::string_view::npos) {
            i = s.find_first_not_of(',', i);
        }
    }
    if (i == std::string_view::npos || s[i] != '"') {
        return std::nullopt;
    }
    const std::size_t topic_begin = i + 1;
    const std::size_t topic_end = s.find('"', topic_begin);
    if (topic_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t quote = s.find_first_not_of(" ,", topic_end + 1);
    if (quote == std::string_view::npos || s[quote] != '"') {
        return Location{topic_begin, topic_end, std::string_view::npos};
    }
    return Location{topic_begin, topic_end, quote + 1};
}

}  // namespace fuzz

#endif  // MPARSE_FUZZ_FUZZ_CHECK_H
