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
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "mparse/auth.h"
#include "mparse/host/key_file.h"
#include "mparse/host/text.h"
#include "mparse/protocol.h"
#include "mparse/stream.h"
#include "mparse/urc.h"

namespace {

using mparse::host::hex;
using mparse::host::json_string;
using mparse::host::load_key_file;

constexpr int kExitNoBytes = 1;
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
    "  --form F     the form the modem writes its notifications in, as its\n"
    "               configuration chose: length (with the length field, the\n"
    "               recommended one: no payload can forge a notification),\n"
    "               plain (without), or either (default: both are read, so that\n"
    "               bring-up shows what arrives whatever the modem's setting; a\n"
    "               payload can then forge a notification, and a forged count\n"
    "               swallows what follows until an idle reset)\n"
    "  --max-topic N  the longest topic, in bytes, the device subscribes to\n"
    "               (default 255, the longest an authenticated command takes);\n"
    "               with --form length or plain a longer header is an ordinary line\n"
    "  --max-payload N  with --form length or either: the largest payload the\n"
    "               device takes; a notification announcing more is an ordinary\n"
    "               line, so that a length field forged through a topic holding\n"
    "               a quote (a publisher under a wildcard subscription) counts no\n"
    "               further. The price: a longer genuine payload is read as lines\n"
    "               and could forge; keep longer payloads from the device (the\n"
    "               broker's maximum packet size). Default: no bound\n"
    "  --buffer N   the assembler's buffer in bytes (default 2048, or more when\n"
    "               --max-topic or --max-payload needs it; at least max-topic +\n"
    "               333): longer lines are reported as dropped\n"
    "  --idle MS    reset the assembler after MS milliseconds without a byte,\n"
    "               counted only while the monitor waits for input with none\n"
    "               there (so never while its own output is stalled): a line\n"
    "               left unfinished that long is discarded, as a device does.\n"
    "               Default on a serial device: max(20 ms, 20 character times at\n"
    "               --baud); elsewhere off (a pipe's pauses are not the modem's).\n"
    "               0 turns it off\n"
    "  --key-file F open every message as an authenticated command with the\n"
    "               device's key (hex, in a file only its owner can read), as\n"
    "               the device would: accepted, or refused with the reason;\n"
    "               the replay window lasts the run, and the summary counts\n"
    "               the accepted commands and each reason for a refusal\n"
    "  --help       this text\n"
    "\n"
    "A payload passes when it is one valid frame of at most 300 bytes, the most\n"
    "any receiver takes; a longer one fails, however valid its LEN and CRC.\n"
    "\n"
    "Ctrl-C (or SIGTERM) ends the run and prints the summary, at any moment, also\n"
    "while standard output is stalled: the output then has half a second to take\n"
    "the rest, which is otherwise dropped. When the source gave no bytes at all,\n"
    "the summary says so. Exit status: 0 at the end of a file or pipe or after\n"
    "Ctrl-C; 1 when a file or pipe ended before its first byte (an empty capture,\n"
    "a subscriber that could not connect); 2 for a bad option, a missing device or\n"
    "an unreadable file, when a serial device goes away mid-run (then after the\n"
    "summary), and when output was dropped.\n";

// Idle resets: "not given" until the source is known.
constexpr long kIdleDefault = -1;

struct Options {
    const char* source = nullptr;
    speed_t speed = B115200;
    long baud = 115200;
    long idle_ms = kIdleDefault;
    bool json = false;
    bool hex = false;
    bool quiet = false;
    int buffer = 0;  // 0: the default, sized for max_topic
    urc_form_t form = URC_FORM_EITHER;
    long max_topic = AUTH_MAX_TOPIC;
    long max_payload = -1;  // -1: no bound
    const char* key_file = nullptr;
};

// The device's side of authenticated commands, when --key-file is given.
struct Device {
    bool demands_auth = false;
    auth_key_t key{};
    auth_replay_t replay{};
};

// The results auth_open returns, AUTH_OK to AUTH_KEY_SPENT (AUTH_MALFORMED is
// the acknowledgements').
constexpr int kAuthResults = AUTH_KEY_SPENT + 1;

// 64-bit: a monitor left running on a busy line passes 2^31 bytes in hours.
struct Tally {
    long long verified = 0;
    long long refused = 0;
    long long lines = 0;
    long long dropped_lines = 0;
    long long dropped_bytes = 0;
    long long bytes = 0;
    long long since_event = 0;  // bytes fed since the last event
    // With --key-file: the messages opened, by result (AUTH_OK: accepted).
    long long auth[kAuthResults] = {};
    long long idle_resets = 0;  // resets after a quiet line that discarded bytes
    long long idle_bytes = 0;   // the bytes they discarded
};
static_assert(sizeof(long long) >= 8, "the counters must hold more than 2^31");

// Set by SIGINT and SIGTERM. Both stay blocked except while the main loop waits
// in ppoll, so no read or write is ever interrupted and no output is lost.
volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int /*signal*/) { g_interrupted = 1; }

