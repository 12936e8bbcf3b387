// The CRC on the board, as the board's compiler builds it: known values, then
// random inputs against the bit-by-bit reference model and Boost.CRC as an
// independent oracle. Runs under QEMU through semihosting; prints a tally and
// exits 1 on any mismatch.
#include <boost/crc.hpp>
#include <cstdint>
#include <cstdio>

#include "board_tally.h"
#include "crc16_bitwise.h"

#include "mparse/protocol.h"

namespace {

board::Tally tally;

void expect(bool ok, const char* what, unsigned detail) { tally.expect(ok, what, detail); }

std::uint16_t boost_crc16(const std::uint8_t* data, std::size_t len)
{
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(data, len);
    return crc.checksum();
}

// A small linear congruential generator: the same inputs on every run.
std::uint32_t next_random(std::uint32_t* state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

}  // namespace

int main()
{
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    expect(protocol_crc16(check, 9) == 0x4B37, "123456789 gives 0x4B37", 0);
    expect(protocol_crc16(nullptr, 0) == 0xFFFF, "no bytes give 0xFFFF", 0);
    const std::uint8_t minimal[] = {0x55, 0xAA, 0x01, 0x0A, 0x00, 0x25, 0x00, 0x04};
    expect(protocol_crc16(minimal, 8) == 0xDA06, "the minimal frame's CRC", 0);

    static std::uint8_t block[601];
    std::uint32_t state = 20261231u;
    for (unsigned round = 0; round < 3000; ++round) {
        const auto len = static_cast<std::uint16_t>(next_random(&state) % sizeof block);
        // Start at an odd address now and then: the code must not care.
        std::uint8_t* data = block + (round & 1u);
        for (std::uint16_t i = 0; i < len; ++i) {
            data[i] = static_cast<std::uint8_t>(next_random(&state));
        }
        const std::uint16_t got = protocol_crc16(data, len);
        expect(got == mparse_test::crc16_bitwise(data, len), "equals the bitwise model", round);
        expect(got == boost_crc16(data, len), "equals Boost.CRC", round);
    }
    return tally.finish("crc on the board");
}
