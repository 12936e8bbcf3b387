// mparse_monitor: reads the modem's UART output (a serial device, a capture
// file, or standard input), cuts it into lines and receive notifications with
// the stream assembler, verifies each payload as a frame, and prints one line
// (or one JSON object) per event and a summary at the end.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "mparse/protocol.h"
#include "mparse/stream.h"
#include "mparse/urc.h"

namespace {

// Moves bytes from the source to printed events in one loop: main reads a chunk, feeds it to the
// stream assembler until that has no more events, and hands each event to report. That function
// verifies payloads, updates the Tally and picks the printer for the event's kind. Options are
// fixed before the source is opened and are read by every printer. A signal handler shares one
// flag with the loop, so an interrupt and the end of input both lead to the same summary. Errors
// in options, opening or reading exit through fail instead, without a summary.
constexpr int kExitUsage = 2;

const char kHelp[] =
    "usage: mparse_monitor [options] SOURCE\n"
    "\n"
    "Reads the modem's output, cuts out every +QMTRECV: notification (frames may\n"
    "hold 0x22, CR, LF and NUL), verifies each payload as a command frame and\n"
    "prints one line per event, then a summary.\n"
    "\n"
    "SOURCE is a serial device (for example /dev/ttyUSB0, set to raw 8N1), a\n"
    "capture file, or - for standard input (for example the output of\n"
    "mosquitto_sub -N -F '+QMTRECV: 0,%m,\"%t\",%l,\"%p\"\\r\\n').\n"
    "\n"
    "options:\n"
    "  --baud N     serial speed (default 115200): 9600, 19200, 38400, 57600,\n"
    "               115200, 230400, 460800, 921600, 1000000, 2000000, 3000000\n"
    "  --json       one JSON object per event, and the summary as one object\n"
    "  --hex        also print each payload's bytes in hex\n"
    "  --quiet      print the summary only\n"
    "  --buffer N   the assembler's buffer in bytes (default 2048): longer lines\n"
    "               are reported as dropped\n"
    "  --help       this text\n"
    "\n"
    "Ctrl-C ends the run and prints the summary. Exit status: 0, or 2 for a bad\n"
    "option, a missing device or an unreadable file.\n";

// The defaults used when an option is absent. source points into argv, which lasts as long as the
// process, and stays null until a SOURCE is seen.
struct Options {
    const char* source = nullptr;
    speed_t speed = B115200;
    bool json = false;
    bool hex = false;
    bool quiet = false;
    int buffer = 2048;
};

// Running totals for the summary. dropped_bytes adds up the lengths of dropped lines, while bytes
// counts everything read, whatever became of it.
struct Tally {
    long verified = 0;
    long refused = 0;
    long lines = 0;
    long dropped_lines = 0;
    long dropped_bytes = 0;
    long long bytes = 0;
};

// A volatile sig_atomic_t is a type that a signal handler may portably write while the main loop
// reads it.
volatile std::sig_atomic_t g_interrupted = 0;

// Sets the flag and nothing more, since printing or exiting through stdio is not allowed inside a
// handler. The read loop notices the flag and prints the summary itself.
void on_interrupt(int /*signal*/) { g_interrupted = 1; }

[[noreturn]] void fail(const std::string& message)
{
    (void)std::fprintf(stderr, "mparse_monitor: %s\n", message.c_str());
    std::exit(kExitUsage);
}

// Leaves *speed unchanged when it returns false, so the caller's default survives a refused text.
bool parse_speed(const char* text, speed_t* speed)
{
    // termios speeds are platform constants that need not equal the baud number, so each supported
    // rate is paired with its constant.
    struct Rate {
        long baud;
        speed_t speed;
    };
    static const Rate kRates[] = {{9600, B9600},       {19200, B19200},    {38400, B38400},
                                  {57600, B57600},     {115200, B115200},  {230400, B230400},
                                  {460800, B460800},   {921600, B921600},  {1000000, B1000000},
                                  {2000000, B2000000}, {3000000, B3000000}};
    char* end = nullptr;
    const long baud = std::strtol(text, &end, 10);
    const Rate* found = std::find_if(std::begin(kRates), std::end(kRates),
                                     [baud](const Rate& r) { return r.baud == baud; });
    // Text without digits needs no test of its own: strtol gives 0, which is not in the table.
    // "115200x" finds a rate but leaves end at the x, and is refused.
    if (*end != '\0' || found == std::end(kRates)) {
        return false;
    }
    *speed = found->speed;
    return true;
}

// Walks the arguments once, in order, so of two --baud options the later one wins and --help takes
// effect when it is reached. An option whose value is missing fails has_value and falls through to
// the unknown-option branch.
Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            (void)std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--hex") {
            o.hex = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--baud" && has_value) {
            if (!parse_speed(argv[++i], &o.speed)) {
                fail(std::string("unsupported baud rate '") + argv[i] + "' (see --help)");
            }
        } else if (arg == "--buffer" && has_value) {
            char* end = nullptr;
            const long size = std::strtol(argv[++i], &end, 10);
            // Empty text gives 0 and an overflowing number gives the largest or smallest long, so
            // the range test refuses both without a look at errno.
            if (*end != '\0' || size < 2 || size > (1L << 24)) {
                fail("--buffer takes a size from 2 to 16777216 bytes");
            }
            // At most 1 << 24 = 16777216 here, so the narrowing to int loses nothing.
            o.buffer = static_cast<int>(size);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            // A lone "-" has size 1, so it passes this branch and is taken as the SOURCE for
            // standard input.
            fail("unknown option '" + arg + "' (see --help)");
        } else if (o.source == nullptr) {
            o.source = argv[i];
        } else {
            fail("one SOURCE only (see --help)");
        }
    }
    if (o.source == nullptr) {
        fail("no SOURCE given: a serial device, a capture file, or - (see --help)");
    }
    return o;
}

