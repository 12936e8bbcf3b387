// The portable CRC-16/MODBUS step loop: the reference form on every target,
// and the form protocol_crc16 takes where no core-specific one exists.
#ifndef MPARSE_PROTOCOL_CRC16_PORTABLE_H
#define MPARSE_PROTOCOL_CRC16_PORTABLE_H

#include <stdint.h>

namespace mparse_detail {

// One shift step per bit, eight per byte, no table. Each step's result feeds
// the next, so the step's dependency chain sets the speed. Written as "shift,
// then pick the shifted value with or without the polynomial", g++ and clang
// both emit shr -> xor -> cmov on x86-64: three single-cycle operations, with
// the low-bit test off the chain. The forms that build a mask from the low bit
// (negate or multiply) add one or two operations to the chain, and a plain
// if/else becomes a mispredicted branch on some compilers. The 32-bit working
// value avoids 16-bit partial-register operations.
inline uint16_t crc16_portable(const uint8_t* data, uint16_t len)
{
    uint32_t crc = 0xFFFFu;
    for (uint16_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const uint32_t shifted = crc >> 1u;
            crc = (crc & 1u) != 0 ? shifted ^ 0xA001u : shifted;
        }
    }
    return static_cast<uint16_t>(crc);
}

}  // namespace mparse_detail

#endif  // MPARSE_PROTOCOL_CRC16_PORTABLE_H
