// mparse_fleet_sim: N simulated devices behind one MQTT connection. Each
// message on a device's command topic is rendered as the modem's notification
// (the length-field form, +QMTRECV: 0,<id>,"<topic>",<length>,"<payload>")
// and fed through the stream assembler and auth_open as on the device (the
// notifications arrive whole, so the simulated UARTs share one assembler);
// acknowledgements go out at QoS 1 on each device's acknowledgement topic.
// Every step a device takes is written to the log, one JSON object a line.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <queue>
#include <random>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "device.h"

#include "mparse/fleet/keys.h"
#include "mparse/fleet/mqtt.h"
#include "mparse/fleet/store.h"
#include "mparse/host/key_file.h"

namespace {

using fleet_sim::Device;
using fleet_sim::RebootAt;
using mparse::fleet::BadInput;

// Exit status for bad options, key files or ids, kept apart from the 1 that main returns for other
// failures.
constexpr int kExitBadInput = 2;
constexpr int kUartBuffer = 1024;

const char kHelp[] =
    "usage: mparse_fleet_sim --broker HOST:PORT\n"
    "         (--master-key-file F --devices N [--prefix P] | --device "
    "ID:KEYFILE[:NEXTKEYFILE]...)\n"
    "         [--scheme per-command|every:N|mixed:N] [--log FILE] [--client-id ID]\n"
    "         [--seed S] [--reboot-rate P] [--lose-acks P] [--answer-interval-ms MS]\n"
    "         [--boot-ms MS] [--control]\n"
    "\n"
    "Simulates devices on fleet/ID/cmd and fleet/ID/ack. With --master-key-file each\n"
    "device P0 .. P<N-1> holds its keys 1 and 2 derived from the master secret (as\n"
    "provisioning would write them); with --device, the key files export-key wrote\n"
    "(versions 1 and 2). --scheme: the record written per command (default), every N\n"
    "accepted commands, or mixed (even devices per command, odd every N).\n"
    "--reboot-rate P: each command reboots its device with probability P, at a random\n"
    "point (before the record write, a torn write, after the write, after acting,\n"
    "after acknowledging); --lose-acks P loses the acknowledgement of a command run\n"
    "(the answers to its copies go); --boot-ms: how long a\n"
    "reboot takes (messages meanwhile are lost, as a modem's notifications to a\n"
    "device that is not running). --control reads commands on stdin: 'reboot ID\n"
    "[POINT]', 'quit'. Prints 'ready' once subscribed; SIGTERM or SIGINT end it with a\n"
    "summary on stderr.\n";

std::atomic<bool> g_stop{false};

// Only the flag is set here, since a signal handler may do very little; run() sees it after the
// current pass of its loop and does the last sending and the summary itself.
void on_signal(int /*sig*/) { g_stop = true; }

// Being noreturn, it can end a branch in a function that has to return a value, as in config_for,
// and callers may rely on the checked condition from the next line on.
[[noreturn]] void bad(const std::string& why)
{
    (void)std::fprintf(stderr, "mparse_fleet_sim: %s\n", why.c_str());
    std::exit(kExitBadInput);
}

// Wall clock for log stamps and for the devices. It can jump when the system time is set, so
// reboot and flush timing use steady_ms instead.
std::int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// devices stays 0 unless --devices is given, and make_devices takes devices > 0 as the sign to
// derive keys from the master file rather than read device_args.
struct Options {
    std::string host;
    int port = 0;
    std::string master_file;
    long devices = 0;
    std::string prefix = "dev-";
    std::vector<std::string> device_args;
    std::string scheme = "per-command";
    std::string log_path;
    std::string client_id = "mparse-fleet-sim";
    unsigned long seed = 1;
    double reboot_rate = 0;
    double lose_acks = 0;
    long answer_interval_ms = 60000;
    long boot_ms = 100;
    bool control = false;
};

double parse_rate(const char* option, const char* text)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Written as a negated range so that NaN, which strtod accepts as text and which fails both
    // comparisons, is refused too. The end checks refuse empty text and trailing characters such
    // as "0.5x".
    if (end == text || *end != '\0' || !(v >= 0.0 && v <= 1.0)) {
        bad(std::string(option) + " takes a probability from 0 to 1, not '" + text + "'");
    }
    return v;
}

