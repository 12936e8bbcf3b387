// Arbitrary bytes through the verifier, whose verdict must equal the frame
// rules evaluated independently (with a table-driven CRC).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"

#include "mparse/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 0xFFFF) {
        return 0;
    }
    // A block of exactly size bytes, so any read past the range is reported.
    auto bytes = std::make_unique<std::uint8_t[]>(size);
    if (size > 0) {
        std::memcpy(bytes.get(), data, size);
    }
    const std::uint8_t* f = bytes.get();
    const auto len = static_cast<std::uint16_t>(size);
    const bool verdict = protocol_verify(f, len);

    bool expected = size >= 10 && f[0] == 0x55 && f[1] == 0xAA && f[2] == 0x01 &&
                    static_cast<std::size_t>(f[3] + 256 * f[4]) == size;
    if (expected) {
        const unsigned stored = f[size - 2] + 256u * f[size - 1];
        expected = stored == fuzz::reference_crc16(f, size - 2);
    }
    FUZZ_CHECK(verdict == expected);
    FUZZ_CHECK(!protocol_verify(nullptr, len));
    return 0;
}
