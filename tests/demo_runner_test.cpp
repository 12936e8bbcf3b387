#include "demo_runner.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "mparse/protocol.h"

namespace {

constexpr std::uint8_t kClean[] = {0x11, 0x33, 0x44, 0x55, 0x66};

// Counters before a step, so that checks hold whatever ran earlier in the process.
struct Tally {
    int started = test_num;
    int passed = pass_count;
    int failed = fail_count;
};

std::string run_captured(const char* name, const std::uint8_t* payload, int payload_len,
                         bool expect_old, bool expect_new)
{
    ::testing::internal::CaptureStdout();
    run_test(name, payload, payload_len, 0x03, 0x80, expect_old, expect_new);
    (void)std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

std::string summary_captured()
{
    ::testing::internal::CaptureStdout();
    print_summary();
    (void)std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(DemoRunner, MatchingCaseIsCountedAsPassed)
{
    const Tally before;
    const std::string out = run_captured("ok case", kClean, 5, true, true);
    EXPECT_TRUE(
        contains(out, "\n--- Test " + std::to_string(before.started + 1) + ": ok case ---\n"))
        << out;
    EXPECT_TRUE(contains(out, "  OLD: extracted 15 bytes, verify=PASS  [EXPECTED]\n")) << out;
    EXPECT_TRUE(contains(out, "  NEW: extracted 15 bytes, verify=PASS  [EXPECTED]\n")) << out;
    EXPECT_TRUE(contains(out, "      cmd=0x03 flags=0x80 seq=")) << out;
    EXPECT_EQ(test_num, before.started + 1);
    EXPECT_EQ(pass_count, before.passed + 1);
    EXPECT_EQ(fail_count, before.failed);
}

TEST(DemoRunner, MismatchedLengthDrivenOutcomeFailsTheRun)
{
    const Tally before;
    const std::string out = run_captured("expects a broken frame", kClean, 5, true, false);
    EXPECT_TRUE(contains(out, "  NEW: extracted 15 bytes, verify=PASS  [UNEXPECTED]\n")) << out;
    EXPECT_EQ(pass_count, before.passed);
    EXPECT_EQ(fail_count, before.failed + 1);

    const std::string summary = summary_captured();
    const std::string expected =
        "\n========================================\nResults: " + std::to_string(pass_count) + "/" +
        std::to_string(pass_count + fail_count) +
        " tests matched expectations\nFAILURES: " + std::to_string(fail_count) + "\n";
    EXPECT_EQ(summary, expected);
    EXPECT_EQ(demo_exit_status(), 1);
}

TEST(DemoRunner, QuoteDelimitedMismatchIsPrintedButNotCounted)
{
    const Tally before;
    const std::string out = run_captured("old path surprise", kClean, 5, false, true);
    EXPECT_TRUE(contains(out, "  OLD: extracted 15 bytes, verify=PASS  [UNEXPECTED]\n")) << out;
    EXPECT_EQ(pass_count, before.passed + 1);
    EXPECT_EQ(fail_count, before.failed);
}

class DemoRunnerRefusedBuild : public ::testing::TestWithParam<int> {};

TEST_P(DemoRunnerRefusedBuild, PrintsOneLineAndCountsAFailure)
{
    static const std::uint8_t big[300] = {};
    const int payload_len = GetParam();
    const Tally before;
    const std::string out = run_captured("too big", big, payload_len, true, true);
    EXPECT_EQ(out, "\n--- Test " + std::to_string(before.started + 1) +
                       ": too big ---\n  ERROR: frame not built (payload of " +
                       std::to_string(payload_len) + " bytes refused), case failed\n");
    EXPECT_EQ(fail_count, before.failed + 1);
    EXPECT_EQ(pass_count, before.passed);
    EXPECT_EQ(demo_exit_status(), 1);
}

// 291 bytes do not fit the 300-byte frame buffer; the others are outside what
// the builder's 16-bit length can carry and must not be truncated into it.
INSTANTIATE_TEST_SUITE_P(Lengths, DemoRunnerRefusedBuild, ::testing::Values(291, -1, 65536 + 5));

// The largest case: a 290-byte payload makes a 300-byte frame and a 354-byte
// notification. Its only 0x22 lies past the 20 bytes the frame line shows, and
// no byte of it is 0x00 (LEN 300 is 2C 01). Kills a runner that prints the 0x00
// notice always or looks for 0x22 only in the bytes it prints.
TEST(DemoRunner, LargestFrameWithALateQuoteAndNoZeroByte)
{
    std::uint8_t probe[PROTOCOL_MIN_FRAME_LEN];
    do {  // the next SEQ must not be 0, or the frame would hold a 0x00
        ASSERT_EQ(build_frame(0, 0, nullptr, 0, probe, sizeof probe), 10);
    } while (probe[7] == 0xFF);
    const auto seq = static_cast<std::uint8_t>(probe[7] + 1);

    std::uint8_t payload[290];
    for (std::size_t i = 0; i < sizeof payload; ++i) {
        payload[i] = static_cast<std::uint8_t>(0x30 + i % 64);  // 0x30..0x6F: no 0x00, no 0x22
    }
    payload[100] = 0x22;  // frame offset 108
    // Pick the last payload byte so that the CRC holds neither 0x00 nor 0x22.
    std::uint8_t frame[PROTOCOL_MAX_FRAME_LEN] = {0x55, 0xAA, 0x01, 0x2C, 0x01, 0x03, 0x80, seq};
    for (payload[289] = 0x30;; ++payload[289]) {
        std::memcpy(frame + 8, payload, sizeof payload);
        const std::uint16_t crc = protocol_crc16(frame, 298);
        const auto lo = static_cast<std::uint8_t>(crc & 0xFF);
        const auto hi = static_cast<std::uint8_t>(crc >> 8);
        if (lo != 0 && hi != 0 && lo != 0x22 && hi != 0x22) {
            break;
        }
    }
    const Tally before;
    const std::string out = run_captured("largest", payload, 290, false, true);
    EXPECT_TRUE(contains(out, "  Frame: 300 bytes, hex: 55 AA 01 2C 01 03 80 ")) << out;
    EXPECT_TRUE(contains(out, "  [!] Frame contains 0x22 (double-quote)\n")) << out;
    EXPECT_FALSE(contains(out, "0x00 (null)")) << out;
    EXPECT_TRUE(contains(out, "  OLD: extracted 108 bytes, verify=FAIL  [EXPECTED]\n")) << out;
    EXPECT_TRUE(contains(out, "  NEW: extracted 300 bytes, verify=PASS  [EXPECTED]\n")) << out;
    EXPECT_TRUE(contains(out, "payload=290 bytes\n")) << out;
    EXPECT_EQ(pass_count, before.passed + 1);
}

TEST(DemoRunner, NullPayloadWithALengthIsRefused)
{
    const Tally before;
    const std::string out = run_captured("null", nullptr, 4, true, true);
    EXPECT_TRUE(contains(out, "  ERROR: frame not built")) << out;
    EXPECT_EQ(fail_count, before.failed + 1);
}

}  // namespace
