/*
 * Builds a protocol frame from a payload, wraps it in a modem notification and reads it back with
 * two extractors, printing each stage to standard output. run_test drives one case: the same
 * notification goes to old_parse and new_parse, and an extracted range must also pass
 * protocol_verify before it counts as recovered. The global counters carry the outcome from
 * run_test to print_summary and demo_exit_status, so those two belong after the last case.
 */
#include "demo_runner.h"

#include <limits.h>
#include <stddef.h>
#include <stdio.h>

#include "mparse/protocol.h"
#include "mparse/urc.h"

// run_test raises test_num on entry and exactly one of the other two before it returns, so between
// cases test_num equals pass_count + fail_count.
int test_num = 0;
int pass_count = 0;
int fail_count = 0;

namespace {

constexpr int kFrameBufSize = PROTOCOL_MAX_FRAME_LEN;
// With DEMO_TOPIC the wrapping adds 54 bytes, so the longest frame, 300 bytes, gives a 354-byte
// notification. A longer topic eats into the remaining room.
constexpr int kUrcBufSize = 512;
constexpr int kTopicBufSize = 128;
constexpr int kHexBytesShown = 20;

bool contains_byte(const uint8_t* bytes, int len, uint8_t value)
{
    for (int i = 0; i < len; ++i) {
        if (bytes[i] == value) {
            return true;
        }
    }
    return false;
}

void print_frame_line(const uint8_t* frame, int len)
{
    printf("  Frame: %d bytes, hex: ", len);
    for (int i = 0; i < len && i < kHexBytesShown; ++i) {
        printf("%02X ", static_cast<unsigned>(frame[i]));
    }
    if (len > kHexBytesShown) {
        printf("...");
    }
    printf("\n");
}

void print_notices(const uint8_t* frame, int len)
{
    if (contains_byte(frame, len, 0x22)) {
        printf("  [!] Frame contains 0x22 (double-quote)\n");
    }
    // LEN is a little-endian 16-bit count of the whole frame, so a frame under 256 bytes has 0x00
    // as its high byte and prints this notice even when the payload holds no zero.
    if (contains_byte(frame, len, 0x00)) {
        printf("  [!] Frame contains 0x00 (null)\n");
    }
}

// An extracted range counts only if the extractor succeeded and the bytes
// form one valid frame.
bool verified(int parse_rc, const uint8_t* frame, int len)
{
    // The && keeps protocol_verify away from the buffer when extraction failed and may have left
    // it unfilled.
    return parse_rc == 0 && protocol_verify(frame, static_cast<uint16_t>(len));
}

// The tag compares the outcome with the expectation, so "verify=FAIL  [EXPECTED]" is the normal
// line for a case the quote-delimited reader is meant to lose.
void print_result(const char* label, int len, bool outcome, bool expected)
{
    printf("  %s: extracted %d bytes, verify=%s  [%s]\n", label, len, outcome ? "PASS" : "FAIL",
           outcome == expected ? "EXPECTED" : "UNEXPECTED");
}

// Needs a verified frame, because LEN is read from the bytes without a check here. LEN covers
// header and CRC too: 20 prints as 20 - 10 = 10 payload bytes.
void print_frame_detail(const uint8_t* frame)
{
    const int len = static_cast<int>(protocol_get_le16(frame + offsetof(protocol_header_t, len)));
    printf("      cmd=0x%02X flags=0x%02X seq=%d payload=%d bytes\n",
           static_cast<unsigned>(frame[offsetof(protocol_header_t, cmd)]),
           static_cast<unsigned>(frame[offsetof(protocol_header_t, flags)]),
           static_cast<int>(frame[offsetof(protocol_header_t, seq)]),
           len - static_cast<int>(PROTOCOL_MIN_FRAME_LEN));
}

// Builds the case's frame; -1 when the builder refuses it. A length outside
// the builder's 16-bit range is refused here rather than silently truncated.
int build_case_frame(const uint8_t* payload, int payload_len, uint8_t cmd, uint8_t flags,
                     uint8_t* frame)
{
    if (payload_len < 0) {
        return -1;
    }
#if INT_MAX > 0xFFFF  // where int has 16 bits, every non-negative int fits
    // Without this test the cast below would turn 65546 into 10 and build a frame for the wrong
    // length.
    if (payload_len > 0xFFFF) {
        return -1;
    }
#endif
    return build_frame(cmd, flags, payload, static_cast<uint16_t>(payload_len), frame,
                       static_cast<size_t>(kFrameBufSize));
}

}  // namespace

void print_banner()
{
    printf("=== modem_mqtt_msg_parse Demo ===\n");
    // %u rather than %zu: newlib-nano prints %zu as "zu".
    printf("Frame struct: sizeof(protocol_header_t) = %u\n",
           static_cast<unsigned>(sizeof(protocol_header_t)));
    printf(
        "Frame format: HEAD(2)+VER(1)+LEN(2)+CMD(1)+FLAGS(1)+SEQ(1) = 8 header + payload "
        "+ CRC(2)\n");
    printf("LEN field = total frame length (header + payload + CRC)\n");
}

void run_test(const char* name, const uint8_t* payload, int payload_len, uint8_t cmd, uint8_t flags,
              bool expect_old, bool expect_new)
{
    ++test_num;
    printf("\n--- Test %d: %s ---\n", test_num, name);

    uint8_t frame[kFrameBufSize];
    const int flen = build_case_frame(payload, payload_len, cmd, flags, frame);
    if (flen < 0) {
        printf("  ERROR: frame not built (payload of %d bytes refused), case failed\n",
               payload_len);
        ++fail_count;
        return;
    }
    print_frame_line(frame, flen);
    print_notices(frame, flen);

    char urc[kUrcBufSize];
    const int ulen = build_urc(DEMO_TOPIC, frame, flen, urc, kUrcBufSize);

    uint8_t old_out[kFrameBufSize];
    int old_len = 0;
    const int old_rc = old_parse(urc, ulen, old_out, kFrameBufSize, &old_len);
    const bool old_ok = verified(old_rc, old_out, old_len);
    print_result("OLD", old_len, old_ok, expect_old);

    uint8_t new_out[kFrameBufSize];
    int new_len = 0;
    char topic[kTopicBufSize];
    const int new_rc = new_parse(urc, ulen, new_out, &new_len, topic, kTopicBufSize);
    const bool new_ok = verified(new_rc, new_out, new_len);
    print_result("NEW", new_len, new_ok, expect_new);
    if (new_ok) {
        print_frame_detail(new_out);
    }

    if (new_ok == expect_new) {
        ++pass_count;
    } else {
        ++fail_count;
    }
}

void print_summary()
{
    printf("\n========================================\n");
    printf("Results: %d/%d tests matched expectations\n", pass_count, pass_count + fail_count);
    if (fail_count > 0) {
        printf("FAILURES: %d\n", fail_count);
    } else {
        printf("ALL PASSED\n");
    }
}

// Also 0 when no case has run, since fail_count starts at zero.
int demo_exit_status() { return fail_count > 0 ? 1 : 0; }
