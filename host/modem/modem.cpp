// The emulated modem (see modem.h).
//
// One thread: poll() over the line, the broker's socket and a signal pipe;
// libmosquitto is driven by hand (mosquitto_loop_read/write/misc), so its
// callbacks run on this thread, between the modem's own steps, and may write
// to the line at once. The connection is never torn down inside a callback:
// the callbacks set flags that settle() acts on.
//
// Result codes this modem writes:
//   +QMTOPEN: <client>,0   the broker accepts TCP connections; 5 it does not
//   +QMTCONN: <client>,0,<code>  the broker answered CONNECT (<code>: its
//             return code, 0 accepted); <client>,2,3 no answer (TCP failed, or
//             none within the connect timeout)
//   +QMTSUB:  <client>,<msgid>,0,<granted QoS, 128 refused>
//   +QMTPUBEX: <client>,<msgid>,0 sent (QoS 0: handed to the socket; QoS 1/2:
//             acknowledged); 1 acknowledged after a retransmission (only as
//             a fault, --publish-retransmit-rate); 2 failed (an injected failure, or the connection
//             lost before the acknowledgement)
//   +QMTSTAT: <client>,1   the broker connection was lost (by the broker, the
//             network, an injected fault or SIGUSR1); the subscriptions are
//             gone (clean session) and the host opens, connects and
//             subscribes again.
#include "modem.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <random>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "mparse/modem_at.h"

namespace modem {

namespace {

using Clock = std::chrono::steady_clock;

// Every command prefix and reply text used below comes from this one table, so the parser in
// command() and the notifications agree on the wording.
const modem_at_table_t& at = modem_at_default;

// Only unsent bytes count against this; emit() refuses a whole chunk that would pass it.
constexpr std::size_t kMaxOut = 1u << 20;  // bytes queued for the host at most
// A threshold rather than a hard cap: run() stops polling the line at this many unread bytes, but
// the last read before that may bring 4096 more.
constexpr std::size_t kMaxIn = 1u << 16;   // bytes read ahead of the modem at most
constexpr int kKeepAlive = 60;
constexpr int kLostError = 1;
constexpr int kOpenRefused = 5;
constexpr int kMaxClient = 5;

// Global because a signal handler has no object to reach. run_modem() creates it before installing
// the handlers; [0] is the end run() polls, [1] the end on_signal() writes.
int signal_pipe[2] = {-1, -1};

// Turns a signal into a byte that poll() can see, since write() may be called in a handler while
// logging, libmosquitto and containers may not. run() does the real work later, on the normal
// path.
extern "C" void on_signal(int sig)
{
    // The handler can interrupt code that is about to test errno, such as the checks after read()
    // or poll(), so it must leave errno as it found it.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    const ssize_t written = write(signal_pipe[1], &b, 1);
    (void)written;  // a full pipe holds a signal already
    errno = saved;
}

// The fields of a command after its prefix, read left to right.
class Fields {
  public:
    // Keeps a view, not a copy: the command line must outlive the object. command() passes views
    // into the string that end_line() holds until the handler returns.
    explicit Fields(std::string_view text) : text_(text) {}

    // Reads decimal digits only, with no sign or spaces, and accepts lo to hi inclusive. *out is
    // written only on success, but pos_ may have moved on failure, so a caller must give up at the
    // first false, as the handlers do with their || chains.
    bool number(long lo, long hi, long* out)
    {
        std::size_t n = 0;
        long value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            // The tenth digit is refused before it is added, so value stays at or below 999999999
            // and cannot overflow even a 32-bit long. Leading zeros count as digits.
            if (++n > 9) {
                return false;
            }
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        if (n == 0 || value < lo || value > hi) {
            return false;
        }
        *out = value;
        return true;
    }
    bool literal(std::string_view s)
    {
        // pos_ never passes the end of text_, so substr() cannot throw; when too little text is
        // left, the shorter piece simply compares unequal.
        if (text_.substr(pos_, s.size()) != s) {
            return false;
        }
        pos_ += s.size();
        return true;
    }
    bool comma() { return literal(","); }
    // A quoted string of printable characters without a quote; not empty.
    bool quoted(std::string* out)
    {
        if (!literal("\"")) {
            return false;
        }
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c < 0x20 || c > 0x7e) {
                return false;
            }
            ++pos_;
        }
        // The first test catches a missing closing quote, the second an empty string ("").
        if (pos_ == text_.size() || pos_ == start) {
            return false;
        }
        out->assign(text_.substr(start, pos_ - start));
        ++pos_;
        return true;
    }
    // Handlers check this last, so trailing characters after a well-formed command make it an
    // ERROR.
    bool done() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// rfind() with position 0 can match only at the start, so the rest of the string is not searched.
bool starts_with(std::string_view s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A line for the log: printable ASCII as it is, anything else as \xNN, at
// most 160 characters of it.
std::string printable(std::string_view s)
{
    std::string out;
    // The limit counts input characters; as each may become four in the log, the result can be
    // longer than 160. A backslash is escaped too (\x5c), so a literal "\x41" in the input cannot
    // be confused with an escaped byte.
    for (std::size_t i = 0; i < s.size() && i < 160; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the backslash, the x, two hex digits and the terminating NUL.
            char hex[5];
            (void)std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (s.size() > 160) {
        out += "...(" + std::to_string(s.size()) + " bytes)";
    }
    return out;
}

// Whether HOST:PORT accepts a TCP connection within timeout_ms.
bool reachable(const std::string& host, int port, int timeout_ms)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    bool ok = false;
    // Tries the resolved addresses in order and stops at the first that accepts. The timeout
    // applies to each address, and the modem's only thread waits here meanwhile.
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            // A non-blocking connect becomes writable when the attempt ends, whether it succeeded
            // or failed, so SO_ERROR has to be read to tell the two apart.
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            ok = poll(&p, 1, timeout_ms) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        // The socket only probes the address; connect() later has libmosquitto make a connection
        // of its own.
        close(fd);
    }
    freeaddrinfo(found);
    return ok;
}

// Two state machines share this object: input_ says how bytes from the host are read, link_ how
// far the broker connection has come. Host bytes go from in_ through process_input() to the
// command handlers; answers and broker messages go through emit() into out_, which flush_out()
// writes. Callbacks and faults only set lost_ or refused_, and settle() changes the connection
// afterwards.
class Modem {
  public:
    Modem(const Config& config, const Uart& uart)
        : start_(Clock::now()),
          config_(config),
          rng_(config.seed),
          uart_(uart),
          length_form_(config.length_form)
    {
    }
    ~Modem() { drop_connection(); }
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    int run();

