// mparse_send: the fleet sender's command line. Every command checks all of
// its input before it changes anything; bad input ends with a clear message
// and status 2, the store unchanged; a failing store ends with status 1.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mparse/auth.h"
#include "mparse/fleet/device_image.h"
#include "mparse/fleet/keys.h"
#include "mparse/fleet/runner.h"
#include "mparse/fleet/sender.h"
#include "mparse/fleet/store.h"
#include "mparse/host/key_file.h"
#include "mparse/host/text.h"

namespace {

using namespace mparse::fleet;
using mparse::host::hex_value;
using mparse::host::json_string;
using mparse::host::read_key_file;

// Turns one command line into one action on the fleet's store. Control runs from main to dispatch,
// which settles the store's URL, splits the remaining words into Args, opens the store and calls
// the chosen command's handler; init alone goes its own way, because it makes the store the others
// expect to find. Handlers report trouble by throwing, and main turns the exception's type into
// the exit status. Secrets live in local buffers that are wiped after use. The one state shared
// across functions is the stop flag, which a signal sets and the running sender is given a pointer
// to.
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;
constexpr std::int64_t kDefaultExpiresS = 3600;
// Ten years of 365 days, 315,360,000 s. In milliseconds that is about 3.2 * 10^11, so adding it to
// a present-day time in ms stays far below INT64_MAX.
constexpr std::int64_t kMaxExpiresS = 10LL * 365 * 24 * 3600;

const char kHelp[] =
    "usage: mparse_send [--store URL] COMMAND ...\n"
    "\n"
    "  init --master-key-file F          create the store (it keeps a check value of the\n"
    "                                    master secret, never the secret)\n"
    "  add-device ID... [--cmd-topic T] [--ack-topic T]\n"
    "                                    topics default to fleet/ID/cmd and fleet/ID/ack\n"
    "  export-key ID --master-key-file F --out FILE [--version V]\n"
    "                                    write the device's key file (mode 0600) for\n"
    "                                    provisioning; the key is never printed\n"
    "  export-key ID --master-key-file F --image FILE --broker HOST:PORT\n"
    "             [--client-id C] [--version V]\n"
    "                                    write the firmware's provisioning image (mode\n"
    "                                    0600): key entries V and V+1, then id, topics,\n"
    "                                    broker, client id (default ID), first record\n"
    "  send (ID... | --all) --cmd N --flags N [--body HEX] [--expires SECONDS]\n"
    "                                    queue one command per device, all in one commit;\n"
    "                                    prints the job ids\n"
    "  run --broker HOST:PORT --master-key-file F [--until-idle]\n"
    "                                    seal, store, publish (QoS 1), republish, and read\n"
    "                                    acknowledgements; --until-idle: until no job can\n"
    "                                    still change, or a line names those only an\n"
    "                                    acknowledgement can settle\n"
    "  rotate ID                         move the device to its next key version once its\n"
    "                                    commands in flight under the current one end\n"
    "  status [--json] [--job ID]        jobs by state, flagged devices, a job's history\n"
    "\n"
    "URL: sqlite:PATH (default sqlite:mparse-fleet.db) or postgresql://... (libpq).\n"
    "Numbers are decimal (010 is ten) or 0x-prefixed hex, nothing else. Each option\n"
    "once. A topic: 1 to 255 bytes of printable ASCII without space, quote, backslash,\n"
    "+ or #, not starting with $, no other device's (fleet/X/cmd and fleet/X/ack are\n"
    "device X's). A body has at most 278 bytes; --expires defaults to 3600 s. Key\n"
    "files hold the secret in hex and must be readable by their owner only; the\n"
    "store's file and folder must not be writable by group or others. Exit status:\n"
    "0 done, 2 bad input (nothing changed), 1 failure.\n";

// Written by the signal handler and handed to run_sender by address in RunOptions, so it has to
// outlive the run; hence a global, and atomic because a signal can arrive between any two
// instructions.
std::atomic<bool> g_stop{false};

// Sets the flag and nothing else: printing, allocating or touching the store is not allowed inside
// a signal handler.
void on_signal(int /*sig*/) { g_stop = true; }

// The command line after the command: options with their values, and the
// other words in order.
struct Args {
    // A flag without a value is kept with an empty string, so has() is the test for flags and
    // need() is for options that carry a value.
    std::map<std::string, std::string> options;
    std::vector<std::string> words;
    bool has(const std::string& o) const { return options.count(o) != 0; }
    // The reference points into options, so it is good only while this Args lives and the entry is
    // not changed; the handlers keep such references while they run.
    const std::string& need(const std::string& o) const
    {
        const auto it = options.find(o);
        if (it == options.end()) {
            throw BadInput(o + " is required (see --help)");
        }
        return it->second;
    }
};

// Splits argv: `with_value` options take the next word, `flags` none.
Args parse(int argc, char** argv, int from, const std::vector<std::string>& with_value,
           const std::vector<std::string>& flags)
{
    Args a;
    for (int i = from; i < argc; ++i) {
        const std::string w = argv[i];
        const bool valued = std::find(with_value.begin(), with_value.end(), w) != with_value.end();
        const bool flag = std::find(flags.begin(), flags.end(), w) != flags.end();
        // Refusing a repeat here, before the value is taken, keeps a second --expires from
        // silently replacing the first.
        if ((valued || flag) && a.has(w)) {
            throw BadInput(w + " is given twice: give it once");
        }
        if (valued) {
            if (i + 1 >= argc) {
                throw BadInput(w + " needs a value");
            }
            // The next word is taken as the value whatever it looks like: in "--body --all" the
            // text "--all" becomes the body, and is refused later as hex, not here.
            a.options[w] = argv[++i];
        } else if (flag) {
            a.options[w] = "";
        } else if (w.rfind("--", 0) == 0) {
            throw BadInput("unknown option " + w + " (see --help)");
        } else {
            // Only words that begin with two dashes count as options. A word such as "-x" lands
            // here and is judged by the command, for example as a device id.
            a.words.push_back(w);
        }
    }
    return a;
}

// A number in decimal (leading zeros allowed: 010 is ten) or in hex after 0x
// or 0X; nothing else: no sign, no space, no octal, no other suffix.
std::int64_t parse_number(const std::string& option, const std::string& text, std::int64_t lo,
                          std::int64_t hi)
{
    // At least one character must follow the prefix. A bare "0x" is therefore read as decimal and
    // fails at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::size_t from = hex ? 2 : 0;
    const std::uint64_t base = hex ? 16 : 10;
    bool ok = text.size() > from;
    std::uint64_t v = 0;
    for (std::size_t i = from; ok && i < text.size(); ++i) {
        const int d =
            hex ? hex_value(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
        // The bound is tested before multiplying, so v * base + d never passes INT64_MAX. In
        // decimal, with v = 922337203685477580, a further 7 gives (INT64_MAX - 7) / 10 = v and is
        // accepted, while an 8 gives a bound one lower and is refused. The test of d comes first
        // so that a -1 is never cast to unsigned.
        ok = d >= 0 &&
             v <= (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(d)) / base;
        if (ok) {
            v = v * base + static_cast<std::uint64_t>(d);
        }
    }
    // The casts lose nothing, since the loop kept v within INT64_MAX. An empty text arrives here
    // with ok false and gets the same message as a number out of range.
    if (!ok || static_cast<std::int64_t>(v) < lo || static_cast<std::int64_t>(v) > hi) {
        throw BadInput(option + " takes a number from " + std::to_string(lo) + " to " +
                       std::to_string(hi) + " (decimal, or hex after 0x), not '" + text + "'");
    }
    return static_cast<std::int64_t>(v);
}

// Checks the length first, then the digits, then the decoded size, so that each kind of mistake
// gets a message of its own. The limit counts bytes, not digits: 278 bytes are 556 digits.
Bytes parse_hex(const std::string& text)
{
    if (text.size() % 2 != 0) {
        throw BadInput("--body needs an even number of hex digits, got " +
                       std::to_string(text.size()));
    }
    Bytes b;
    std::size_t bad_at = 0;
    if (!mparse::host::from_hex(text, &b, &bad_at)) {
        throw BadInput("--body holds a character that is not a hex digit at " +
                       std::to_string(bad_at));
    }
    if (b.size() > AUTH_MAX_BODY) {
        throw BadInput("--body has " + std::to_string(b.size()) + " bytes; at most " +
                       std::to_string(AUTH_MAX_BODY) + " fit an authenticated frame");
    }
    return b;
}

// Ids are put into the default topics as one level, fleet/ID/cmd, so a slash or a wildcard in an
// id would change which topics are meant. Handlers call this before the id reaches the store.
void check_id(const std::string& id)
{
    if (!valid_device_id(id)) {
        throw BadInput("'" + id + "' is no device id: 1 to 64 characters of A-Z a-z 0-9 _ . -");
    }
}

// Loads the secret through a stack buffer into a MasterKey. A problem with the file comes back as
// text and is thrown as BadInput, so it ends in status 2 like a mistyped option.
std::unique_ptr<MasterKey> read_master(const std::string& path)
{
    std::uint8_t secret[AUTH_KEY_MAX];
    std::size_t len = 0;
    const std::string problem = read_key_file(path.c_str(), secret, &len);
    if (!problem.empty()) {
        throw BadInput(problem);
    }
    auto master = std::make_unique<MasterKey>(secret, len);
    // The buffer is wiped once the MasterKey is built, or the secret would linger on the stack
    // after the return.
    wipe_secret(secret, sizeof secret);
    return master;
}

// The master key of the store, or BadInput.
void check_master(Store& store, const MasterKey& master)
{
    // Only check values can be compared, as the store has no copy of the secret. Without this test
    // a wrong key file would go unnoticed here and yield keys that the fleet's devices do not
    // hold.
    if (store.check_value() != master.check_value()) {
        throw BadInput(
            "this master key is not the store's (another fleet's key, or the wrong "
            "file)");
    }
}

// Returns a copy of the row as it was when read; no lock is held, so a running sender may change
// the device afterwards.
Device existing_device(Store& store, const std::string& id)
{
    check_id(id);
    const std::optional<Device> d = store.device(id);
    if (!d) {
        throw BadInput("no device " + id + " in the store");
    }
    return *d;
}

// The text has two digits per byte: 8 bytes give 16 characters.
std::string random_hex(std::size_t bytes)
{
    std::vector<std::uint8_t> b(bytes);
    // With flags 0 the call waits until the kernel's generator is seeded. Fewer bytes than asked
    // for count as a failure, because the rest of the vector would still be zeros.
    if (getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
        throw StoreError(std::string("no random bytes: ") + std::strerror(errno));
    }
    return to_hex(b.data(), b.size());
}

// Asks about standard error, where the progress line goes. Standard output carries the job ids and
// may be piped while a person still watches the progress.
bool progress_wanted() { return isatty(STDERR_FILENO) != 0; }

int cmd_init(const std::string& url, const Args& a)
{
    // Reading the key file comes first, so a missing or malformed one ends the command before a
    // store is begun.
    const std::unique_ptr<MasterKey> master = read_master(a.need("--master-key-file"));
    std::unique_ptr<Store> store = open_store(url, true);
    store->create(master->check_value(), random_hex(8));
    std::printf("created the store %s\n", url.c_str());
    return 0;
}

int cmd_add_device(Store& store, const Args& a)
{
    if (a.words.empty()) {
        throw BadInput("add-device needs a device id");
    }
    // Two devices may not share a topic, so one pair of topic options cannot serve several ids.
    if (a.words.size() > 1 && (a.has("--cmd-topic") || a.has("--ack-topic"))) {
        throw BadInput("--cmd-topic and --ack-topic name one device's topics: add it alone");
    }
    std::vector<Device> devices;
    for (const std::string& id : a.words) {
        check_id(id);
        Device d;
        d.id = id;
        d.cmd_topic = a.has("--cmd-topic") ? a.need("--cmd-topic") : default_cmd_topic(id);
        d.ack_topic = a.has("--ack-topic") ? a.need("--ack-topic") : default_ack_topic(id);
        const std::string why = device_topics_problem(d);
        if (!why.empty()) {
            throw BadInput(why);
        }
        devices.push_back(d);
    }
    // The whole batch has passed its checks by now and goes in as one commit: if the third of five
    // ids is already taken, the other four are not added either.
    store.add_devices(devices);
    if (devices.size() == 1) {
        std::printf("added %s: commands on %s, acknowledgements on %s\n", devices[0].id.c_str(),
                    devices[0].cmd_topic.c_str(), devices[0].ack_topic.c_str());
    } else {
        std::printf("added %zu devices\n", devices.size());
    }
    return 0;
}

// Writes the key file, never over an existing one, mode 0600.
void write_key_file(const std::string& path, const std::uint8_t* secret, std::size_t len)
{
    // O_EXCL makes the check for an existing file and its creation one step, so a file that
    // appears in between is not overwritten, and a symbolic link at the path is refused rather
    // than followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw BadInput("cannot create " + path + ": " + std::strerror(errno) +
                       (errno == EEXIST ? " (remove it first)" : ""));
    }
    static const char kDigits[] = "0123456789abcdef";
    // Two digits per byte and a newline, with no terminating zero: the text is written by length.
    // The caller's len must not exceed AUTH_KEY_MAX. A byte 0x3F becomes '3' from its high half
    // and 'f' from its low half.
    char text[2 * AUTH_KEY_MAX + 1];
    for (std::size_t i = 0; i < len; ++i) {
        text[2 * i] = kDigits[secret[i] >> 4];
        text[2 * i + 1] = kDigits[secret[i] & 0x0F];
    }
    text[2 * len] = '\n';
    const auto n = static_cast<ssize_t>(2 * len + 1);
    // The umask may have taken bits away from the mode given to open, so fchmod sets it exactly,
    // before the secret is written. A short write counts as a failure, and fsync makes the data
    // reach the disk before the command reports success.
    const bool ok = fchmod(fd, 0600) == 0 && ::write(fd, text, static_cast<std::size_t>(n)) == n &&
                    fsync(fd) == 0;
    // The hex text is as secret as the key itself, so it is wiped before the result is looked at,
    // on success and failure alike.
    wipe_secret(text, sizeof text);
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        throw StoreError("cannot write " + path + ": " + std::strerror(errno));
    }
}