// Both bounds are inclusive. The option name is used just for the message, and the whole text must
// be a decimal number.
long parse_long(const char* option, const char* text, long lo, long hi)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < lo || v > hi) {
        bad(std::string(option) + " takes a number from " + std::to_string(lo) + " to " +
            std::to_string(hi) + ", not '" + text + "'");
    }
    return v;
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            (void)std::fputs(kHelp, stdout);
            std::exit(0);
        }
        if (a == "--control") {
            o.control = true;
            continue;
        }
        if (i + 1 >= argc) {
            bad(a + " needs a value (see --help)");
        }
        // Every option that reaches this point takes the next argument as its value, whatever it
        // looks like: "--log --control" names a log file "--control" and leaves control off.
        const char* v = argv[++i];
        if (a == "--broker") {
            const std::string b = v;
            // The last colon splits host from port, so a host may hold colons itself: "::1:1883"
            // gives host "::1" and port 1883.
            const std::size_t colon = b.rfind(':');
            if (colon == std::string::npos) {
                bad("--broker takes HOST:PORT");
            }
            o.host = b.substr(0, colon);
            o.port =
                static_cast<int>(parse_long("--broker's port", b.c_str() + colon + 1, 1, 65535));
        } else if (a == "--master-key-file") {
            o.master_file = v;
        } else if (a == "--devices") {
            o.devices = parse_long("--devices", v, 1, 10000000);
        } else if (a == "--prefix") {
            o.prefix = v;
        } else if (a == "--device") {
            // The option may be repeated; each use adds one device, and the order decides the
            // index that a mixed scheme looks at.
            o.device_args.emplace_back(v);
        } else if (a == "--scheme") {
            o.scheme = v;
        } else if (a == "--log") {
            o.log_path = v;
        } else if (a == "--client-id") {
            o.client_id = v;
        } else if (a == "--seed") {
            o.seed = static_cast<unsigned long>(parse_long("--seed", v, 0, 2147483647));
        } else if (a == "--reboot-rate") {
            o.reboot_rate = parse_rate("--reboot-rate", v);
        } else if (a == "--lose-acks") {
            o.lose_acks = parse_rate("--lose-acks", v);
        } else if (a == "--answer-interval-ms") {
            o.answer_interval_ms = parse_long("--answer-interval-ms", v, 0, 86400000);
        } else if (a == "--boot-ms") {
            o.boot_ms = parse_long("--boot-ms", v, 0, 60000);
        } else {
            bad("unknown option " + a + " (see --help)");
        }
    }
    if (o.host.empty()) {
        bad("--broker is required");
    }
    // Exactly one of the two ways to name devices must be used. With --devices 3 and a master file
    // both comparisons are true == false, so it passes; with --devices 3 and a --device as well,
    // the first becomes true == true and is refused. With neither, the first is false == false and
    // is refused too.
    if ((o.devices > 0) == !o.device_args.empty() || (o.devices > 0) == o.master_file.empty()) {
        bad("give --master-key-file with --devices, or --device ID:KEYFILE");
    }
    return o;
}

// The key is returned by value, so the caller holds a copy to wipe once its device is built.
auth_key_t key_from_file(const std::string& path)
{
    auth_key_t key;
    const std::string problem = mparse::host::load_key_file(path.c_str(), &key);
    if (!problem.empty()) {
        bad(problem);
    }
    return key;
}

