// mparse_modem: a cellular modem on a serial line, emulated for tests and
// bring-up on a PC (see modem.h and --help).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modem.h"
#include "uart.h"

namespace {

// Returned for a bad command line and for a log file that cannot be opened; a line that cannot be
// opened gives 1.
constexpr int kExitUsage = 2;

const char kHelp[] =
    "usage: mparse_modem --uart tcp:HOST:PORT|listen:PORT|pty|stdio [--broker HOST:PORT]\n"
    "         [--form length|plain] [--log FILE] [--seed S] [--payload-timeout-ms MS]\n"
    "         [--uart-wait-ms MS] [--connect-timeout-ms MS]\n"
    "         [--drop-byte-rate P] [--flip-byte-rate P]\n"
    "         [--prompt-delay-ms MS [--prompt-late-rate P]] [--prompt-never-rate P]\n"
    "         [--error-rate P] [--publish-fail-rate P] [--publish-retransmit-rate P]\n"
    "         [--lose-connection-rate P] [--drop-connection-after N]\n"
    "\n"
    "A modem on a serial line: it answers the AT commands of mparse/modem_at.h\n"
    "(AT, AT+QMTCFG=\"recv/mode\",<client>,0,1, AT+QMTOPEN, AT+QMTCONN, AT+QMTSUB,\n"
    "AT+QMTPUBEX with its prompt and payload) and ERROR to anything else, keeps one\n"
    "MQTT connection (3.1.1, clean session) to the broker, and writes each message on\n"
    "a subscribed topic to the line as +QMTRECV:.\n"
    "\n"
    "--uart tcp:HOST:PORT  connect to a listening socket (QEMU's -serial\n"
    "                      tcp::PORT,server=on,wait=off), retrying for --uart-wait-ms\n"
    "                      (default 10000)\n"
    "--uart listen:PORT    accept one connection on 127.0.0.1:PORT (0: a free port);\n"
    "                      prints \"listening 127.0.0.1:PORT\" on stdout first\n"
    "--uart pty            a pseudo-terminal in raw mode; prints its path on stdout\n"
    "--uart stdio          the host's bytes on stdin, the modem's on stdout\n"
    "--broker HOST:PORT    the broker to connect to, whatever AT+QMTOPEN names\n"
    "                      (default: the host and port AT+QMTOPEN names)\n"
    "--form length|plain   the receive notification's form until the host sends\n"
    "                      AT+QMTCFG (default plain)\n"
    "--payload-timeout-ms  after the prompt, how long the modem waits for the next\n"
    "                      payload byte before ERROR (default 2000)\n"
    "--connect-timeout-ms  how long AT+QMTCONN waits for the broker's CONNACK\n"
    "                      (default 10000)\n"
    "--log FILE            one line per AT transaction and per message (topics,\n"
    "                      lengths and results; no payload bytes)\n"
    "\n"
    "Faults, drawn from one generator seeded by --seed (default 1); P is a\n"
    "probability from 0 to 1:\n"
    "--drop-byte-rate P    each byte to the host is lost\n"
    "--flip-byte-rate P    each byte to the host has one bit flipped\n"
    "--prompt-delay-ms MS  the prompt comes MS late (with --prompt-late-rate P: for\n"
    "                      that share of the publishes only); the host's bytes\n"
    "                      wait meanwhile and are read as the payload after it\n"
    "--prompt-never-rate P the prompt is not written, the payload is still awaited\n"
    "                      (the host's bytes are read as the payload; none: ERROR\n"
    "                      after the payload timeout)\n"
    "--error-rate P        a well-formed command is answered ERROR and not done\n"
    "--publish-fail-rate P a publish is answered OK then +QMTPUBEX: ...,2 and not sent\n"
    "--publish-retransmit-rate P  a QoS 1/2 publish is made, its result told as 1\n"
    "                      (retransmitted)\n"
    "--lose-connection-rate P  the broker connection is lost after a message (in\n"
    "                      or out)\n"
    "--drop-connection-after N the connection is lost after its Nth message\n"
    "SIGUSR1 loses the broker connection now. A lost connection is told as\n"
    "+QMTSTAT: <client>,1 (after +QMTPUBEX: <client>,<msgid>,2 for each publish still\n"
    "awaiting the broker's acknowledgement); the subscriptions are gone.\n"
    "SIGTERM or SIGINT, or the line closing, end the modem (status 0).\n";

// Accepts a whole number text from 0 to 1 inclusive and writes *out only on success. errno is
// cleared first because strtod sets it on a range error but does not reset it. The negated test
// refuses NaN, which would pass a check for v < 0 or v > 1.
bool parse_rate(const char* text, double* out)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= 0.0 && v <= 1.0)) {
        return false;
    }
    *out = v;
    return true;
}