// HOST:PORT: the host into *host, the port returned.
int parse_broker(const std::string& broker, std::string* host)
{
    // Splitting at the last colon lets a host contain colons: "::1:1883" gives host "::1" and port
    // 1883. A missing port, as in "host:", is refused by parse_number, which takes no empty text.
    const std::size_t colon = broker.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw BadInput("--broker takes HOST:PORT, not '" + broker + "'");
    }
    *host = broker.substr(0, colon);
    return static_cast<int>(parse_number("--broker's port", broker.substr(colon + 1), 1, 65535));
}

// Writes bytes to a new file, never over an existing one, mode 0600 (the
// image holds the device's keys).
void write_secret_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw BadInput("cannot create " + path + ": " + std::strerror(errno) +
                       (errno == EEXIST ? " (remove it first)" : ""));
    }
    const auto n = static_cast<ssize_t>(bytes.size());
    // Anything short of a full write and fsync is a failure, and the partial file is removed, so a
    // truncated image is not left to be provisioned. The bytes stay the caller's to wipe.
    const bool ok =
        fchmod(fd, 0600) == 0 && ::write(fd, bytes.data(), bytes.size()) == n && fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        throw StoreError("cannot write " + path + ": " + std::strerror(errno));
    }
}

// The device's provisioning image for the firmware (see device_image.h).
int export_image(const MasterKey& master, const Device& d, std::uint8_t version, const Args& a)
{
    const std::string& out = a.need("--image");
    DeviceImage image;
    image.id = d.id;
    image.cmd_topic = d.cmd_topic;
    image.ack_topic = d.ack_topic;
    // parse_broker admits only 1 to 65535, so the cast to 16 bits keeps the port as given.
    image.broker_port =
        static_cast<std::uint16_t>(parse_broker(a.need("--broker"), &image.broker_host));
    image.client_id = a.has("--client-id") ? a.need("--client-id") : d.id;
    image.key_version = version;
    // The keys are derived last, after the options have been read: a missing --broker throws
    // before any key is in memory.
    image.current = master.device_key(version, d.id);
    image.next = master.device_key(static_cast<std::uint8_t>(version + 1), d.id);
    std::vector<std::uint8_t> bytes;
    // make_device_image reports unusable fields with invalid_argument. It is turned into BadInput,
    // for status 2 instead of 1, after both keys have been wiped.
    try {
        bytes = make_device_image(image);
    } catch (const std::invalid_argument& e) {
        auth_key_wipe(&image.current);
        auth_key_wipe(&image.next);
        throw BadInput(e.what());
    }
    auth_key_wipe(&image.current);
    auth_key_wipe(&image.next);
    // The image contains both keys, so its bytes are wiped whether or not the file could be
    // written; the exception then goes on unchanged.
    try {
        write_secret_file(out, bytes);
    } catch (...) {
        wipe_secret(bytes.data(), bytes.size());
        throw;
    }
    wipe_secret(bytes.data(), bytes.size());
    std::printf(
        "wrote the provisioning image of %s (keys %u and %u, %zu bytes: keys at its "
        "start, identity %u bytes in) to %s (mode 0600)\n",
        d.id.c_str(), version, version + 1U, bytes.size(), image.page_size, out.c_str());
    return 0;
}

