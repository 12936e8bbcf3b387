// Fault injection for the receive path: streams of modem output with 24
// notifications in the form of a setting (plain, length field, or both mixed
// for the either setting; the last two also with the payload bound of 300,
// urc_stream_init_bounded), one fault in each: a dropped byte, a flipped bit,
// a lost run of 16..64 bytes (as an unnoticed overrun, line noise and a DMA
// ring wrap make them), or a stray "+QMTRECV:" line between two notifications
// (of the plain form, or with a length field inside or beyond the buffer).
// Between notifications the line falls idle now and then, and the receiver
// resets the assembler there, as a firmware does after an idle line. The
// bytes go to the stream assembler in random chunks. Counts, per fault kind
// and setting, the good notifications lost besides the damaged ones, the
// corrupted frames that verified, and the MESSAGEs under a topic nobody
// published.
//
//   mparse_fault_injection [--streams N] [--seed S] [--gaps P] [--check]
//
// --gaps P: the chance of an idle gap after each notification (default 0.5;
// 0 leaves every recovery to the assembler alone).
// --check exits 1 when a corrupted frame verified, a fault-free stream or a
// fault with a reset lost a good notification, or a mean over 0.02 (the goal)
// was measured for a fault in the plain setting, for a dropped byte, a
// flipped bit or a lost run in the length-field and either settings, or, with
// the bound on, for a stray line whose length field lies beyond the bound.
// The other stray lines of those settings are reported as measured.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mparse/protocol.h"
#include "mparse/stream.h"
#include "mparse/urc.h"

