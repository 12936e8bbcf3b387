#include "mparse/stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "guarded_bytes.h"
#include "hostile_streams.h"
#include "stream_model.h"
#include "test_names.h"
#include "test_support.h"

#include "mparse/auth.h"
#include "mparse/protocol.h"
#include "mparse/urc.h"

namespace {

using stream_model::Event;
using stream_model::Setting;

using stream_model::printable;

// The settings: urc_stream_init (the default), or urc_stream_init_form.
const Setting kInit{};
Setting plain(int max_topic_len) { return {URC_FORM_PLAIN, max_topic_len}; }
Setting length_form(int max_topic_len) { return {URC_FORM_LENGTH, max_topic_len}; }
Setting either(int max_topic_len) { return {URC_FORM_EITHER, max_topic_len}; }

int prepare(urc_stream_t* s, char* buf, int buf_size, const Setting& setting)
{
    if (setting.max_topic_len < 0) {
        return urc_stream_init(s, buf, buf_size);
    }
    if (setting.max_payload >= 0) {
        return urc_stream_init_bounded(s, buf, buf_size, setting.form, setting.max_topic_len,
                                       setting.max_payload);
    }
    return urc_stream_init_form(s, buf, buf_size, setting.form, setting.max_topic_len);
}

Event line(const std::string& text)
{
    return {URC_EVENT_LINE, text, static_cast<int>(text.size()), "", "", 0};
}

Event dropped(int bytes) { return {URC_EVENT_DROPPED, "", bytes, "", "", 0}; }

const Event kPromptEvent{URC_EVENT_PROMPT, "> ", 2, "", "", 0};

// urc_stream_init_bounded's settings.
Setting bounded(urc_form_t form, int max_topic_len, int max_payload)
{
    return {form, max_topic_len, max_payload};
}

// The MESSAGE for a notification with this header text before the payload.
Event message(const std::string& head, const std::string& topic, const std::string& payload,
              int length_field = -1)
{
    const std::string text = head + payload + "\"";
    return {URC_EVENT_MESSAGE, text, static_cast<int>(text.size()), topic, payload, length_field};
}

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (const int v : values) {
        s += static_cast<char>(v);
    }
    return s;
}

// A whole frame with SEQ 9 and this payload; lenfield 0 means the true length.
std::string frame(std::uint8_t cmd, const std::string& payload, std::uint16_t lenfield = 0)
{
    const std::vector<std::uint8_t> f = test_frame(
        cmd, std::vector<std::uint8_t>(payload.begin(), payload.end()), 0x09, 0x01, lenfield);
    return std::string(f.begin(), f.end());
}

// The event as the assembler reported it, with the text and view copied out.
Event copy_event(const urc_event_t& e)
{
    Event got{e.kind, "", e.len, "", "", 0};
    if (e.kind == URC_EVENT_DROPPED) {
        EXPECT_EQ(e.text, nullptr);
        return got;
    }
    got.text.assign(e.text, static_cast<std::size_t>(e.len));
    EXPECT_EQ(e.text[e.len], '\0');
    if (e.kind == URC_EVENT_MESSAGE) {
        got.topic.assign(e.message.topic, static_cast<std::size_t>(e.message.topic_len));
        got.payload.assign(reinterpret_cast<const char*>(e.message.payload),
                           static_cast<std::size_t>(e.message.payload_len));
        got.length_field = e.message.length_field;
    }
    return got;
}

// Every field of two assemblers alike.
bool same_state(const urc_stream_t& a, const urc_stream_t& b)
{
    return a.line == b.line && a.len == b.len && a.store_only_end == b.store_only_end &&
           a.store_only_min_byte == b.store_only_min_byte && a.state == b.state &&
           a.form == b.form && a.header_state == b.header_state && a.line_at == b.line_at &&
           a.buf_size == b.buf_size && a.held == b.held && a.payload_at == b.payload_at &&
           a.left == b.left && a.topic_at == b.topic_at && a.topic_end == b.topic_end &&
           a.header_max == b.header_max && a.max_payload == b.max_payload;
}

// Feeds stream in chunks that end at the given offsets (and at its end), each
// chunk flush against an inaccessible page, through urc_stream_next, and
// collects the events.
std::vector<Event> assemble(const std::string& stream, const std::vector<std::size_t>& cuts,
                            int buf_size = 128, const Setting& setting = kInit)
{
    GuardedBuffer buf(static_cast<std::size_t>(buf_size));
    urc_stream_t s{};
    EXPECT_EQ(prepare(&s, buf.data(), buf_size, setting), 0);
    std::vector<Event> events;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (const std::size_t to : ends) {
        const GuardedBytes chunk(stream.substr(from, to - from));
        const std::uint8_t* p = chunk.bytes();
        std::int32_t left = static_cast<std::int32_t>(to - from);
        from = to;
        urc_event_t e{};
        const std::int32_t before = left;
        while (urc_stream_next(&s, &p, &left, &e) != 0) {
            if (left < 0 || left > before || e.kind == URC_EVENT_NONE) {
                ADD_FAILURE() << "an event of kind " << e.kind << " with " << left << " of "
                              << before << " bytes left";
                return events;
            }
            events.push_back(copy_event(e));
        }
        if (left != 0) {
            ADD_FAILURE() << left << " bytes left unread";
            return events;
        }
    }
    EXPECT_TRUE(buf.intact());
    return events;
}

// The same stream one byte at a time through urc_stream_put.
std::vector<Event> put_bytes(const std::string& stream, int buf_size = 128,
                             const Setting& setting = kInit)
{
    GuardedBuffer buf(static_cast<std::size_t>(buf_size));
    urc_stream_t s{};
    EXPECT_EQ(prepare(&s, buf.data(), buf_size, setting), 0);
    std::vector<Event> events;
    for (const char c : stream) {
        urc_event_t e{};
        if (urc_stream_put(&s, static_cast<std::uint8_t>(c), &e) == URC_EVENT_NONE) {
            continue;
        }
        const std::uint8_t* none = nullptr;
        std::int32_t zero = 0;
        do {
            events.push_back(copy_event(e));
        } while (urc_stream_next(&s, &none, &zero, &e) != 0);
        EXPECT_TRUE(none == nullptr && zero == 0);
    }
    EXPECT_TRUE(buf.intact());
    return events;
}

std::vector<std::size_t> every_byte(const std::string& stream)
{
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < stream.size(); ++i) {
        cuts.push_back(i);
    }
    return cuts;
}

// A frame whose payload holds a quote followed by CR LF, a lone LF and a NUL:
// a line reader and a quote-then-EOL reader both cut it.
const std::string kTrickyFrame = frame(0x01, bytes({0x22, 0x0D, 0x0A, 0x0A, 0x00, 0x22}));
// A frame that holds `"` LF and a copy of the next notification's tag.
const std::string kEchoFrame = frame(0x02, "\"\n+QMTRECV: 1,0,\"x\",\"");

const std::string kMixedStream =
    std::string("AT+QMTSUB=0,1,\"cmd/#\",1\r\r\n") + "OK\r\n" + "\r\n" +
    "+QMTRECV: 1,0,\"dev/cmd\",\"" + kTrickyFrame + "\"\r\n" + "+QMTRECV: 0,1\r\n" +
    "+QMTRECV: 0,0,\"topic/example\",36,\"This is the payload related to topic\"\r\n" +
    "+QMTRECV: 0,0,\"bin\"," + std::to_string(kEchoFrame.size()) + ",\"" + kEchoFrame + "\"\n" +
    "garbage\n\n" + bytes({0x01, 0x02, 0x0A}) + "+QMTRECV: 1,0,\"t\",\"plain text\"\r\n" +
    "ERROR\r\n";

// Written from the rules: echo and result lines as text less their CRs, the
// empty lines as nothing, each notification whole up to its closing quote.
const std::vector<Event> kMixedEvents = {
    line("AT+QMTSUB=0,1,\"cmd/#\",1"),
    line("OK"),
    message("+QMTRECV: 1,0,\"dev/cmd\",\"", "dev/cmd", kTrickyFrame),
    line("+QMTRECV: 0,1"),
    message("+QMTRECV: 0,0,\"topic/example\",36,\"", "topic/example",
            "This is the payload related to topic", 36),
    message("+QMTRECV: 0,0,\"bin\"," + std::to_string(kEchoFrame.size()) + ",\"", "bin", kEchoFrame,
            static_cast<int>(kEchoFrame.size())),
    line("garbage"),
    line(bytes({0x01, 0x02})),
    message("+QMTRECV: 1,0,\"t\",\"", "t", "plain text"),
    line("ERROR"),
};

TEST(StreamMixed, WholeAndByteByByte)
{
    EXPECT_EQ(assemble(kMixedStream, {}), kMixedEvents);
    EXPECT_EQ(assemble(kMixedStream, every_byte(kMixedStream)), kMixedEvents);
    EXPECT_EQ(put_bytes(kMixedStream), kMixedEvents);
    EXPECT_EQ(stream_model::events(kMixedStream, 128), kMixedEvents);
}

TEST(StreamMixed, EverySplitIntoTwoChunks)
{
    for (std::size_t cut = 1; cut < kMixedStream.size(); ++cut) {
        ASSERT_EQ(assemble(kMixedStream, {cut}), kMixedEvents) << "split at " << cut;
    }
}

TEST(StreamMixed, RandomChunks)
{
    std::mt19937 rng(20261231);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible splits
    for (int round = 0; round < 50; ++round) {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        while (true) {
            at += 1 + rng() % 40;
            if (at >= kMixedStream.size()) {
                break;
            }
            cuts.push_back(at);
        }
        ASSERT_EQ(assemble(kMixedStream, cuts), kMixedEvents) << "round " << round;
    }
}

TEST(StreamMixed, FramesInMessagesVerify)
{
    const std::vector<Event> events = assemble(kMixedStream, every_byte(kMixedStream));
    ASSERT_EQ(events.size(), kMixedEvents.size());
    for (const std::size_t i : {2U, 5U}) {
        const std::string& p = events[i].payload;
        EXPECT_TRUE(protocol_verify(reinterpret_cast<const std::uint8_t*>(p.data()),
                                    static_cast<std::uint16_t>(p.size())))
            << "event " << i;
    }
}

// The demo's six frames, each wrapped by build_urc and ended with CR LF, fed
// one byte at a time: each comes back whole and verifies, and the
// length-driven reader takes the same bytes from the event's text.
TEST(StreamDemoFrames, EachArrivesWholeAndVerifies)
{
    const std::string zeros(32, '\0');
    std::string xored;
    for (int i = 0; i < 64; ++i) {
        xored += static_cast<char>(i ^ 0x22);
    }
    struct Case {
        std::uint8_t cmd;
        std::uint8_t flags;
        std::string payload;
    };
    const Case cases[] = {{0x03, 0x80, bytes({0x11, 0x33, 0x44, 0x55, 0x66})},
                          {0x03, 0x80, bytes({0x22, 0x22, 0x22, 0x22})},
                          {0x01, 0x80, bytes({0x01, 0x00, 0x22, 0x64, 0xFF, 0, 0, 0, 0, 0x3C})},
                          {0x42, 0x80, zeros},
                          {0x25, 0x00, ""},
                          {0x41, 0x80, xored}};
    const char kTopic[] = "agri/valve/123456789012345/cmd/down";
    std::string stream;
    std::vector<std::string> frames;
    for (const Case& c : cases) {
        std::uint8_t f[PROTOCOL_MAX_FRAME_LEN];
        const int flen =
            build_frame(c.cmd, c.flags, reinterpret_cast<const std::uint8_t*>(c.payload.data()),
                        static_cast<std::uint16_t>(c.payload.size()), f, sizeof f);
        ASSERT_GT(flen, 0);
        char urc[512];
        const int ulen = build_urc(kTopic, f, flen, urc, sizeof urc);
        ASSERT_GT(ulen, 0);
        frames.emplace_back(reinterpret_cast<const char*>(f), static_cast<std::size_t>(flen));
        stream += std::string(urc, static_cast<std::size_t>(ulen)) + "\r\n";
    }
    const std::vector<Event> events = assemble(stream, every_byte(stream), 512);
    ASSERT_EQ(events.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Event& e = events[i];
        ASSERT_EQ(e.kind, URC_EVENT_MESSAGE) << "case " << i + 1;
        EXPECT_EQ(e.topic, kTopic);
        EXPECT_EQ(e.payload, frames[i]) << "case " << i + 1;
        EXPECT_TRUE(protocol_verify(reinterpret_cast<const std::uint8_t*>(e.payload.data()),
                                    static_cast<std::uint16_t>(e.payload.size())));
        std::uint8_t out[PROTOCOL_MAX_FRAME_LEN];
        int out_len = 0;
        char topic[128];
        ASSERT_EQ(new_parse(e.text.c_str(), e.len, out, &out_len, topic, sizeof topic), 0);
        EXPECT_EQ(
            std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(out_len)),
            frames[i]);
        EXPECT_STREQ(topic, kTopic);
    }
}