// Blocks SIGINT and SIGTERM, installs the handler, and returns the mask to
// wait with.
sigset_t catch_interrupts()
{
    sigset_t block;
    sigset_t waiting;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return waiting;
}

[[noreturn]] void fail(const std::string& message)
{
    (void)std::fprintf(stderr, "mparse_monitor: %s\n", message.c_str());
    std::exit(kExitUsage);
}

// ---- Standard output that an interrupt can end.
//
// A reader that stops reading (a pipe nobody reads, a paused terminal) would
// hold a blocking write, and with it the blocked interrupts, for good. So
// stdout becomes a stream whose writes wait in ppoll, where the interrupts are
// let in, until the output takes bytes, and then write at most kWritePiece
// bytes: less than a pipe's PIPE_BUF and a terminal's room whenever poll
// reports it writable, so the write itself does not block. Without an
// interrupt the monitor waits for its reader as long as it takes (no output is
// lost to a slow reader); after one, the output gets kDrainAfterInterrupt
// without taking a byte before the rest is dropped and counted.

constexpr std::size_t kWritePiece = 2048;
constexpr long kDrainAfterInterruptMs = 500;

struct Output {
    int fd = STDOUT_FILENO;
    sigset_t waiting{};     // the mask to wait with: the interrupts let in
    long long dropped = 0;  // bytes not written
    int error = 0;          // errno of a failed write or wait, 0 when none
    bool stalled = false;   // took no byte within the grace after an interrupt
};

// Waits until the output takes bytes: without an interrupt for as long as it
// takes, after one at most kDrainAfterInterruptMs. Returns false when it did
// not; once stalled after an interrupt, at once.
bool wait_writable(Output* out)
{
    while (!out->stalled && out->error == 0) {
        const timespec drain{0, kDrainAfterInterruptMs * 1000000L};
        pollfd p{out->fd, POLLOUT, 0};
        const int ready = ppoll(&p, 1, g_interrupted != 0 ? &drain : nullptr, &out->waiting);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            out->stalled = true;
        } else if (errno != EINTR) {
            out->error = errno;
        }
    }
    return false;
}

// The stream's write: takes all of size (stdio counts a short write as an
// error), writing what the output takes and counting the rest as dropped.
ssize_t write_output(void* cookie, const char* data, std::size_t size)
{
    auto* out = static_cast<Output*>(cookie);
    std::size_t done = 0;
    while (done < size && wait_writable(out)) {
        const ssize_t n = write(out->fd, data + done, std::min(size - done, kWritePiece));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            out->error = errno;
        }
    }
    out->dropped += static_cast<long long>(size - done);
    return static_cast<ssize_t>(size);
}

