/*
 * Checks the frame builders, the CRC and the two verifiers against literal byte strings, a slow
 * reference CRC and deliberately damaged frames. Frames from build_frame and build_frame_in_place
 * carry a sequence number from one process-wide counter, so the helpers first read or move that
 * counter and the tests then compare whole frames. Since the counter outlives a test, no test
 * assumes its starting value. Refusals are judged three ways: the return value, an untouched
 * canary-filled buffer and an unspent sequence number. The verifier tests start from two literal
 * valid frames and change one aspect at a time.
 */
#include "mparse/protocol.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crc16_bitwise.h"
#include "test_names.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The sequence number the next successful build will stamp. Costs one build.
std::uint8_t next_seq()
{
    // The buffer holds exactly an empty frame, so this also exercises the tightest capacity that
    // build_frame accepts. EXPECT is used because gtest's ASSERT macros return without a value and
    // so cannot stand in a function that returns one.
    std::uint8_t frame[PROTOCOL_MIN_FRAME_LEN];
    EXPECT_EQ(build_frame(0, 0, nullptr, 0, frame, sizeof frame), 10);
    // SEQ sits at offset 7. The cast brings the sum back to 8 bits: after a frame stamped 255 the
    // result is 0, not 256.
    return static_cast<std::uint8_t>(frame[7] + 1);
}

// Builds throw-away frames until the next build carries SEQ want.
void advance_seq_to(std::uint8_t want)
{
    // This build spends a number as well; next already accounts for it.
    const std::uint8_t next = next_seq();
    std::uint8_t frame[PROTOCOL_MIN_FRAME_LEN];
    // The subtraction is taken modulo 256, so a target behind the counter is reached by going
    // round. With next 250 and want 4, n is 10: the builds stamp 250 to 255 and 0 to 3, and the
    // following one carries 4. When want equals next, no frame is built.
    for (std::uint8_t n = static_cast<std::uint8_t>(want - next); n != 0; --n) {
        // A failed ASSERT leaves only this helper, not the test that called it; the caller goes on
        // and then fails on its own comparison.
        ASSERT_EQ(build_frame(0, 0, nullptr, 0, frame, sizeof frame), 10);
    }
}

TEST(Crc16, MatchesModbusCheckValues)
{
    const std::string check = "123456789";
    EXPECT_EQ(protocol_crc16(reinterpret_cast<const std::uint8_t*>(check.data()), 9), 0x4B37);
    // With no bytes to process the result is the initial register value, and the null pointer must
    // not be read.
    EXPECT_EQ(protocol_crc16(nullptr, 0), 0xFFFF);
}

// The byte step against the bit-by-bit model: every one- and two-byte input
// (the second byte meets all 256 values of the first step's result), then
// random inputs of every length up to 600 bytes at both address parities.
TEST(Crc16, EqualsTheBitwiseModel)
{
    for (unsigned v = 0; v < 0x10000U; ++v) {
        // The high half of v comes first, so for v below 0x100 the second byte alone runs through
        // all 256 values. That is what lets two + 1 serve as the one-byte input further down.
        const std::uint8_t two[] = {static_cast<std::uint8_t>(v >> 8),
                                    static_cast<std::uint8_t>(v)};
        ASSERT_EQ(protocol_crc16(two, 2), mparse_test::crc16_bitwise(two, 2)) << v;
        if (v < 0x100U) {
            ASSERT_EQ(protocol_crc16(two + 1, 1), mparse_test::crc16_bitwise(two + 1, 1)) << v;
        }
    }
    std::mt19937 rng(20270101U);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible on purpose
    // The standard does not define uniform_int_distribution for 8-bit types, so the draw is an int
    // that is narrowed afterwards.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes block(602);
    for (std::size_t len = 0; len <= 600; ++len) {
        std::generate(block.begin(), block.end(),
                      [&] { return static_cast<std::uint8_t>(byte(rng)); });
        // Odd lengths start one byte in and even ones at the start. The furthest byte touched is
        // index 599, for lengths 599 and 600 alike, which stays inside the block.
        const std::uint8_t* data = block.data() + (len & 1U);
        ASSERT_EQ(protocol_crc16(data, static_cast<std::uint16_t>(len)),
                  mparse_test::crc16_bitwise(data, len))
            << len << " bytes";
    }
}