    // libmosquitto's callbacks (on this thread, inside loop_read/loop_write).
    void connected(int rc);
    void disconnected();
    void published(int mid);
    void subscribed(int mid, int count, const int* granted);
    void message(const mosquitto_message* msg);

  private:
    // kLine gathers a command, kDiscard skips an overlong one up to its CR, kPromptWait leaves the
    // host's bytes untouched in in_, and kPayload takes a fixed count of raw bytes in which CR and
    // LF have no meaning.
    enum class Input { kLine, kDiscard, kPromptWait, kPayload };
    // kOpened means only that the probe succeeded, with no socket held. From kConnecting on, mosq_
    // exists and the broker's answer to CONNECT is awaited; subscribe and publish need kConnected.
    enum class Link { kClosed, kOpened, kConnecting, kConnected };

    // A probability of 0 returns before drawing, so a disabled fault does not shift the random
    // sequence of the others. Draws lie in [0, 1), so a probability of 1 always hits.
    bool chance(double p)
    {
        return p > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
    }
    long elapsed_ms() const
    {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }
    void log(const std::string& line)
    {
        if (config_.log != nullptr) {
            // Time since the modem was built, as seconds and milliseconds: 1234 ms is printed as
            // 1.234.
            const long ms = elapsed_ms();
            (void)std::fprintf(config_.log, "%ld.%03ld %s\n", ms / 1000, ms % 1000, line.c_str());
            (void)std::fflush(config_.log);
        }
    }

    void emit(std::string_view bytes);
    void reply(std::string_view text);
    void notify(const std::string& text) { reply(text); }
    std::string client_text() const { return std::to_string(client_); }

    void process_input();
    void end_line();
    std::string command(std::string_view line);
    std::string recv_mode(Fields f);
    std::string open(Fields f);
    std::string connect(Fields f);
    std::string subscribe(Fields f);
    std::string close_link(Fields f);
    std::string publish(Fields f);
    void prompt();
    void finish_publish();
    void count_message();

    void settle();
    void lose(const char* why);
    void drop_connection();
    void step_broker(short revents);
    void timers();
    int timeout_ms() const;
    bool flush_out();

    // (In the order that leaves no padding.)
    Clock::time_point start_;
    // Index of the first byte of in_ not yet consumed; out_pos_ does the same for bytes of out_
    // not yet written. Both vectors are emptied only once the index reaches their end.
    std::size_t in_pos_ = 0;
    std::size_t out_pos_ = 0;
    // Meaningful only in kPromptWait, as payload_deadline_ is only in kPayload and
    // connect_deadline_ only in kConnecting; timers() and timeout_ms() test the state before using
    // them.
    Clock::time_point prompt_at_;
    Clock::time_point payload_deadline_;
    // Owned: created in connect(), destroyed in drop_connection(), null when there is no
    // connection.
    mosquitto* mosq_ = nullptr;
    Clock::time_point connect_deadline_;
    long messages_ = 0;          // on this connection
    const char* lost_why_ = "";  // why lost_ was set
    std::vector<unsigned char> in_;
    std::vector<unsigned char> out_;
    std::string line_;
    std::string cmd_;  // the command line being answered
    std::string host_;
    // libmosquitto numbers its packets itself, so the number the host chose has to be looked up
    // when the broker answers.
    std::unordered_map<int, long> sub_ids_;  // libmosquitto's mid -> the host's msgid
    std::unordered_map<int, long> pub_ids_;  // QoS 1/2 publishes awaiting the broker's ack