namespace {

constexpr int kNotifications = 24;
constexpr int kBufSize = 400;
constexpr double kGoalMean = 0.02;
const char* const kTopics[] = {"dev/cmd", "dev/cfg/valve/7", "agri/valve/123456789012345/cmd/down"};
constexpr int kMaxTopic = 35;  // the longest of them
static_assert(URC_STREAM_BUF_SIZE(kMaxTopic) <= kBufSize, "the buffer holds every notification");

constexpr int kBound = 300;  // the bound's rows: the largest frame
static_assert(URC_STREAM_BUF_SIZE_BOUNDED(kMaxTopic, kBound) <= kBufSize, "the bound's buffer");

struct Setting {
    const char* name;
    urc_form_t form;
    bool bounded;
};
const Setting kSettings[] = {{"plain", URC_FORM_PLAIN, false},
                             {"length field", URC_FORM_LENGTH, false},
                             {"either", URC_FORM_EITHER, false},
                             {"length field, bound 300", URC_FORM_LENGTH, true},
                             {"either, bound 300", URC_FORM_EITHER, true}};

struct Sent {
    std::string topic;
    std::string frame;
    std::size_t begin;  // stream offsets of the notification, its EOL included
    std::size_t end;
};

enum class Fault { kNone, kDrop, kFlip, kRun, kStrayPlain, kStrayInside, kStrayBeyond };

bool stray(Fault f) { return f >= Fault::kStrayPlain; }

struct Stream {
    std::string bytes;
    std::vector<Sent> sent;
    std::vector<std::size_t> gaps;  // offsets where the line fell idle
};

std::string random_frame(std::mt19937& rng)
{
    // Payload bytes drawn so that quotes, CR, LF and NUL are common.
    static const std::uint8_t kTricky[] = {0x22, 0x0D, 0x0A, 0x00, 0x55, 0xAA};
    std::vector<std::uint8_t> payload(rng() % 120);
    for (auto& b : payload) {
        b = rng() % 4 == 0 ? kTricky[rng() % sizeof kTricky] : static_cast<std::uint8_t>(rng());
    }
    std::uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    const int n = build_frame(static_cast<std::uint8_t>(rng()), 0x80, payload.data(),
                              static_cast<std::uint16_t>(payload.size()), frame, sizeof frame);
    return std::string(reinterpret_cast<const char*>(frame), static_cast<std::size_t>(n));
}

// What the modem prints between notifications.
std::string noise(std::mt19937& rng)
{
    static const char* const kLines[] = {"OK\r\n",
                                         "\r\n",
                                         "+QMTRECV: 0,1\r\n",
                                         "+QMTPUB: 0,0,0\r\n",
                                         "AT+QMTPUB=0,0,0,0,\"up\",4\r\r\n",
                                         "+CSQ: 21,99\r\n"};
    return rng() % 3 == 0 ? kLines[rng() % (sizeof kLines / sizeof kLines[0])] : "";
}

std::string header(const std::string& topic, bool counted, std::size_t count)
{
    return "+QMTRECV: 0,0,\"" + topic + "\"," + (counted ? std::to_string(count) + "," : "") + "\"";
}

// A stray notification line: a header of a published topic and the first
// bytes of a frame, then CR LF, without the closing quote.
std::string stray_line(Fault f, std::mt19937& rng)
{
    const std::string frame = random_frame(rng);
    const std::string part = frame.substr(0, rng() % (frame.size() + 1));
    std::size_t count = 0;
    if (f == Fault::kStrayInside) {
        count = 1 + rng() % PROTOCOL_MAX_FRAME_LEN;
    } else if (f == Fault::kStrayBeyond) {
        count = kBufSize + 1 + rng() % 65000;
    }
    return header(kTopics[rng() % 3], f != Fault::kStrayPlain, count) + part + "\r\n";
}

Stream make_stream(std::mt19937& rng, urc_form_t form, Fault fault, double gap_rate)
{
    Stream s;
    const int stray_after = static_cast<int>(rng() % kNotifications);
    std::bernoulli_distribution gap(gap_rate);
    for (int i = 0; i < kNotifications; ++i) {
        s.bytes += noise(rng);
        Sent n{kTopics[rng() % 3], random_frame(rng), s.bytes.size(), 0};
        const bool counted = form == URC_FORM_LENGTH || (form == URC_FORM_EITHER && rng() % 2 == 0);
        s.bytes += header(n.topic, counted, n.frame.size()) + n.frame + "\"\r\n";
        n.end = s.bytes.size();
        s.sent.push_back(n);
        if (stray(fault) && i == stray_after) {
            s.bytes += stray_line(fault, rng);
        }
        if (gap(rng)) {
            s.gaps.push_back(s.bytes.size());
        }
    }
    return s;
}

struct Injected {
    std::string bytes;
    std::size_t at;    // where the fault begins
    std::size_t span;  // original bytes it touched
};

Injected inject(const std::string& bytes, Fault f, std::mt19937& rng)
{
    Injected out{bytes, 0, 0};
    if (f == Fault::kNone || stray(f)) {
        return out;
    }
    out.at = rng() % bytes.size();
    if (f == Fault::kFlip) {
        out.bytes[out.at] = static_cast<char>(out.bytes[out.at] ^ (1 << (rng() % 8)));
        out.span = 1;
    } else {
        out.span = f == Fault::kDrop ? 1 : 16 + rng() % 49;
        out.span = std::min(out.span, bytes.size() - out.at);
        out.bytes.erase(out.at, out.span);
    }
    return out;
}

// The MESSAGEs that arrived: topic, payload.
using Received = std::vector<std::pair<std::string, std::string>>;

// Feeds in random chunks of 1..64 bytes, resetting the assembler just before
// the bytes at the offsets in resets (sorted), as a driver that saw the line
// idle or the fault; counts the resets that discarded bytes.
Received receive(const std::string& bytes, urc_form_t form, bool bounded, std::mt19937& rng,
                 const std::vector<std::size_t>& resets, long* discarding)
{
    static char buf[kBufSize];
    urc_stream_t s;
    const int prepared = bounded
                             ? urc_stream_init_bounded(&s, buf, kBufSize, form, kMaxTopic, kBound)
                             : urc_stream_init_form(&s, buf, kBufSize, form, kMaxTopic);
    if (prepared != 0) {
        std::abort();
    }
    Received got;
    std::size_t at = 0;
    auto next_reset = resets.begin();
    while (at < bytes.size()) {
        while (next_reset != resets.end() && *next_reset <= at) {
            *discarding += urc_stream_reset(&s) > 0 ? 1 : 0;
            ++next_reset;
        }
        std::size_t n = std::min<std::size_t>(1 + rng() % 64, bytes.size() - at);
        if (next_reset != resets.end() && *next_reset < at + n) {
            n = *next_reset - at;
        }
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        auto left = static_cast<std::int32_t>(n);
        urc_event_t e;
        while (urc_stream_next(&s, &data, &left, &e) != 0) {
            if (e.kind == URC_EVENT_MESSAGE) {
                got.emplace_back(
                    std::string(e.message.topic, static_cast<std::size_t>(e.message.topic_len)),
                    std::string(reinterpret_cast<const char*>(e.message.payload),
                                static_cast<std::size_t>(e.message.payload_len)));
            }
        }
        at += n;
    }
    return got;
}

struct Row {
    const char* name;
    Fault fault;
    bool reset;
    urc_form_t form = URC_FORM_EITHER;
    bool bounded = false;
    const char* setting = "";
    long streams = 0;
    long lost = 0;
    long histogram[4] = {0, 0, 0, 0};  // streams losing 0, 1, 2, 3 or more
    long verified_corrupt = 0;
    long unpublished_topic = 0;
    long unpublished_verified = 0;
    long other_topic = 0;  // a sent frame under another published topic
    long idle_resets = 0;
    long discarding_resets = 0;  // idle resets that discarded a partial line
};

// The gaps' offsets in the faulty bytes: a drop moves those after it.
std::vector<std::size_t> resets_for(const Stream& s, const Injected& in, const Row& row)
{
    std::vector<std::size_t> resets;
    const bool dropped = row.fault == Fault::kDrop || row.fault == Fault::kRun;
    for (const std::size_t g : s.gaps) {
        resets.push_back(!dropped || g <= in.at ? g : std::max(in.at, g - in.span));
    }
    if (row.reset && row.fault != Fault::kNone) {
        resets.push_back(in.at);
    }
    std::sort(resets.begin(), resets.end());
    return resets;
}

void run_stream(Row* row, std::mt19937& rng, double gap_rate)
{
    const Stream s = make_stream(rng, row->form, row->fault, gap_rate);
    const Injected in = inject(s.bytes, row->fault, rng);
    const std::vector<std::size_t> resets = resets_for(s, in, *row);
    long discarding = 0;
    const Received got = receive(in.bytes, row->form, row->bounded, rng, resets, &discarding);
    row->idle_resets += static_cast<long>(s.gaps.size());
    row->discarding_resets += discarding;

    std::set<std::pair<std::string, std::string>> sent_set;
    std::set<std::string> sent_frames;
    for (const Sent& n : s.sent) {
        sent_set.emplace(n.topic, n.frame);
        sent_frames.insert(n.frame);
    }
    long lost = 0;
    for (const Sent& n : s.sent) {
        const bool damaged = in.span > 0 && n.begin < in.at + in.span && in.at < n.end;
        if (damaged) {
            continue;
        }
        const auto found = std::find(got.begin(), got.end(), std::make_pair(n.topic, n.frame));
        lost += found == got.end() ? 1 : 0;
    }
    for (const auto& m : got) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(m.second.data());
        const bool verifies =
            m.second.size() <= PROTOCOL_MAX_FRAME_LEN &&
            protocol_verify_received(p, static_cast<std::int32_t>(m.second.size()));
        const bool published = std::any_of(std::begin(kTopics), std::end(kTopics),
                                           [&m](const char* t) { return m.first == t; });
        row->unpublished_topic += published ? 0 : 1;
        row->unpublished_verified += !published && verifies ? 1 : 0;
        row->verified_corrupt += verifies && sent_frames.count(m.second) == 0 ? 1 : 0;
        row->other_topic +=
            published && sent_frames.count(m.second) != 0 && sent_set.count(m) == 0 ? 1 : 0;
    }
    ++row->streams;
    row->lost += lost;
    ++row->histogram[std::min(lost, 3L)];
}

