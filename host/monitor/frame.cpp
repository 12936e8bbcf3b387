// mparse_frame: writes one command frame, built with build_frame, to standard
// output or a file, for mosquitto_pub -f FILE (or -s) to publish byte for byte.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mparse/auth.h"
#include "mparse/host/key_file.h"
#include "mparse/host/text.h"
#include "mparse/protocol.h"

namespace {

// Shared by every failure, through fail: bad options, unreadable files and output errors alike.
constexpr int kExitUsage = 2;
// No receiver takes a frame over 300 bytes: writing one would only test a
// refusal, and publish a frame no device may act on.
constexpr std::size_t kMaxPayload = PROTOCOL_MAX_FRAME_LEN - PROTOCOL_MIN_FRAME_LEN;

const char kHelp[] =
    "usage: mparse_frame --cmd N [--flags N] [--seq N]\n"
    "                    [--payload-hex HEX | --payload-file FILE] [-o FILE]\n"
    "                    [--key-file FILE --topic TOPIC --counter N]\n"
    "\n"
    "Writes one frame (header, payload, CRC-16/MODBUS) to standard output, or to\n"
    "FILE with -o. Numbers are decimal or 0x-prefixed hex, 0..255. Without\n"
    "--seq the frame carries SEQ 0; with it, the given SEQ and a CRC over it.\n"
    "The frame holds at most 300 bytes, the most any receiver takes: a payload\n"
    "of at most 290 bytes; a longer one is refused and nothing is written.\n"
    "\n"
    "With --key-file the frame is an authenticated command for TOPIC: the payload\n"
    "becomes its body (at most 278 bytes), followed by the counter N (1 to\n"
    "4294967295) and the tag. The key file holds the secret in hex and must be\n"
    "readable by its owner only.\n"
    "\n"
    "  mparse_frame --cmd 0x01 --flags 0x80 --payload-hex 010022 | mosquitto_pub -t T -s\n";

// std::exit does not unwind the stack, so destructors of the callers' locals do not run. Whatever
// must be cleaned up, such as a loaded key, has to be dealt with before this call.
[[noreturn]] void fail(const std::string& message)
{
    (void)std::fprintf(stderr, "mparse_frame: %s\n", message.c_str());
    std::exit(kExitUsage);
}

// Base 0 lets strtol take both 128 and 0x80. errno is cleared first because strtol leaves it alone
// on success, so an old error would look like an overflow.
std::uint8_t parse_byte(const char* option, const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    // end == text catches text without digits, and *end catches trailing characters, as in "12x".
    // The range test comes before the cast, which would otherwise turn 256 into 0.
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 255) {
        fail(std::string(option) + " takes a number from 0 to 255, not '" + text + "'");
    }
    return static_cast<std::uint8_t>(value);
}

// Two digits make one byte: "010022" gives 01 00 22. The odd-length test comes first so that its
// message can give the length. Payload size is not limited here; main and write_sealed do that.
std::vector<std::uint8_t> parse_hex(const std::string& text)
{
    if (text.size() % 2 != 0) {
        fail("--payload-hex needs an even number of hex digits, got " +
             std::to_string(text.size()));
    }
    std::vector<std::uint8_t> bytes;
    std::size_t bad_at = 0;
    if (!mparse::host::from_hex(text, &bytes, &bad_at)) {
        fail("--payload-hex holds a character that is not a hex digit at " +
             std::to_string(bad_at));
    }
    return bytes;
}

std::vector<std::uint8_t> read_file(const char* path)
{
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[4096];
    std::size_t got = 0;
    // Reading stops soon after the limit is passed, so a huge or endless file cannot fill memory.
    // The result may then be a truncated file, but it is longer than kMaxPayload, so the callers'
    // size checks refuse it.
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= kMaxPayload) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart, and
    // has to be asked before the stream is closed.
    const bool bad = std::ferror(f) != 0;
    (void)std::fclose(f);
    if (bad) {
        fail(std::string("cannot read ") + path);
    }
    return bytes;
}

// Called only with a finished frame. Opening with "wb" empties an existing file, so a command
// refused earlier leaves that file as it was. Without a path the frame goes to stdout, which is
// closed here, so nothing can be printed there afterwards.
void write_out(const std::vector<std::uint8_t>& frame, const char* out_path)
{
    std::FILE* out = out_path != nullptr ? std::fopen(out_path, "wb") : stdout;
    if (out == nullptr) {
        fail(std::string("cannot write ") + out_path + ": " + std::strerror(errno));
    }
    const bool written = std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    // fclose comes first in the condition so that it runs even after a short write. Its result
    // counts because buffered bytes may reach the file only then, and a full disk can show up at
    // that point.
    if (std::fclose(out) != 0 || !written) {
        fail("cannot write the frame");
    }
}