    // The publish under way: announced, its prompt pending or written, its
    // payload being read.
    struct Pending {
        long msgid = 0;
        long qos = 0;
        long retain = 0;
        std::string topic;
        std::size_t length = 0;
        std::string payload;
        std::string command;
    } pub_;

    Config config_;
    std::mt19937_64 rng_;
    Input input_ = Input::kLine;
    Link link_ = Link::kClosed;
    // Set by AT+QMTOPEN and AT+QMTCLOSE; connect, subscribe and publish answer ERROR when they
    // name another client.
    int client_ = 0;
    int port_ = 0;
    Uart uart_;
    bool length_form_;
    bool lost_ = false;     // set by a callback or a fault; settle() acts
    bool refused_ = false;  // CONNACK refused: back to opened
    bool eof_ = false;
};

void Modem::emit(std::string_view bytes)
{
    // The chunk is queued whole or not at all, so an overflow never cuts a line in the middle.
    // With 1048000 bytes unsent, 600 more would make 1048600, over the limit of 1048576, and all
    // 600 are dropped.
    if (out_.size() - out_pos_ + bytes.size() > kMaxOut) {
        log("line overflow: " + std::to_string(bytes.size()) + " bytes to the host dropped");
        return;
    }
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        // The draws are made byte by byte and in this order, and a dropped byte takes no flip
        // draw. Changing that changes which faults a given seed produces.
        if (chance(config_.faults.drop_byte)) {
            continue;
        }
        if (chance(config_.faults.flip_byte)) {
            // Inverts exactly one of the eight bits: with bit 0 chosen, 'O' (0x4f) reaches the
            // host as 'N' (0x4e).
            c = static_cast<unsigned char>(c ^ (1u << (rng_() % 8)));
        }
        out_.push_back(c);
    }
}

// Replies and notifications: CR LF, the text, CR LF.
void Modem::reply(std::string_view text)
{
    // Built as one string so that emit() accepts or drops the text together with its CR LF pairs.
    std::string line = "\r\n";
    line.append(text);
    line += "\r\n";
    emit(line);
}

// Consumes buffered host bytes until none are left or a delayed prompt is pending. One call may
// handle several commands, or a publish, its payload and the next command, all from a single read.
void Modem::process_input()
{
    while (in_pos_ < in_.size()) {
        if (input_ == Input::kPromptWait) {
            break;  // the host's bytes wait, as in the modem's receive buffer
        }
        if (input_ == Input::kPayload) {
            const std::size_t want = pub_.length - pub_.payload.size();
            // Takes no more than the announced length. With 10 bytes announced, 4 stored and 8
            // unread, want is 6: six go to the payload and the other two are read as the next
            // command line.
            const std::size_t take = std::min(want, in_.size() - in_pos_);
            pub_.payload.append(reinterpret_cast<const char*>(in_.data() + in_pos_), take);
            in_pos_ += take;
            // Restarted by each piece that arrives, so the timeout measures silence from the host,
            // not the total time of the payload.
            payload_deadline_ =
                Clock::now() + std::chrono::milliseconds(config_.payload_timeout_ms);
            if (pub_.payload.size() == pub_.length) {
                input_ = Input::kLine;
                finish_publish();
                // finish_publish() may have flagged a connection loss through count_message(); it
                // takes effect here, after the publish has been answered.
                settle();
            }
            continue;
        }
        const unsigned char c = in_[in_pos_++];
        // Dropped: the rest of an overlong line, and the LF of a CR LF.
        const bool dropped = input_ == Input::kDiscard || (c == '\n' && line_.empty());
        // CR is tested before dropped, so it also ends an overlong line. An LF is skipped only
        // while line_ is empty; in the middle of a line it is kept as a character.
        if (c == '\r') {
            end_line();
            settle();
        } else if (dropped) {
            continue;
        } else if (line_.size() >= kMaxLine) {
            // Reached by character 1025, so a line of exactly kMaxLine characters is still
            // accepted. The ERROR is not written until the CR arrives.
            input_ = Input::kDiscard;
            line_.clear();
        } else {
            line_.push_back(static_cast<char>(c));
        }
    }
    if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
    }
}

void Modem::end_line()
{
    if (input_ == Input::kDiscard) {
        input_ = Input::kLine;
        log("at (a line over " + std::to_string(kMaxLine) + " bytes) -> ERROR");
        reply(at.error);
        return;
    }
    if (line_.empty()) {
        return;  // an empty line is no command
    }
    // This copy backs the views that command() and Fields use. line_ is emptied at once, which
    // also lets process_input() drop the LF that may follow the CR.
    const std::string line = line_;
    line_.clear();
    const std::string result = command(line);
    if (!result.empty()) {
        log("at " + printable(line) + " -> " + result);
    }
}

