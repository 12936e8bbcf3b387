// Bitwise formulations of CRC-16/MODBUS, eight shift steps per byte and no
// table, kept beside the library's byte step (its table entry computed, not
// stored) to show what that step saves. Only the way each bit step picks the
// polynomial differs.
#ifndef MPARSE_BENCH_CRC_FORMS_H
#define MPARSE_BENCH_CRC_FORMS_H

#include <cstddef>
#include <cstdint>

#include "crc16_bitwise.h"

namespace bench {

// if/else on the low bit, 16-bit working value: the literal textbook form,
// the tests' reference model.
inline std::uint16_t crc_if_else(const std::uint8_t* data, std::size_t len)
{
    return mparse_test::crc16_bitwise(data, len);
}

// A mask made by negating the low bit: and, neg, and, xor on the chain.
inline std::uint16_t crc_negate_mask(const std::uint8_t* data, std::size_t len)
{
    std::uint32_t crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1U) ^ (0xA001U & (0U - (crc & 1U)));
        }
    }
    return static_cast<std::uint16_t>(crc);
}

// The low bit times the polynomial: a multiply on the chain.
inline std::uint16_t crc_multiply(const std::uint8_t* data, std::size_t len)
{
    std::uint32_t crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1U) ^ ((crc & 1U) * 0xA001U);
        }
    }
    return static_cast<std::uint16_t>(crc);
}

// The polynomial or zero chosen first, then shifted in: select, xor.
inline std::uint16_t crc_select_constant(const std::uint8_t* data, std::size_t len)
{
    std::uint32_t crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint32_t poly = (crc & 1U) != 0 ? 0xA001U : 0U;
            crc = (crc >> 1U) ^ poly;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

}  // namespace bench

#endif  // MPARSE_BENCH_CRC_FORMS_H