// An authenticated command. The tag covers SEQ, which only the builder
// stamps: a chosen SEQ is reached by advancing the builder's counter.
void write_sealed(const char* key_path, const char* topic, std::uint32_t counter, std::uint8_t cmd,
                  std::uint8_t flags, std::uint8_t seq, const std::vector<std::uint8_t>& body,
                  const char* out_path)
{
    auth_key_t key;
    // An empty string means the key was loaded; otherwise the string is the message to show.
    const std::string problem = mparse::host::load_key_file(key_path, &key);
    if (!problem.empty()) {
        fail(problem);
    }
    const std::size_t topic_len = std::strlen(topic);
    // Both lengths are checked as size_t, before the casts to 32 bits below. The key is already
    // loaded, so it is wiped before fail ends the process.
    if (topic_len > AUTH_MAX_TOPIC || body.size() > AUTH_MAX_BODY) {
        auth_key_wipe(&key);
        fail("a sealed command takes a topic of at most 255 bytes and a body of at most 278");
    }
    std::uint8_t scratch[PROTOCOL_MIN_FRAME_LEN];
    // With --seq 3, three empty frames use up SEQ 0, 1 and 2, and the sealed command gets 3. With
    // 0 the loop does not run. The frames are thrown away, so scratch needs room only for a frame
    // without payload.
    for (unsigned i = 0; i < seq; ++i) {
        (void)build_frame(0, 0, nullptr, 0, scratch, sizeof scratch);
    }
    std::vector<std::uint8_t> frame(PROTOCOL_MAX_FRAME_LEN);
    const int len = auth_seal(&key, topic, static_cast<std::int32_t>(topic_len), cmd, flags,
                              counter, body.empty() ? nullptr : body.data(),
                              static_cast<std::int32_t>(body.size()), frame.data(), frame.size());
    // Wiped before the result is examined, so the success and failure paths both leave no key
    // behind in this variable.
    auth_key_wipe(&key);
    if (len < 0) {
        fail("the command could not be sealed");
    }
    // The buffer was allocated at the largest frame size; cut to the returned length, it makes
    // write_out write the frame alone.
    frame.resize(static_cast<std::size_t>(len));
    write_out(frame, out_path);
}

}  // namespace

int main(int argc, char** argv)
{
    bool have_cmd = false;
    bool have_seq = false;
    // Kept apart from payload.empty(), so that an empty payload counts as given and a second
    // payload option is still refused.
    bool have_payload = false;
    std::uint8_t cmd = 0;
    std::uint8_t flags = 0;
    std::uint8_t seq = 0;
    std::vector<std::uint8_t> payload;
    const char* out_path = nullptr;
    const char* key_path = nullptr;
    const char* topic = nullptr;
    // -1 means not given; accepted values start at 1, so the two cannot be confused.
    long long counter = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            (void)std::fputs(kHelp, stdout);
            return 0;
        }
        // Apart from help, each option takes a value, so this one test covers them all. An unknown
        // word in last place ends up here too, hence the double wording of the message.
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
        } else if (arg == "--key-file") {
            key_path = value;
        } else if (arg == "--topic") {
            topic = value;
        } else if (arg == "--counter") {
            char* end = nullptr;
            counter = std::strtoll(value, &end, 0);
            // No errno test is needed: strtoll clamps an overflowing number to its type's limits,
            // which lie outside this range, and text without digits gives 0, which is refused as
            // well.
            if (*end != '\0' || counter < 1 || counter > 0xFFFFFFFFLL) {
                fail(std::string("--counter takes a number from 1 to 4294967295, not '") + value +
                     "'");
            }
        } else {
            fail("unknown option '" + arg + "' (see --help)");
        }
    }
    if (!have_cmd) {
        fail("--cmd is required (see --help)");
    }
    // Each of the other two is compared with the key file, so the test passes only when all three
    // are given or none is.
    if ((key_path != nullptr) != (topic != nullptr) || (key_path != nullptr) != (counter >= 0)) {
        fail("--key-file, --topic and --counter go together (see --help)");
    }
    // This path returns before the size check below because write_sealed applies its own, tighter
    // limit to the body.
    if (key_path != nullptr) {
        write_sealed(key_path, topic, static_cast<std::uint32_t>(counter), cmd, flags, seq, payload,
                     out_path);
        return 0;
    }
    if (payload.size() > kMaxPayload) {
        fail("the payload holds more than " + std::to_string(kMaxPayload) +
             " bytes: the frame would be longer than 300 bytes, which no receiver takes");
    }
    // The size is exact: a 3-byte payload needs 13 bytes. The check above also makes the 16-bit
    // cast of the length lossless.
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
        // The CRC fills the last two bytes and covers everything before them, SEQ included, so SEQ
        // has to be stored first. In a 13-byte frame it is computed over bytes 0 to 10 and stored
        // at offset 11, low byte first.
        const auto crc_at = static_cast<std::uint16_t>(len - 2);
        protocol_put_le16(frame.data() + crc_at, protocol_crc16(frame.data(), crc_at));
    }
    write_out(frame, out_path);
    return 0;
}