// Answers one command line; returns what the log says of it ("" when the
// transaction goes on: a publish awaiting its payload).
std::string Modem::command(std::string_view line)
{
    std::string result;
    // Kept for the handlers that write their own log entries and for publish(), which logs only
    // when the payload has come.
    cmd_ = std::string(line);
    // The bare command must match the whole line; the others match by prefix and leave the rest to
    // Fields.
    if (line == "AT") {
        result = chance(config_.faults.error) ? at.error : at.ok;
    } else if (starts_with(line, at.recv_mode)) {
        result = recv_mode(Fields(line.substr(std::strlen(at.recv_mode))));
    } else if (starts_with(line, at.open)) {
        result = open(Fields(line.substr(std::strlen(at.open))));
    } else if (starts_with(line, at.connect)) {
        result = connect(Fields(line.substr(std::strlen(at.connect))));
    } else if (starts_with(line, at.subscribe)) {
        result = subscribe(Fields(line.substr(std::strlen(at.subscribe))));
    } else if (starts_with(line, at.publish)) {
        result = publish(Fields(line.substr(std::strlen(at.publish))));
    } else if (starts_with(line, at.close)) {
        result = close_link(Fields(line.substr(std::strlen(at.close))));
    } else {
        result = at.error;
    }
    // OK and ERROR returned by a handler are written here. A handler returning "" has queued its
    // own answer, because its notification must come after its OK, or it awaits a payload.
    if (result == at.ok || result == at.error) {
        reply(result);
    }
    return result;
}

std::string Modem::recv_mode(Fields f)
{
    long client = 0;
    // The fault draw stands last here and in the other handlers, so a command refused on its own
    // account does not use up a random number.
    if (!f.number(0, kMaxClient, &client) || !f.literal(at.recv_mode_tail) || !f.done() ||
        chance(config_.faults.error)) {
        return at.error;
    }
    // Stays on across connections: no command clears it, and message() reads it for each
    // notification.
    length_form_ = true;
    return at.ok;
}

// AT+QMTCLOSE=<client>: OK, the connection and its subscriptions gone (none
// there is no error), then +QMTCLOSE: <client>,0.
std::string Modem::close_link(Fields f)
{
    long client = 0;
    if (!f.number(0, kMaxClient, &client) || !f.done() || chance(config_.faults.error)) {
        return at.error;
    }
    // Publishes still awaiting an acknowledgement are forgotten without a result 2, unlike in
    // lose(). The client number is only range-checked, since there is just one connection to
    // close.
    drop_connection();
    client_ = static_cast<int>(client);
    reply(at.ok);
    notify(std::string(at.close_done) + " " + client_text() + ",0");
    log("at " + printable(cmd_) + " -> OK, " + at.close_done + " 0");
    return "";
}

std::string Modem::open(Fields f)
{
    long client = 0;
    long port = 0;
    std::string host;
    if (!f.number(0, kMaxClient, &client) || !f.comma() || !f.quoted(&host) || !f.comma() ||
        !f.number(1, 65535, &port) || !f.done() || chance(config_.faults.error)) {
        return at.error;
    }
    // A host that opens again (after its own reset, say) gets a fresh
    // connection: the old one and its subscriptions go without a +QMTSTAT.
    drop_connection();
    client_ = static_cast<int>(client);
    // A broker set in the configuration overrides the one the host names; address and port are
    // overridden independently.
    host_ = config_.broker_host.empty() ? host : config_.broker_host;
    port_ = config_.broker_port == 0 ? static_cast<int>(port) : config_.broker_port;
    reply(at.ok);
    const bool ok = reachable(host_, port_, 5000);
    // On failure link_ stays kClosed, as drop_connection() left it, so a following AT+QMTCONN is
    // answered ERROR.
    if (ok) {
        link_ = Link::kOpened;
    }
    const std::string result = ok ? "0" : std::to_string(kOpenRefused);
    notify(std::string(at.open_done) + " " + client_text() + "," + result);
    log("at " + printable(cmd_) + " -> OK, " + at.open_done + " " + result + " (" + host_ + ":" +
        std::to_string(port_) + ")");
    return "";
}

// Declared ahead because connect() registers them; their bodies need the complete class.
extern "C" void cb_connect(mosquitto*, void* self, int rc);
extern "C" void cb_disconnect(mosquitto*, void* self, int rc);
extern "C" void cb_publish(mosquitto*, void* self, int mid);
extern "C" void cb_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
extern "C" void cb_message(mosquitto*, void* self, const mosquitto_message* msg);

