// The slow reference model of protocol_crc16: CRC-16/MODBUS one bit at a
// time, eight shift steps a byte, no table. Host tests and the board tests
// hold the library's byte step against it.
#ifndef MPARSE_TESTS_CRC16_BITWISE_H
#define MPARSE_TESTS_CRC16_BITWISE_H

#include <cstddef>
#include <cstdint>

namespace mparse_test {

inline std::uint16_t crc16_bitwise(const std::uint8_t* data, std::size_t len)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ data[i]);
        for (int bit = 0; bit < 8; ++bit) {
            const bool low = (crc & 1U) != 0;
            crc = static_cast<std::uint16_t>(crc >> 1U);
            if (low) {
                crc = static_cast<std::uint16_t>(crc ^ 0xA001U);
            }
        }
    }
    return crc;
}

}  // namespace mparse_test

#endif  // MPARSE_TESTS_CRC16_BITWISE_H