int cmd_export_key(Store& store, const Args& a)
{
    if (a.words.size() != 1) {
        throw BadInput("export-key takes one device id");
    }
    const std::unique_ptr<MasterKey> master = read_master(a.need("--master-key-file"));
    const Device d = existing_device(store, a.words[0]);
    // The option's range of 1 to 255 fits the 8-bit version. Without the option the device's
    // present version is exported; after a rotate request the coming version has to be named with
    // --version.
    const auto version = static_cast<std::uint8_t>(
        a.has("--version") ? parse_number("--version", a.need("--version"), 1, 255)
                           : d.key_version);
    // Must come before any key is derived: a key made from another master secret would be written
    // out looking like any other.
    check_master(store, *master);
    // The two are equal when both options are given or neither is, and both cases are refused.
    if (a.has("--image") == a.has("--out")) {
        throw BadInput("export-key takes one of --out FILE (the key) and --image FILE");
    }
    if (a.has("--image")) {
        return export_image(*master, d, version, a);
    }
    std::array<std::uint8_t, kDeviceSecretSize> secret = master->device_secret(version, d.id);
    const std::string& out = a.need("--out");
    // The secret is an array on the stack, which nothing clears by itself, so the failing path
    // wipes it before passing the exception on.
    try {
        write_key_file(out, secret.data(), secret.size());
    } catch (...) {
        wipe_secret(secret.data(), secret.size());
        throw;
    }
    wipe_secret(secret.data(), secret.size());
    std::printf("wrote key %u of %s to %s (mode 0600)\n", version, d.id.c_str(), out.c_str());
    return 0;
}