std::string Modem::connect(Fields f)
{
    long client = 0;
    std::string client_id;
    if (!f.number(0, kMaxClient, &client) || !f.comma() || !f.quoted(&client_id) || !f.done() ||
        link_ != Link::kOpened || client != client_ || chance(config_.faults.error)) {
        return at.error;
    }
    reply(at.ok);
    // The true asks for a clean session, so the broker keeps no subscriptions between connections;
    // this comes back as the self argument of the callbacks.
    mosq_ = mosquitto_new(client_id.c_str(), true, this);
    // Stands as the result when mosquitto_new() returns null, so both failures share the path
    // below.
    int rc = MOSQ_ERR_NOMEM;
    if (mosq_ != nullptr) {
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(mosq_, cb_connect);
        mosquitto_disconnect_callback_set(mosq_, cb_disconnect);
        mosquitto_publish_callback_set(mosq_, cb_publish);
        mosquitto_subscribe_callback_set(mosq_, cb_subscribe);
        mosquitto_message_callback_set(mosq_, cb_message);
        rc = mosquitto_connect(mosq_, host_.c_str(), port_, kKeepAlive);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // drop_connection() leaves kClosed, so kOpened has to be set after it. The host may then
        // repeat AT+QMTCONN without opening again.
        drop_connection();
        link_ = Link::kOpened;
        notify(std::string(at.connect_done) + " " + client_text() + ",2,3");
        log("at " + printable(cmd_) + " -> OK, " + at.connect_done + " 2,3 (" +
            mosquitto_strerror(rc) + ")");
        return "";
    }
    // The TCP connection is up and CONNECT is on its way; the outcome comes through connected() or
    // the deadline in timers().
    link_ = Link::kConnecting;
    messages_ = 0;
    connect_deadline_ = Clock::now() + std::chrono::milliseconds(config_.connect_timeout_ms);
    log("at " + printable(cmd_) + " -> OK");
    return "";
}

std::string Modem::subscribe(Fields f)
{
    long client = 0;
    long msgid = 0;
    long qos = 0;
    std::string topic;
    if (!f.number(0, kMaxClient, &client) || !f.comma() || !f.number(1, 65535, &msgid) ||
        !f.comma() || !f.quoted(&topic) || !f.comma() || !f.number(0, 2, &qos) || !f.done() ||
        link_ != Link::kConnected || client != client_ ||
        mosquitto_sub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS ||
        chance(config_.faults.error)) {
        return at.error;
    }
    int mid = 0;
    // OK says only that the request was passed on. The broker's answer arrives later in
    // subscribed(), which finds the host's number under mid.
    if (mosquitto_subscribe(mosq_, &mid, topic.c_str(), static_cast<int>(qos)) !=
        MOSQ_ERR_SUCCESS) {
        return at.error;
    }
    sub_ids_[mid] = msgid;
    return at.ok;
}

std::string Modem::publish(Fields f)
{
    long client = 0;
    long length = 0;
    Pending p;
    // The msgid must be 0 exactly when the QoS is 0: msgid 0 with QoS 0 and msgid 7 with QoS 1
    // pass, while msgid 0 with QoS 1 and msgid 7 with QoS 0 are errors.
    if (!f.number(0, kMaxClient, &client) || !f.comma() || !f.number(0, 65535, &p.msgid) ||
        !f.comma() || !f.number(0, 2, &p.qos) || !f.comma() || !f.number(0, 1, &p.retain) ||
        !f.comma() || !f.quoted(&p.topic) || !f.comma() || !f.number(1, kMaxPublish, &length) ||
        !f.done() || (p.qos == 0) != (p.msgid == 0) || link_ != Link::kConnected ||
        client != client_ || mosquitto_pub_topic_check(p.topic.c_str()) != MOSQ_ERR_SUCCESS ||
        chance(config_.faults.error)) {
        return at.error;
    }
    p.length = static_cast<std::size_t>(length);
    p.command = cmd_;
    // Replaces the whole previous publish, its payload included, so process_input() starts
    // counting from zero bytes.
    pub_ = p;
    if (config_.faults.prompt_delay_ms > 0 && chance(config_.faults.prompt_late)) {
        // Bytes the host sends before the prompt stay in in_ and count as payload once timers()
        // calls prompt().
        input_ = Input::kPromptWait;
        log("prompt late by " + std::to_string(config_.faults.prompt_delay_ms) + " ms for " +
            printable(cmd_));
        prompt_at_ = Clock::now() + std::chrono::milliseconds(config_.faults.prompt_delay_ms);
    } else {
        prompt();
    }
    return "";
}

// The prompt (or, as a fault, none), then the payload is awaited.
void Modem::prompt()
{
    // A withheld prompt still leads to kPayload: a host that sends anyway is served, and one that
    // waits gets ERROR when the payload timeout runs out.
    if (chance(config_.faults.prompt_never)) {
        log("prompt withheld for " + printable(pub_.command));
    } else {
        emit("\r\n");
        emit(at.prompt);
    }
    input_ = Input::kPayload;
    payload_deadline_ = Clock::now() + std::chrono::milliseconds(config_.payload_timeout_ms);
}