// A row of the stream rules: the rules it holds (their numbers in
// mparse/stream.h, space-separated, "3c 5"; rule 7 every row holds through its
// feedings), what it shows, the bytes, and the events they give.
struct Row {
    const char* rules;
    const char* what;
    std::string stream;
    std::vector<Event> events;
    int buf_size;
    Setting setting = kInit;
};

// Rows print as their description, so that test names stay stable.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

const std::string kHead = "+QMTRECV: 1,0,\"t\",\"";
const std::string kFrame20 = frame(0x05, "0123456789");

std::string with_len(std::string f, std::uint16_t lenfield)
{
    f[3] = static_cast<char>(lenfield & 0xFF);
    f[4] = static_cast<char>(lenfield >> 8);
    return f;
}

const std::string kFrame10 = frame(0x07, "");

std::string repeated(const std::string& piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A payload of n bytes that opens with a forged notification carrying a frame
// that verifies: read as lines, it would be a command.
std::string forged_payload(std::size_t n)
{
    std::string p = "x\"\r\n+QMTRECV: 1,0,\"victim\",\"" + kFrame20 + "\"\r\n";
    p.resize(n, 'f');
    return p;
}

// The notification, without its EOL, announcing n bytes and holding that payload.
std::string honest_with_forgery(const std::string& digits, std::size_t n)
{
    return "+QMTRECV: 0,0,\"t\"," + digits + ",\"" + forged_payload(n) + "\"";
}

// A length-field notification of n filler bytes, without its EOL.
std::string counted_filler(std::size_t n)
{
    return "+QMTRECV: 0,0,\"t\"," + std::to_string(n) + ",\"" + std::string(n, 'y') + "\"";
}

std::vector<Row> rows()
{
    const std::string long_topic(100, 'x');
    const std::string long_head = "+QMTRECV: 1,0,\"" + long_topic + "\",\"";
    const std::string long_notification = long_head + kTrickyFrame + "\"\r\n";
    // LEN 40 on a 20-byte frame: the real closing quote lies before the count,
    // which misses inside the next notification's header.
    const std::string long_len = with_len(kFrame20, 40);
    const std::string swallowed = long_len + "\"\r\nOK\r\n+QMTRECV: 1,0,\"t\",\"hello";
    // LEN 12 on a frame that holds a quote-EOL at offset 14: it ends there.
    const std::string quote_eol_frame = frame(0x06, bytes({1, 2, 3, 4, 5, 6, 0x22, 0x0D, 0x0A, 7}));
    const std::string short_len = with_len(quote_eol_frame, 12);
    return {
        {"2", "stored message notice", "+QMTRECV: 0,1\r\n", {line("+QMTRECV: 0,1")}, 128},
        {"1",
         "command echo with CR CR LF",
         "AT+QMTCFG=\"recv/mode\",0,0,1\r\r\nOK\r\n",
         {line("AT+QMTCFG=\"recv/mode\",0,0,1"), line("OK")},
         128},
        {"1",
         "garbage and empty lines",
         bytes({0x00, 0xFF, 0x0A, 0x0A, 0x0D, 0x0A}) + "+QMT\n",
         {line(bytes({0x00, 0xFF})), line("+QMT")},
         128},
        {"2",
         "a byte before the rest of the tag is an ordinary line",
         "XQMTRECV: 1,0,\"t\",\"a\"\r\n",
         {line("XQMTRECV: 1,0,\"t\",\"a\"")},
         128},
        {"2",
         "text before the tag is an ordinary line",
         "x" + kHead + "a\"\r\n",
         {line("x" + kHead + "a\"")},
         128},
        {"2",
         "NUL in a field is an ordinary line",
         std::string("+QMTRECV: 1\0,0,\"t\",\"a\"\r\n", 24),
         {line(std::string("+QMTRECV: 1\0,0,\"t\",\"a\"", 22))},
         128},
        // A header the parser refuses ends at its first LF, not at a later
        // quote-EOL: here a third field stands before the topic.
        {"2",
         "third field before the topic is an ordinary line",
         "+QMTRECV: 1,0,5\"t\",\"a\nb\"\r\n",
         {line("+QMTRECV: 1,0,5\"t\",\"a"), line("b\"")},
         128},
        {"2",
         "LF in the topic ends an ordinary line",
         "+QMTRECV: 1,0,\"t\n\",\"a\"\r\n",
         {line("+QMTRECV: 1,0,\"t"), line("\",\"a\"")},
         128},
        // The count 5 misses (offset 5 is 'c'): the line is cut at the payload's
        // first LF, and what follows it is read again.
        {"3c",
         "six-digit length field that misses is cut at the first LF",
         "+QMTRECV: 0,0,\"t\",000005,\"a\"\r\nbcdef\"\r\n",
         {line("+QMTRECV: 0,0,\"t\",000005,\"a\""), line("bcdef\"")},
         128},
        {"3a",
         "five-digit length field",
         "+QMTRECV: 0,0,\"t\",00003,\"abc\"\r\n",
         {message("+QMTRECV: 0,0,\"t\",00003,\"", "t", "abc", 3)},
         128},
        {"4", "empty payload", kHead + "\"\r\n", {message(kHead, "t", "")}, 128},
        // The payload's first bytes, which urc_stream_put stores before it reads
        // them, are LF, NUL, CR and LF: no 55 AA, so k is 0 and the first `"` EOL
        // ends it.
        {"4",
         "payload opening with LF NUL CR LF, no marker",
         kHead + bytes({0x0A, 0x00, 0x0D, 0x0A, 0x61, 0x62}) + "\"\r\n",
         {message(kHead, "t", bytes({0x0A, 0x00, 0x0D, 0x0A, 0x61, 0x62}))},
         128},
        // LEN 10 (its low byte an LF) and an x at offset 10, right after the
        // probe and five counted bytes: the count misses there, the line is cut
        // at the payload's first LF, LEN's, with no quote before it, and the
        // bytes after that LF are read again as a line.
        {"3c",
         "count of 10 that misses right after the probe",
         kHead + bytes({0x55, 0xAA, 0x01, 0x0A, 0x00}) + "abcdex\"\r\n",
         {line(kHead + bytes({0x55, 0xAA, 0x01})), line(bytes({0x00}) + "abcdex\"")},
         128},
        // 55 AA, VER 0x0A and LEN 10 from the bytes 0A 00: the count lands at
        // offset 10, past a `"` CR LF inside it.
        {"3a",
         "count from a LEN of bytes LF and NUL, `\"` EOL inside it",
         kHead + bytes({0x55, 0xAA, 0x0A, 0x0A, 0x00, 0x22, 0x0D, 0x0A, 0x00, 0x0A}) + "\"\r\n",
         {message(kHead, "t", bytes({0x55, 0xAA, 0x0A, 0x0A, 0x00, 0x22, 0x0D, 0x0A, 0x00, 0x0A}))},
         128},
        {"3a",
         "length field 0",
         "+QMTRECV: 0,0,\"t\",0,\"\"\r\n",
         {message("+QMTRECV: 0,0,\"t\",0,\"", "t", "", 0)},
         128},
        {"4",
         "quote CR CR LF is no end",
         kHead + "a\"\r\r\nb\"\r\n",
         {message(kHead, "t", "a\"\r\r\nb")},
         128},
        {"4", "quote then quote EOL", kHead + "a\"\"\r\n", {message(kHead, "t", "a\"")}, 128},
        {"4",
         "55 then not AA gives k 0",
         kHead + bytes({0x55, 0x22, 0x0D, 0x0A}),
         {message(kHead, "t", bytes({0x55}))},
         128},
        {"4",
         "the five header bytes never end a frame",
         kHead + bytes({0x55, 0xAA, 0x22, 0x0D, 0x0A, 0x7A, 0x22, 0x0D, 0x0A}),
         {message(kHead, "t", bytes({0x55, 0xAA, 0x22, 0x0D, 0x0A, 0x7A}))},
         128},
        {"3c",
         "LEN that lies long costs only its own notification",
         kHead + swallowed + "\"\r\nERROR\r\n",
         {message(kHead, "t", long_len), line("OK"), message(kHead, "t", "hello"), line("ERROR")},
         128},
        {"3c",
         "LEN that lies short ends at the first quote EOL past it",
         kHead + short_len + "\"\r\nOK\r\n",
         {message(kHead, "t", short_len.substr(0, 14)), line(short_len.substr(17) + "\""),
          line("OK")},
         128},
        {"3c 5",
         "length field that lies short is a LINE",
         "+QMTRECV: 0,0,\"t\",3,\"abcdef\"\r\nOK\r\n",
         {line("+QMTRECV: 0,0,\"t\",3,\"abcdef\""), line("OK")},
         128},
        {"3c 5",
         "length field that lies long costs only its own notification",
         "+QMTRECV: 0,0,\"t\",10,\"abc\"\r\nOK\r\nnext\"\r\nERROR\r\n",
         {line("+QMTRECV: 0,0,\"t\",10,\"abc\""), line("OK"), line("next\""), line("ERROR")},
         128},
        {"6",
         "line of buf_size - 1 bytes is kept",
         "0123456789abcde\n",
         {line("0123456789abcde")},
         16},
        {"6",
         "line of buf_size bytes is dropped",
         "0123456789abcdef\nOK\n",
         {dropped(17), line("OK")},
         16},
        {"1 6",
         "CRs count against the buffer",
         "0123456789abcd\r\n0123456789abcde\r\n",
         {line("0123456789abcd"), dropped(17)},
         16},
        {"3c",
         "LEN one long misses at the CR and ends at its LF",
         kHead + with_len(kFrame20, 21) + "\"\r\n" + kHead + kFrame20 + "\"\r\n",
         {message(kHead, "t", with_len(kFrame20, 21)), message(kHead, "t", kFrame20)},
         128},
        {"3c",
         "LEN one short misses at the last CRC byte",
         kHead + with_len(kFrame20, 19) + "\"\r\n" + kHead + kFrame20 + "\"\r\n",
         {message(kHead, "t", with_len(kFrame20, 19)), message(kHead, "t", kFrame20)},
         128},
        {"3c 5",
         "length field one long",
         "+QMTRECV: 0,0,\"t\",4,\"abc\"\r\nOK\r\n",
         {line("+QMTRECV: 0,0,\"t\",4,\"abc\""), line("OK")},
         128},
        {"3c 5",
         "length field one short",
         "+QMTRECV: 0,0,\"t\",2,\"abc\"\r\nOK\r\n",
         {line("+QMTRECV: 0,0,\"t\",2,\"abc\""), line("OK")},
         128},
        {"3c",
         "lost closing quote makes an ordinary line, the next notification is whole",
         kHead + kFrame20 + "\r\n" + kHead + kFrame20 + "\"\r\n",
         {line(kHead + kFrame20), message(kHead, "t", kFrame20)},
         128},
        {"3b",
         "lost LF after quote CR: the next line begins after the CR",
         kHead + kFrame20 + "\"\r" + kHead + kFrame20 + "\"\r\n",
         {message(kHead, "t", kFrame20), message(kHead, "t", kFrame20)},
         128},
        {"3b",
         "lost LF after quote CR in the length-field form",
         "+QMTRECV: 0,0,\"t\",3,\"abc\"\r+QMTRECV: 0,0,\"t\",3,\"def\"\r\n",
         {message("+QMTRECV: 0,0,\"t\",3,\"", "t", "abc", 3),
          message("+QMTRECV: 0,0,\"t\",3,\"", "t", "def", 3)},
         128},
        // A run lost from the middle of one notification's payload to the middle
        // of the next one's: the spliced line costs itself, the third arrives.
        {"3c",
         "lost run that splices two notifications",
         kHead + kFrame20.substr(0, 8) + kFrame20.substr(12) + "\"\r\n" + kHead + kFrame20 +
             "\"\r\n",
         {message(kHead, "t", kFrame20.substr(0, 8) + kFrame20.substr(12)),
          message(kHead, "t", kFrame20)},
         128},
        // Any publisher's 10-byte frame claiming LEN 300 hides nothing after it.
        {"3c",
         "short frame claiming LEN 300 hides no command after it",
         kHead + with_len(kFrame10, 300) + "\"\r\nOK\r\n" +
             repeated(kHead + kFrame20 + "\"\r\n", 7),
         {message(kHead, "t", with_len(kFrame10, 300)), line("OK"), message(kHead, "t", kFrame20),
          message(kHead, "t", kFrame20), message(kHead, "t", kFrame20),
          message(kHead, "t", kFrame20), message(kHead, "t", kFrame20),
          message(kHead, "t", kFrame20), message(kHead, "t", kFrame20)},
         400},
        {"2",
         "space before the topic's quote, payload holding LF",
         "+QMTRECV: 1,0, \"t\",\"a\nb\"\r\n",
         {line("+QMTRECV: 1,0, \"t\",\"a"), line("b\"")},
         128},
        {"3a 6",
         "six-digit length field on an honest payload with a forged notification inside",
         honest_with_forgery("100000", 100000) + "\r\n" + kHead + kFrame20 + "\"\r\n",
         {dropped(static_cast<int>(honest_with_forgery("100000", 100000).size()) + 2),
          message(kHead, "t", kFrame20)},
         128},
        {"3a",
         "ten-digit length field on an honest payload with a forged notification inside",
         honest_with_forgery("0000000150", 150) + "\r\n",
         {message("+QMTRECV: 0,0,\"t\",0000000150,\"", "t", forged_payload(150), 150)},
         512},
        {"3a",
         "twenty-digit length field on an honest payload with a forged notification inside",
         honest_with_forgery("00000000000000000150", 150) + "\r\n",
         {message("+QMTRECV: 0,0,\"t\",00000000000000000150,\"", "t", forged_payload(150), 150)},
         512},
        {"3a 6",
         "length field 32767 is counted in full",
         counted_filler(32767) + "\r\n" + kHead + kFrame20 + "\"\r\n",
         {dropped(static_cast<int>(counted_filler(32767).size()) + 2),
          message(kHead, "t", kFrame20)},
         128},
        {"3a 6",
         "length field 32768 is counted in full",
         counted_filler(32768) + "\r\n" + kHead + kFrame20 + "\"\r\n",
         {dropped(static_cast<int>(counted_filler(32768).size()) + 2),
          message(kHead, "t", kFrame20)},
         128},
        {"3a 6",
         "length field 40000 is counted in full",
         counted_filler(40000) + "\r\n" + kHead + kFrame20 + "\"\r\n",
         {dropped(static_cast<int>(counted_filler(40000).size()) + 2),
          message(kHead, "t", kFrame20)},
         128},
        {"3a 6",
         "length field 65539 is counted in full",
         counted_filler(65539) + "\r\n" + kHead + kFrame20 + "\"\r\n",
         {dropped(static_cast<int>(counted_filler(65539).size()) + 2),
          message(kHead, "t", kFrame20)},
         128},
        {"3a 6",
         "length field 65546 is counted in full",
         counted_filler(65546) + "\r\n" + kHead + kFrame20 + "\"\r\n",
         {dropped(static_cast<int>(counted_filler(65546).size()) + 2),
          message(kHead, "t", kFrame20)},
         128},
        {"3a 6",
         "length field 65550 is counted in full",
         counted_filler(65550) + "\r\n" + kHead + kFrame20 + "\"\r\n",
         {dropped(static_cast<int>(counted_filler(65550).size()) + 2),
          message(kHead, "t", kFrame20)},
         128},
        {"3a 6",
         "length field 99999 is counted in full",
         counted_filler(99999) + "\r\n" + kHead + kFrame20 + "\"\r\n",
         {dropped(static_cast<int>(counted_filler(99999).size()) + 2),
          message(kHead, "t", kFrame20)},
         128},
        {"3a 6",
         "over-long notification is dropped whole, then a good one arrives",
         long_notification + kHead + kFrame20 + "\"\r\n",
         {dropped(static_cast<int>(long_notification.size())), message(kHead, "t", kFrame20)},
         64},
    };
}

// A notification of kHead's fields of exactly n bytes up to and with its
// closing quote, its payload filler; with a length field when counted.
std::string notification_of(std::size_t n, bool counted)
{
    std::string head = kHead;
    if (counted) {
        // "+QMTRECV: 1,0,\"t\"," (18 bytes), d digits, ",\"", the payload, "\"".
        for (std::size_t digits = 1; digits <= 3; ++digits) {
            const std::size_t payload = n - 21 - digits;
            if (std::to_string(payload).size() == digits) {
                head = "+QMTRECV: 1,0,\"t\"," + std::to_string(payload) + ",\"";
            }
        }
    }
    return head + std::string(n - head.size() - 1, 'p') + "\"";
}

// The head of a notification whose fields are the longest the modem writes,
// for a topic of t bytes; with digits, a length field.
std::string longest_head(std::size_t t, const std::string& digits = "")
{
    return "+QMTRECV: 12345,12345,\"" + std::string(t, 'x') + "\"," +
           (digits.empty() ? "" : digits + ",") + "\"";
}

// The forgery of a status payload: a notification with a huge count after the
// status text's own `"` CR LF.
const std::string kHugeForgery = "x\"\r\n+QMTRECV: 0,1,\"agri/valve/7/status\",2147483647,\"";

std::vector<Row> boundary_rows()
{
    // A 300-byte frame holding `"` CR LF, without a length field: LEN 300 is a count.
    std::string body300(290, 'b');
    body300.replace(100, 3, bytes({0x22, 0x0D, 0x0A}));
    const std::string frame300 = frame(0x31, body300);
    // A 10-byte frame (no payload) whose CMD, FLAGS and SEQ are `"` CR LF.
    std::string frame10 = frame(0x22, "");
    frame10[6] = 0x0D;
    frame10[7] = 0x0A;
    const std::string good = kHead + kFrame20 + "\"\r\n";
    // A count of 100 past a 64-byte buffer that lands on `"`, followed by `"` CR LF.
    const std::string outgrown = "+QMTRECV: 0,0,\"t\",100,\"" + std::string(100, 'y') + "\"\"\r\n";
    // A count that misses at the 63rd byte of the line (a 64-byte buffer's last
    // stored one), with an LF in the payload before it.
    const std::string miss_head = "+QMTRECV: 0,0,\"t\",40,\"";
    std::string at_capacity = miss_head + "a\n";
    at_capacity.resize(miss_head.size() + 40, 'q');
    at_capacity += "z";
    const std::string at_capacity_rest = at_capacity.substr(miss_head.size() + 2);
    // The same cut, and the held bytes run on with new ones into a line whose
    // text ends right at the buffer's end: it wraps the ring, and its text
    // and NUL are moved to the front.
    const std::string to_the_end = at_capacity + "Y\n";
    return {
        {"3a",
         "300-byte frame holding quote CR LF arrives whole",
         kHead + frame300 + "\"\r\n",
         {message(kHead, "t", frame300)},
         512},
        {"3a",
         "LEN exactly 10 holding quote CR LF",
         kHead + frame10 + "\"\r\n" + good,
         {message(kHead, "t", frame10), message(kHead, "t", kFrame20)},
         128},
        {"3d 6",
         "count past the buffer landing on a quote and another quote CR LF",
         outgrown + good,
         {dropped(static_cast<int>(outgrown.size())), message(kHead, "t", kFrame20)},
         64},
        {"3c",
         "count missed at the buffer's last byte with a payload LF is cut there",
         at_capacity + "\r\n" + good,
         {line(miss_head + "a"), line(at_capacity_rest), message(kHead, "t", kFrame20)},
         64},
        {"3c 6",
         "line read again whose text ends at the buffer's end",
         to_the_end + good,
         {line(miss_head + "a"), line(at_capacity_rest + "Y"), message(kHead, "t", kFrame20)},
         64},
        // The count 3 misses at 'Q': "+Q" is held and starts the next line at
        // ring position 23 of 49. That line's count 5 misses at an LF, its
        // payload's first, which lands on ring position 0: it is cut there.
        {"3c",
         "missed count at an LF on the ring's first position is cut there",
         "+QMTRECV: 0,0,\"t\",3,\"a\n+QMTRECV: 0,0,\"t\",5,\"bcdef\nOK\r\n",
         {line("+QMTRECV: 0,0,\"t\",3,\"a"), line("+QMTRECV: 0,0,\"t\",5,\"bcdef"), line("OK")},
         49},
        // Two cuts in a row leave held bytes across the ring's end: the first
        // count (LEN 20) misses at offset 13 of the next notification, whose
        // first 14 bytes are held and start it at ring position 26 of 64; its
        // count (LEN 30) misses at the LF of the third, whose 24 bytes are
        // held at ring positions 52..63 and 0..11. The third's header is read
        // where it stands, in two pieces, never past the ring's end.
        {"3c 2",
         "held header across the ring's end is read in two pieces",
         kHead + bytes({0x55, 0xAA, 0x01, 0x14, 0x00}) + "a\n" + kHead +
             bytes({0x55, 0xAA, 0x01, 0x1E, 0x00}) + "b\n" + kHead + "hi\"\r\nOK\r\n",
         {line(kHead + bytes({0x55, 0xAA, 0x01, 0x14, 0x00}) + "a"),
          line(kHead + bytes({0x55, 0xAA, 0x01, 0x1E, 0x00}) + "b"), message(kHead, "t", "hi"),
          line("OK")},
         64},
        // The count 3 misses at the second 'Z': "ZZ" is held and starts an
        // ordinary line at ring position 23 of 49, which new bytes fill to
        // exactly buf_size - 1 bytes, wrapping the ring: its last byte is
        // stored, not only counted.
        {"3c 6",
         "line read again filled to buf_size - 1 bytes across the ring's end",
         "+QMTRECV: 0,0,\"t\",3,\"a\nZZ" + std::string(45, 'x') + "Y\nOK\r\n",
         {line("+QMTRECV: 0,0,\"t\",3,\"a"), line("ZZ" + std::string(45, 'x') + "Y"), line("OK")},
         49},
        {"4 6",
         "notification of buf_size - 1 bytes ending quote LF is kept",
         notification_of(63, false) + "\n" + good,
         {message(kHead, "t", std::string(63 - kHead.size() - 1, 'p')),
          message(kHead, "t", kFrame20)},
         64},
        {"4 6",
         "notification of buf_size - 1 bytes ending quote CR LF is dropped",
         notification_of(63, false) + "\r\n" + good,
         {dropped(65), message(kHead, "t", kFrame20)},
         64},
        {"4 6",
         "notification of buf_size bytes is dropped",
         notification_of(64, false) + "\n" + good,
         {dropped(65), message(kHead, "t", kFrame20)},
         64},
        {"3a 6",
         "counted notification of buf_size - 1 bytes is kept",
         notification_of(63, true) + "\n" + good,
         {message("+QMTRECV: 1,0,\"t\",40,\"", "t", std::string(40, 'p'), 40),
          message(kHead, "t", kFrame20)},
         64},
        {"1 6",
         "empty line of buf_size - 1 CRs gives no event, one of buf_size CRs is dropped",
         std::string(15, '\r') + "\n\n" + std::string(16, '\r') + "\nOK\n",
         {dropped(17), line("OK")},
         16},
        {"2",
         "junk byte after the topic's quote is an ordinary line",
         "+QMTRECV: 1,0,\"t\"x\"ab\ncd\"\r\n",
         {line("+QMTRECV: 1,0,\"t\"x\"ab"), line("cd\"")},
         128},
        {"2 3a",
         "digits then a quote are a length field",
         "+QMTRECV: 1,0,\"t\",5\"abcde\"\r\n",
         {message("+QMTRECV: 1,0,\"t\",5\"", "t", "abcde", 5)},
         128},
    };
}

// Rows of urc_stream_init_form's settings, with buffers of
// URC_STREAM_BUF_SIZE(max topic).
std::vector<Row> setting_rows()
{
    constexpr int kTopic = 16;
    constexpr int kBuf = URC_STREAM_BUF_SIZE(kTopic);
    const std::string good = kHead + kFrame20 + "\"\r\n";
    const std::string good_counted =
        "+QMTRECV: 0,0,\"t\"," + std::to_string(kFrame20.size()) + ",\"" + kFrame20 + "\"\r\n";
    const Event good_counted_event = message("+QMTRECV: 0,0,\"t\",20,\"", "t", kFrame20, 20);
    // The status notification that carries the forgery, in each form.
    const std::string status_plain = "+QMTRECV: 0,1,\"status\",\"" + kHugeForgery + "\"\r\n";
    const std::string status_counted = "+QMTRECV: 0,1,\"status\"," +
                                       std::to_string(kHugeForgery.size()) + ",\"" + kHugeForgery +
                                       "\"\r\n";
    const std::string forged_line = kHugeForgery.substr(4) + "\"";
    const std::string plain_longest = longest_head(kTopic) + kFrame20 + "\"\r\n";
    const std::string plain_too_long =
        "+QMTRECV: 123456,12345,\"" + std::string(kTopic, 'x') + "\",\"ab\ncd\"\r\n";
    const std::string counted_longest =
        longest_head(kTopic, "100") + std::string(100, 'c') + "\"\r\n";
    const std::string counted_too_long = "+QMTRECV: 123456,12345,\"" + std::string(kTopic, 'x') +
                                         "\",100,\"" + std::string(100, 'c') + "\"\r\n";
    const std::string lying = "+QMTRECV: 0,0,\"t\",5,\"ab\"\r\n";
    // A topic holding a quote and a length field: the line's count is the
    // publisher's, and its payload ends that line with `"` CR LF.
    const std::string quote_payload = "a\"\r\n" + good_counted;
    const std::string quote_head =
        "+QMTRECV: 0,0,\"status/q\",1,\"x\"," + std::to_string(quote_payload.size()) + ",\"";
    return {
        {"4 2",
         "plain: the status forgery's huge count is an ordinary line",
         status_plain + good,
         {message("+QMTRECV: 0,1,\"status\",\"", "status", "x"), line(forged_line),
          message(kHead, "t", kFrame20)},
         kBuf,
         plain(kTopic)},
        {"3a",
         "length: the status forgery is the status payload",
         status_counted + good_counted,
         {message("+QMTRECV: 0,1,\"status\"," + std::to_string(kHugeForgery.size()) + ",\"",
                  "status", kHugeForgery, static_cast<int>(kHugeForgery.size())),
          good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"4 3d",
         "either: the status forgery's huge count swallows what follows",
         status_plain + good + good_counted,
         {message("+QMTRECV: 0,1,\"status\",\"", "status", "x")},
         kBuf,
         either(kTopic)},
        {"2",
         "plain: a length-field header is an ordinary line",
         "+QMTRECV: 0,0,\"t\",5,\"a\nbcd\"\r\n" + good,
         {line("+QMTRECV: 0,0,\"t\",5,\"a"), line("bcd\""), message(kHead, "t", kFrame20)},
         kBuf,
         plain(kTopic)},
        {"2 3a",
         "plain: the longest header the modem writes",
         plain_longest,
         {message(longest_head(kTopic), std::string(kTopic, 'x'), kFrame20)},
         kBuf,
         plain(kTopic)},
        {"2",
         "plain: a header one byte longer is an ordinary line",
         plain_too_long + good,
         {line(plain_too_long.substr(0, plain_too_long.find('\n'))), line("cd\""),
          message(kHead, "t", kFrame20)},
         kBuf,
         plain(kTopic)},
        {"3c",
         "plain: LEN that lies long is cut at the payload's first LF",
         kHead + with_len(kFrame10, 300) + "\"\r\n" + repeated(good, 8),
         {message(kHead, "t", with_len(kFrame10, 300)), message(kHead, "t", kFrame20),
          message(kHead, "t", kFrame20), message(kHead, "t", kFrame20),
          message(kHead, "t", kFrame20), message(kHead, "t", kFrame20),
          message(kHead, "t", kFrame20), message(kHead, "t", kFrame20),
          message(kHead, "t", kFrame20)},
         kBuf,
         plain(kTopic)},
        {"2",
         "length: a header without a length field is an ordinary line",
         "+QMTRECV: 0,0,\"t\",\"ab\ncd\"\r\n" + good_counted,
         {line("+QMTRECV: 0,0,\"t\",\"ab"), line("cd\""), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"2 3a",
         "length: the longest header the modem writes",
         counted_longest,
         {message(longest_head(kTopic, "100"), std::string(kTopic, 'x'), std::string(100, 'c'),
                  100)},
         kBuf,
         length_form(kTopic)},
        {"2",
         "length: a header one byte longer is an ordinary line",
         counted_too_long + good_counted,
         {line(counted_too_long.substr(0, counted_too_long.size() - 2)), good_counted_event},
         kBuf,
         length_form(kTopic)},
        // The count 5 misses at offset 5 ('+'); the last `"` EOL up to offset
        // 6 is the line's own end, and the next notification is read again.
        {"3e",
         "3e length: a count that misses ends at its payload's last quote EOL before k + 2",
         lying + good_counted + "OK\r\n",
         {line(lying.substr(0, lying.size() - 2)), good_counted_event, line("OK")},
         kBuf,
         length_form(kTopic)},
        {"3c 5",
         "either: a count that misses is cut at the payload's first LF",
         lying + good_counted + "OK\r\n",
         {line(lying.substr(0, lying.size() - 2)), good_counted_event, line("OK")},
         kBuf,
         either(kTopic)},
        {"3a 6",
         "length: a count past the buffer is followed to its end",
         counted_filler(1000) + "\r\n" + good_counted,
         {dropped(static_cast<int>(counted_filler(1000).size()) + 2), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3b",
         "length: lost LF after quote CR",
         "+QMTRECV: 0,0,\"t\",3,\"abc\"\r" + good_counted,
         {message("+QMTRECV: 0,0,\"t\",3,\"", "t", "abc", 3), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3e 3d 5",
         "length: a topic holding a quote still opens a forged notification",
         quote_head + quote_payload + "\"\r\n",
         {line(quote_head + "a\""), good_counted_event, line("\"")},
         kBuf,
         length_form(kTopic)},
        {"2 3a",
         "either: no bound on the header",
         counted_too_long,
         {message(counted_too_long.substr(0, counted_too_long.size() - 103),
                  std::string(kTopic, 'x'), std::string(100, 'c'), 100)},
         kBuf,
         either(kTopic)},
    };
}

// The head of a length-field notification on topic t announcing n bytes.
std::string counted_head(std::size_t n)
{
    return "+QMTRECV: 0,0,\"t\"," + std::to_string(n) + ",\"";
}

// Rows of the rules 3e (a count that missed in the length-field setting), 4 in
// the plain and either settings (the tag after an LF), the payload bound (2)
// and the prompt (1), each named by its rule.
std::vector<Row> recovery_rows()
{
    constexpr int kTopic = 16;
    constexpr int kBuf = URC_STREAM_BUF_SIZE(kTopic);
    const std::string good = kHead + kFrame20 + "\"\r\n";
    const Event good_event = message(kHead, "t", kFrame20);
    const std::string good_counted = counted_head(20) + kFrame20 + "\"\r\n";
    const Event good_counted_event = message(counted_head(20), "t", kFrame20, 20);
    std::string less_one = kFrame20;
    less_one.erase(7, 1);
    // A run lost from offset 10 of one payload to offset 10 of the next header.
    const std::string spliced = counted_head(20) + kFrame20.substr(0, 10) + good_counted.substr(10);
    const std::string past_buffer = counted_head(340) + std::string(339, 'y') + "\"\r\n";
    // A topic holding a quote brings a length field: 2147483647, 60 or 100.
    const std::string forged_max = "+QMTRECV: 0,5,\"agri/x\",2147483647,\"\",1,\"X\"\r\n";
    const std::string forged_60 = "+QMTRECV: 0,5,\"q\",60,\"\",1,\"X\"\r\n";
    const std::string forged_100 = "+QMTRECV: 0,5,\"q\",100,\"\",1,\"X\"\r\n";
    const std::string stray_long = kHead + std::string(330, 'z') + "\r\n";
    // A count whose line through offset k + 1 fills the buffer to its last byte.
    std::size_t edge_count = 1000;
    while (counted_head(edge_count).size() + edge_count + 2 > static_cast<std::size_t>(kBuf - 1)) {
        --edge_count;
    }
    const std::string edge_head = counted_head(edge_count);
    // A count whose line through offset k + 2 fills the buffer to its last byte.
    std::size_t fill_count = 1000;
    while (counted_head(fill_count).size() + fill_count + 3 > static_cast<std::size_t>(kBuf - 1)) {
        --fill_count;
    }
    const std::string fill_head = counted_head(fill_count);
    // A stray line whose line through the tag after its LF fills the buffer.
    const std::size_t tag_fits = static_cast<std::size_t>(kBuf - 1) - 10 - kHead.size() - 1;
    // A notification whose count, 2, falls short of its `"` CR LF.
    const std::string short_one = counted_head(2) + "abc\"\r\n";
    return {
        {"3e",
         "3e length: a byte lost from the payload costs only its own notification",
         counted_head(20) + less_one + "\"\r\n" + good_counted,
         {line(counted_head(20) + less_one + "\""), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3e",
         "3e length: a lost closing quote ends at the payload's last LF, its own",
         counted_head(7) + "ab\ncdef\r\n" + good_counted,
         {line(counted_head(7) + "ab\ncdef"), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3e",
         "3e length: a lost closing quote ends at a quote EOL of the payload, read on as lines",
         counted_head(7) + "ab\"\r\ncd\r\n" + good_counted,
         {line(counted_head(7) + "ab\""), line("cd"), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3e",
         "3e length: a length field made smaller ends at the quote LF before k + 2",
         counted_head(2) + "a\"\nbcd\"\r\n" + good_counted,
         {line(counted_head(2) + "a\""), line("bcd\""), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3e 3d",
         "3e then 3d length: a quote at k and no LF up to k + 1 is scanned on",
         counted_head(2) + "ab\"c\"\r\n" + good_counted,
         {line(counted_head(2) + "ab\"c\""), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3e 3d",
         "3e then 3d length: a run lost across the next header costs the two it struck",
         spliced + good_counted,
         {line(spliced.substr(0, spliced.size() - 2)), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3d",
         "3d length: a miss whose line through k + 1 outgrows the buffer is trusted",
         past_buffer + good_counted + "OK\r\n",
         {dropped(static_cast<int>(past_buffer.size() + good_counted.size())), line("OK")},
         kBuf,
         length_form(kTopic)},
        {"3b",
         "3b: a changed LF after quote CR is taken as the LF",
         good.substr(0, good.size() - 1) + "J" + good,
         {good_event, good_event},
         128},
        {"3b",
         "3b length: a changed LF after quote CR is taken as the LF",
         good_counted.substr(0, good_counted.size() - 1) + bytes({0x8A}) + good_counted,
         {good_counted_event, good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3b",
         "3b: a lost LF before a result code keeps its first byte",
         good.substr(0, good.size() - 1) + "OK\r\n" + good.substr(0, good.size() - 1) + "ERROR\r\n",
         {good_event, line("OK"), good_event, line("ERROR")},
         128},
        {"3e",
         "3e length: a changed closing quote ends at its own LF at k + 2",
         counted_head(7) + "ab\ncdefX\r\n" + good_counted,
         {line(counted_head(7) + "ab\ncdefX"), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3e",
         "3e length: a window through k + 1 where k + 2 outgrows the buffer",
         edge_head + std::string(edge_count - 1, 'y') + "\"\r\n" + good_counted,
         {line(edge_head + std::string(edge_count - 1, 'y') + "\""), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3e",
         "3e length: the next notification whole in the window is read again",
         counted_head(60) + std::string(10, 'a') + "\"\r\n" + good_counted + good_counted,
         {line(counted_head(60) + std::string(10, 'a') + "\""), good_counted_event,
          good_counted_event},
         kBuf,
         length_form(kTopic)},
        // The first count (230) misses in the next line's header: 3e ends it
        // at its own quote's LF, at ring position 250 of 349, and the next
        // line starts at 251. Its count (106) misses at the CR of a whole
        // notification inside its window, whose header after the tag, after
        // an LF at line offset 85, stands across the ring's end (offset 98):
        // that header is read where it stands, in two pieces, and counts to
        // its quote.
        {"3e",
         "3e length: the next header whole in the window across the ring's end",
         counted_head(230) + std::string(225, 'a') + "\"\r\n" + counted_head(106) +
             std::string(62, 'b') + "\n" + good_counted + "OK\r\n",
         {line(counted_head(230) + std::string(225, 'a') + "\""),
          line(counted_head(106) + std::string(62, 'b')), good_counted_event, line("OK")},
         kBuf,
         length_form(kTopic)},
        {"3e",
         "3e length: not when its count falls short of the end",
         counted_head(40) + std::string(10, 'a') + "\"\r\n" + short_one + good_counted,
         {line(counted_head(40) + std::string(10, 'a') + "\"\r\n" +
               short_one.substr(0, short_one.size() - 2)),
          good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3e",
         "3e length: a changed closing quote where the line through k + 2 fills the buffer",
         fill_head + std::string(fill_count, 'y') + "X\r\n" + good_counted,
         {line(fill_head + std::string(fill_count, 'y') + "X"), good_counted_event},
         kBuf,
         length_form(kTopic)},
        {"3b",
         "3b: a CR after quote CR begins the next line",
         good.substr(0, good.size() - 1) + "\rOK\r\n",
         {good_event, line("\rOK")},
         128},
        {"4",
         "4 plain: the tag after an LF where the line through it just fits",
         kHead + std::string(tag_fits, 'z') + "\r\n" + good + "OK\r\n",
         {line(kHead + std::string(tag_fits, 'z')), good_event, line("OK")},
         kBuf,
         plain(kTopic)},
        {"4",
         "4 plain: no end at the tag where the line through it is one byte too long",
         kHead + std::string(tag_fits + 1, 'z') + "\r\n" + good + "OK\r\n",
         {dropped(static_cast<int>(kHead.size() + tag_fits + 3 + good.size())), line("OK")},
         kBuf,
         plain(kTopic)},
        {"4",
         "4 plain: a stray line without a count ends where the next tag follows",
         kHead + "abc\r\n" + good + "OK\r\n",
         {line(kHead + "abc"), good_event, line("OK")},
         kBuf,
         plain(kTopic)},
        {"4",
         "4 either: a stray line without a count ends where the next tag follows",
         kHead + "abc\r\nOK\r\n" + good_counted,
         {line(kHead + "abc\r\nOK"), good_counted_event},
         kBuf,
         either(kTopic)},
        {"4",
         "4 plain: a stray frame start with its LF in LEN",
         kHead + bytes({0x55, 0xAA, 0x01}) + "\r\n" + good,
         {line(kHead + bytes({0x55, 0xAA, 0x01})), good_event},
         kBuf,
         plain(kTopic)},
        {"4",
         "4 plain: a stray frame start with its LF in LEN's low byte",
         kHead + bytes({0x55, 0xAA}) + "\r\n" + good,
         {line(kHead + bytes({0x55, 0xAA})), good_event},
         kBuf,
         plain(kTopic)},
        {"4",
         "4 plain: a stray frame start with its LF in VER",
         kHead + bytes({0x55, 0xAA}) + "\n" + good,
         {line(kHead + bytes({0x55, 0xAA})), good_event},
         kBuf,
         plain(kTopic)},
        {"4",
         "4 plain: an LF and part of the tag is no end",
         kHead + "ab\n+QMT\"\r\n" + good,
         {message(kHead, "t", "ab\n+QMT"), good_event},
         kBuf,
         plain(kTopic)},
        {"4",
         "4 plain: no end at a tag whose line outgrows the buffer",
         stray_long + good + good,
         {dropped(static_cast<int>(stray_long.size() + good.size())), good_event},
         kBuf,
         plain(kTopic)},
        {"2",
         "2 length, bound 300: a length field over the bound is an ordinary line",
         "+QMTRECV: 0,0,\"t\",4000,\"ab\"\r\n" + good_counted,
         {line("+QMTRECV: 0,0,\"t\",4000,\"ab\""), good_counted_event},
         URC_STREAM_BUF_SIZE_BOUNDED(kTopic, 300),
         bounded(URC_FORM_LENGTH, kTopic, 300)},
        {"2",
         "2 length, bound 300: a quote-holding topic's 2147483647 is an ordinary line",
         forged_max + good_counted + good_counted,
         {line(forged_max.substr(0, forged_max.size() - 2)), good_counted_event,
          good_counted_event},
         URC_STREAM_BUF_SIZE_BOUNDED(kTopic, 300),
         bounded(URC_FORM_LENGTH, kTopic, 300)},
        {"3d",
         "3d length, no bound: a quote-holding topic's 2147483647 swallows what follows",
         forged_max + good_counted + good_counted,
         {},
         kBuf,
         length_form(kTopic)},
        {"2",
         "2 either, bound 300: a quote-holding topic's 2147483647 is an ordinary line",
         forged_max + good + good_counted,
         {line(forged_max.substr(0, forged_max.size() - 2)), good_event, good_counted_event},
         kBuf,
         bounded(URC_FORM_EITHER, kTopic, 300)},
        {"2",
         "2 length, bound 64: a longer genuine payload is read as lines, and can forge",
         counted_head(65) + std::string(10, 'a') + "\n" + good_counted + std::string(9, 'b') +
             "\"\r\n",
         {line(counted_head(65) + std::string(10, 'a')), good_counted_event,
          line(std::string(9, 'b') + "\"")},
         URC_STREAM_BUF_SIZE_BOUNDED(kTopic, 64),
         bounded(URC_FORM_LENGTH, kTopic, 64)},
        // The count 60 reaches 6 bytes into the third notification: the
        // second, whose count reaches the `"` EOL the line ended at, is read
        // again. The count 100 reaches into the fourth: the second is lost.
        {"3e",
         "3e length, bound 300: a forged count within it: the last one it swallowed is read again",
         forged_60 + good_counted + good_counted + good_counted,
         {line(forged_60.substr(0, forged_60.size() - 2)), good_counted_event, good_counted_event,
          good_counted_event},
         URC_STREAM_BUF_SIZE_BOUNDED(kTopic, 300),
         bounded(URC_FORM_LENGTH, kTopic, 300)},
        {"3e",
         "3e length, bound 300: a forged count within it swallows the ones before the last",
         forged_100 + good_counted + good_counted + good_counted,
         {line(forged_100 + good_counted.substr(0, good_counted.size() - 2)), good_counted_event,
          good_counted_event},
         URC_STREAM_BUF_SIZE_BOUNDED(kTopic, 300),
         bounded(URC_FORM_LENGTH, kTopic, 300)},
        {"1", "1 prompt: `>` and a space at the stream's start", "> ", {kPromptEvent}, 128},
        {"1",
         "1 prompt: after CR LF, a notification right behind it",
         "AT+QMTPUBEX=0,1,1,0,\"up\",4\r\r\n> " + good + "OK\r\n",
         {line("AT+QMTPUBEX=0,1,1,0,\"up\",4"), kPromptEvent, good_event, line("OK")},
         128},
        {"1",
         "1 prompt, length: after CR LF, a notification right behind it",
         "\r\n> " + good_counted + "OK\r\n",
         {kPromptEvent, good_counted_event, line("OK")},
         kBuf,
         length_form(kTopic)},
        {"1",
         "1 prompt: `>` before another byte is an ordinary line",
         ">x\r\n>\r\n>> \r\n",
         {line(">x"), line(">"), line(">> ")},
         128},
        {"1",
         "1 prompt: `>` and a space inside a line are ordinary bytes",
         "a> b\r\n \r\n> \r\n",
         {line("a> b"), line(" "), kPromptEvent},
         128},
        {"1",
         "1 prompt, length: `>` and a space in a counted payload are payload bytes",
         counted_head(4) + "\n> x\"\r\n",
         {message(counted_head(4), "t", "\n> x", 4)},
         kBuf,
         length_form(kTopic)},
        {"1 3b",
         "1 prompt after 3b: the byte after a lost LF begins a line",
         good.substr(0, good.size() - 1) + "> \r\n",
         {good_event, kPromptEvent},
         128},
        {"1 3c",
         "1 and 3c prompt, plain: a payload read as lines forges a prompt",
         kHead + bytes({0x55, 0xAA, 0x01, 0x0D, 0x00}) + "ab\n> cd\"\r\n" + good,
         {line(kHead + bytes({0x55, 0xAA, 0x01, 0x0D, 0x00}) + "ab"), kPromptEvent, line("cd\""),
          good_event},
         kBuf,
         plain(kTopic)},
        {"1",
         "1 prompt: in a 2-byte buffer",
         "> > x\n",
         {kPromptEvent, kPromptEvent, line("x")},
         2},
    };
}

std::vector<Row> all_rows()
{
    std::vector<Row> all = rows();
    for (auto* more : {&boundary_rows, &setting_rows, &recovery_rows}) {
        std::vector<Row> added = more();
        std::move(added.begin(), added.end(), std::back_inserter(all));
    }
    return all;
}

// The rules the rows name, as numbered in mparse/stream.h.
const std::vector<std::string> kRuleNames = {"1",  "2", "3a", "3b", "3c", "3d",
                                             "3e", "4", "5",  "6",  "7",  "8"};

std::vector<std::string> rules_of(const Row& r)
{
    std::vector<std::string> out;
    std::string word;
    for (const char* c = r.rules;; ++c) {
        if (*c == ' ' || *c == '\0') {
            out.push_back(word);
            word.clear();
        } else {
            word += *c;
        }
        if (*c == '\0') {
            return out;
        }
    }
}

// Every row names the rules it holds, each one of the header's, and every
// rule a row can show (all but 7, which every row's feedings hold, and 8, the
// reset, held by the StreamReset tests) is named by some row.
TEST(StreamRuleIndex, EveryRowNamesItsRulesAndEveryRuleHasRows)
{
    std::vector<std::string> named;
    for (const Row& r : all_rows()) {
        for (const std::string& rule : rules_of(r)) {
            EXPECT_NE(std::find(kRuleNames.begin(), kRuleNames.end(), rule), kRuleNames.end())
                << "row \"" << r.what << "\" names \"" << rule << "\"";
            named.push_back(rule);
        }
    }
    for (const std::string& rule : kRuleNames) {
        if (rule != "7" && rule != "8") {
            EXPECT_NE(std::find(named.begin(), named.end(), rule), named.end())
                << "no row holds rule " << rule;
        }
    }
}

class StreamRules : public ::testing::TestWithParam<Row> {};

// Each row's events, written from the rules, hold for the whole stream, at
// every split into two chunks, byte by byte through both entries, and for the
// reference model.
TEST_P(StreamRules, EveryFeedingAndTheModel)
{
    const Row& r = GetParam();
    SCOPED_TRACE(std::string("rules ") + r.rules);
    EXPECT_EQ(assemble(r.stream, {}, r.buf_size, r.setting), r.events);
    EXPECT_EQ(assemble(r.stream, every_byte(r.stream), r.buf_size, r.setting), r.events);
    EXPECT_EQ(put_bytes(r.stream, r.buf_size, r.setting), r.events);
    EXPECT_EQ(stream_model::events(r.stream, r.buf_size, r.setting), r.events) << "the model";
    // Every split of the short rows; the long ones are split around their ends.
    const std::size_t n = r.stream.size();
    for (std::size_t cut = 1; cut < n; cut += (n < 2000 || cut < 500 || cut + 500 > n) ? 1 : 997) {
        ASSERT_EQ(assemble(r.stream, {cut}, r.buf_size, r.setting), r.events) << "split at " << cut;
    }
}

// urc_stream_init_form's either setting reads as urc_stream_init does: the
// rows of urc_stream_init whose buffer the form's check takes.
class StreamEitherForm : public ::testing::TestWithParam<Row> {};

TEST_P(StreamEitherForm, ReadsAsInit)
{
    const Row& r = GetParam();
    const Setting setting = either(r.buf_size - URC_STREAM_BUF_SIZE(0));
    EXPECT_EQ(assemble(r.stream, every_byte(r.stream), r.buf_size, setting), r.events);
    EXPECT_EQ(put_bytes(r.stream, r.buf_size, setting), r.events);
}

std::vector<Row> init_rows_with_room()
{
    std::vector<Row> out;
    for (Row& r : all_rows()) {
        if (r.setting.max_topic_len < 0 && r.buf_size >= URC_STREAM_BUF_SIZE(0)) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamEitherForm, ::testing::ValuesIn(init_rows_with_room()),
                         [](const ::testing::TestParamInfo<Row>& p) {
                             return test_name(p.param.what);
                         });

INSTANTIATE_TEST_SUITE_P(Streams, StreamRules, ::testing::ValuesIn(all_rows()),
                         [](const ::testing::TestParamInfo<Row>& p) {
                             return test_name(p.param.what);
                         });

// Every header of up to five characters from {',', ' ', '"', '1', 'x', NUL}
// after the tag, then a payload: the assembler calls the line a MESSAGE
// exactly when urc_parse_recv accepts its text, so the two read one grammar.
// (A length field that counts past the payload keeps the line open: no event.)
TEST(StreamGrammar, AgreesWithTheViewParserOnEveryShortHeader)
{
    const char alphabet[] = {',', ' ', '"', '1', 'x', '\0'};
    const std::string suffixes[] = {",\"p\"", "\"p\"", "\"t\" ,\"p\""};
    std::vector<std::string> heads = {""};
    for (std::size_t from = 0; from < heads.size() && heads[from].size() < 5; ++from) {
        const std::string base = heads[from];
        std::transform(std::begin(alphabet), std::end(alphabet), std::back_inserter(heads),
                       [&base](char c) { return base + c; });
    }
    char buf[64];
    int messages = 0;
    for (const std::string& head : heads) {
        for (const std::string& suffix : suffixes) {
            std::string text = "+QMTRECV:";
            text += head;
            text += suffix;
            const std::string fed = text + "\r\n";
            urc_stream_t s{};
            ASSERT_EQ(urc_stream_init(&s, buf, sizeof buf), 0);
            urc_event_t e{};
            const int used = urc_stream_feed(&s, reinterpret_cast<const std::uint8_t*>(fed.data()),
                                             static_cast<int>(fed.size()), &e);
            urc_recv_t view{};
            const bool parsed =
                urc_parse_recv(text.data(), static_cast<int>(text.size()), &view) == 0;
            ASSERT_EQ(used, static_cast<int>(fed.size())) << printable(text);
            if (e.kind == URC_EVENT_NONE) {
                // A length field that counts past the payload keeps the line open.
                ASSERT_FALSE(parsed) << printable(text);
                continue;
            }
            ASSERT_EQ(std::string(e.text, static_cast<std::size_t>(e.len)), text)
                << printable(text);
            ASSERT_EQ(e.kind == URC_EVENT_MESSAGE, parsed) << printable(text);
            messages += parsed ? 1 : 0;
        }
    }
    EXPECT_GT(messages, 100);  // the table holds accepted headers, not only refusals
}

// In the length-field setting, a notification whose payload holds `"` CR LF
// and a whole notification (on topic "victim") at every offset, and a good
// notification after it. Without a fault: the two MESSAGEs, never the
// victim's. With one byte of the first notification dropped, at every offset:
// the good one after it always arrives, last; the victim's comes out only when
// the byte dropped stood in the header (as may a MESSAGE of the payload's
// first bytes, when a digit dropped makes the count land on the payload's own
// `"` CR LF); a byte dropped from the payload ends
// the notification as a LINE at its own closing quote (3e); its closing quote
// dropped, as a LINE at the victim's closing quote, its payload's last `"` EOL
// (3e), the filler after that read as a line; its CR or LF dropped, the
// MESSAGE itself (3a, 3b).
TEST(StreamLengthFault, PayloadHoldingANotificationAtEveryOffset)
{
    constexpr int kTopic = 16;
    constexpr int kBuf = URC_STREAM_BUF_SIZE(kTopic);
    const Setting setting = length_form(kTopic);
    const std::string victim_head = "+QMTRECV: 0,0,\"victim\",20,\"";
    const std::string inner = "\"\r\n" + victim_head + kFrame20 + "\"\r\n";
    const std::string good = counted_head(20) + kFrame20 + "\"\r\n";
    const Event good_event = message(counted_head(20), "t", kFrame20, 20);
    const Event victim_event = message(victim_head, "victim", kFrame20, 20);
    constexpr std::size_t kFiller = 20;
    for (std::size_t at = 0; at <= kFiller; ++at) {
        const std::string payload = std::string(at, 'f') + inner + std::string(kFiller - at, 'f');
        const std::string head = counted_head(payload.size());
        const std::string outer = head + payload + "\"\r\n";
        const std::vector<Event> whole = {
            message(head, "t", payload, static_cast<int>(payload.size())), good_event};
        ASSERT_EQ(assemble(outer + good, every_byte(outer + good), kBuf, setting), whole) << at;
        ASSERT_EQ(put_bytes(outer + good, kBuf, setting), whole) << at;
        ASSERT_EQ(stream_model::events(outer + good, kBuf, setting), whole) << at;
        const std::size_t quote = head.size() + payload.size();
        const std::size_t victim_end = head.size() + at + inner.size() - 1;  // its LF
        for (std::size_t drop = 0; drop < outer.size(); ++drop) {
            std::string hit = outer;
            hit.erase(drop, 1);
            const std::string stream = hit + good;
            const std::vector<Event> got = assemble(stream, {}, kBuf, setting);
            ASSERT_EQ(put_bytes(stream, kBuf, setting), got) << at << " " << drop;
            ASSERT_EQ(stream_model::events(stream, kBuf, setting), got) << at << " " << drop;
            ASSERT_FALSE(got.empty());
            ASSERT_EQ(got.back(), good_event) << "offset " << at << ", byte " << drop << " dropped";
            if (drop < head.size()) {
                for (std::size_t e = 0; e + 1 < got.size(); ++e) {
                    // The notification itself, its topic perhaps struck, or its
                    // payload's first bytes when a length field made smaller
                    // lands on the payload's own `"` CR LF.
                    const bool own = got[e].kind == URC_EVENT_MESSAGE &&
                                     payload.compare(0, got[e].payload.size(), got[e].payload) == 0;
                    ASSERT_TRUE(got[e].kind != URC_EVENT_MESSAGE || own || got[e] == victim_event)
                        << "offset " << at << ", byte " << drop
                        << " dropped: " << ::testing::PrintToString(got[e]);
                }
                continue;
            }
            std::vector<Event> expected;
            if (drop < quote) {
                expected = {line(hit.substr(0, quote)), good_event};
            } else if (drop == quote) {
                expected = {line(outer.substr(0, victim_end - 1))};
                if (kFiller - at > 0) {
                    expected.push_back(line(std::string(kFiller - at, 'f')));
                }
                expected.push_back(good_event);
            } else {
                expected = whole;
            }
            ASSERT_EQ(got, expected) << "offset " << at << ", byte " << drop << " dropped";
        }
    }
}

// The count 16 misses at 'z'; the bytes after the payload's first LF are
// held, and they complete two lines with no new input.
TEST(StreamReread, HeldBytesCompleteTwoEventsWithoutNewInput)
{
    char buf[128];
    urc_stream_t s{};
    ASSERT_EQ(urc_stream_init(&s, buf, sizeof buf), 0);
    const std::string fed = "+QMTRECV: 0,0,\"t\",16,\"ab\"\r\nOK\r\nERROR\r\nz";
    urc_event_t e{};
    ASSERT_EQ(urc_stream_feed(&s, reinterpret_cast<const std::uint8_t*>(fed.data()),
                              static_cast<std::int32_t>(fed.size()), &e),
              static_cast<std::int32_t>(fed.size()));
    ASSERT_EQ(e.kind, URC_EVENT_LINE) << "a notification whose count missed";
    EXPECT_STREQ(e.text, "+QMTRECV: 0,0,\"t\",16,\"ab\"");
    ASSERT_EQ(urc_stream_feed(&s, nullptr, 0, &e), 0);
    ASSERT_EQ(e.kind, URC_EVENT_LINE);
    EXPECT_STREQ(e.text, "OK");
    ASSERT_EQ(urc_stream_feed(&s, nullptr, 0, &e), 0);
    ASSERT_EQ(e.kind, URC_EVENT_LINE);
    EXPECT_STREQ(e.text, "ERROR");
    ASSERT_EQ(urc_stream_feed(&s, nullptr, 0, &e), 0);
    EXPECT_EQ(e.kind, URC_EVENT_NONE);
    EXPECT_EQ(urc_stream_reset(&s), 1) << "the z is the partial line";
}

// A caller that puts bytes without asking for the held events first still
// gets every event, in order, one per byte put, and nothing is written outside
// the buffer.
TEST(StreamReread, PutWithEventsPendingQueuesBehindThem)
{
    const std::string fed = "+QMTRECV: 0,0,\"t\",16,\"ab\"\r\nOK\r\nERROR\r\nz" + kHead + kFrame20 +
                            "\"\r\n" + "+QMTRECV: 0,0,\"t\",5,\"ab\"\r\nA\nB\nC\nD\n";
    GuardedBuffer buf(48);
    urc_stream_t s{};
    ASSERT_EQ(urc_stream_init(&s, buf.data(), 48), 0);
    std::vector<Event> events;
    urc_event_t e{};
    for (const char c : fed) {
        if (urc_stream_put(&s, static_cast<std::uint8_t>(c), &e) != URC_EVENT_NONE) {
            events.push_back(copy_event(e));
        }
    }
    const std::uint8_t* none = nullptr;
    std::int32_t zero = 0;
    while (urc_stream_next(&s, &none, &zero, &e) != 0) {
        events.push_back(copy_event(e));
    }
    EXPECT_EQ(events, stream_model::events(fed, 48));
    EXPECT_EQ(events.size(), 9U);
    EXPECT_TRUE(buf.intact());
}

TEST(StreamReset, DiscardsPartialNotificationWhichIsNeverDelivered)
{
    char buf[128];
    urc_stream_t s{};
    ASSERT_EQ(urc_stream_init(&s, buf, sizeof buf), 0);
    const std::string partial = kHead + kFrame20.substr(0, 7);
    urc_event_t e{};
    ASSERT_EQ(urc_stream_feed(&s, reinterpret_cast<const std::uint8_t*>(partial.data()),
                              static_cast<int>(partial.size()), &e),
              static_cast<int>(partial.size()));
    EXPECT_EQ(e.kind, URC_EVENT_NONE);
    EXPECT_EQ(urc_stream_reset(&s), static_cast<int>(partial.size()));
    EXPECT_EQ(urc_stream_reset(&s), 0) << "nothing left at a line boundary";

    // The rest of the cut frame is now an ordinary line; the next one is whole.
    const std::string rest = kFrame20.substr(7) + "\"\r\n" + kHead + kFrame20 + "\"\r\n";
    const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(rest.data());
    auto left = static_cast<std::int32_t>(rest.size());
    std::vector<urc_event_kind_t> kinds;
    while (urc_stream_next(&s, &p, &left, &e) != 0) {
        kinds.push_back(e.kind);
    }
    ASSERT_EQ(left, 0);
    ASSERT_EQ(kinds.size(), 2U);
    EXPECT_EQ(kinds[0], URC_EVENT_LINE);
    EXPECT_EQ(kinds[1], URC_EVENT_MESSAGE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.message.payload),
                          static_cast<std::size_t>(e.message.payload_len)),
              kFrame20);
}

TEST(StreamArguments, RefusalsConsumeNothingAndKeepTheState)
{
    char buf[8];
    urc_stream_t s{};
    EXPECT_EQ(urc_stream_init(nullptr, buf, 8), -1);
    EXPECT_EQ(urc_stream_init(&s, nullptr, 8), -1);
    EXPECT_EQ(urc_stream_init(&s, buf, 1), -1);
    ASSERT_EQ(urc_stream_init(&s, buf, 8), 0);

    const std::uint8_t part[] = {'O', 'K'};
    urc_event_t e{};
    ASSERT_EQ(urc_stream_feed(&s, part, 2, &e), 2);
    const urc_stream_t before = s;
    EXPECT_EQ(urc_stream_feed(nullptr, part, 2, &e), -1);
    EXPECT_EQ(urc_stream_feed(&s, part, 2, nullptr), -1);
    EXPECT_EQ(urc_stream_feed(&s, part, -1, &e), -1);
    EXPECT_EQ(urc_stream_feed(&s, nullptr, 1, &e), -1);
    EXPECT_TRUE(same_state(before, s)) << "a refusal changed the state";
    EXPECT_EQ(urc_stream_feed(&s, nullptr, 0, &e), 0);
    EXPECT_EQ(e.kind, URC_EVENT_NONE);
    EXPECT_EQ(urc_stream_reset(nullptr), 0);

    const std::uint8_t lf[] = {'\n'};
    ASSERT_EQ(urc_stream_feed(&s, lf, 1, &e), 1);
    EXPECT_EQ(e.kind, URC_EVENT_LINE);
    EXPECT_STREQ(e.text, "OK");
}

// urc_stream_next hands out one event a call, advancing data and len past
// exactly the bytes consumed, and goes on handing out the events of bytes read
// again after the chunk is used up (here the count 20 misses at an x, the line
// is cut at its payload's LF, and two whole lines are read again); 0 once
// nothing is pending.
TEST(StreamNext, OneEventACallAndTheHeldBytesAfterTheChunk)
{
    char buf[64];
    urc_stream_t s{};
    ASSERT_EQ(urc_stream_init(&s, buf, sizeof buf), 0);
    const std::string fed = "OK\r\n" + kHead + bytes({0x55, 0xAA, 0x01, 0x14, 0x00}) +
                            "a\nB\r\nCD\r\n" + std::string(7, 'x');
    const auto* data = reinterpret_cast<const std::uint8_t*>(fed.data());
    const std::uint8_t* const end = data + fed.size();
    auto len = static_cast<std::int32_t>(fed.size());
    urc_event_t e{};
    ASSERT_NE(urc_stream_next(&s, &data, &len, &e), 0);
    EXPECT_STREQ(e.text, "OK");
    EXPECT_EQ(len, static_cast<std::int32_t>(fed.size()) - 4) << "past OK CR LF, no further";
    EXPECT_EQ(data, end - len);
    ASSERT_NE(urc_stream_next(&s, &data, &len, &e), 0);
    EXPECT_EQ(e.kind, URC_EVENT_LINE) << "the cut notification";
    EXPECT_EQ(len, 0) << "the byte showing the miss was the chunk's last";
    EXPECT_EQ(data, end);
    std::vector<std::string> after;
    while (urc_stream_next(&s, &data, &len, &e) != 0) {
        after.emplace_back(e.text, static_cast<std::size_t>(e.len));
    }
    EXPECT_EQ(after, (std::vector<std::string>{"B", "CD"})) << "read again with no bytes left";
    EXPECT_EQ(data, end);
    EXPECT_EQ(e.kind, URC_EVENT_NONE);
    EXPECT_EQ(urc_stream_next(&s, &data, &len, &e), 0) << "nothing pending";
}

// A call urc_stream_feed refuses returns 0 and moves neither data nor len; so
// does a null data or len. A null data with len 0 asks for pending events.
TEST(StreamNext, RefusedCallsReturnZeroAndMoveNothing)
{
    char buf[16];
    urc_stream_t s{};
    ASSERT_EQ(urc_stream_init(&s, buf, sizeof buf), 0);
    const std::uint8_t ok[] = {'O', 'K', '\n'};
    const std::uint8_t* data = ok;
    std::int32_t len = 3;
    urc_event_t e{};
    EXPECT_EQ(urc_stream_next(nullptr, &data, &len, &e), 0);
    EXPECT_EQ(urc_stream_next(&s, &data, &len, nullptr), 0);
    EXPECT_EQ(urc_stream_next(&s, nullptr, &len, &e), 0);
    EXPECT_EQ(urc_stream_next(&s, &data, nullptr, &e), 0);
    std::int32_t negative = -1;
    EXPECT_EQ(urc_stream_next(&s, &data, &negative, &e), 0);
    EXPECT_EQ(negative, -1);
    const std::uint8_t* none = nullptr;
    std::int32_t one = 1;
    EXPECT_EQ(urc_stream_next(&s, &none, &one, &e), 0);
    EXPECT_TRUE(none == nullptr && one == 1);
    EXPECT_TRUE(data == ok && len == 3);
    std::int32_t zero = 0;
    EXPECT_EQ(urc_stream_next(&s, &none, &zero, &e), 0);
    EXPECT_TRUE(none == nullptr && zero == 0);
    EXPECT_EQ(e.kind, URC_EVENT_NONE);
    ASSERT_NE(urc_stream_next(&s, &data, &len, &e), 0) << "the state kept through the refusals";
    EXPECT_STREQ(e.text, "OK");
    EXPECT_EQ(len, 0);
}

// Each cause urc_stream_init_form refuses, one at a time, and the smallest
// buffer it takes; a refusal leaves s as it was.
TEST(StreamArguments, InitFormRefusesEachCauseAndTakesTheSmallestBuffer)
{
    constexpr int kTopic = 40;
    std::vector<char> buf(URC_STREAM_BUF_SIZE(kTopic));
    const int n = static_cast<int>(buf.size());
    urc_stream_t s;
    std::memset(&s, 0x5A, sizeof s);
    const urc_stream_t before = s;
    EXPECT_EQ(urc_stream_init_form(nullptr, buf.data(), n, URC_FORM_PLAIN, kTopic), -1);
    EXPECT_EQ(urc_stream_init_form(&s, nullptr, n, URC_FORM_PLAIN, kTopic), -1);
    EXPECT_EQ(urc_stream_init_form(&s, buf.data(), n, static_cast<urc_form_t>(0), kTopic), -1);
    EXPECT_EQ(urc_stream_init_form(&s, buf.data(), n, URC_FORM_LENGTH, -1), -1);
    EXPECT_EQ(urc_stream_init_form(&s, buf.data(), n - 1, URC_FORM_LENGTH, kTopic), -1);
    EXPECT_EQ(urc_stream_init_form(&s, buf.data(), n, URC_FORM_EITHER, kTopic + 1), -1);
    EXPECT_EQ(urc_stream_init_form(&s, buf.data(), n, URC_FORM_EITHER, INT32_MAX), -1);
    EXPECT_EQ(urc_stream_init_form(&s, buf.data(), INT32_MIN, URC_FORM_PLAIN, 0), -1);
    EXPECT_TRUE(same_state(before, s));
    for (const urc_form_t form : {URC_FORM_PLAIN, URC_FORM_LENGTH, URC_FORM_EITHER}) {
        EXPECT_EQ(urc_stream_init_form(&s, buf.data(), n, form, kTopic), 0);
    }
    EXPECT_EQ(URC_STREAM_BUF_SIZE(kTopic), kTopic + 30 + 300 + 3);
    EXPECT_EQ(URC_STREAM_BUF_SIZE(255), 588);
}

// Each cause urc_stream_init_bounded refuses, one at a time, and the smallest
// buffer it takes in each setting; a refusal leaves s as it was.
TEST(StreamArguments, InitBoundedRefusesEachCauseAndTakesTheSmallestBuffer)
{
    constexpr int kTopic = 40;
    constexpr int kBound = 64;
    std::vector<char> buf(URC_STREAM_BUF_SIZE(kTopic));
    const int small = URC_STREAM_BUF_SIZE_BOUNDED(kTopic, kBound);
    const int n = static_cast<int>(buf.size());
    urc_stream_t s;
    std::memset(&s, 0x5A, sizeof s);
    const urc_stream_t before = s;
    char* b = buf.data();
    EXPECT_EQ(urc_stream_init_bounded(nullptr, b, n, URC_FORM_LENGTH, kTopic, kBound), -1);
    EXPECT_EQ(urc_stream_init_bounded(&s, nullptr, n, URC_FORM_LENGTH, kTopic, kBound), -1);
    EXPECT_EQ(urc_stream_init_bounded(&s, b, n, URC_FORM_PLAIN, kTopic, kBound), -1);
    EXPECT_EQ(urc_stream_init_bounded(&s, b, n, static_cast<urc_form_t>(0), kTopic, kBound), -1);
    EXPECT_EQ(urc_stream_init_bounded(&s, b, n, URC_FORM_LENGTH, -1, kBound), -1);
    EXPECT_EQ(urc_stream_init_bounded(&s, b, n, URC_FORM_LENGTH, kTopic, -1), -1);
    EXPECT_EQ(urc_stream_init_bounded(&s, b, small - 1, URC_FORM_LENGTH, kTopic, kBound), -1);
    EXPECT_EQ(urc_stream_init_bounded(&s, b, n - 1, URC_FORM_EITHER, kTopic, kBound), -1);
    EXPECT_EQ(urc_stream_init_bounded(&s, b, n, URC_FORM_LENGTH, INT32_MAX, INT32_MAX), -1);
    EXPECT_EQ(urc_stream_init_bounded(&s, b, n, URC_FORM_LENGTH, kTopic, n), -1);
    EXPECT_TRUE(same_state(before, s));
    EXPECT_EQ(urc_stream_init_bounded(&s, b, small, URC_FORM_LENGTH, kTopic, kBound), 0);
    EXPECT_EQ(s.max_payload, kBound);
    EXPECT_EQ(urc_stream_init_bounded(&s, b, n, URC_FORM_EITHER, kTopic, kBound), 0);
    // The bound's digits size the header: 2 for 64, 3 for 300, 10 for INT32_MAX.
    EXPECT_EQ(small, kTopic + 27 + 2 + kBound + 3);
    EXPECT_EQ(URC_STREAM_HEADER_MAX_BOUNDED(kTopic, 300), URC_STREAM_HEADER_MAX(kTopic));
    EXPECT_EQ(URC_STREAM_BUF_SIZE_BOUNDED(kTopic, 300), URC_STREAM_BUF_SIZE(kTopic));
    EXPECT_EQ(URC_STREAM_HEADER_MAX_BOUNDED(0, 9), 28);
    EXPECT_EQ(URC_STREAM_HEADER_MAX_BOUNDED(0, 10), 29);
    EXPECT_EQ(URC_STREAM_HEADER_MAX_BOUNDED(0, 2147483647L), 37);
    EXPECT_EQ(sizeof(void*) != 4 || sizeof(urc_stream_t) <= 56, true);
}

// A line handed out is no partial line: a reset after it discards nothing.
TEST(StreamReset, AfterAHandedOutLineDiscardsNothing)
{
    char buf[32];
    urc_stream_t s{};
    ASSERT_EQ(urc_stream_init(&s, buf, sizeof buf), 0);
    const std::uint8_t ok[] = {'O', 'K', '\n'};
    urc_event_t e{};
    ASSERT_EQ(urc_stream_feed(&s, ok, 3, &e), 3);
    ASSERT_EQ(e.kind, URC_EVENT_LINE);
    EXPECT_STREQ(e.text, "OK");
    EXPECT_EQ(urc_stream_reset(&s), 0);
}

// What urc_stream_reset counts: the bytes read since the last event and not
// handed out, those of the line being read and those held to be read again.
TEST(StreamReset, CountsTheBytesReadAndNotHandedOut)
{
    struct Case {
        const char* rules;  // as a Row's: 8, and the rule that left the bytes
        const char* what;
        std::string fed;  // in one urc_stream_feed, or byte by byte through urc_stream_put
        bool put;
        urc_event_kind_t event;  // the last event before the reset
        std::int32_t discarded;
    };
    // The count 16 misses at 'z': the line ends at the payload's first LF and
    // the 12 bytes read after it are held.
    const std::string cut = "+QMTRECV: 0,0,\"t\",16,\"ab\"\r\nOK\r\nERROR\r\nz";
    const Case cases[] = {
        {"8", "a partial line", "OK", false, URC_EVENT_NONE, 2},
        {"8 1", "a line handed out", "OK\n", false, URC_EVENT_LINE, 0},
        {"8 3c", "a cut line handed out, the bytes after its LF held", cut, false, URC_EVENT_LINE,
         12},
        {"8 3c", "a cut line handed out through put", cut, true, URC_EVENT_LINE, 12},
        // 'O' (OK's) begins a line: the LF was lost (3b), and 'O' is held.
        {"8 3b", "the byte after a lost LF held", "+QMTRECV: 0,0,\"t\",1,\"a\"\rO", true,
         URC_EVENT_MESSAGE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("rules ") + c.rules);
        char buf[128];
        urc_stream_t s{};
        ASSERT_EQ(urc_stream_init(&s, buf, sizeof buf), 0);
        urc_event_t e{};
        urc_event_kind_t last = URC_EVENT_NONE;
        if (c.put) {
            for (const char b : c.fed) {
                const urc_event_kind_t k = urc_stream_put(&s, static_cast<std::uint8_t>(b), &e);
                last = k != URC_EVENT_NONE ? k : last;
            }
        } else {
            ASSERT_EQ(urc_stream_feed(&s, reinterpret_cast<const std::uint8_t*>(c.fed.data()),
                                      static_cast<std::int32_t>(c.fed.size()), &e),
                      static_cast<std::int32_t>(c.fed.size()))
                << c.what;
            last = e.kind;
        }
        EXPECT_EQ(last, c.event) << c.what;
        EXPECT_EQ(urc_stream_reset(&s), c.discarded) << c.what;
        EXPECT_EQ(urc_stream_reset(&s), 0) << c.what << ": a second reset";
        const std::uint8_t ok[] = {'O', 'K', '\n'};
        ASSERT_EQ(urc_stream_feed(&s, ok, 3, &e), 3) << c.what;
        EXPECT_EQ(e.kind, URC_EVENT_LINE) << c.what << ": the next line starts afresh";
        EXPECT_STREQ(e.text, "OK") << c.what;
    }
}

// urc_stream_put called while the bytes held to be read again fill the buffer
// less its last byte (a 2-byte buffer holding the byte after a lost LF): those
// bytes and the new one are one DROPPED, and the next line starts afresh.
TEST(StreamReread, PutWhileTheHeldBytesFillTheBufferDropsThem)
{
    GuardedBuffer buf(2);
    urc_stream_t s{};
    ASSERT_EQ(urc_stream_init(&s, buf.data(), 2), 0);
    // 'O' begins a line (3b): the LF was lost, and 'O' is held.
    const std::string lost_lf = "+QMTRECV: 0,0,\"t\",1,\"a\"\rO";
    urc_event_t e{};
    std::vector<urc_event_kind_t> kinds;
    for (const char c : lost_lf) {
        const urc_event_kind_t k = urc_stream_put(&s, static_cast<std::uint8_t>(c), &e);
        if (k != URC_EVENT_NONE) {
            kinds.push_back(k);
        }
    }
    ASSERT_EQ(kinds, std::vector<urc_event_kind_t>{URC_EVENT_DROPPED}) << "the notification";
    EXPECT_EQ(e.len, static_cast<std::int32_t>(lost_lf.size()) - 1);
    // O is held: one byte, the buffer less its NUL. The caller puts on.
    ASSERT_EQ(urc_stream_put(&s, 'Y', &e), URC_EVENT_DROPPED);
    EXPECT_EQ(e.len, 2) << "the held O and this Y";
    EXPECT_EQ(e.text, nullptr);
    const std::uint8_t next[] = {'Z', '\n'};
    ASSERT_EQ(urc_stream_feed(&s, next, 2, &e), 2);
    ASSERT_EQ(e.kind, URC_EVENT_LINE);
    EXPECT_STREQ(e.text, "Z");
    EXPECT_TRUE(buf.intact());
}

// A 300-byte sealed command on a 255-byte topic, the longest auth_seal takes,
// in the longest header the modem writes, through an assembler of
// URC_STREAM_BUF_SIZE(255) bytes: it arrives and opens in every setting, fed
// whole, byte by byte and through urc_stream_put. Rules 2 (the longest
// header), 3a (LEN's or the length field's count lands) and 6 (the buffer
// holds it less its NUL).
TEST(StreamSettings, SealedCommandOnTheLongestTopicArrivesInEachSetting)
{
    const std::string test_key = "TEST KEY ONLY - stream settings row";
    auth_key_t key;
    ASSERT_EQ(auth_key_init(&key, reinterpret_cast<const std::uint8_t*>(test_key.data()),
                            test_key.size()),
              0);
    std::string topic(AUTH_MAX_TOPIC, 't');
    topic.replace(0, 9, "agri/cmd/");
    std::vector<std::uint8_t> body(AUTH_MAX_BODY);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<std::uint8_t>(i * 37 + 0x22);  // quotes, CRs and LFs among them
    }
    std::uint8_t command[PROTOCOL_MAX_FRAME_LEN];
    ASSERT_EQ(auth_seal(&key, topic.data(), AUTH_MAX_TOPIC, 0x21, 0x80, 7, body.data(),
                        AUTH_MAX_BODY, command, sizeof command),
              PROTOCOL_MAX_FRAME_LEN);
    const std::string sealed(reinterpret_cast<const char*>(command), sizeof command);
    const std::string plain_text = "+QMTRECV: 12345,65535,\"" + topic + "\",\"" + sealed + "\"\r\n";
    const std::string counted_text =
        "+QMTRECV: 12345,65535,\"" + topic + "\",300,\"" + sealed + "\"\r\n";
    ASSERT_EQ(counted_text.size(), static_cast<std::size_t>(URC_STREAM_BUF_SIZE(255)) - 1 + 1)
        << "the longest header, 300 bytes, `\"` CR LF: the buffer less its NUL, and the LF";
    struct Case {
        const char* what;
        Setting setting;
        std::string stream;
    };
    const Case cases[] = {
        {"plain", plain(AUTH_MAX_TOPIC), plain_text},
        {"length field", length_form(AUTH_MAX_TOPIC), counted_text},
        {"either, plain form", either(AUTH_MAX_TOPIC), plain_text},
        {"either, length-field form", either(AUTH_MAX_TOPIC), counted_text},
        {"urc_stream_init, length-field form", kInit, counted_text},
    };
    constexpr int kBuf = URC_STREAM_BUF_SIZE(255);
    for (const Case& c : cases) {
        const std::vector<Event> fed[] = {assemble(c.stream, {}, kBuf, c.setting),
                                          assemble(c.stream, every_byte(c.stream), kBuf, c.setting),
                                          put_bytes(c.stream, kBuf, c.setting)};
        for (const std::vector<Event>& events : fed) {
            ASSERT_EQ(events.size(), 1U) << c.what;
            ASSERT_EQ(events[0].kind, URC_EVENT_MESSAGE) << c.what;
            EXPECT_EQ(events[0].topic, topic) << c.what;
            ASSERT_EQ(events[0].payload, sealed) << c.what;
            auth_replay_t replay;
            auth_replay_init(&replay, 0);
            const std::uint8_t* opened = nullptr;
            std::int32_t opened_len = 0;
            EXPECT_EQ(auth_open(&key, events[0].topic.data(), AUTH_MAX_TOPIC,
                                reinterpret_cast<const std::uint8_t*>(events[0].payload.data()),
                                PROTOCOL_MAX_FRAME_LEN, &replay, &opened, &opened_len),
                      AUTH_OK)
                << c.what;
            EXPECT_EQ(opened_len, AUTH_MAX_BODY) << c.what;
        }
    }
    auth_key_wipe(&key);
}

// Feeds n filler bytes in chunks of a reused block.
void feed_filler(urc_stream_t* s, std::int64_t n, urc_event_t* e)
{
    static const std::vector<std::uint8_t> block(1 << 20, 'y');
    while (n > 0) {
        const auto chunk = static_cast<std::int32_t>(std::min<std::int64_t>(n, 1 << 20));
        ASSERT_EQ(urc_stream_feed(s, block.data(), chunk, e), chunk);
        ASSERT_EQ(e->kind, URC_EVENT_NONE);
        n -= chunk;
    }
}

// Feeds text whole and collects the events, handed out until NONE.
std::vector<Event> feed_text(urc_stream_t* s, const std::string& text)
{
    std::vector<Event> events;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    auto left = static_cast<std::int32_t>(text.size());
    urc_event_t e{};
    while (urc_stream_next(s, &p, &left, &e) != 0) {
        events.push_back(copy_event(e));
    }
    return events;
}

// A count of 2,147,483,647 ends where the rules say, though the line's byte
// count saturates well before it: after exactly that many payload bytes the
// quote lands (DROPPED, then the next notification arrives); one byte short,
// the count misses at the CR and is trusted past the buffer (3d), so the next
// notification's `"` CR LF ends the line with it.
TEST(StreamHugeCount, CountOfInt32MaxEndsWhereTheRulesSay)
{
    const std::string head = "+QMTRECV: 0,0,\"t\",2147483647,\"";
    const std::string good = "+QMTRECV: 0,0,\"t\",3,\"abc\"\r\n";
    const Event good_event = message("+QMTRECV: 0,0,\"t\",3,\"", "t", "abc", 3);
    for (const Setting& setting : {kInit, length_form(8), either(8)}) {
        for (const std::int64_t filler : {std::int64_t{INT32_MAX}, std::int64_t{INT32_MAX} - 1}) {
            std::vector<char> buf(URC_STREAM_BUF_SIZE(8));
            urc_stream_t s{};
            ASSERT_EQ(prepare(&s, buf.data(), static_cast<int>(buf.size()), setting), 0);
            ASSERT_TRUE(feed_text(&s, head).empty());
            urc_event_t e{};
            feed_filler(&s, filler, &e);
            const std::vector<Event> events = feed_text(&s, "\"\r\n" + good + "OK\r\n");
            if (filler == INT32_MAX) {
                EXPECT_EQ(events, (std::vector<Event>{dropped(INT32_MAX), good_event, line("OK")}));
            } else {
                EXPECT_EQ(events, (std::vector<Event>{dropped(INT32_MAX), line("OK")}));
            }
        }
    }
}

// The plain setting takes no length field: the same count is an ordinary line.
TEST(StreamHugeCount, PlainSettingReadsTheCountAsAnOrdinaryLine)
{
    std::vector<char> buf(URC_STREAM_BUF_SIZE(8));
    urc_stream_t s{};
    ASSERT_EQ(prepare(&s, buf.data(), static_cast<int>(buf.size()), plain(8)), 0);
    EXPECT_EQ(feed_text(&s, "+QMTRECV: 0,0,\"t\",2147483647,\"abc\"\r\nOK\r\n"),
              (std::vector<Event>{line("+QMTRECV: 0,0,\"t\",2147483647,\"abc\""), line("OK")}));
}

#ifdef MPARSE_CHECKS
// The assembler's work (bytes examined, copied or moved, as urc_stream_work
// counts them) per input byte of a stream fed in 64-byte chunks, or put one
// byte at a time (each byte put counts one more: the inline part's store).
double work_per_byte(const std::string& stream, int buf_size, const Setting& setting, bool put)
{
    GuardedBuffer buf(static_cast<std::size_t>(buf_size));
    urc_stream_t s{};
    EXPECT_EQ(prepare(&s, buf.data(), buf_size, setting), 0);
    const std::uint64_t before = urc_stream_work;
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
    const auto n = static_cast<std::int32_t>(stream.size());
    urc_event_t e{};
    if (put) {
        for (std::int32_t i = 0; i < n; ++i) {
            if (urc_stream_put(&s, p[i], &e) != URC_EVENT_NONE) {
                const std::uint8_t* none = nullptr;
                std::int32_t zero = 0;
                while (urc_stream_next(&s, &none, &zero, &e) != 0) {
                }
            }
        }
    } else {
        for (std::int32_t at = 0; at < n; at += 64) {
            const std::uint8_t* data = p + at;
            std::int32_t left = std::min(64, n - at);
            while (urc_stream_next(&s, &data, &left, &e) != 0) {
            }
        }
    }
    const double work = static_cast<double>(urc_stream_work - before) + (put ? n : 0);
    return work / n;
}

// Hostile streams in every setting at buffers from 64 to 1,024 bytes (from
// URC_STREAM_BUF_SIZE(0) in the single-form settings): the work per input
// byte stays under one bound at every size. The figures run from 0.2 to 4.5;
// moving the held bytes on every event, as an assembler that keeps its line
// at the buffer's front does, costs up to 100 at 1,024 bytes, and more with
// every byte the buffer grows.
TEST(StreamWork, PerInputByteDoesNotGrowWithTheBuffer)
{
    struct Kind {
        const char* name;
        Setting setting;  // max_topic_len 0 stands for the buffer's largest
        int counted;
        int length_wrapped;
    };
    const Kind kinds[] = {
        {"urc_stream_init", kInit, 1, 0},
        {"urc_stream_init, plain headers", kInit, 0, 0},
        {"plain", plain(0), 0, 0},
        {"length field", length_form(0), 1, 1},
        {"length field, unwrapped", length_form(0), 1, 0},
        {"either", either(0), 1, 0},
    };
    constexpr double kBound = 8.0;
    std::vector<char> generated(HOSTILE_STREAM_LEN);
    for (int family = 0; family < HOSTILE_FAMILIES; ++family) {
        for (const Kind& k : kinds) {
            const std::int32_t n =
                hostile_stream(static_cast<hostile_family_t>(family), k.counted, k.length_wrapped,
                               generated.data(), static_cast<std::int32_t>(generated.size()));
            const std::string one(generated.data(), static_cast<std::size_t>(n));
            std::string stream = one;
            stream.append(one).append(one);
            for (const bool put : {false, true}) {
                for (const int buf_size : {64, 128, 256, 400, 512, 1024}) {
                    Setting setting = k.setting;
                    if (setting.max_topic_len >= 0) {
                        if (buf_size < URC_STREAM_BUF_SIZE(0)) {
                            continue;
                        }
                        setting.max_topic_len = buf_size - URC_STREAM_BUF_SIZE(0);
                    }
                    EXPECT_LE(work_per_byte(stream, buf_size, setting, put), kBound)
                        << "family " << family << ", " << k.name << (put ? ", put" : ", chunks")
                        << ", buffer " << buf_size;
                }
            }
        }
    }
}

// The check behind urc_stream_put's inline part: a store-only window opened where
// the slow path would not store the byte plainly stops the program before the
// byte is stored. Here a window over the tag, whose bytes are stored unread
// and read when the line goes on, so that only a byte that could end the line
// (an LF) is refused there, and one right after a payload's quote, where an
// LF ends it.
TEST(StreamChecksDeathTest, StoreOnlyCheckStopsAStoreTheSlowPathWouldReadOtherwise)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char buf[64];
    urc_stream_t s{};
    ASSERT_EQ(urc_stream_init(&s, buf, sizeof buf), 0);
    urc_event_t e{};
    urc_stream_t tag = s;
    tag.store_only_end = 10;
    tag.store_only_min_byte = 0;
    EXPECT_EQ(urc_stream_put(&tag, '+', &e), URC_EVENT_NONE) << "a tag byte is stored unread";
    EXPECT_EQ(urc_stream_put(&tag, 'x', &e), URC_EVENT_NONE) << "so is one that ends the tag";
    EXPECT_DEATH(urc_stream_put(&tag, '\n', &e), "");

    for (const char c : kHead + "a\"") {
        ASSERT_EQ(urc_stream_put(&s, static_cast<std::uint8_t>(c), &e), URC_EVENT_NONE);
    }
    urc_stream_t after_quote = s;
    after_quote.store_only_end = after_quote.len + 8;
    after_quote.store_only_min_byte = 0;
    EXPECT_DEATH(urc_stream_put(&after_quote, '\n', &e), "");
    EXPECT_EQ(urc_stream_put(&s, '\n', &e), URC_EVENT_MESSAGE);
}

#endif

}  // namespace