// Puts the stream in place of stdout, line-buffered on a terminal as stdout is.
void take_over_stdout(Output* out, const sigset_t& waiting)
{
    out->waiting = waiting;
    cookie_io_functions_t io{};
    io.write = write_output;
    FILE* stream = fopencookie(out, "w", io);
    if (stream == nullptr) {
        fail("cannot prepare standard output");
    }
    (void)std::setvbuf(stream, nullptr, isatty(out->fd) != 0 ? _IOLBF : _IOFBF, 65536);
    (void)std::fflush(stdout);
    stdout = stream;
}

// A closing message on stderr, which may be stalled as well: one bounded try.
void say_at_end(const std::string& message, const sigset_t& waiting)
{
    const std::string line = "mparse_monitor: " + message + "\n";
    const timespec grace{0, kDrainAfterInterruptMs * 1000000L};
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (ppoll(&p, 1, &grace, &waiting) > 0) {
        const ssize_t written =
            write(STDERR_FILENO, line.data(), std::min(line.size(), kWritePiece));
        (void)written;  // a message that cannot be written has nowhere else to go
    }
}

bool parse_speed(const char* text, speed_t* speed, long* baud_out)
{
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
    if (*end != '\0' || found == std::end(kRates)) {
        return false;
    }
    *speed = found->speed;
    *baud_out = baud;
    return true;
}

// Zero turns the idle reset off; an hour is more than any line stays quiet.
long parse_idle(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || ms < 0 || ms > 3600000) {
        fail(std::string("--idle takes milliseconds from 0 to 3600000, not '") + text + "'");
    }
    return ms;
}

// ---- The modem's form.

const char* form_name(urc_form_t form)
{
    return form == URC_FORM_LENGTH ? "length" : form == URC_FORM_PLAIN ? "plain" : "either";
}

// The largest --max-payload: a buffer for it stays within --buffer's range.
constexpr long kMaxPayloadLimit = 1L << 20;

// --form, --max-topic and --max-payload. MQTT topics have at most 65535 bytes.
void parse_form_option(const std::string& arg, const char* value, Options* o)
{
    if (arg == "--form") {
        const std::string name = value;
        if (name != "length" && name != "plain" && name != "either") {
            fail("--form takes length, plain or either, not '" + name + "'");
        }
        o->form = name == "length"  ? URC_FORM_LENGTH
                  : name == "plain" ? URC_FORM_PLAIN
                                    : URC_FORM_EITHER;
        return;
    }
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(value, &end, 10);
    const bool number = errno == 0 && end != value && *end == '\0' && n >= 0;
    if (arg == "--max-payload") {
        if (!number || n > kMaxPayloadLimit) {
            fail(std::string("--max-payload takes a size from 0 to 1048576 bytes, not '") + value +
                 "'");
        }
        o->max_payload = n;
        return;
    }
    if (!number || n > 65535) {
        fail(std::string("--max-topic takes a length from 0 to 65535 bytes, not '") + value + "'");
    }
    o->max_topic = n;
}

// The buffer holds every notification of a topic of max_topic bytes: the
// default grows to it, a given size below it is refused.
void size_buffer(Options* o)
{
    if (o->max_payload >= 0 && o->form == URC_FORM_PLAIN) {
        fail("--max-payload bounds a length field: it needs --form length or either");
    }
    long needed = URC_STREAM_BUF_SIZE(o->max_topic);
    if (o->max_payload >= 0) {
        const long bounded = URC_STREAM_BUF_SIZE_BOUNDED(o->max_topic, o->max_payload);
        needed = o->form == URC_FORM_LENGTH ? bounded : std::max(needed, bounded);
    }
    if (o->buffer == 0) {
        o->buffer = static_cast<int>(std::max(2048L, needed));
    } else if (o->buffer < needed) {
        fail("--buffer " + std::to_string(o->buffer) + " cannot hold a notification of a " +
             std::to_string(o->max_topic) + "-byte topic: give at least " + std::to_string(needed) +
             " or a smaller --max-topic" + (o->max_payload >= 0 ? " or --max-payload" : ""));
    }
}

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
        } else if ((arg == "--baud" || arg == "--buffer" || arg == "--key-file" ||
                    arg == "--idle" || arg == "--form" || arg == "--max-topic" ||
                    arg == "--max-payload") &&
                   !has_value) {
            fail(arg + " needs a value (see --help)");
        } else if (arg == "--form" || arg == "--max-topic" || arg == "--max-payload") {
            parse_form_option(arg, argv[++i], &o);
        } else if (arg == "--idle") {
            o.idle_ms = parse_idle(argv[++i]);
        } else if (arg == "--baud") {
            if (!parse_speed(argv[++i], &o.speed, &o.baud)) {
                fail(std::string("unsupported baud rate '") + argv[i] + "' (see --help)");
            }
        } else if (arg == "--key-file") {
            o.key_file = argv[++i];
        } else if (arg == "--buffer") {
            char* end = nullptr;
            const long size = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || size < 2 || size > (1L << 24)) {
                fail("--buffer takes a size from 2 to 16777216 bytes");
            }
            o.buffer = static_cast<int>(size);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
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
    size_buffer(&o);
    return o;
}