// A serial device in raw 8N1 at the chosen speed; files and pipes as they are.
int open_source(const Options& o)
{
    // Standard input returns before any terminal setup, so a terminal attached to it keeps its
    // settings.
    if (std::strcmp(o.source, "-") == 0) {
        return STDIN_FILENO;
    }
    // O_NOCTTY keeps a serial device from becoming the controlling terminal of this process.
    const int fd = open(o.source, O_RDONLY | O_NOCTTY);
    if (fd < 0) {
        fail(std::string("cannot open ") + o.source + ": " + std::strerror(errno));
    }
    struct stat st {};
    // isatty leaves out character devices that are no terminals, such as /dev/null, for which
    // tcgetattr would fail.
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && isatty(fd) != 0) {
        termios tio{};
        if (tcgetattr(fd, &tio) != 0) {
            fail(std::string("cannot read the settings of ") + o.source + ": " +
                 std::strerror(errno));
        }
        // Raw mode turns off echo, line editing, signal characters and CR/LF translation. Without
        // it a payload byte such as 0x0D or 0x03 would be changed or swallowed on its way to
        // read().
        cfmakeraw(&tio);
        // cfmakeraw does not touch stop bits or hardware flow control, so they are cleared here to
        // reach 8N1.
        tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
        // CLOCAL ignores the modem control lines, so a missing carrier does not hold up reads, and
        // CREAD enables the receiver.
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        // With VMIN 1 and VTIME 0 a read waits for at least one byte. A quiet line therefore does
        // not return 0, which main takes as the end of input.
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (cfsetispeed(&tio, o.speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
            fail(std::string("cannot set ") + o.source + " to raw 8N1: " + std::strerror(errno));
        }
    }
    return fd;
}

