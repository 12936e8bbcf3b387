// Runs protocol_crc16 over fixed pseudo-random blocks, for callgrind to count
// its instructions:  mparse_crc_callgrind <block length> <blocks>
// Prints the XOR of all CRCs so that no call can be optimised away.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mparse/protocol.h"

int main(int argc, char** argv)
{
    const long len = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300;
    const long blocks = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 1000;
    if (len < 0 || len > 0xFFFF || blocks < 1) {
        (void)std::fprintf(stderr, "usage: mparse_crc_callgrind <length 0..65535> <blocks >= 1>\n");
        return 2;
    }
    std::vector<std::uint8_t> data(static_cast<std::size_t>(len * blocks));
    std::uint32_t x = 2463534242U;
    for (auto& b : data) {  // xorshift32: same bytes on every run
        x ^= x << 13U;
        x ^= x >> 17U;
        x ^= x << 5U;
        b = static_cast<std::uint8_t>(x);
    }
    unsigned folded = 0;
    for (long i = 0; i < blocks; ++i) {
        folded ^= protocol_crc16(data.data() + i * len, static_cast<std::uint16_t>(len));
    }
    std::printf("%u blocks of %ld bytes, folded CRC 0x%04X\n", static_cast<unsigned>(blocks), len,
                folded);
    return 0;
}