struct Source {
    int fd;
    bool serial;  // a terminal device: its end of input is a fault
};

// A serial device in raw 8N1 at the chosen speed; files and pipes as they are.
// Opened without blocking, so that a FIFO without a writer or a modem line
// without carrier cannot hold the open: the main loop waits in ppoll instead.
Source open_source(const Options& o)
{
    if (std::strcmp(o.source, "-") == 0) {
        return {STDIN_FILENO, isatty(STDIN_FILENO) != 0};
    }
    const int fd = open(o.source, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fail(std::string("cannot open ") + o.source + ": " + std::strerror(errno));
    }
    struct stat st {};
    const bool serial = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && isatty(fd) != 0;
    if (serial) {
        termios tio{};
        if (tcgetattr(fd, &tio) != 0) {
            fail(std::string("cannot read the settings of ") + o.source + ": " +
                 std::strerror(errno));
        }
        cfmakeraw(&tio);
        tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
        tio.c_cflag |= CS8 | CLOCAL | CREAD;
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        if (cfsetispeed(&tio, o.speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
            fail(std::string("cannot set ") + o.source + " to raw 8N1: " + std::strerror(errno));
        }
    }
    return {fd, serial};
}

double seconds_since(const timespec& start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The len bytes at text, for the shared text forms.
std::string_view text_view(const char* text, std::int32_t len)
{
    return {text, static_cast<std::size_t>(len)};
}

// Printable text for the plain format: other bytes as \xHH.
std::string shown(const char* text, std::int32_t len)
{
    std::string out;
    for (std::int32_t i = 0; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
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

// A payload that is no frame is shown as text, escaped and cut at this width:
// status topics carry text an engineer wants to read.
constexpr std::int32_t kTextShown = 64;

std::string text_of(const urc_recv_t& m, bool json)
{
    const auto* p = reinterpret_cast<const char*>(m.payload);
    const std::int32_t n = m.payload_len < kTextShown ? m.payload_len : kTextShown;
    const std::string more = m.payload_len > kTextShown ? "..." : "";
    return json ? json_string(text_view(p, n)) : "\"" + shown(p, n) + "\"" + more;
}

// What the device made of a message, counted in the tally: "" without
// --key-file.
const char* auth_of(Device* device, const urc_recv_t& m, Tally* tally)
{
    if (!device->demands_auth) {
        return "";
    }
    const std::uint8_t* body = nullptr;
    std::int32_t body_len = 0;
    const std::int32_t topic_len = m.topic_len <= AUTH_MAX_TOPIC ? m.topic_len : -1;
    const auth_result_t r = auth_open(&device->key, m.topic, topic_len, m.payload, m.payload_len,
                                      &device->replay, &body, &body_len);
    if (r >= AUTH_OK && r < kAuthResults) {
        ++tally->auth[r];
    }
    return auth_result_name(r);
}

// Why the device would refuse a message as a plain frame, or nullptr when it
// takes it. A payload longer than LEN can count is no frame (checked before
// the length is narrowed to the verifier's 16 bits), and no receiver takes a
// frame over 300 bytes, however valid its LEN and CRC.
const char* frame_refusal(const urc_recv_t& m)
{
    if (m.payload_len > 0xFFFF ||
        !protocol_verify(m.payload, static_cast<std::uint16_t>(m.payload_len))) {
        return "not a valid frame";
    }
    return m.payload_len > PROTOCOL_MAX_FRAME_LEN ? "longer than 300 bytes" : nullptr;
}

void print_message(const Options& o, double t, const urc_event_t& e, const char* refusal,
                   const char* auth)
{
    const bool ok = refusal == nullptr;
    const urc_recv_t& m = e.message;
    const std::uint8_t* p = m.payload;
    const long payload_len = m.payload_len;
    if (o.json) {
        (void)std::printf(
            "{\"t\":%.6f,\"kind\":\"message\",\"topic\":%s,\"length_field\":%ld,"
            "\"payload_len\":%ld,\"verified\":%s",
            t, json_string(text_view(m.topic, m.topic_len)).c_str(),
            static_cast<long>(m.length_field), payload_len, ok ? "true" : "false");
        if (ok) {
            (void)std::printf(",\"cmd\":%u,\"flags\":%u,\"seq\":%u,\"frame_payload_len\":%ld",
                              protocol_frame_cmd(p), protocol_frame_flags(p), protocol_frame_seq(p),
                              payload_len - PROTOCOL_MIN_FRAME_LEN);
        } else {
            (void)std::printf(",\"reason\":\"%s\",\"text\":%s,\"text_cut\":%s", refusal,
                              text_of(m, true).c_str(),
                              m.payload_len > kTextShown ? "true" : "false");
        }
        if (o.hex) {
            (void)std::printf(",\"payload_hex\":\"%s\"",
                              hex(p, static_cast<std::size_t>(m.payload_len)).c_str());
        }
        if (*auth != '\0') {
            (void)std::printf(",\"auth\":\"%s\"", auth);
        }
        (void)std::printf("}\n");
        return;
    }
    (void)std::printf("%10.6f MESSAGE topic=\"%s\" bytes=%ld", t,
                      shown(m.topic, m.topic_len).c_str(), payload_len);
    if (ok) {
        (void)std::printf(" cmd=0x%02X flags=0x%02X seq=%u payload=%ld PASS", protocol_frame_cmd(p),
                          protocol_frame_flags(p), protocol_frame_seq(p),
                          payload_len - PROTOCOL_MIN_FRAME_LEN);
    } else {
        (void)std::printf(" FAIL (%s) text=%s", refusal, text_of(m, false).c_str());
    }
    if (*auth != '\0') {
        (void)std::printf(" auth=%s", auth);
    }
    if (o.hex) {
        (void)std::printf(" hex=%s", hex(p, static_cast<std::size_t>(m.payload_len)).c_str());
    }
    (void)std::printf("\n");
}

void print_line(const Options& o, double t, const urc_event_t& e)
{
    if (o.json) {
        (void)std::printf("{\"t\":%.6f,\"kind\":\"line\",\"text\":%s}\n", t,
                          json_string(text_view(e.text, e.len)).c_str());
        return;
    }
    (void)std::printf("%10.6f LINE \"%s\"\n", t, shown(e.text, e.len).c_str());
}

// The modem's prompt for a payload: ignored by the monitor, shown as it came.
void print_prompt(const Options& o, double t)
{
    if (o.json) {
        (void)std::printf("{\"t\":%.6f,\"kind\":\"prompt\"}\n", t);
        return;
    }
    (void)std::printf("%10.6f PROMPT \"> \"\n", t);
}

void print_dropped(const Options& o, double t, long long bytes)
{
    if (o.json) {
        (void)std::printf("{\"t\":%.6f,\"kind\":\"dropped\",\"bytes\":%lld}\n", t, bytes);
        return;
    }
    (void)std::printf("%10.6f DROPPED %lld bytes (longer than the buffer)\n", t, bytes);
}

// The assembler's counts saturate at 2^31 - 1; past that the monitor's own
// count of the bytes since the last event stands in.
long long wide(std::int32_t count, long long since_event)
{
    return count == INT32_MAX && since_event > count ? since_event : count;
}

void report(const Options& o, double t, const urc_event_t& e, Tally* tally, Device* device)
{
    if (e.kind == URC_EVENT_MESSAGE) {
        const char* refusal = frame_refusal(e.message);
        ++(refusal == nullptr ? tally->verified : tally->refused);
        const char* auth = auth_of(device, e.message, tally);
        if (!o.quiet) {
            print_message(o, t, e, refusal, auth);
        }
    } else if (e.kind == URC_EVENT_LINE) {
        ++tally->lines;
        if (!o.quiet) {
            print_line(o, t, e);
        }
    } else if (e.kind == URC_EVENT_PROMPT) {
        if (!o.quiet) {
            print_prompt(o, t);
        }
    } else if (e.kind == URC_EVENT_DROPPED) {
        const long long bytes = wide(e.len, tally->since_event);
        ++tally->dropped_lines;
        tally->dropped_bytes += bytes;
        if (!o.quiet) {
            print_dropped(o, t, bytes);
        }
    }
    if (e.kind != URC_EVENT_NONE) {
        tally->since_event = 0;
    }
}

long long auth_refused(const Tally& t)
{
    long long refused = 0;
    for (int r = AUTH_OK + 1; r < kAuthResults; ++r) {
        refused += t.auth[r];
    }
    return refused;
}

// The authentication results for the summary: every refusal reason in JSON,
// the ones that occurred in the text.
std::string auth_summary(const Tally& t, bool json)
{
    std::string out;
    char part[96];
    for (int r = AUTH_OK + 1; r < kAuthResults; ++r) {
        const char* name = auth_result_name(static_cast<auth_result_t>(r));
        if (json) {
            (void)std::snprintf(part, sizeof part, "%s\"%s\":%lld", out.empty() ? "" : ",", name,
                                t.auth[r]);
        } else if (t.auth[r] != 0) {
            (void)std::snprintf(part, sizeof part, "%s%lld %s", out.empty() ? "" : ", ", t.auth[r],
                                name);
        } else {
            continue;
        }
        out += part;
    }
    if (json) {
        return ",\"auth_accepted\":" + std::to_string(t.auth[AUTH_OK]) +
               ",\"auth_refused\":" + std::to_string(auth_refused(t)) + ",\"auth_reasons\":{" +
               out + "}";
    }
    return "; authenticated commands: " + std::to_string(t.auth[AUTH_OK]) + " accepted, " +
           std::to_string(auth_refused(t)) + " refused" + (out.empty() ? "" : " (" + out + ")");
}

// ---- Idle resets.

// The quiet time after which the assembler is reset, in milliseconds (0: off):
// --idle when given; on a serial device max(20 ms, 20 character times of ten
// bits at the line's speed), as the device does; off on pipes and files, whose
// pauses say nothing about the modem's line.
long idle_ms_for(const Options& o, bool serial)
{
    if (o.idle_ms != kIdleDefault) {
        return o.idle_ms;
    }
    if (!serial) {
        return 0;
    }
    const long char_times_ms = (20L * 10L * 1000L + o.baud - 1) / o.baud;
    return std::max(20L, char_times_ms);
}

// The line was quiet for the idle time: a line still unfinished will not be
// completed. A reset at a line boundary discards nothing and is not counted.
void idle_reset(const Options& o, double t, urc_stream_t* stream, Tally* tally)
{
    const long long bytes = wide(urc_stream_reset(stream), tally->since_event);
    tally->since_event = 0;
    if (bytes == 0) {
        return;
    }
    ++tally->idle_resets;
    tally->idle_bytes += bytes;
    if (o.quiet) {
        return;
    }
    if (o.json) {
        (void)std::printf("{\"t\":%.6f,\"kind\":\"idle_reset\",\"bytes\":%lld}\n", t, bytes);
    } else {
        (void)std::printf("%10.6f RESET after an idle line: %lld bytes discarded\n", t, bytes);
    }
}

// The summary's idle part, in the text and in the JSON form.
std::string idle_summary(const Tally& t, long idle_ms, bool json)
{
    char text[160];
    if (json) {
        (void)std::snprintf(text, sizeof text,
                            ",\"idle_ms\":%ld,\"idle_resets\":%lld,\"idle_reset_bytes\":%lld",
                            idle_ms, t.idle_resets, t.idle_bytes);
    } else {
        const std::string when = idle_ms == 0 ? std::string("idle reset off")
                                              : "after " + std::to_string(idle_ms) + " ms";
        (void)std::snprintf(text, sizeof text, ", %lld idle resets discarding %lld bytes (%s)",
                            t.idle_resets, t.idle_bytes, when.c_str());
    }
    return text;
}

// The JSON summary's setting: the form told to the assembler and the longest topic.
std::string form_summary(const Options& o)
{
    return std::string(",\"form\":\"") + form_name(o.form) +
           "\",\"max_topic\":" + std::to_string(o.max_topic) +
           (o.max_payload >= 0 ? ",\"max_payload\":" + std::to_string(o.max_payload) : "");
}

void print_summary(const Options& o, const Tally& t, double seconds, long long partial,
                   long idle_ms)
{
    if (o.json) {
        (void)std::printf(
            "{\"summary\":{\"messages_verified\":%lld,\"messages_refused\":%lld,"
            "\"lines\":%lld,\"dropped_lines\":%lld,\"dropped_bytes\":%lld,"
            "\"partial_bytes\":%lld,\"bytes\":%lld,\"seconds\":%.6f%s%s%s}}\n",
            t.verified, t.refused, t.lines, t.dropped_lines, t.dropped_bytes, partial, t.bytes,
            seconds, auth_summary(t, true).c_str(), idle_summary(t, idle_ms, true).c_str(),
            form_summary(o).c_str());
    } else if (t.bytes == 0) {
        // Said plainly: an all-zero summary is easily taken for a quiet line.
        (void)std::printf("summary: no bytes at all from %s in %.3f s\n", o.source, seconds);
    } else {
        (void)std::printf(
            "summary: %lld messages verified, %lld refused, %lld lines, %lld bytes dropped in "
            "%lld lines, %lld bytes of an unfinished line%s; %lld bytes in %.3f s%s\n",
            t.verified, t.refused, t.lines, t.dropped_bytes, t.dropped_lines, partial,
            idle_summary(t, idle_ms, false).c_str(), t.bytes, seconds,
            o.key_file != nullptr ? auth_summary(t, false).c_str() : "");
    }
    (void)std::fflush(stdout);
}

// Feeds one chunk through the assembler and reports its events.
void feed(const Options& o, urc_stream_t* stream, const std::uint8_t* data, std::int32_t left,
          double t, Tally* tally, Device* device)
{
    urc_event_t e;
    std::int32_t before = left;
    // Until the chunk is used up and no event is left: bytes read again can
    // complete lines after the chunk's last byte is consumed.
    while (urc_stream_next(stream, &data, &left, &e) != 0) {
        tally->since_event += before - left;
        before = left;
        report(o, t, e, tally, device);
    }
    tally->since_event += before - left;
}

// How the input ended.
enum class End { kInput, kInterrupted, kLost };

// A Ctrl-C that came with the end of input (a subscriber it stopped too closes
// the pipe) may still be pending, blocked since the last wait.
bool interrupt_pending()
{
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1);
}

// The exit status, with its reason on standard error. A file or pipe that
// ended before its first byte is most often a sender that failed (a subscriber
// that could not connect): a status of its own, so that a script notices. An
// interrupted run that saw nothing is a quiet line the user chose to stop.
int exit_status(const Options& o, End end, const Tally& tally, const std::string& why,
                const sigset_t& waiting)
{
    if (end == End::kLost) {
        say_at_end(why, waiting);
        return kExitUsage;
    }
    if (end == End::kInput && tally.bytes == 0 && !interrupt_pending()) {
        say_at_end(std::string(o.source) + " ended without giving a single byte", waiting);
        return kExitNoBytes;
    }
    return 0;
}

// Reads until the end of input, an interrupt, or a read error; waits only in
// ppoll, the one place the interrupts are let in. The output so far is written
// before each wait. With an idle time, a wait that finds no byte for that long
// (after bytes arrived since the last reset) resets the assembler: only time
// spent waiting for input with none there counts, never time spent on the
// monitor's own work or output.
End read_all(const Options& o, const Source& src, const sigset_t& waiting, long idle_ms,
             urc_stream_t* stream, Tally* tally, Device* device, std::string* why)
{
    static std::uint8_t chunk[65536];
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool bytes_since_reset = false;
    const timespec idle{idle_ms / 1000, (idle_ms % 1000) * 1000000L};
    while (g_interrupted == 0) {
        (void)std::fflush(stdout);
        pollfd p{src.fd, POLLIN, 0};
        const bool timed = idle_ms > 0 && bytes_since_reset;
        const int ready = ppoll(&p, 1, timed ? &idle : nullptr, &waiting);
        if (ready == 0) {
            idle_reset(o, seconds_since(start), stream, tally);
            bytes_since_reset = false;
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            *why = std::string("cannot wait for ") + o.source + ": " + std::strerror(errno);
            return End::kLost;
        }
        const ssize_t got = read(src.fd, chunk, sizeof chunk);
        if (got == 0) {
            // A serial device does not end: zero bytes mean it went away.
            *why = std::string(o.source) + ": the serial device closed (end of input)";
            return src.serial ? End::kLost : End::kInput;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            *why = std::string("cannot read ") + o.source + ": " + std::strerror(errno) +
                   (src.serial ? " (the serial device went away?)" : "");
            return End::kLost;
        }
        tally->bytes += got;
        bytes_since_reset = true;
        feed(o, stream, chunk, static_cast<std::int32_t>(got), seconds_since(start), tally, device);
    }
    return End::kInterrupted;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse_options(argc, argv);
    // Before the open, which may wait for a FIFO's writer or a device.
    const sigset_t waiting = catch_interrupts();
    Output output;
    take_over_stdout(&output, waiting);
    const Source src = open_source(o);
    const long idle_ms = idle_ms_for(o, src.serial);
    Device device;
    if (o.key_file != nullptr) {
        const std::string problem = load_key_file(o.key_file, &device.key);
        if (!problem.empty()) {
            fail(problem);
        }
        device.demands_auth = true;
        auth_replay_init(&device.replay, 0);
    }

    std::string buffer(static_cast<std::size_t>(o.buffer), '\0');
    urc_stream_t stream{};
    const auto topic = static_cast<std::int32_t>(o.max_topic);
    const int prepared = o.max_payload >= 0
                             ? urc_stream_init_bounded(&stream, &buffer[0], o.buffer, o.form, topic,
                                                       static_cast<std::int32_t>(o.max_payload))
                             : urc_stream_init_form(&stream, &buffer[0], o.buffer, o.form, topic);
    if (prepared != 0) {
        fail("cannot prepare the assembler");  // the options were checked above
    }
    Tally tally;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string why;
    const End end = read_all(o, src, waiting, idle_ms, &stream, &tally, &device, &why);
    auth_key_wipe(&device.key);
    const std::int32_t partial = urc_stream_reset(&stream);
    print_summary(o, tally, seconds_since(start), wide(partial, tally.since_event), idle_ms);
    if (output.dropped > 0) {
        say_at_end(std::to_string(output.dropped) + " bytes of output not written: " +
                       (output.error != 0 ? std::strerror(output.error)
                                          : "standard output stalled after the interrupt"),
                   waiting);
        return kExitUsage;
    }
    return exit_status(o, end, tally, why, waiting);
}