// The monotonic clock is unaffected by changes to the system time. The nanosecond difference may
// be negative and still sums correctly: from 1.9 s to 3.1 s gives 2 - 0.8 = 1.2.
double seconds_since(const timespec& start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Text as a JSON string: quotes, backslashes and every byte outside printable
// ASCII escaped, so that any input gives valid JSON.
std::string json_string(const char* text, int len)
{
    std::string out = "\"";
    for (int i = 0; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20 || b >= 0x7F) {
            // Six characters and the NUL need 7 bytes.
            char esc[8];
            (void)std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out + "\"";
}

// Printable text for the plain format: other bytes as \xHH.
std::string shown(const char* text, int len)
{
    std::string out;
    for (int i = 0; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, as \x5C, so a backslash in the output always starts an
        // escape and the original bytes can be recovered.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += static_cast<char>(b);
        } else {
            char esc[8];
            (void)std::snprintf(esc, sizeof esc, "\\x%02X", b);
            out += esc;
        }
    }
    return out;
}

// Two lowercase digits per byte, high nibble first: 0x2F gives "2f".
std::string hex_of(const std::uint8_t* bytes, int len)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<std::size_t>(len) * 2);
    for (int i = 0; i < len; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

// ok must be the verifier's result for this same message. CMD, FLAGS and SEQ are read at offsets
// 5, 6 and 7 only when it is true, because a refused payload may be shorter than that.
void print_message(const Options& o, double t, const urc_event_t& e, bool ok)
{
    const urc_recv_t& m = e.message;
    const std::uint8_t* p = m.payload;
    // The object is printed in pieces: the first leaves it open, optional fields bring their own
    // leading comma, and the closing brace comes last.
    if (o.json) {
        (void)std::printf(
            "{\"t\":%.6f,\"kind\":\"message\",\"topic\":%s,\"length_field\":%d,"
            "\"payload_len\":%d,\"verified\":%s",
            t, json_string(m.topic, m.topic_len).c_str(), m.length_field, m.payload_len,
            ok ? "true" : "false");
        if (ok) {
            (void)std::printf(",\"cmd\":%u,\"flags\":%u,\"seq\":%u,\"frame_payload_len\":%d", p[5],
                              p[6], p[7], m.payload_len - PROTOCOL_MIN_FRAME_LEN);
        }
        // Refused payloads are dumped as well, which shows why a frame failed.
        if (o.hex) {
            (void)std::printf(",\"payload_hex\":\"%s\"", hex_of(p, m.payload_len).c_str());
        }
        (void)std::printf("}\n");
        return;
    }
    (void)std::printf("%10.6f MESSAGE topic=\"%s\" bytes=%d", t,
                      shown(m.topic, m.topic_len).c_str(), m.payload_len);
    if (ok) {
        (void)std::printf(" cmd=0x%02X flags=0x%02X seq=%u payload=%d PASS", p[5], p[6], p[7],
                          m.payload_len - PROTOCOL_MIN_FRAME_LEN);
    } else {
        (void)std::printf(" FAIL (not a valid frame)");
    }
    if (o.hex) {
        (void)std::printf(" hex=%s", hex_of(p, m.payload_len).c_str());
    }
    (void)std::printf("\n");
}

void print_line(const Options& o, double t, const urc_event_t& e)
{
    if (o.json) {
        (void)std::printf("{\"t\":%.6f,\"kind\":\"line\",\"text\":%s}\n", t,
                          json_string(e.text, e.len).c_str());
        return;
    }
    (void)std::printf("%10.6f LINE \"%s\"\n", t, shown(e.text, e.len).c_str());
}

void print_dropped(const Options& o, double t, const urc_event_t& e)
{
    if (o.json) {
        (void)std::printf("{\"t\":%.6f,\"kind\":\"dropped\",\"bytes\":%d}\n", t, e.len);
        return;
    }
    (void)std::printf("%10.6f DROPPED %d bytes (longer than the buffer)\n", t, e.len);
}

// Counts before it looks at quiet, so the summary is the same with or without event output. An
// event of kind URC_EVENT_NONE matches no branch and leaves no trace. Without the length check, a
// payload of 65546 bytes would narrow to 10.
void report(const Options& o, double t, const urc_event_t& e, Tally* tally)
{
    if (e.kind == URC_EVENT_MESSAGE) {
        // A payload longer than LEN can count is no frame; the length is
        // checked before it is narrowed to the verifier's 16 bits.
        const bool ok =
            e.message.payload_len <= 0xFFFF &&
            protocol_verify(e.message.payload, static_cast<std::uint16_t>(e.message.payload_len));
        ++(ok ? tally->verified : tally->refused);
        if (!o.quiet) {
            print_message(o, t, e, ok);
        }
    } else if (e.kind == URC_EVENT_LINE) {
        ++tally->lines;
        if (!o.quiet) {
            print_line(o, t, e);
        }
    } else if (e.kind == URC_EVENT_DROPPED) {
        ++tally->dropped_lines;
        tally->dropped_bytes += e.len;
        if (!o.quiet) {
            print_dropped(o, t, e);
        }
    }
}

// partial is the byte count that urc_stream_reset returned, printed as the unfinished line at the
// end of the run.
void print_summary(const Options& o, const Tally& t, double seconds, int partial)
{
    if (o.json) {
        (void)std::printf(
            "{\"summary\":{\"messages_verified\":%ld,\"messages_refused\":%ld,"
            "\"lines\":%ld,\"dropped_lines\":%ld,\"dropped_bytes\":%ld,"
            "\"partial_bytes\":%d,\"bytes\":%lld,\"seconds\":%.6f}}\n",
            t.verified, t.refused, t.lines, t.dropped_lines, t.dropped_bytes, partial, t.bytes,
            seconds);
        return;
    }
    (void)std::printf(
        "summary: %ld messages verified, %ld refused, %ld lines, %ld bytes dropped in %ld "
        "lines, %d bytes of an unfinished line; %lld bytes in %.3f s\n",
        t.verified, t.refused, t.lines, t.dropped_bytes, t.dropped_lines, partial, t.bytes,
        seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse_options(argc, argv);
    const int fd = open_source(o);

    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);  // no SA_RESTART: read() returns on Ctrl-C
    sigaction(SIGTERM, &sa, nullptr);

    // The assembler works in this string's storage through a raw pointer, so the string must not
    // be resized or destroyed while stream is in use.
    std::string buffer(static_cast<std::size_t>(o.buffer), '\0');
    urc_stream_t stream{};
    urc_stream_init(&stream, &buffer[0], o.buffer);
    Tally tally;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);

    // Static, so that 64 KiB do not have to fit on the stack.
    static std::uint8_t chunk[65536];
    // The flag is tested between reads, so a signal that arrives while a chunk is being processed
    // lets all its events be reported first.
    while (g_interrupted == 0) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            // A signal cut the wait short. Going back to the loop condition ends the run if the
            // handler has set the flag, and reads again otherwise.
            if (errno == EINTR) {
                continue;
            }
            fail(std::string("cannot read ") + o.source + ": " + std::strerror(errno));
        }
        tally.bytes += got;
        // Taken once per chunk, so events cut from the same read carry the same time.
        const double t = seconds_since(start);
        const std::uint8_t* data = chunk;
        auto left = static_cast<std::int32_t>(got);
        urc_event_t e;
        do {  // until the chunk is used up and no event is left
            // One call yields at most one event and may take just part of the input, so data and
            // left move on by what was used. The loop also goes on with left at 0, until a call
            // reports no event.
            const std::int32_t used = urc_stream_feed(&stream, data, left, &e);
            data += used;
            left -= used;
            // Must run before the next feed, which writes its result into the same e.
            report(o, t, e, &tally);
        } while (left > 0 || e.kind != URC_EVENT_NONE);
    }
    print_summary(o, tally, seconds_since(start), urc_stream_reset(&stream));
    return 0;
}