// One build call and the exact bytes it must give. seq is not an argument of build_frame: the test
// has to bring the counter to it first. payload is borrowed, so it must point to storage that
// outlives the row, or be null.
struct KnownFrame {
    const char* what;
    std::uint8_t cmd;
    std::uint8_t flags;
    std::uint8_t seq;
    const std::uint8_t* payload;
    std::uint16_t payload_len;
    Bytes expected;
};

constexpr std::uint8_t kClean[] = {0x11, 0x33, 0x44, 0x55, 0x66};
constexpr std::uint8_t kQuotes[] = {0x22, 0x22, 0x22, 0x22};
constexpr std::uint8_t kOpen[] = {0x01, 0x00, 0x22, 0x64, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x3C};
// The byte is there only to give a valid address; were it copied despite length 0, the frame would
// differ from the expected ten bytes.
constexpr std::uint8_t kNothing[1] = {0xEE};  // non-null pointer, length 0

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of
// KnownFrame. Without it a failing row would be printed as raw bytes, pointer values included.
void PrintTo(const KnownFrame& row, std::ostream* os) { *os << row.what; }

class BuildFrameKnown : public ::testing::TestWithParam<KnownFrame> {};

TEST_P(BuildFrameKnown, WritesExactBytes)
{
    const KnownFrame& k = GetParam();
    advance_seq_to(k.seq);
    // The four spare bytes are also offered as capacity, so the builder has to stop at the end of
    // the frame and not at the end of the buffer.
    Bytes out(k.expected.size() + 4, kCanary);
    const int len = build_frame(k.cmd, k.flags, k.payload, k.payload_len, out.data(), out.size());
    // This has to be an ASSERT: the iterator arithmetic below would leave the buffer if len were
    // -1 or too large.
    ASSERT_EQ(len, static_cast<int>(k.expected.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), k.expected);
    EXPECT_EQ(Bytes(out.begin() + len, out.end()), Bytes(4, kCanary)) << "wrote past the frame";
    EXPECT_TRUE(protocol_verify(out.data(), static_cast<std::uint16_t>(len)));
}

// LEN counts the whole frame, low byte first: the clean payload gives 8 header bytes + 5 + 2 CRC
// bytes = 15, written 0F 00. The CRC is low byte first too, so AD 5E stands for 0x5EAD. The first
// two rows expect the same bytes, as the pointer has no influence at length 0. The quote row shows
// that 0x22 goes into the frame unescaped.
INSTANTIATE_TEST_SUITE_P(
    Frames, BuildFrameKnown,
    ::testing::Values(
        KnownFrame{"empty payload",
                   0x25,
                   0x00,
                   4,
                   kNothing,
                   0,
                   {0x55, 0xAA, 0x01, 0x0A, 0x00, 0x25, 0x00, 0x04, 0x06, 0xDA}},
        KnownFrame{"null payload",
                   0x25,
                   0x00,
                   4,
                   nullptr,
                   0,
                   {0x55, 0xAA, 0x01, 0x0A, 0x00, 0x25, 0x00, 0x04, 0x06, 0xDA}},
        KnownFrame{"clean payload",
                   0x03,
                   0x80,
                   0,
                   kClean,
                   5,
                   {0x55, 0xAA, 0x01, 0x0F, 0x00, 0x03, 0x80, 0x00, 0x11, 0x33, 0x44, 0x55, 0x66,
                    0xAD, 0x5E}},
        KnownFrame{
            "quote payload",
            0x03,
            0x80,
            1,
            kQuotes,
            4,
            {0x55, 0xAA, 0x01, 0x0E, 0x00, 0x03, 0x80, 0x01, 0x22, 0x22, 0x22, 0x22, 0xB5, 0x7A}},
        KnownFrame{
            "open command", 0x01, 0x80, 2, kOpen, 10, {0x55, 0xAA, 0x01, 0x14, 0x00, 0x01, 0x80,
                                                       0x02, 0x01, 0x00, 0x22, 0x64, 0xFF, 0x00,
                                                       0x00, 0x00, 0x00, 0x3C, 0x13, 0xBC}}),
    [](const ::testing::TestParamInfo<KnownFrame>& p) { return test_name(p.param.what); });