// index is the device's position in the fleet and matters only for the mixed scheme. An invalid id
// or scheme ends the program here, before the Device is made.
fleet_sim::Config config_for(const std::string& id, const Options& o, std::size_t index)
{
    if (!mparse::fleet::valid_device_id(id)) {
        bad("'" + id + "' is no device id");
    }
    fleet_sim::Config c;
    c.id = id;
    c.cmd_topic = mparse::fleet::default_cmd_topic(id);
    c.ack_topic = mparse::fleet::default_ack_topic(id);
    c.answer_interval_ms = o.answer_interval_ms;
    const std::string& s = o.scheme;
    if (s == "per-command") {
        c.scheme = fleet_sim::Scheme::per_command;
    } else if (s.rfind("every:", 0) == 0 || s.rfind("mixed:", 0) == 0) {
        // Both prefixes are six characters long, so the number starts at offset 6. For "mixed:10",
        // device 3 gets every_n with N = 10 and device 2 gets per_command, where every_n is filled
        // in as well.
        c.every_n = static_cast<std::uint32_t>(parse_long("--scheme", s.c_str() + 6, 1, 65535));
        const bool every = s[0] == 'e' || index % 2 == 1;
        c.scheme = every ? fleet_sim::Scheme::every_n : fleet_sim::Scheme::per_command;
    } else {
        bad("--scheme is per-command, every:N or mixed:N, not " + s);
    }
    return c;
}

// Positions in the returned vector are the device numbers used throughout Sim, so the order must
// stay fixed once by_topic_ is built.
std::vector<std::unique_ptr<Device>> make_devices(const Options& o)
{
    std::vector<std::unique_ptr<Device>> devices;
    if (o.devices > 0) {
        std::uint8_t secret[AUTH_KEY_MAX];
        std::size_t len = 0;
        const std::string problem =
            mparse::host::read_key_file(o.master_file.c_str(), secret, &len);
        if (!problem.empty()) {
            bad(problem);
        }
        const mparse::fleet::MasterKey master(secret, len);
        // The raw bytes are wiped as soon as master exists, before the first device key is
        // derived; from here on the loop works from master alone.
        mparse::fleet::wipe_secret(secret, sizeof secret);
        for (long i = 0; i < o.devices; ++i) {
            const std::string id = o.prefix + std::to_string(i);
            const fleet_sim::Config c = config_for(id, o, static_cast<std::size_t>(i));
            auth_key_t k1 = master.device_key(1, id);
            auth_key_t k2 = master.device_key(2, id);
            devices.push_back(std::make_unique<Device>(c, k1, &k2));
            auth_key_wipe(&k1);
            auth_key_wipe(&k2);
        }
        return devices;
    }
    for (const std::string& arg : o.device_args) {
        const std::size_t a = arg.find(':');
        if (a == std::string::npos) {
            bad("--device takes ID:KEYFILE[:NEXTKEYFILE], not " + arg);
        }
        // For "dev-1:a.key:b.key" the colons are at 5 and 11, so the id is "dev-1", the first path
        // is the 5 characters from 6, "a.key", and the rest is "b.key". Without a second colon,
        // npos as the count takes everything to the end. The first key path therefore cannot
        // contain a colon.
        const std::size_t b = arg.find(':', a + 1);
        const std::string id = arg.substr(0, a);
        auth_key_t k1 = key_from_file(arg.substr(a + 1, b == std::string::npos ? b : b - a - 1));
        const fleet_sim::Config c = config_for(id, o, devices.size());
        if (b == std::string::npos) {
            devices.push_back(std::make_unique<Device>(c, k1, nullptr));
        } else {
            auth_key_t k2 = key_from_file(arg.substr(b + 1));
            devices.push_back(std::make_unique<Device>(c, k1, &k2));
            auth_key_wipe(&k2);
        }
        auth_key_wipe(&k1);
    }
    return devices;
}