void Modem::finish_publish()
{
    const std::string what =
        "at " + printable(pub_.command) + " + " + std::to_string(pub_.length) + " bytes -> ";
    // The connection may have gone between the command and the last payload byte. The payload is
    // read to its end all the same, so that none of it is taken for commands.
    if (link_ != Link::kConnected) {
        reply(at.error);
        log(what + "ERROR (no connection)");
        return;
    }
    const std::string head =
        std::string(at.publish_done) + " " + client_text() + "," + std::to_string(pub_.msgid) + ",";
    // Nothing is sent to the broker, and the publish does not count towards the connection-loss
    // faults.
    if (chance(config_.faults.publish_fail)) {
        reply(at.ok);
        notify(head + "2");
        log(what + "OK, " + at.publish_done + " 2 (a failure injected)");
        return;
    }
    int mid = 0;
    const int rc =
        mosquitto_publish(mosq_, &mid, pub_.topic.c_str(), static_cast<int>(pub_.payload.size()),
                          pub_.payload.data(), static_cast<int>(pub_.qos), pub_.retain != 0);
    // Accepted or not by libmosquitto, the host sees OK first and learns the outcome from the
    // notification that follows.
    reply(at.ok);
    if (rc != MOSQ_ERR_SUCCESS) {
        notify(head + "2");
        log(what + "OK, " + at.publish_done + " 2 (" + mosquitto_strerror(rc) + ")");
        return;
    }
    if (pub_.qos == 0) {
        notify(head + "0");
        log(what + "OK, " + at.publish_done + " 0");
    } else {
        // The result is written by published() on the broker's acknowledgement, or by lose() if
        // the connection goes first.
        pub_ids_[mid] = pub_.msgid;
        log(what + "OK");
    }
    count_message();
}

// A message in or out on this connection, for the connection-loss faults.
void Modem::count_message()
{
    ++messages_;
    // Only a flag is set, because message() calls this from inside a callback. With lose_after at
    // 3, the third message on a connection sets it; connect() resets the count.
    if (config_.faults.lose_after > 0 && messages_ >= config_.faults.lose_after) {
        lost_ = true;
        lost_why_ = "after the set number of messages";
    } else if (chance(config_.faults.lose)) {
        lost_ = true;
        lost_why_ = "a loss injected";
    }
}

void Modem::connected(int rc)
{
    const std::string head = std::string(at.connect_done) + " " + client_text() + ",0,";
    notify(head + std::to_string(rc));
    log(std::string("connected: ") + at.connect_done + " 0," + std::to_string(rc));
    if (rc == 0) {
        link_ = Link::kConnected;
    } else {
        refused_ = true;
    }
}

void Modem::disconnected()
{
    // Sets a flag only, since libmosquitto is still using the connection while this runs.
    if (link_ == Link::kConnected || link_ == Link::kConnecting) {
        lost_ = true;
        lost_why_ = "the broker closed the connection";
    }
}

void Modem::published(int mid)
{
    const auto it = pub_ids_.find(mid);
    if (it == pub_ids_.end()) {
        return;  // a QoS 0 publish, answered already
    }
    // Result 1: made, but only after a retransmission (as a fault: libmosquitto
    // resends only on a new connection, which this modem never makes by itself).
    const char* result = chance(config_.faults.retransmit) ? ",1" : ",0";
    notify(std::string(at.publish_done) + " " + client_text() + "," + std::to_string(it->second) +
           result);
    log("acknowledged: " + std::string(at.publish_done) + " " + std::to_string(it->second) +
        result);
    // Removed once reported, so that lose() does not report the same publish again with result 2.
    pub_ids_.erase(it);
}

void Modem::subscribed(int mid, int count, const int* granted)
{
    const auto it = sub_ids_.find(mid);
    if (it == sub_ids_.end()) {
        return;
    }
    // Each request names one topic, so the first granted value is the only one wanted; an answer
    // without any is reported as 128, a refusal.
    const int value = count > 0 ? granted[0] : 128;
    notify(std::string(at.subscribe_done) + " " + client_text() + "," + std::to_string(it->second) +
           ",0," + std::to_string(value));
    log("subscribed: " + std::string(at.subscribe_done) + " " + std::to_string(it->second) + ",0," +
        std::to_string(value));
    sub_ids_.erase(it);
}

void Modem::message(const mosquitto_message* msg)
{
    // One read can deliver several messages. Once a loss is flagged, the rest are ignored, so the
    // host sees none after the message that triggered it.
    if (link_ != Link::kConnected || lost_ || msg->payloadlen < 0) {
        return;
    }
    // QoS 0 messages carry no packet identifier, so the host gets 0.
    const int msgid = msg->qos == 0 ? 0 : msg->mid;
    const std::size_t size = static_cast<std::size_t>(msg->payloadlen);
    std::string line = "\r\n";
    line += std::string(at.recv) + " " + client_text() + "," + std::to_string(msgid) + ",\"" +
            msg->topic + "\",";
    // For client 0, topic a/b and payload hi at QoS 0, the length form ends in 0,0,"a/b",2,"hi"
    // and the plain form in 0,0,"a/b","hi".
    if (length_form_) {
        line += std::to_string(size) + ",";
    }
    line += "\"";
    // Appended by size, unescaped: the payload may hold NULs, quotes or CR LF, and then only the
    // length tells the host where it ends.
    line.append(static_cast<const char*>(msg->payload), size);
    line += "\"\r\n";
    emit(line);
    log("message \"" + printable(msg->topic) + "\" " + std::to_string(size) + " bytes, msgid " +
        std::to_string(msgid) + (length_form_ ? ", length form" : ", plain form"));
    // Counted after the message is queued, so the one that triggers a loss still reaches the host.
    count_message();
}