// A reflected CRC without a final XOR, appended low byte first, brings the register to zero when
// it is run over data and CRC together. Swapped CRC bytes or a CRC over the wrong range would
// leave a non-zero residue here.
TEST(BuildFrame, CrcOverWholeFrameLeavesZeroResidue)
{
    Bytes payload(200);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The factor 37 is odd, so the 200 values are all different modulo 256 and a misplaced
        // payload byte changes the result.
        payload[i] = static_cast<std::uint8_t>(i * 37u + 11u);
    }
    Bytes out(210);
    ASSERT_EQ(build_frame(0x7E, 0x5A, payload.data(), 200, out.data(), out.size()), 210);
    EXPECT_EQ(protocol_crc16(out.data(), 210), 0);
}

TEST(BuildFrame, ExactCapacitySucceedsOneLessIsRefusedWithoutSpendingSeq)
{
    // Reading the number beforehand is what makes the last check possible: the refused call in
    // between must not move it.
    const std::uint8_t seq = next_seq();
    Bytes out(15, kCanary);
    EXPECT_EQ(build_frame(0x03, 0x80, kClean, 5, out.data(), 14), -1);
    EXPECT_EQ(out, Bytes(15, kCanary)) << "a refused build wrote into the buffer";

    EXPECT_EQ(build_frame(0x03, 0x80, kClean, 5, out.data(), 15), 15);
    EXPECT_EQ(out[7], seq) << "the refused build consumed a sequence number";
}

// Names the payload instead of holding a pointer, because the huge buffer exists only while the
// test body runs and a row is created long before that.
enum class PayloadKind { null, short_one, huge };

// One call that must fail. Each row has a single reason for refusal, so a missing check cannot
// hide behind another one.
struct Refusal {
    const char* what;
    PayloadKind payload;
    std::uint16_t payload_len;
    bool null_out;
};

void PrintTo(const Refusal& row, std::ostream* os) { *os << row.what; }

class BuildFrameRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(BuildFrameRefusal, ReturnsMinusOneWritesNothingKeepsSeq)
{
    const Refusal& r = GetParam();
    // 65535 bytes cover the longest payload_len in the rows, so even a builder that wrongly went
    // on would read valid memory and fail by its result.
    const Bytes huge(0xFFFF, 0x22);
    const std::uint8_t* payload = nullptr;
    if (r.payload == PayloadKind::short_one) {
        payload = kClean;
    } else if (r.payload == PayloadKind::huge) {
        payload = huge.data();
    }

    const std::uint8_t seq = next_seq();
    // 65552 bytes exceed the 65545 that the longest row would need, so capacity can never be the
    // reason for the refusal.
    Bytes out(0x10000 + 16, kCanary);  // room for any frame the call could write
    const int len = build_frame(0x01, 0x02, payload, r.payload_len,
                                r.null_out ? nullptr : out.data(), out.size());
    EXPECT_EQ(len, -1) << r.what;
    EXPECT_EQ(out, Bytes(out.size(), kCanary)) << r.what;
    // The second next_seq builds one frame itself. If the refused call spent nothing, that frame
    // carries seq and the result is seq + 1; a spent number would give seq + 2.
    EXPECT_EQ(next_seq(), static_cast<std::uint8_t>(seq + 1)) << r.what << " consumed a SEQ value";
}

// LEN is a 16-bit field. A payload of 65526 bytes makes 65536, which would wrap to 0, and 65535
// bytes make 65545, which would wrap to 9.
INSTANTIATE_TEST_SUITE_P(
    Args, BuildFrameRefusal,
    ::testing::Values(Refusal{"null payload with a length", PayloadKind::null, 4, false},
                      Refusal{"null out", PayloadKind::short_one, 5, true},
                      Refusal{"LEN would be 65536", PayloadKind::huge, 65526, false},
                      Refusal{"LEN would be 65545", PayloadKind::huge, 65535, false}));

