// mparse_frame: writes one command frame, built with build_frame, to standard
// output or a file, for mosquitto_pub -f FILE (or -s) to publish byte for byte.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mparse/protocol.h"

namespace {

// Turns the command line into one frame held in memory, then writes it out in a single call. The
// option loop in main fills cmd, flags, seq and the payload through small parsers that end the
// process on bad input, so the code after each call handles good values alone. The frame is built
// next, and its SEQ and CRC are patched when a SEQ was given. The output file is opened last, so a
// bad option or an oversized payload leaves an existing file as it was.
constexpr int kExitUsage = 2;
// 65535 - 10 = 65525 payload bytes, which is also the number quoted in the help text.
constexpr std::size_t kMaxPayload = 0xFFFF - PROTOCOL_MIN_FRAME_LEN;  // LEN is 16 bits

const char kHelp[] =
    "usage: mparse_frame --cmd N [--flags N] [--seq N]\n"
    "                    [--payload-hex HEX | --payload-file FILE] [-o FILE]\n"
    "\n"
    "Writes one frame (header, payload, CRC-16/MODBUS) to standard output, or to\n"
    "FILE with -o. Numbers are decimal or 0x-prefixed hex, 0..255. Without\n"
    "--seq the frame carries SEQ 0; with it, the given SEQ and a CRC over it.\n"
    "The payload holds at most 65525 bytes.\n"
    "\n"
    "  mparse_frame --cmd 0x01 --flags 0x80 --payload-hex 010022 | mosquitto_pub -t T -s\n";

[[noreturn]] void fail(const std::string& message)
{
    (void)std::fprintf(stderr, "mparse_frame: %s\n", message.c_str());
    std::exit(kExitUsage);
}

// Base 0 lets strtol take 0x80 as well as 128. The end pointer rejects empty text and trailing
// characters such as "12z", and errno catches values too large for a long.
std::uint8_t parse_byte(const char* option, const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 255) {
        fail(std::string(option) + " takes a number from 0 to 255, not '" + text + "'");
    }
    return static_cast<std::uint8_t>(value);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Two digits make one byte, high digit first: "2f" gives 2 * 16 + 15 = 47. Empty text gives an
// empty payload.
std::vector<std::uint8_t> parse_hex(const std::string& text)
{
    if (text.size() % 2 != 0) {
        fail("--payload-hex needs an even number of hex digits, got " +
             std::to_string(text.size()));
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            fail("--payload-hex holds a character that is not a hex digit at " + std::to_string(i));
        }
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return bytes;
}

// Reading stops soon after the size passes kMaxPayload, so a huge or endless file does not fill
// memory. The vector may then exceed the limit by part of a chunk (16 * 4096 = 65536), and main
// refuses it.
std::vector<std::uint8_t> read_file(const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= kMaxPayload) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // The error flag has to be read before fclose, which ends the stream's life.
    const bool bad = std::ferror(f) != 0;
    (void)std::fclose(f);
    if (bad) {
        fail(std::string("cannot read ") + path);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    bool have_cmd = false;
    bool have_seq = false;
    bool have_payload = false;
    std::uint8_t cmd = 0;
    std::uint8_t flags = 0;
    std::uint8_t seq = 0;
    std::vector<std::uint8_t> payload;
    const char* out_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            (void)std::fputs(kHelp, stdout);
            return 0;
        }
        // Every option except help takes a value, so a last argument standing alone fails here,
        // known or not.
        if (i + 1 >= argc) {
            fail("unknown option or missing value: '" + arg + "' (see --help)");
        }
        const char* value = argv[++i];
        if (arg == "--cmd") {
            cmd = parse_byte("--cmd", value);
            have_cmd = true;
        } else if (arg == "--flags") {
            flags = parse_byte("--flags", value);
        } else if (arg == "--seq") {
            seq = parse_byte("--seq", value);
            // This test stands before both payload branches, so a second payload of either kind is
            // refused, even after an empty one.
            have_seq = true;
        } else if ((arg == "--payload-hex" || arg == "--payload-file") && have_payload) {
            fail("give one payload only");
        } else if (arg == "--payload-hex") {
            payload = parse_hex(value);
            have_payload = true;
        } else if (arg == "--payload-file") {
            payload = read_file(value);
            have_payload = true;
        } else if (arg == "-o") {
            out_path = value;
        } else {
            fail("unknown option '" + arg + "' (see --help)");
        }
    }
    if (!have_cmd) {
        fail("--cmd is required (see --help)");
    }
    if (payload.size() > kMaxPayload) {
        fail("the payload holds more than " + std::to_string(kMaxPayload) +
             " bytes: LEN (16 bits) cannot count the frame");
    }
    // Sized to the exact frame length, so the final write can use frame.size(). The check above
    // keeps the sum within 65535 and the cast to 16 bits lossless.
    std::vector<std::uint8_t> frame(payload.size() + PROTOCOL_MIN_FRAME_LEN);
    const int len =
        build_frame(cmd, flags, payload.empty() ? nullptr : payload.data(),
                    static_cast<std::uint16_t>(payload.size()), frame.data(), frame.size());
    if (len < 0) {
        fail("the frame could not be built");
    }
    if (have_seq) {
        // The builder stamps its own counter; a chosen SEQ needs a new CRC.
        frame[offsetof(protocol_header_t, seq)] = seq;
        // The CRC covers everything before its own two bytes, SEQ included, so SEQ is stored
        // first. With a 3-byte payload len is 13, and the CRC of bytes 0 to 10 goes to offset 11.
        const auto crc_at = static_cast<std::uint16_t>(len - 2);
        protocol_put_le16(frame.data() + crc_at, protocol_crc16(frame.data(), crc_at));
    }
    std::FILE* out = out_path != nullptr ? std::fopen(out_path, "wb") : stdout;
    if (out == nullptr) {
        fail(std::string("cannot write ") + out_path + ": " + std::strerror(errno));
    }
    const bool written = std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    // fclose flushes the buffered bytes, so a full disk may show up only here. It is called first
    // so that the stream is closed after a short write too.
    if (std::fclose(out) != 0 || !written) {
        fail("cannot write the frame");
    }
    return 0;
}
