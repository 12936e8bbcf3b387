// test_mparse_demo: six fixed cases that show why the length-driven reader
// recovers frames the quote-delimited reader cuts short.
#include <array>
#include <cstddef>
#include <cstdint>

#include "demo_runner.h"

namespace {

struct demo_case_t {
    const char* name;
    const std::uint8_t* payload;
    int payload_len;
    std::uint8_t cmd;
    std::uint8_t flags;
    bool expect_old;
    bool expect_new;
};

constexpr std::uint8_t kCleanPayload[] = {0x11, 0x33, 0x44, 0x55, 0x66};
constexpr std::uint8_t kQuotePayload[] = {0x22, 0x22, 0x22, 0x22};
// CMD_OPEN with target_value 0x0022: a real command whose value is a quote byte.
constexpr std::uint8_t kOpenPayload[] = {0x01, 0x00, 0x22, 0x64, 0xFF,
                                         0x00, 0x00, 0x00, 0x00, 0x3C};
constexpr std::array<std::uint8_t, 32> kZeroPayload{};

constexpr std::array<std::uint8_t, 64> make_xor22_payload()
{
    std::array<std::uint8_t, 64> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(i ^ 0x22u);
    }
    return bytes;
}
constexpr std::array<std::uint8_t, 64> kXorPayload = make_xor22_payload();

constexpr demo_case_t kCases[] = {
    {"Clean payload (no 0x22 in frame body)", kCleanPayload, 5, 0x03, 0x80, true, true},
    {"Payload with 0x22 bytes (old should break)", kQuotePayload, 4, 0x03, 0x80, false, true},
    {"CMD_OPEN target_value=0x0022 (real-world case)", kOpenPayload, 10, 0x01, 0x80, false, true},
    {"32-byte all-zero payload (heavy 0x00 test)", kZeroPayload.data(), 32, 0x42, 0x80, false,
     true},
    {"Minimal frame (empty payload)", nullptr, 0, 0x25, 0x00, true, true},
    {"64-byte payload XOR 0x22 (dense 0x22+0x00)", kXorPayload.data(), 64, 0x41, 0x80, false, true},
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