// 65525 payload bytes plus 10 give 65535, the highest value LEN can hold; one byte more is the
// first refused row above.
TEST(BuildFrame, LargestFrameThatFitsLen)
{
    Bytes payload(65525, 0x00);
    Bytes out(65535);
    ASSERT_EQ(build_frame(0x01, 0x00, payload.data(), 65525, out.data(), out.size()), 65535);
    EXPECT_EQ(out[3], 0xFF);
    EXPECT_EQ(out[4], 0xFF);
    EXPECT_TRUE(protocol_verify(out.data(), 65535));
}

TEST(BuildFrame, SeqCountsUpAndWrapsFrom255To0)
{
    std::uint8_t frame[PROTOCOL_MIN_FRAME_LEN];
    ASSERT_EQ(build_frame(0, 0, nullptr, 0, frame, sizeof frame), 10);
    std::uint8_t previous = frame[7];
    bool wrapped = false;
    // 300 builds exceed the 256 values of the counter, so the step from 255 to 0 occurs wherever
    // the counter stood at the start, also when tests run in another order.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(build_frame(0, 0, nullptr, 0, frame, sizeof frame), 10);
        ASSERT_EQ(frame[7], static_cast<std::uint8_t>(previous + 1));
        wrapped = wrapped || (previous == 255 && frame[7] == 0);
        previous = frame[7];
    }
    EXPECT_TRUE(wrapped);
}

// Each caller's own counter: stamped, advanced, never the process-wide one.
TEST(BuildFrameR, StampsAndAdvancesTheCallersCounter)
{
    // Starting at 254 puts the wrap within three builds: they stamp 254, 255 and 0 and leave a at
    // 1. The build with b in between shows that the two counters do not mix.
    std::uint8_t a = 254;
    std::uint8_t b = 7;
    const std::uint8_t process_seq = next_seq();
    std::uint8_t frame[PROTOCOL_MIN_FRAME_LEN + 5];
    ASSERT_EQ(build_frame_r(&a, 0x03, 0x80, kClean, 5, frame, sizeof frame), 15);
    EXPECT_EQ(frame[7], 254);
    EXPECT_TRUE(protocol_verify(frame, 15));
    ASSERT_EQ(build_frame_r(&b, 0x03, 0x80, kClean, 5, frame, sizeof frame), 15);
    EXPECT_EQ(frame[7], 7);
    ASSERT_EQ(build_frame_r(&a, 0x03, 0x80, kClean, 5, frame, sizeof frame), 15);
    EXPECT_EQ(frame[7], 255);
    ASSERT_EQ(build_frame_r(&a, 0x03, 0x80, kClean, 5, frame, sizeof frame), 15);
    EXPECT_EQ(frame[7], 0) << "255 wraps to 0";
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 8);
    EXPECT_EQ(next_seq(), static_cast<std::uint8_t>(process_seq + 1))
        << "build_frame_r moved the process-wide counter";
}

// Each call breaks one argument and keeps the others valid: counter pointer, capacity of 14 for 15
// bytes, payload pointer, output pointer. The shared counter and buffer are checked once at the
// end, so a trace left by any of the calls would show.
TEST(BuildFrameR, RefusalsLeaveTheCounterAndTheBuffer)
{
    std::uint8_t seq = 42;
    Bytes out(PROTOCOL_MIN_FRAME_LEN + 5, kCanary);
    EXPECT_EQ(build_frame_r(nullptr, 1, 2, kClean, 5, out.data(), out.size()), -1);
    EXPECT_EQ(build_frame_r(&seq, 1, 2, kClean, 5, out.data(), out.size() - 1), -1);
    EXPECT_EQ(build_frame_r(&seq, 1, 2, nullptr, 5, out.data(), out.size()), -1);
    EXPECT_EQ(build_frame_r(&seq, 1, 2, kClean, 5, nullptr, out.size()), -1);
    EXPECT_EQ(seq, 42);
    EXPECT_EQ(out, Bytes(out.size(), kCanary));
}

