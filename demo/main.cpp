// test_mparse_demo: six fixed cases that show why the length-driven reader
// recovers frames the quote-delimited reader cuts short.
#include <stddef.h>
#include <stdint.h>

#include "demo_runner.h"

namespace {

// The payload pointer is borrowed, so it must refer to storage that outlives the loop in main.
// payload_len is kept in step with the array by hand.
struct demo_case_t {
    const char* name;
    const uint8_t* payload;
    int payload_len;
    uint8_t cmd;
    uint8_t flags;
    bool expect_old;
    bool expect_new;
};

constexpr uint8_t kCleanPayload[] = {0x11, 0x33, 0x44, 0x55, 0x66};
constexpr uint8_t kQuotePayload[] = {0x22, 0x22, 0x22, 0x22};
// CMD_OPEN with target_value 0x0022: a real command whose value is a quote byte.
constexpr uint8_t kOpenPayload[] = {0x01, 0x00, 0x22, 0x64, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x3C};
constexpr uint8_t kZeroPayload[32] = {};

struct payload64_t {
    uint8_t bytes[64];
};

// The struct is there because a function cannot return a bare array. XOR with 0x22 permutes 0..63,
// so each value occurs exactly once: i = 0 gives 0x22 and i = 0x22 gives 0x00.
constexpr payload64_t make_xor22_payload()
{
    payload64_t p{};
    for (size_t i = 0; i < sizeof p.bytes; ++i) {
        p.bytes[i] = static_cast<uint8_t>(i ^ 0x22u);
    }
    return p;
}
constexpr payload64_t kXorPayload = make_xor22_payload();

// The closing flags are expect_old, then expect_new. The latter is true in every row, so exit
// status 0 requires the length-driven reader to recover all six frames. The null payload is paired
// with length 0.
constexpr demo_case_t kCases[] = {
    {"Clean payload (no 0x22 in frame body)", kCleanPayload, 5, 0x03, 0x80, true, true},
    {"Payload with 0x22 bytes (old should break)", kQuotePayload, 4, 0x03, 0x80, false, true},
    {"CMD_OPEN target_value=0x0022 (real-world case)", kOpenPayload, 10, 0x01, 0x80, false, true},
    {"32-byte all-zero payload (heavy 0x00 test)", kZeroPayload, 32, 0x42, 0x80, false, true},
    {"Minimal frame (empty payload)", nullptr, 0, 0x25, 0x00, true, true},
    {"64-byte payload XOR 0x22 (dense 0x22+0x00)", kXorPayload.bytes, 64, 0x41, 0x80, false, true},
};

}  // namespace

int main()
{
    print_banner();
    for (const demo_case_t& c : kCases) {
        run_test(c.name, c.payload, c.payload_len, c.cmd, c.flags, c.expect_old, c.expect_new);
    }
    print_summary();
    return demo_exit_status();
}