double mean(const Row& r)
{
    return r.streams > 0 ? static_cast<double>(r.lost) / static_cast<double>(r.streams) : 0.0;
}

// Whether the row's mean is held to the goal: every fault in the plain
// setting, the byte faults in the others, and with the bound on a stray
// length field beyond it (an ordinary line by rule 2).
bool goal_applies(const Row& r)
{
    return r.form == URC_FORM_PLAIN || !stray(r.fault) ||
           (r.bounded && r.fault == Fault::kStrayBeyond);
}

}  // namespace

int main(int argc, char** argv)
{
    long streams = 5000;
    unsigned seed = 20261231;
    double gap_rate = 0.5;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--streams" && i + 1 < argc) {
            streams = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--gaps" && i + 1 < argc) {
            gap_rate = std::strtod(argv[++i], nullptr);
        } else if (a == "--check") {
            check = true;
        } else {
            (void)std::fprintf(stderr,
                               "usage: mparse_fault_injection [--streams N] [--seed S] [--gaps P] "
                               "[--check]\n");
            return 2;
        }
    }
    if (gap_rate < 0.0 || gap_rate > 1.0) {
        (void)std::fprintf(stderr, "--gaps takes a chance from 0 to 1\n");
        return 2;
    }
    const Row kinds[] = {
        {"no fault", Fault::kNone, false},
        {"one byte dropped", Fault::kDrop, false},
        {"one bit flipped", Fault::kFlip, false},
        {"16..64 bytes dropped", Fault::kRun, false},
        {"one byte dropped, reset at the fault", Fault::kDrop, true},
        {"16..64 bytes dropped, reset at the fault", Fault::kRun, true},
        {"stray line, plain form", Fault::kStrayPlain, false},
        {"stray line, length field inside the buffer", Fault::kStrayInside, false},
        {"stray line, length field beyond the buffer", Fault::kStrayBeyond, false},
    };
    std::vector<Row> rows;
    for (const Setting& setting : kSettings) {
        for (Row r : kinds) {
            r.form = setting.form;
            r.bounded = setting.bounded;
            r.setting = setting.name;
            rows.push_back(r);
        }
    }
    std::mt19937 rng(seed);
    for (Row& r : rows) {
        for (long i = 0; i < streams; ++i) {
            run_stream(&r, rng, gap_rate);
        }
    }
    (void)std::printf(
        "%ld streams per row, %d notifications each (in the setting's form, both mixed for "
        "either; modem noise between), an idle gap after each with chance %.2f, %d-byte buffer "
        "(urc_stream_init_form, or urc_stream_init_bounded with max_payload %d; longest topic %d), "
        "random chunks of 1..64 bytes, seed %u\n\n",
        streams, kNotifications, gap_rate, kBufSize, kBound, kMaxTopic, seed);
    (void)std::printf(
        "| setting | fault | good notifications lost besides the damaged, mean | streams losing "
        "0 / 1 / 2 / 3+ | corrupted frames that verified | MESSAGEs under an unpublished topic "
        "(frame verified) | sent frames under another published topic | idle resets (that "
        "discarded bytes) |\n"
        "|---|---|---:|---|---:|---:|---:|---:|\n");
    bool ok = true;
    for (const Row& r : rows) {
        (void)std::printf(
            "| %s | %s | %.4f%s | %ld / %ld / %ld / %ld | %ld | %ld (%ld) | %ld | %ld "
            "(%ld) |\n",
            r.setting, r.name, mean(r), goal_applies(r) ? "" : " (reported)", r.histogram[0],
            r.histogram[1], r.histogram[2], r.histogram[3], r.verified_corrupt, r.unpublished_topic,
            r.unpublished_verified, r.other_topic, r.idle_resets, r.discarding_resets);
        const bool must_be_zero = r.fault == Fault::kNone || r.reset;
        const bool row_ok = r.verified_corrupt == 0 && (!must_be_zero || r.lost == 0) &&
                            (!goal_applies(r) || mean(r) <= kGoalMean);
        if (!row_ok) {
            (void)std::fprintf(stderr, "GOAL MISSED: %s, %s: %.4f\n", r.setting, r.name, mean(r));
        }
        ok = ok && row_ok;
    }
    (void)std::printf(
        "\ngoal: mean at most %.2f for every fault in the plain setting, for the byte faults in "
        "every setting, and with the bound on for a stray length field beyond it; 0 without a "
        "fault or with a reset at it, no corrupted frame verified: %s\n",
        kGoalMean, ok ? "met" : "MISSED");
    (void)std::printf(
        "(The MESSAGEs under an unpublished topic and the frames under another topic are faults "
        "that landed in a topic, or a run that spliced one notification's header to another's "
        "frame: the CRC does not cover the topic; topic filters and authenticated commands do.)\n");
    return check && !ok ? 1 : 0;
}