// Acts on what the callbacks and the faults flagged (never inside a callback).
void Modem::settle()
{
    if (lost_) {
        lose(lost_why_);
    }
    if (refused_) {
        refused_ = false;
        drop_connection();
        link_ = Link::kOpened;
    }
}

void Modem::lose(const char* why)
{
    // Cleared even when there is no connection; otherwise a SIGUSR1 received while idle would
    // strike the next connection.
    lost_ = false;
    if (link_ != Link::kConnected && link_ != Link::kConnecting) {
        return;
    }
    // Must run before drop_connection(), which empties pub_ids_. Every unacknowledged publish gets
    // its result before the loss itself is announced; their order among themselves is unspecified.
    for (const auto& [mid, msgid] : pub_ids_) {
        (void)mid;
        notify(std::string(at.publish_done) + " " + client_text() + "," + std::to_string(msgid) +
               ",2");
    }
    drop_connection();
    notify(std::string(at.lost) + " " + client_text() + "," + std::to_string(kLostError));
    log(std::string("connection lost (") + why + "): " + at.lost + " " + client_text() + "," +
        std::to_string(kLostError));
}

// Tears down whatever exists and may be called with nothing open. It writes nothing to the host,
// so notifying is up to the caller, and it keeps pub_, so a payload being received is still read
// to its end.
void Modem::drop_connection()
{
    if (mosq_ != nullptr) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    // The keys belong to the destroyed instance; left behind, they could match packet numbers of
    // the next connection.
    sub_ids_.clear();
    pub_ids_.clear();
    lost_ = false;
    refused_ = false;
    link_ = Link::kClosed;
}

void Modem::step_broker(short revents)
{
    if (mosq_ == nullptr) {
        return;
    }
    int rc = MOSQ_ERR_SUCCESS;
    // Errors and hang-ups also go to the read call, so that libmosquitto meets the failure and
    // returns it as rc.
    if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        rc = mosquitto_loop_read(mosq_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr && (revents & POLLOUT) != 0) {
        rc = mosquitto_loop_write(mosq_, 1);
    }
    // Runs even when revents is 0, because this call sends the keepalive pings.
    if (rc == MOSQ_ERR_SUCCESS && mosq_ != nullptr) {
        rc = mosquitto_loop_misc(mosq_);
    }
    if (rc != MOSQ_ERR_SUCCESS && (link_ == Link::kConnected || link_ == Link::kConnecting)) {
        lost_ = true;
        lost_why_ = "the network failed";
    }
    // The libmosquitto calls have returned by now, so destroying the instance is allowed.
    settle();
}

void Modem::timers()
{
    const auto now = Clock::now();
    // Tested before the payload deadline, which prompt() sets afresh, so the host gets the full
    // payload timeout after a late prompt.
    if (input_ == Input::kPromptWait && now >= prompt_at_) {
        prompt();
    }
    if (input_ == Input::kPayload && now >= payload_deadline_) {
        input_ = Input::kLine;
        reply(at.error);
        log("at " + printable(pub_.command) + " -> prompt, " + std::to_string(pub_.payload.size()) +
            " of " + std::to_string(pub_.length) + " bytes, then nothing for " +
            std::to_string(config_.payload_timeout_ms) + " ms -> ERROR");
        // The partial payload is discarded. Bytes that arrive after this are read as command text.
        pub_ = Pending{};
    }
    if (link_ == Link::kConnecting && now >= connect_deadline_) {
        // kOpened is set after the drop, as in connect(), so the host can try again without a new
        // AT+QMTOPEN.
        drop_connection();
        link_ = Link::kOpened;
        notify(std::string(at.connect_done) + " " + client_text() + ",2,3");
        log(std::string("no answer to CONNECT: ") + at.connect_done + " 2,3");
    }
}

int Modem::timeout_ms() const
{
    // At most a second, so that step_broker() gets its regular turn on an idle line; a nearer
    // deadline shortens the wait.
    auto until = Clock::now() + std::chrono::seconds(1);
    if (input_ == Input::kPromptWait) {
        until = std::min(until, prompt_at_);
    }
    if (input_ == Input::kPayload) {
        until = std::min(until, payload_deadline_);
    }
    if (link_ == Link::kConnecting) {
        until = std::min(until, connect_deadline_);
    }
    // The cast cuts off fractions: 4.7 ms left becomes 4, and the added 1 makes it 5, so poll()
    // does not wake just before the deadline and spin. A deadline well past gives a negative
    // number, raised to 0 below.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1;
    return static_cast<int>(std::max<long long>(ms, 0));
}

// Writes what the line takes now; false when the line is gone.
bool Modem::flush_out()
{
    while (out_pos_ < out_.size()) {
        const ssize_t n = write(uart_.out, out_.data() + out_pos_, out_.size() - out_pos_);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN means the line is full for now: the rest stays from out_pos_ on, and run()
            // polls for POLLOUT. Other errors count as the line being gone.
            return errno == EAGAIN;
        }
        out_pos_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    out_pos_ = 0;
    return true;
}