// A payload already in place gets the same frame as one copied in, and a
// refusal writes nothing around it.
TEST(BuildFrameInPlace, FramesThePayloadWhereItStands)
{
    // Both counters start at 9 so that SEQ, and with it the CRC, agrees and the two frames can be
    // compared as a whole.
    std::uint8_t seq_a = 9;
    std::uint8_t seq_b = 9;
    Bytes copied(PROTOCOL_MIN_FRAME_LEN + 5);
    ASSERT_EQ(build_frame_r(&seq_a, 0x03, 0x80, kClean, 5, copied.data(), copied.size()), 15);
    Bytes in_place(PROTOCOL_MIN_FRAME_LEN + 5, kCanary);
    // The caller has to put the payload right behind the header, at offset PROTOCOL_HEADER_SIZE,
    // before the call; the builder then fills in the bytes around it.
    std::copy(kClean, kClean + 5, in_place.begin() + PROTOCOL_HEADER_SIZE);
    ASSERT_EQ(build_frame_in_place_r(&seq_b, 0x03, 0x80, 5, in_place.data(), in_place.size()), 15);
    EXPECT_EQ(in_place, copied);
    EXPECT_EQ(seq_b, 10);
    const std::uint8_t process_seq = next_seq();
    // The old frame is overwritten on purpose. With no payload the CRC moves to offsets 8 and 9,
    // over the former payload, and the bytes from 10 on lie outside the capacity given.
    ASSERT_EQ(build_frame_in_place(0x25, 0x00, 0, in_place.data(), 10), 10);
    EXPECT_EQ(in_place[7], process_seq) << "the process-wide counter";
    EXPECT_TRUE(protocol_verify(in_place.data(), 10));

    Bytes out(PROTOCOL_MIN_FRAME_LEN + 5, kCanary);
    EXPECT_EQ(build_frame_in_place_r(&seq_b, 1, 2, 5, out.data(), out.size() - 1), -1);
    EXPECT_EQ(build_frame_in_place_r(nullptr, 1, 2, 5, out.data(), out.size()), -1);
    EXPECT_EQ(build_frame_in_place_r(&seq_b, 1, 2, 5, nullptr, out.size()), -1);
    // SIZE_MAX takes the capacity check out of play, so the length limit alone has to refuse:
    // 65535 + 10 is 65545. The real buffer has 15 bytes, so the refusal must come before the first
    // write.
    EXPECT_EQ(build_frame_in_place_r(&seq_b, 1, 2, 65535, out.data(), SIZE_MAX), -1)
        << "LEN would wrap";
    EXPECT_EQ(seq_b, 10);
    EXPECT_EQ(out, Bytes(out.size(), kCanary));
}

TEST(BuildFrame, QuoteAndNulPayloadBuildsAndVerifiesLikeAnyOther)
{
    // The size is 300 - 10 = 290, the largest payload of a frame that protocol_verify_received
    // still takes.
    Bytes payload(PROTOCOL_MAX_FRAME_LEN - PROTOCOL_MIN_FRAME_LEN);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = (i % 2 == 0) ? 0x22 : 0x00;
    }
    Bytes out(PROTOCOL_MAX_FRAME_LEN);
    ASSERT_EQ(build_frame(0x22, 0x00, payload.data(), 290, out.data(), out.size()), 300);
    // The payload lies between the 8 header bytes and the 2 CRC bytes and must come out unchanged,
    // zeros and quotes included.
    EXPECT_EQ(Bytes(out.begin() + 8, out.end() - 2), payload);
    EXPECT_TRUE(protocol_verify(out.data(), 300));
}

// The frame at an odd address: LEN and CRC then sit at even addresses, HEAD at an
// odd one. UBSan's alignment check catches any halfword access through a cast.
TEST(BuildFrame, WorksAtAnOddAddress)
{
    // Without alignas the parity of buffer + 1 would be left to chance. With it, LEN at frame
    // offset 3 falls on buffer + 4 and the CRC at offset 13 on buffer + 14.
    alignas(4) std::uint8_t buffer[1 + 15];
    ASSERT_EQ(build_frame(0x03, 0x80, kClean, 5, buffer + 1, 15), 15);
    EXPECT_EQ(protocol_get_le16(buffer + 1), PROTOCOL_HEAD);
    EXPECT_EQ(protocol_get_le16(buffer + 4), 15);
    EXPECT_TRUE(protocol_verify(buffer + 1, 15));
}