std::int64_t wall_ms() { return now_ms(); }

void print_ids(const std::vector<std::int64_t>& ids)
{
    for (const std::int64_t id : ids) {
        std::printf("%lld\n", static_cast<long long>(id));
    }
    (void)std::fflush(stdout);
}

// An unnamed file (removed when closed) for send --all's job ids: they are
// printed only once the commit that queued them has returned, and a fleet's
// worth of them stays out of memory meanwhile.
struct IdSpool {
    std::FILE* f = std::tmpfile();
    IdSpool()
    {
        // The member initializer has already run, so f is tested before any use. When this throws,
        // the destructor does not run, and fclose never sees a null pointer.
        if (f == nullptr) {
            throw StoreError(std::string("no temporary file for the job ids: ") +
                             std::strerror(errno));
        }
    }
    ~IdSpool() { (void)std::fclose(f); }
    // A copy would close the same FILE a second time.
    IdSpool(const IdSpool&) = delete;
    IdSpool& operator=(const IdSpool&) = delete;

    // Called from inside the store's transaction. Throwing here, say on a full disk, makes
    // enqueue_all fail, and then no job is queued.
    void add(const std::vector<std::int64_t>& ids)
    {
        for (const std::int64_t id : ids) {
            if (std::fprintf(f, "%lld\n", static_cast<long long>(id)) < 0) {
                throw StoreError(std::string("cannot keep the job ids: ") + std::strerror(errno));
            }
        }
    }