// Each round waits in poll(), then handles signals, reads the line, serves the broker, processes
// input and timers, and writes what has been queued. Replies are only queued until that last step.
int Modem::run()
{
    for (;;) {
        pollfd fds[4];
        nfds_t n = 0;
        // The order of the entries is fixed; a descriptor of -1 keeps its place and is ignored by
        // poll().
        fds[n++] = {signal_pipe[0], POLLIN, 0};
        const nfds_t in_index = n;
        // Leaving the line unread when the buffer is full pushes back on the host instead of
        // losing its bytes.
        const bool read_more = !eof_ && in_.size() - in_pos_ < kMaxIn;
        fds[n++] = {read_more ? uart_.in : -1, POLLIN, 0};
        const nfds_t out_index = n;
        fds[n++] = {out_pos_ < out_.size() ? uart_.out : -1, POLLOUT, 0};
        const nfds_t broker_index = n;
        const int sock = mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
        short want = POLLIN;
        // Asked for only when libmosquitto has data to send; a socket is writable nearly all the
        // time, and poll() would otherwise return at once each round.
        if (sock >= 0 && mosquitto_want_write(mosq_)) {
            want = static_cast<short>(want | POLLOUT);
        }
        fds[n++] = {sock, want, 0};
        // After the input has closed, the loop goes on until the queued output is written.
        if (eof_ && out_pos_ == out_.size()) {
            return 0;
        }
        const int ready = poll(fds, n, eof_ ? 100 : timeout_ms());
        // An interrupted poll() is no failure: the signal's byte is in the pipe and is read in the
        // next round.
        if (ready < 0 && errno != EINTR) {
            (void)std::fprintf(stderr, "mparse_modem: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            unsigned char sig = 0;
            // Empties the pipe, which is non-blocking, so read() fails once nothing is left.
            // SIGUSR1 lets the loop go on; another signal ends the run after one last attempt to
            // write the queued output.
            while (read(signal_pipe[0], &sig, 1) == 1) {
                if (sig == SIGUSR1) {
                    lost_ = true;
                    lost_why_ = "SIGUSR1";
                    settle();
                } else {
                    log("stopped by a signal");
                    flush_out();
                    return 0;
                }
            }
        }
        if (ready > 0 && fds[in_index].revents != 0) {
            unsigned char buf[4096];
            const ssize_t got = read(uart_.in, buf, sizeof buf);
            if (got > 0) {
                in_.insert(in_.end(), buf, buf + got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EIO)) {
                // End of file or an unexpected error closes the input. EIO does not: a
                // pseudo-terminal can return it while nobody holds the other end open, and the
                // host may come back.
                log("the line closed");
                eof_ = true;
            }
        }
        if (ready > 0 && sock >= 0) {
            // A SIGUSR1 handled above may have destroyed the connection since poll() returned;
            // step_broker() checks for that.
            step_broker(fds[broker_index].revents);
        } else if (mosq_ != nullptr) {
            step_broker(0);
        }
        process_input();
        timers();
        // timers() may just have written a delayed prompt; bytes held back in in_ are then payload
        // and would otherwise wait for the next wake-up.
        process_input();
        // A hang-up reported without POLLOUT ends the run here; when both are reported, the write
        // in flush_out() finds out.
        if ((ready > 0 && (fds[out_index].revents & (POLLERR | POLLHUP)) != 0 &&
             (fds[out_index].revents & POLLOUT) == 0) ||
            !flush_out()) {
            log("the line closed");
            return 0;
        }
    }
}

// These C functions recover the Modem from the pointer given to mosquitto_new(). It stays valid
// because a Modem cannot be copied and its destructor destroys the libmosquitto instance.
extern "C" void cb_connect(mosquitto*, void* self, int rc)
{
    static_cast<Modem*>(self)->connected(rc);
}
extern "C" void cb_disconnect(mosquitto*, void* self, int)
{
    static_cast<Modem*>(self)->disconnected();
}
extern "C" void cb_publish(mosquitto*, void* self, int mid)
{
    static_cast<Modem*>(self)->published(mid);
}
extern "C" void cb_subscribe(mosquitto*, void* self, int mid, int count, const int* granted)
{
    static_cast<Modem*>(self)->subscribed(mid, count, granted);
}
extern "C" void cb_message(mosquitto*, void* self, const mosquitto_message* msg)
{
    static_cast<Modem*>(self)->message(msg);
}

}  // namespace

// Sets up what is global to the process around one Modem: the signal pipe, the handlers and the
// library. SIGPIPE is ignored so that writing to a closed peer returns an error instead of ending
// the process.
int run_modem(const Config& config, const Uart& uart)
{
    // Both ends are non-blocking: on_signal() must not hang on a full pipe, and run() reads until
    // the pipe is empty.
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        (void)std::fprintf(stderr, "mparse_modem: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    (void)std::signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    int status = 0;
    {
        // The inner block makes the destructor, which calls mosquitto_destroy(), run before
        // mosquitto_lib_cleanup().
        Modem m(config, uart);
        status = m.run();
    }
    mosquitto_lib_cleanup();
    return status;
}

}  // namespace modem