// A valid 15-byte frame (cmd 0x03, flags 0x80, SEQ 0, payload 11 33 44 55 66).
const Bytes kValid = {0x55, 0xAA, 0x01, 0x0F, 0x00, 0x03, 0x80, 0x00,
                      0x11, 0x33, 0x44, 0x55, 0x66, 0xAD, 0x5E};
// The shortest valid frame: no payload, so the CRC at offsets 8 and 9 follows SEQ directly.
const Bytes kValidMinimal = {0x55, 0xAA, 0x01, 0x0A, 0x00, 0x25, 0x00, 0x04, 0x06, 0xDA};

TEST(Verify, AcceptsValidFrames)
{
    EXPECT_TRUE(protocol_verify(kValid.data(), 15));
    EXPECT_TRUE(protocol_verify(kValidMinimal.data(), 10));
}

// A damaged frame with its own storage. The test passes bytes.size() as the length, so a row can
// also be wrong by being too short or too long.
struct Corruption {
    const char* what;
    Bytes bytes;
};

// Rows print as their description, so that test names stay stable.
void PrintTo(const Corruption& row, std::ostream* os) { *os << row.what; }

// b is taken by value, so the shared valid frames stay intact and calls can be nested to change
// two bytes.
Bytes with_byte(Bytes b, std::size_t at, std::uint8_t value)
{
    b[at] = value;
    return b;
}

// b with bytes changed and the CRC stamped again, so that only the changed
// field can refuse it.
Bytes restamped(Bytes b)
{
    // The CRC covers all bytes before its own two; for a 15-byte frame that is 13 bytes, with the
    // CRC stored at offset 13. b must have at least two bytes, or the subtraction wraps.
    const auto crc_at = static_cast<std::uint16_t>(b.size() - 2);
    protocol_put_le16(b.data() + crc_at, protocol_crc16(b.data(), crc_at));
    return b;
}

// Nine bytes that claim LEN 9 and carry a correct CRC over their first seven.
Bytes nine_consistent_bytes()
{
    Bytes b = {0x55, 0xAA, 0x01, 0x09, 0x00, 0x01, 0x02, 0x00, 0x00};
    // LEN matches the size and the CRC is right, so the minimum length of 10 is what must turn
    // this range away.
    const std::uint16_t crc = protocol_crc16(b.data(), 7);
    b[7] = static_cast<std::uint8_t>(crc & 0xFF);
    b[8] = static_cast<std::uint8_t>(crc >> 8);
    return b;
}

class VerifyRejects : public ::testing::TestWithParam<Corruption> {};

TEST_P(VerifyRejects, Corruption)
{
    const Bytes& b = GetParam().bytes;
    EXPECT_FALSE(protocol_verify(b.data(), static_cast<std::uint16_t>(b.size())))
        << GetParam().what;
}

// The rows without a restamped CRC can fail on the CRC alone. Where LEN is touched the length
// check applies as well: 0x01 in the high byte makes 0x010F, that is 271 against 15 bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, VerifyRejects,
    ::testing::Values(
        Corruption{"nine bytes, self-consistent", nine_consistent_bytes()},
        Corruption{"cut one short", Bytes(kValid.begin(), kValid.end() - 1)},
        Corruption{"one trailing byte",
                   [] {
                       // The copy still says LEN 15 while 16 bytes are passed: the length must
                       // match exactly, not merely be large enough.
                       Bytes b = kValid;
                       b.push_back(0x00);
                       return b;
                   }()},
        Corruption{"HEAD low byte", with_byte(kValid, 0, 0x54)},
        Corruption{"HEAD high byte", with_byte(kValid, 1, 0xAB)},
        Corruption{"HEAD byte-swapped", with_byte(with_byte(kValid, 0, 0xAA), 1, 0x55)},
        Corruption{"VER 0x02", with_byte(kValid, 2, 0x02)},
        // The marker and the version are checked for themselves, not only
        // through the CRC.
        Corruption{"HEAD low byte under a valid CRC", restamped(with_byte(kValid, 0, 0x54))},
        Corruption{"HEAD high byte under a valid CRC", restamped(with_byte(kValid, 1, 0xAB))},
        Corruption{"VER 0x00 under a valid CRC", restamped(with_byte(kValid, 2, 0x00))},
        Corruption{"LEN high byte set", with_byte(kValid, 4, 0x01)},
        Corruption{"CMD changed", with_byte(kValid, 5, 0x04)},
        Corruption{"SEQ changed", with_byte(kValid, 7, 0x01)},
        Corruption{"payload byte changed", with_byte(kValid, 10, 0x34)},
        Corruption{"CRC low byte", with_byte(kValid, 13, 0xAE)},
        Corruption{"CRC high byte", with_byte(kValid, 14, 0x5F)},
        Corruption{"CRC bytes swapped", with_byte(with_byte(kValid, 13, 0x5E), 14, 0xAD)},
        // Kills a verifier that takes every 10-byte range on trust.
        Corruption{"10-byte frame with its CMD changed", with_byte(kValidMinimal, 5, 0x26)},
        Corruption{"10-byte frame with its CRC high byte changed",
                   with_byte(kValidMinimal, 9, 0xDB)}),
    [](const ::testing::TestParamInfo<Corruption>& p) { return test_name(p.param.what); });