// The world the devices live in: the broker connection, the log, the clock.
class Sim : public fleet_sim::World {
  public:
    // The callbacks set below capture this, so the object must stay where it was built for as long
    // as mqtt_ can call them. The log is opened before the devices are made, so a bad log path
    // ends the program first.
    explicit Sim(const Options& o) : o_(o), rng_(o.seed), mqtt_(mqtt_options(o))
    {
        if (!o.log_path.empty()) {
            log_ = std::fopen(o.log_path.c_str(), "w");
            if (log_ == nullptr) {
                bad("cannot write the log " + o.log_path);
            }
            (void)std::setvbuf(log_, nullptr, _IOFBF, 1 << 20);
        }
        if (urc_stream_init(&uart_, uart_buf_, sizeof uart_buf_) != 0) {
            bad("the stream assembler refused its buffer");
        }
        devices_ = make_devices(o);
        down_until_.assign(devices_.size(), 0);
        // Maps each command topic to its device's position. If an id is given twice, the later
        // device takes over the entry and is the one that gets the messages.
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            by_topic_[devices_[i]->config().cmd_topic] = static_cast<std::uint32_t>(i);
        }
        mqtt_.on_message = [this](const std::string& topic, const std::uint8_t* p, int len,
                                  int mid) { deliver(topic, p, len, mid); };
        // One wildcard subscription covers the whole fleet, as + matches a single topic level. It
        // can also bring in ids that are not simulated here, which deliver() ignores.
        mqtt_.on_connected = [this] { mqtt_.subscribe("fleet/+/cmd"); };
        mqtt_.on_subscribed = [this] {
            // ready_ holds the line to one print even if the subscription is confirmed again. The
            // flush matters when stdout is a pipe, where a waiting parent would otherwise not see
            // the line.
            if (!ready_) {
                ready_ = true;
                std::printf("ready\n");
                (void)std::fflush(stdout);
            }
        };
    }

    ~Sim() override
    {
        if (log_ != nullptr) {
            (void)std::fclose(log_);
        }
    }

    // Runs until g_stop is set. Each pass serves the connection first, then boots devices whose
    // time has come, then reads control lines, so a reboot can end slightly later than its due
    // time but not earlier.
    int run()
    {
        mqtt_.connect(10000);
        for (auto& d : devices_) {
            d->boot(*this);
        }
        while (!g_stop) {
            mqtt_.loop(5);
            boot_due();
            if (o_.control) {
                read_control();
            }
            // The log has a 1 MiB buffer, so it is flushed about every 200 ms to let a reader
            // follow the run without a write per line.
            if (log_ != nullptr && steady_ms() >= next_flush_) {
                (void)std::fflush(log_);
                next_flush_ = steady_ms() + 200;
            }
        }
        // Acknowledgements from the last messages may still be queued in the client. boot_due() is
        // not called here, so a device that is down stays down, and the summary comes after these
        // rounds to count what they add.
        for (int i = 0; i < 40; ++i) {
            mqtt_.loop(5);  // what is still to go out
        }
        summary();
        return 0;
    }

    std::int64_t now_ms() override { return wall_ms(); }

    void publish(const std::string& topic, const std::uint8_t* frame, int len) override
    {
        // Counts acknowledgements handed to the client, not those the broker has confirmed.
        ++acks_;
        mqtt_.publish(topic, mparse::fleet::Bytes(frame, frame + len));
    }

    // fields must be ready-made JSON members without braces, as nothing is escaped here:
    // "ev":"lost" at time 5000 becomes {"t":5000,"ev":"lost"}. Without --log the call does
    // nothing.
    void log(const std::string& fields) override
    {
        if (log_ != nullptr) {
            (void)std::fprintf(log_, "{\"t\":%lld,%s}\n", static_cast<long long>(wall_ms()),
                               fields.c_str());
        }
    }

    // Gives 0 to below - 1, so below must be at least 1; with 0 the unsigned subtraction would
    // wrap to the largest value. The draws share rng_ with reboots and lost acknowledgements, so
    // an added or reordered draw changes what a given seed produces.
    std::uint32_t random(std::uint32_t below) override
    {
        return std::uniform_int_distribution<std::uint32_t>(0, below - 1)(rng_);
    }

    bool lose_ack() override
    {
        // A rate of 0 returns before drawing, which leaves the generator's sequence untouched.
        return o_.lose_acks > 0 && std::bernoulli_distribution(o_.lose_acks)(rng_);
    }

  private:
    // Static because the constructor calls it to initialise mqtt_, while the object is still being
    // built.
    static mparse::fleet::Mqtt::Options mqtt_options(const Options& o)
    {
        mparse::fleet::Mqtt::Options m;
        m.host = o.host;
        m.port = o.port;
        m.client_id = o.client_id;
        return m;
    }

    // Takes one message to its device: find it by topic, drop the message if the device is down,
    // perhaps arm a reboot, then feed it the notification. Messages on unknown topics still count
    // in messages_.
    void deliver(const std::string& topic, const std::uint8_t* p, int len, int mid)
    {
        ++messages_;
        const auto it = by_topic_.find(topic);
        if (it == by_topic_.end()) {
            return;
        }
        const std::uint32_t i = it->second;
        Device& d = *devices_[i];
        // Zero means running. A message for a device that is down is logged and dropped, not kept
        // for after the boot.
        if (down_until_[i] != 0) {
            log("\"ev\":\"lost\",\"dev\":\"" + d.config().id + "\",\"why\":\"rebooting\"");
            return;
        }
        if (o_.reboot_rate > 0 && std::bernoulli_distribution(o_.reboot_rate)(rng_)) {
            // 1 + random(5) gives 1 to 5, so the five reboot points must keep those values in
            // RebootAt. The reboot has to be armed before receive(), which is where the device
            // handles the command.
            const auto at = static_cast<RebootAt>(1 + random(5));
            d.arm_reboot(at);
            log("\"ev\":\"reboot\",\"dev\":\"" + d.config().id + "\",\"at\":\"" +
                fleet_sim::reboot_name(at) + "\"");
        }
        line_.clear();
        // A 32-byte payload with mid 7 becomes +QMTRECV: 0,7,"fleet/dev-0/cmd",32," followed by
        // the raw bytes, a quote and CR LF. The payload is not escaped and may hold quotes or line
        // ends, so the length is what tells where it stops.
        const std::string head = "+QMTRECV: 0," + std::to_string(mid) + ",\"" + topic + "\"," +
                                 std::to_string(len) + ",\"";
        line_.insert(line_.end(), head.begin(), head.end());
        line_.insert(line_.end(), p, p + len);
        line_.push_back('"');
        line_.push_back('\r');
        line_.push_back('\n');
        // A false result is taken as the device having gone down while handling the message, so
        // its downtime starts now.
        if (!d.receive(*this, &uart_, line_.data(), static_cast<std::int32_t>(line_.size()))) {
            go_down(i);
        }
    }

    // Call it only for a running device: both callers check down_until_ first, which keeps at most
    // one entry per device in boots_.
    void go_down(std::uint32_t i)
    {
        ++reboots_;
        down_until_[i] = steady_ms() + o_.boot_ms;
        boots_.push({down_until_[i], i});
    }

    void boot_due()
    {
        const std::int64_t now = steady_ms();
        // The earliest boot is on top, so the loop can stop at the first one not yet due: with
        // entries at 500 and 600 and now = 550, only the first device boots.
        while (!boots_.empty() && boots_.top().first <= now) {
            const std::uint32_t i = boots_.top().second;
            boots_.pop();
            down_until_[i] = 0;
            devices_[i]->boot(*this);
        }
    }

    void read_control()
    {
        pollfd p = {STDIN_FILENO, POLLIN, 0};
        // The zero timeout keeps the main loop from waiting on stdin. POLLHUP is accepted so that
        // a closed pipe reaches fgets, which then reports the end of input.
        while (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0) {
            char text[256];
            if (std::fgets(text, sizeof text, stdin) == nullptr) {
                // The end of input turns control off but does not stop the simulation, which goes
                // on until a signal.
                o_.control = false;
                return;
            }
            control(text);
        }
    }

    void control(const std::string& line)
    {
        char id[128] = {};
        char point[64] = {};
        // n is 1 for "reboot dev-3", 2 when a point follows, and 0 or EOF otherwise. "quit" also
        // gives 0, so it must be tested before n < 1 is reported as unknown. The widths leave room
        // for the terminating zero in each array.
        const int n = std::sscanf(line.c_str(), "reboot %127s %63s", id, point);
        if (line.rfind("quit", 0) == 0) {
            g_stop = true;
            return;
        }
        if (n < 1) {
            (void)std::fprintf(stderr, "mparse_fleet_sim: unknown control command %s",
                               line.c_str());
            return;
        }
        const auto it = by_topic_.find(mparse::fleet::default_cmd_topic(id));
        if (it == by_topic_.end()) {
            (void)std::fprintf(stderr, "mparse_fleet_sim: no device %s\n", id);
            return;
        }
        Device& d = *devices_[it->second];
        RebootAt at = RebootAt::none;
        if (n == 2 && !fleet_sim::parse_reboot(point, &at)) {
            (void)std::fprintf(stderr, "mparse_fleet_sim: no reboot point %s\n", point);
            return;
        }
        log("\"ev\":\"reboot\",\"dev\":\"" + d.config().id + "\",\"at\":\"" +
            (n == 2 ? fleet_sim::reboot_name(at) : "now") + "\"");
        // With a point, the device is only armed and goes down when a later command takes it
        // there. Without one it goes down at once, unless it is already down, in which case its
        // current boot time stands.
        if (n == 2) {
            d.arm_reboot(at);
        } else if (down_until_[it->second] == 0) {
            go_down(it->second);
        }
    }

    void summary()
    {
        std::uint64_t writes = 0;
        std::uint64_t closed = 0;
        for (const auto& d : devices_) {
            writes += d->flash_writes();
            closed += d->failed_closed() ? 1U : 0U;
        }
        (void)std::fprintf(
            stderr,
            "mparse_fleet_sim: %zu devices, %llu messages, %llu acknowledgements, %llu "
            "reboots, %llu flash writes, %llu failed closed\n",
            devices_.size(), static_cast<unsigned long long>(messages_),
            static_cast<unsigned long long>(acks_), static_cast<unsigned long long>(reboots_),
            static_cast<unsigned long long>(writes), static_cast<unsigned long long>(closed));
    }

    Options o_;
    std::mt19937 rng_;
    mparse::fleet::Mqtt mqtt_;
    std::FILE* log_ = nullptr;
    urc_stream_t uart_{};
    char uart_buf_[kUartBuffer] = {};
    std::vector<std::unique_ptr<Device>> devices_;
    std::unordered_map<std::string, std::uint32_t> by_topic_;
    std::vector<std::int64_t> down_until_;
    using Boot = std::pair<std::int64_t, std::uint32_t>;
    // std::greater turns the queue into a min-heap; pairs compare by boot time first, then by
    // device number.
    std::priority_queue<Boot, std::vector<Boot>, std::greater<Boot>> boots_;
    std::vector<std::uint8_t> line_;
    bool ready_ = false;
    std::int64_t next_flush_ = 0;
    std::uint64_t messages_ = 0;
    std::uint64_t acks_ = 0;
    std::uint64_t reboots_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const Options o = parse(argc, argv);
    (void)std::signal(SIGINT, on_signal);
    (void)std::signal(SIGTERM, on_signal);
    // BadInput shares its status with the errors that bad() reports; other exceptions, such as a
    // runtime failure, give 1. Leaving the block destroys sim, which closes the log.
    try {
        Sim sim(o);
        return sim.run();
    } catch (const BadInput& e) {
        (void)std::fprintf(stderr, "mparse_fleet_sim: %s\n", e.what());
        return kExitBadInput;
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "mparse_fleet_sim: %s\n", e.what());
        return 1;
    }
}