    // Copies them to standard output.
    void print()
    {
        // Ids still in stdio's buffer reach the file only now, so a full disk may first show here.
        // The commit is already done by then, which is why the message says that the jobs are
        // queued: sending again would queue them twice.
        if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) {
            throw StoreError(
                std::string("the jobs are queued, but their ids cannot be read back: ") +
                std::strerror(errno));
        }
        // Copies in pieces of 64 KiB, so that memory stays constant however many ids there are.
        char buf[1 << 16];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            (void)std::fwrite(buf, 1, n, stdout);
        }
        (void)std::fflush(stdout);
    }
};

// Queues proto for every device in one commit: a send killed part way
// queues nothing, and a second try queues every device's job once. Memory
// does not grow with the fleet: the store hands the ids over a page at a time.
int send_all(Store& store, const NewJob& proto, std::int64_t now)
{
    const bool progress = progress_wanted();
    // The total only for the progress line: counting a fleet is not free.
    const std::uint64_t total = progress ? store.counts().devices : 0;
    const auto start = std::chrono::steady_clock::now();
    IdSpool spool;
    std::uint64_t queued = 0;
    // The lambda holds references to this function's locals, which is fine because the store calls
    // it only before enqueue_all returns. It runs while the transaction is open, so time spent
    // here lengthens the transaction.
    store.enqueue_all(proto, now, [&](const std::vector<std::int64_t>& page) {
        crash_point("send-page");
        spool.add(page);
        queued += page.size();
        if (!progress) {
            return;
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The average since the start: 5000 jobs in 2 s are 2500/s, and with 20000 in total the
        // remaining 15000 take about 6 s. A zero time or rate is kept out of the divisions.
        // Devices may have been added since the total was counted, so the min keeps the unsigned
        // difference from wrapping below zero.
        const double rate = secs > 0 ? static_cast<double>(queued) / secs : 0.0;
        (void)std::fprintf(
            stderr, "\r\033[Kqueued %llu of %llu, %.0f/s, about %.0f s left",
            static_cast<unsigned long long>(queued), static_cast<unsigned long long>(total), rate,
            rate > 0 ? static_cast<double>(total - std::min(total, queued)) / rate : 0.0);
    });
    // The progress line is redrawn in place without a newline; this one keeps later output from
    // running into it.
    if (progress) {
        (void)std::fputc('\n', stderr);
    }
    spool.print();
    return 0;
}

int cmd_send(Store& store, const Args& a)
{
    NewJob proto;
    // The range 0 to 255 is enforced before the cast, so 256 is refused rather than cut to 0. Both
    // --cmd and --flags are required, so neither is quietly sent as zero.
    proto.cmd = static_cast<std::uint8_t>(parse_number("--cmd", a.need("--cmd"), 0, 255));
    proto.flags = static_cast<std::uint8_t>(parse_number("--flags", a.need("--flags"), 0, 255));
    proto.body = a.has("--body") ? parse_hex(a.need("--body")) : Bytes{};
    const std::int64_t expires_s =
        a.has("--expires") ? parse_number("--expires", a.need("--expires"), 1, kMaxExpiresS)
                           : kDefaultExpiresS;
    // Equal means both or neither: "--all" with ids gives true == true, and no ids without "--all"
    // gives false == false. Each would leave the targets unclear.
    if (a.has("--all") == !a.words.empty()) {
        throw BadInput("send takes device ids or --all");
    }
    if (a.has("--all")) {
        const std::int64_t now = wall_ms();
        // Seconds become milliseconds: the default of 3600 puts the deadline 3,600,000 ms after
        // now.
        proto.deadline_ms = now + expires_s * 1000;
        return send_all(store, proto, now);
    }
    // Read once, so that all jobs of one command share the same creation time and deadline.
    const std::int64_t now = wall_ms();
    std::vector<NewJob> jobs;
    for (const std::string& id : a.words) {
        check_id(id);
        NewJob j = proto;
        j.device_id = id;
        j.deadline_ms = now + expires_s * 1000;
        // An id given twice makes two entries here; nothing in this loop merges them.
        jobs.push_back(std::move(j));
    }
    // enqueue returns only after its commit, so an id is printed only for a job that is stored.
    // The order is that of the ids on the command line.
    print_ids(store.enqueue(jobs, now));
    return 0;
}

int cmd_run(Store& store, const Args& a)
{
    const std::unique_ptr<MasterKey> master = read_master(a.need("--master-key-file"));
    check_master(store, *master);
    RunOptions o;
    o.port = parse_broker(a.need("--broker"), &o.host);
    o.until_idle = a.has("--until-idle");
    o.progress = progress_wanted();
    // Signals are caught only for this command. In the others an interrupt ends the process at
    // once, and a transaction not yet committed is rolled back.
    o.stop = &g_stop;
    (void)std::signal(SIGINT, on_signal);
    (void)std::signal(SIGTERM, on_signal);
    run_sender(store, *master, o);
    return 0;
}

int cmd_rotate(Store& store, const Args& a)
{
    if (a.words.size() != 1) {
        throw BadInput("rotate takes one device id");
    }
    check_id(a.words[0]);
    // The message is built from the row that request_rotation returns, which holds the version to
    // move to. The device must have that key before commands start to use it, so the text names
    // the version to export.
    const Device d = request_rotation(store, a.words[0]);
    std::printf(
        "device %s: commands move to key %u once those in flight under key %u end; the "
        "device needs key %u (export-key %s --version %u)\n",
        d.id.c_str(), d.rotate_to, d.key_version, d.rotate_to, d.id.c_str(), d.rotate_to);
    return 0;
}

// Formats in UTC whatever the machine's time zone is: 1500 ms gives 1970-01-01T00:00:01.500Z.
std::string utc(std::int64_t ms)
{
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // Wider than the usual 24 characters, because the widths in the format are minimums and a
    // far-off year takes more digits.
    char text[96];
    (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(ms % 1000));
    return text;
}

// The flagged devices by flag: rolled back, spent, stale, rotating.
std::map<std::string, std::vector<std::string>> flags_of(Store& store)
{
    // Naming the four keys first makes each appear in the status even with no device under it. The
    // map sorts by name, so the output order is rolled_back, rotating, spent, stale. A device with
    // several flags is listed under each of them.
    std::map<std::string, std::vector<std::string>> by;
    by["rolled_back"];
    by["spent"];
    by["stale"];
    by["rotating"];
    for (const Device& d : store.flagged_devices()) {
        if (d.rolled_back) {
            by["rolled_back"].push_back(d.id);
        }
        if (d.spent) {
            by["spent"].push_back(d.id);
        }
        if (d.stale) {
            by["stale"].push_back(d.id);
        }
        if (d.rotate_to != 0) {
            by["rotating"].push_back(d.id);
        }
    }
    return by;
}

int status_job(Store& store, const std::string& id_text, bool json)
{
    const std::int64_t id = parse_number("--job", id_text, 1, INT64_MAX);
    const std::optional<Job> j = store.job(id);
    if (!j) {
        throw BadInput("no job " + id_text + " in the store");
    }
    const std::vector<Event> events = store.history(id);
    // The device id and the history texts go through json_string for quoting and escaping; state
    // names are fixed words and are printed as they are.
    if (json) {
        std::printf(
            "{\"job\": %lld, \"device\": %s, \"state\": \"%s\", \"cmd\": %u, \"flags\": "
            "%u, \"body_bytes\": %zu, \"key_version\": %u, \"counter\": %u, "
            "\"publishes\": %u, \"history\": [",
            static_cast<long long>(j->id), json_string(j->device_id).c_str(), state_name(j->state),
            j->cmd, j->flags, j->body.size(), j->key_version, j->counter, j->publishes);
        for (std::size_t i = 0; i < events.size(); ++i) {
            std::printf("%s{\"at\": \"%s\", \"what\": %s}", i > 0 ? ", " : "",
                        utc(events[i].at_ms).c_str(), json_string(events[i].what).c_str());
        }
        std::printf("]}\n");
        return 0;
    }
    std::printf("job %lld: device %s, cmd 0x%02X, flags 0x%02X, %zu body bytes: %s\n",
                static_cast<long long>(j->id), j->device_id.c_str(), j->cmd, j->flags,
                j->body.size(), state_name(j->state));
    // The counter is 0 until the job is sealed, so a waiting job has no key or copies to show. The
    // JSON form prints the zeros instead.
    if (j->counter != 0) {
        std::printf("  key %u, counter %u, %u %s published\n", j->key_version, j->counter,
                    j->publishes, j->publishes == 1 ? "copy" : "copies");
    }
    for (const Event& e : events) {
        std::printf("  %s  %s\n", utc(e.at_ms).c_str(), e.what.c_str());
    }
    return 0;
}

int cmd_status(Store& store, const Args& a)
{
    const bool json = a.has("--json");
    if (!a.words.empty()) {
        throw BadInput("status takes no device ids (see --help)");
    }
    if (a.has("--job")) {
        return status_job(store, a.need("--job"), json);
    }
    // The counts and the flags are two separate reads, so with a sender running they may show
    // slightly different moments.
    const Counts c = store.counts();
    const auto flags = flags_of(store);
    if (json) {
        std::printf("{\"devices\": %llu, \"retired_key_acks\": %llu",
                    static_cast<unsigned long long>(c.devices),
                    static_cast<unsigned long long>(c.retired_acks));
        // kStates lists the states in the order of the enum, which is also the index of c.jobs; a
        // new state must keep the two in step. In JSON the state names and the flag names share
        // the top level, so they must stay distinct.
        for (std::size_t i = 0; i < kStateCount; ++i) {
            std::printf(", \"%s\": %llu", state_name(kStates[i]),
                        static_cast<unsigned long long>(c.jobs[i]));
        }
        for (const auto& [flag, ids] : flags) {
            std::printf(", \"%s\": [", flag.c_str());
            for (std::size_t i = 0; i < ids.size(); ++i) {
                std::printf("%s%s", i > 0 ? ", " : "", json_string(ids[i]).c_str());
            }
            std::printf("]");
        }
        std::printf("}\n");
        return 0;
    }
    std::printf("devices: %llu\njobs:", static_cast<unsigned long long>(c.devices));
    for (std::size_t i = 0; i < kStateCount; ++i) {
        std::printf("%s %s %llu", i > 0 ? "," : "", state_name(kStates[i]),
                    static_cast<unsigned long long>(c.jobs[i]));
    }
    std::printf("\nacknowledgements refused under a retired key: %llu\n",
                static_cast<unsigned long long>(c.retired_acks));
    for (const auto& [flag, ids] : flags) {
        std::printf("%s:", flag.c_str());
        for (const std::string& id : ids) {
            std::printf(" %s", id.c_str());
        }
        std::printf("%s\n", ids.empty() ? " none" : "");
    }
    return 0;
}

int dispatch(int argc, char** argv)
{
    std::string url = "sqlite:mparse-fleet.db";
    int at = 1;
    if (at < argc && (std::strcmp(argv[at], "--help") == 0 || std::strcmp(argv[at], "-h") == 0)) {
        (void)std::fputs(kHelp, stdout);
        return 0;
    }
    // --store is understood only before the command. After it, parse refuses it as an unknown
    // option, since no command lists it.
    if (at + 1 < argc && std::strcmp(argv[at], "--store") == 0) {
        url = argv[at + 1];
        at += 2;
    }
    if (at < argc && std::strcmp(argv[at], "--store") == 0) {
        throw BadInput("--store is given twice: give it once");
    }
    if (at >= argc) {
        throw BadInput("no command (see --help)");
    }
    const std::string command = argv[at];
    const int from = at + 1;
    // Handled apart from the table because the table's commands get a store that is already open,
    // while init needs one opened for creating.
    if (command == "init") {
        return cmd_init(url, parse(argc, argv, from, {"--master-key-file"}, {}));
    }
    using Command = int (*)(Store&, const Args&);
    // One row per command: its handler and the options parse will accept for it. An option read by
    // a handler but missing from its row could never be given.
    struct Entry {
        const char* name;
        Command run;
        std::vector<std::string> with_value;
        std::vector<std::string> flags;
    };
    const Entry commands[] = {
        {"add-device", cmd_add_device, {"--cmd-topic", "--ack-topic"}, {}},
        {"export-key",
         cmd_export_key,
         {"--master-key-file", "--out", "--version", "--image", "--broker", "--client-id"},
         {}},
        {"send", cmd_send, {"--cmd", "--flags", "--body", "--expires"}, {"--all"}},
        {"run", cmd_run, {"--broker", "--master-key-file"}, {"--until-idle"}},
        {"rotate", cmd_rotate, {}, {}},
        {"status", cmd_status, {"--job"}, {"--json"}},
    };
    const Entry* e = std::find_if(std::begin(commands), std::end(commands),
                                  [&](const Entry& x) { return command == x.name; });
    if (e == std::end(commands)) {
        throw BadInput("unknown command " + command + " (see --help)");
    }
    // The options are split before the store is opened, so a misspelt one is reported even when
    // the store cannot be reached.
    const Args a = parse(argc, argv, from, e->with_value, e->flags);
    std::unique_ptr<Store> store = open_store(url);
    return e->run(*store, a);
}

}  // namespace

// BadInput is caught first because it is a std::exception too; in the other order bad input would
// end with status 1. StoreError and the rest fall to the second handler.
int main(int argc, char** argv)
{
    try {
        return dispatch(argc, argv);
    } catch (const BadInput& e) {
        (void)std::fprintf(stderr, "mparse_send: %s\n", e.what());
        return kExitBadInput;
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "mparse_send: %s\n", e.what());
        return kExitFailed;
    }
}