// The bounds are inclusive and *out is left alone on failure, so a default already stored there
// survives. A number too large for long sets errno and is refused, not clamped: without that check
// it could pass where hi is the largest long.
bool parse_count(const char* text, long lo, long hi, long* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

// "localhost:1883" gives "localhost" and 1883; ":1883" is refused for its empty host and
// "localhost:" for its missing port. Both outputs are written only after the port has been
// checked.
bool parse_host_port(const std::string& text, std::string* host, int* port)
{
    const std::size_t colon = text.rfind(':');
    long p = 0;
    if (colon == std::string::npos || colon == 0 ||
        !parse_count(text.c_str() + colon + 1, 1, 65535, &p)) {
        return false;
    }
    *host = text.substr(0, colon);
    *port = static_cast<int>(p);
    return true;
}

// Returns the status instead of exiting, so main can report an error and leave in one statement,
// return usage(...).
int usage(const std::string& why)
{
    (void)std::fprintf(stderr, "mparse_modem: %s\n(see mparse_modem --help)\n", why.c_str());
    return kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    modem::Config config;
    std::string uart_line;
    std::string log_path;
    long uart_wait_ms = 10000;
    // Options are taken in order and a repeated one overwrites the earlier value. --help answers
    // as soon as it is met, but an error in an argument before it is reported first.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            (void)std::fputs(kHelp, stdout);
            return 0;
        }
        // Apart from help, every option needs a value, and this is tested before the name is
        // looked up: an unknown option in last place is reported as lacking a value.
        if (i + 1 >= argc) {
            return usage(arg + " needs a value");
        }
        const char* value = argv[++i];
        // n takes counts that are stored in another type. It stays 0 when parsing fails, so the
        // field may briefly receive 0, but the ok check after the chain returns before the
        // configuration is used.
        long n = 0;
        bool ok = true;
        if (arg == "--uart") {
            uart_line = value;
        } else if (arg == "--broker") {
            ok = parse_host_port(value, &config.broker_host, &config.broker_port);
        } else if (arg == "--form") {
            ok = std::strcmp(value, "length") == 0 || std::strcmp(value, "plain") == 0;
            // Any text other than "length" stores false here, including a misspelt one, which ok
            // has already marked for refusal.
            config.length_form = std::strcmp(value, "length") == 0;
        } else if (arg == "--log") {
            log_path = value;
        } else if (arg == "--seed") {
            ok = parse_count(value, 0, 0x7fffffffL, &n);
            config.seed = static_cast<std::uint64_t>(n);
        } else if (arg == "--payload-timeout-ms") {
            // The upper limit of 600000, ten minutes in milliseconds, keeps the narrowing cast to
            // int from losing anything.
            ok = parse_count(value, 1, 600000, &n);
            config.payload_timeout_ms = static_cast<int>(n);
        } else if (arg == "--connect-timeout-ms") {
            ok = parse_count(value, 1, 600000, &n);
            config.connect_timeout_ms = static_cast<int>(n);
        } else if (arg == "--uart-wait-ms") {
            // Zero is allowed here, unlike for the two timeouts above, which must be at least 1.
            ok = parse_count(value, 0, 600000, &uart_wait_ms);
        } else if (arg == "--drop-byte-rate") {
            ok = parse_rate(value, &config.faults.drop_byte);
        } else if (arg == "--flip-byte-rate") {
            ok = parse_rate(value, &config.faults.flip_byte);
        } else if (arg == "--prompt-delay-ms") {
            ok = parse_count(value, 0, 600000, &n);
            config.faults.prompt_delay_ms = static_cast<int>(n);
        } else if (arg == "--prompt-late-rate") {
            ok = parse_rate(value, &config.faults.prompt_late);
        } else if (arg == "--prompt-never-rate") {
            ok = parse_rate(value, &config.faults.prompt_never);
        } else if (arg == "--error-rate") {
            ok = parse_rate(value, &config.faults.error);
        } else if (arg == "--publish-fail-rate") {
            ok = parse_rate(value, &config.faults.publish_fail);
        } else if (arg == "--publish-retransmit-rate") {
            ok = parse_rate(value, &config.faults.retransmit);
        } else if (arg == "--lose-connection-rate") {
            ok = parse_rate(value, &config.faults.lose);
        } else if (arg == "--drop-connection-after") {
            // Parsed straight into the field, with 1 as the smallest count, so 0 cannot be given
            // on the command line.
            ok = parse_count(value, 1, 0x7fffffffL, &config.faults.lose_after);
        } else {
            return usage("unknown option " + arg);
        }
        // One check serves all the branches, so a new option only has to set ok when its value may
        // be wrong.
        if (!ok) {
            return usage("bad value for " + arg + ": " + value);
        }
    }
    // Checked after the loop because --uart may stand anywhere among the options.
    if (uart_line.empty()) {
        return usage("--uart is required");
    }
    if (!log_path.empty()) {
        // Append mode keeps the lines of earlier runs. The log is opened before the serial line,
        // so a bad path is reported at once and not after a wait for the other side to connect.
        config.log = std::fopen(log_path.c_str(), "a");
        if (config.log == nullptr) {
            return usage("cannot open " + log_path + ": " + std::strerror(errno));
        }
    }
    modem::Uart uart;
    std::string why;
    // The wait was limited to 600000 while parsing, so the cast to int keeps its value. why is
    // printed as the reason for the failure.
    if (!modem::open_uart(uart_line, static_cast<int>(uart_wait_ms), &uart, &why)) {
        (void)std::fprintf(stderr, "mparse_modem: %s\n", why.c_str());
        return 1;
    }
    // config.log is a plain pointer that run_modem gets with the configuration, so the file must
    // stay open until it returns. The line is then restored whatever the status was, and the
    // status is kept aside to be the exit code after both cleanups.
    const int status = modem::run_modem(config, uart);
    modem::restore_uart(uart);
    if (config.log != nullptr) {
        (void)std::fclose(config.log);
    }
    return status;
}