// The receive side takes no frame over 300 bytes and never cuts a payload's
// length to 16 bits, where a long payload would verify as its first bytes.
TEST(VerifyReceived, TakesValidFramesOf10To300BytesOnly)
{
    // The payload has 291 bytes, which gives a frame of 301, one more than the receive limit.
    Bytes payload(PROTOCOL_MAX_FRAME_LEN + 1 - PROTOCOL_MIN_FRAME_LEN, 0x22);
    Bytes frame(PROTOCOL_MAX_FRAME_LEN + 1);
    ASSERT_EQ(build_frame(1, 2, payload.data(), static_cast<std::uint16_t>(payload.size()),
                          frame.data(), frame.size()),
              301);
    // The plain verifier accepts the frame, which proves it well-formed; the refusal on the next
    // line then comes from the size limit alone.
    EXPECT_TRUE(protocol_verify(frame.data(), 301));
    EXPECT_FALSE(protocol_verify_received(frame.data(), 301)) << "a valid 301-byte frame";
    ASSERT_EQ(build_frame(1, 2, payload.data(), 290, frame.data(), frame.size()), 300);
    EXPECT_TRUE(protocol_verify_received(frame.data(), 300));
    EXPECT_TRUE(protocol_verify_received(kValidMinimal.data(), 10));
    EXPECT_TRUE(protocol_verify_received(kValid.data(), 15));

    // A payload of 65536 + 15 bytes that begins with a valid 15-byte frame.
    Bytes long_payload(65536 + 15, 0x00);
    std::copy(kValid.begin(), kValid.end(), long_payload.begin());
    // 65551 cut to 16 bits is 15, exactly the length of the valid frame at the front, so the plain
    // verifier accepts it.
    EXPECT_TRUE(protocol_verify(long_payload.data(), static_cast<std::uint16_t>(65536 + 15)))
        << "the cut the receive side must not make";
    EXPECT_FALSE(protocol_verify_received(long_payload.data(), 65536 + 15));
    // A negative length has to be refused as it is; converted to 16 bits, -1 would become 65535
    // and reach far past the frame.
    EXPECT_FALSE(protocol_verify_received(kValid.data(), -1));
    EXPECT_FALSE(protocol_verify_received(kValid.data(), 9));
    EXPECT_FALSE(protocol_verify_received(nullptr, 15));
    EXPECT_FALSE(protocol_verify_received(kValid.data(), 14));
}

TEST(Verify, RejectsNullAndShortRanges)
{
    // A null pointer with a plausible length must be refused before any byte is read.
    EXPECT_FALSE(protocol_verify(nullptr, 15));
    EXPECT_FALSE(protocol_verify(nullptr, 0));
    EXPECT_FALSE(protocol_verify(kValid.data(), 0));
    EXPECT_FALSE(protocol_verify(kValid.data(), 9));
    // A length one short of LEN over bytes that are otherwise a good frame.
    EXPECT_FALSE(protocol_verify(kValid.data(), 14));
}

}  // namespace
