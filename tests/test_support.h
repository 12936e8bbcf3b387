// Helpers the tests and fuzz targets share: the canary byte that fences
// buffers, and a frame assembled without the builder.
#ifndef MPARSE_TESTS_TEST_SUPPORT_H
#define MPARSE_TESTS_TEST_SUPPORT_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "mparse/protocol.h"

// Fills the bytes around a buffer; any that changes shows a write outside it.
constexpr std::uint8_t kCanary = 0xA5;

// A frame assembled here with a chosen SEQ and VER, independent of the
// builder's counter; LEN is the true length unless lenfield is non-zero.
inline std::vector<std::uint8_t> test_frame(std::uint8_t cmd,
                                            const std::vector<std::uint8_t>& payload,
                                            std::uint8_t seq, std::uint8_t ver = 0x01,
                                            std::uint16_t lenfield = 0)
{
    const auto total = static_cast<std::uint16_t>(payload.size() + PROTOCOL_MIN_FRAME_LEN);
    // Sized once and filled: g++ 12 -O3 warns falsely (-Warray-bounds) on an
    // insert after a short initializer list.
    std::vector<std::uint8_t> f(8 + payload.size());
    const std::uint8_t head[8] = {0x55, 0xAA, ver, 0, 0, cmd, 0x80, seq};
    std::copy(head, head + 8, f.begin());
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    protocol_put_le16(&f[3], lenfield != 0 ? lenfield : total);
    const std::uint16_t crc = protocol_crc16(f.data(), static_cast<std::uint16_t>(f.size()));
    f.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

#endif  // MPARSE_TESTS_TEST_SUPPORT_H
