// protocol_crc16 held against Boost.CRC's table-driven CRC-16/MODBUS.
#include <algorithm>
#include <boost/crc.hpp>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "mparse/protocol.h"

namespace {

using modbus_crc = boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true>;

// Each call builds a fresh crc object, so nothing carries over between inputs and an empty vector
// gives the initial 0xFFFF.
std::uint16_t boost_crc16(const std::vector<std::uint8_t>& bytes)
{
    modbus_crc crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

TEST(CrcOracle, MatchesBoostOnRandomInputsUpTo600Bytes)
{
    // A fixed seed keeps every run, and every failure, reproducible.
    std::mt19937 rng(20261231U);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
    // Both ends are included, so empty inputs can occur too.
    std::uniform_int_distribution<int> length(0, 600);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length(rng)));
        std::generate(bytes.begin(), bytes.end(),
                      [&] { return static_cast<std::uint8_t>(byte(rng)); });
        ASSERT_EQ(protocol_crc16(bytes.data(), static_cast<std::uint16_t>(bytes.size())),
                  boost_crc16(bytes))
            << "round " << round << ", " << bytes.size() << " bytes";
    }
}

// Appending a CRC low byte first brings the register to zero. With a CRC of 0x4B37, feeding 0x37
// clears the low byte and eight shifts leave 0x004B; feeding 0x4B then leaves 0.
TEST(CrcOracle, WholeValidFrameLeavesZeroResidue)
{
    std::mt19937 rng(7U);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible on purpose
    std::uniform_int_distribution<int> length(0, PROTOCOL_MAX_FRAME_LEN - PROTOCOL_MIN_FRAME_LEN);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(length(rng)));
        std::generate(payload.begin(), payload.end(),
                      [&] { return static_cast<std::uint8_t>(byte(rng)); });
        // Sized to the exact frame, so the residue below covers every byte of the vector and
        // nothing after the CRC.
        std::vector<std::uint8_t> frame(payload.size() + PROTOCOL_MIN_FRAME_LEN);
        const int len = build_frame(
            static_cast<std::uint8_t>(byte(rng)), static_cast<std::uint8_t>(byte(rng)),
            payload.data(), static_cast<std::uint16_t>(payload.size()), frame.data(), frame.size());
        ASSERT_EQ(len, static_cast<int>(frame.size()));
        ASSERT_EQ(protocol_crc16(frame.data(), static_cast<std::uint16_t>(len)), 0) << round;
        // Boost is needed as well: if build_frame and protocol_crc16 shared a wrong polynomial,
        // the check above would still give zero, but this one would not.
        ASSERT_EQ(boost_crc16(frame), 0) << round;
    }
}

}  // namespace
