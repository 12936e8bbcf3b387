/*
 * Checks two ways of pulling a binary frame out of a +QMTRECV notification, and the builder that
 * writes such notifications. old_parse cuts the payload at the first quote byte, while new_parse
 * takes as many bytes as the frame's LEN field states. Both are driven from one table of
 * notifications, each row holding the expected outcome for either extractor. Output buffers start
 * filled with a canary and lengths with a sentinel, so a refused call that writes anything shows
 * up. Inputs end at a guarded page or in a heap block of their own, which exposes reads past the
 * text.
 */
#include "mparse/urc.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "guarded_bytes.h"
#include "test_names.h"
#include "test_support.h"

#include "mparse/protocol.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A negative value that no successful call can return as a length, so finding it afterwards shows
// that out_len was not written.
constexpr int kUntouchedLen = -12345;
constexpr int kOutSize = PROTOCOL_MAX_FRAME_LEN;

// Building from the iterator range keeps 0x00 bytes inside the frame; a C-string constructor would
// stop at the first one.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The tests' frames carry SEQ 7.
Bytes frame(std::uint8_t cmd, const Bytes& payload, std::uint8_t ver = 0x01,
            std::uint16_t lenfield = 0)
{
    // A zero lenfield leaves the real frame length in LEN. A nonzero one replaces it without
    // changing the number of bytes, which is how the LEN 9 and LEN 0xFFFF rows contradict their
    // own frames.
    return test_frame(cmd, payload, 0x07, ver, lenfield);
}

Bytes filler(std::size_t n, std::uint8_t first)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The cast wraps modulo 256, so a long run passes through 0x22 even when it starts above
        // it: with first 0x30, index 242 gives 0x122, which is cut to 0x22 and then stored as
        // 0x23.
        auto v = static_cast<std::uint8_t>(first + i);
        b[i] = v == 0x22 ? 0x23 : v;  // keep quotes out: these rows test length, not cutting
    }
    return b;
}

// 19 characters long, so the first payload byte sits at index 19. The urc_len rows and the buffer
// size tests count from this.
const std::string kPrefix = "+QMTRECV: 1,0,\"t\",\"";

// The modem's line for payload, written out by hand rather than by build_urc.
std::string urc_of(const Bytes& payload, const std::string& prefix = kPrefix)
{
    return prefix + as_text(payload) + "\"";
}

// The case-2 frame of the demo: four quote bytes as payload.
const Bytes kQuoteFrame = {0x55, 0xAA, 0x01, 0x0E, 0x00, 0x03, 0x80,
                           0x01, 0x22, 0x22, 0x22, 0x22, 0xB5, 0x7A};
// A frame spends 8 bytes before its payload and 2 after it, so these four are 15, 42, 10 and 300
// bytes long. Later tests use 15 and 300 as literals, so a changed payload here means changing
// those too.
const Bytes kClean = frame(0x03, {0x11, 0x33, 0x44, 0x55, 0x66});
const Bytes kZeros = frame(0x42, Bytes(32, 0x00));
const Bytes kMinimal = frame(0x25, {});
const Bytes kLongest = frame(0x10, filler(290, 0x30));

// What an extractor should do with one row: fail, or return these bytes.
using Outcome = std::optional<Bytes>;
// Not the same as Bytes{}: an empty Bytes expects success with a length of 0, while this expects
// -1 and untouched outputs.
const Outcome kRefused = std::nullopt;

// One notification with both expectations: QuoteDelimited checks old_result and LengthDriven
// checks new_result.
struct Row {
    const char* what;
    std::string urc;  // the notification text; a NUL is appended after it
    int urc_len;      // -1: the length of urc
    Outcome old_result;
    Outcome new_result;
};

int effective_len(const Row& r)
{
    // The appended NUL is not counted. Any value from 0 up is passed on as given, so a row can end
    // the text in the middle of the frame.
    return r.urc_len >= 0 ? r.urc_len : static_cast<int>(r.urc.size());
}

// Rows print as their description, so that test names stay stable.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

// Builds the shared table. Where the two results differ, either a 0x22 or urc_len ended the old
// extractor's copy early, or the new one refused a marker or LEN that the old one does not look
// at.
std::vector<Row> rows()
{
    const std::string good = urc_of(kClean);
    // Index 19, the first byte after the payload's opening quote. An urc_len of payload_at + 4
    // therefore exposes four frame bytes, one too few to hold LEN, which occupies frame bytes 3
    // and 4.
    const int payload_at = static_cast<int>(kPrefix.size());
    // With urc_len at 19 + 14 = 33, a LEN of 15 would need a byte at index 33, the first one
    // outside. LEN is stored low byte first, so changing byte 3 is enough.
    Bytes short_len = kQuoteFrame;  // LEN one past what urc_len holds
    short_len[3] = 0x0F;
    // Both marker bytes are present but swapped, so a check that ignores their order would let
    // this frame through.
    Bytes bad_marker = kClean;
    bad_marker[0] = 0xAA;
    bad_marker[1] = 0x55;
    Bytes marker_55_only = kClean;
    marker_55_only[1] = 0xAB;
    return {
        {"tag missing", urc_of(kClean, "+QMTRECX: 1,0,\"t\",\""), -1, kRefused, kRefused},
        {"tag only after a NUL", std::string(1, '\0') + good, -1, kRefused, kRefused},
        {"tag cut short", "+QMTRECV", -1, kRefused, kRefused},
        {"empty text", "", -1, kRefused, kRefused},
        {"line ending before the tag", "\r\nOK\r\n" + good, -1, kClean, kClean},
        {"spaces and commas after the tag", urc_of(kClean, "+QMTRECV: , ,1,0,\"t\",\""), -1, kClean,
         kClean},
        {"space inside the second field", urc_of(kClean, "+QMTRECV: 1, 0,\"t\",\""), -1, kClean,
         kClean},
        {"empty fields", urc_of(kClean, "+QMTRECV:,,\"t\",\""), -1, kClean, kClean},
        {"any characters in the fields", urc_of(kClean, "+QMTRECV: x y,?-\"t\",\""), -1, kClean,
         kClean},
        {"space before the topic's quote", urc_of(kClean, "+QMTRECV: 1,0, \"t\",\""), -1, kRefused,
         kRefused},
        {"spaces and commas before the payload", urc_of(kClean, "+QMTRECV: 1,0,\"t\" , ,\""), -1,
         kClean, kClean},
        {"nothing between topic and payload", urc_of(kClean, "+QMTRECV: 1,0,\"t\"\""), -1, kClean,
         kClean},
        {"unterminated topic", "+QMTRECV: 1,0,\"agri/valve", -1, kRefused, kRefused},
        {"payload not quoted", "+QMTRECV: 1,0,\"t\"," + as_text(kClean), -1, kRefused, kRefused},
        {"payload quote missing at the end", "+QMTRECV: 1,0,\"t\",", -1, kRefused, kRefused},
        {"urc_len before the payload's quote", good, payload_at - 1, Bytes{}, kRefused},
        {"urc_len at the payload's first byte", good, payload_at, Bytes{}, kRefused},
        {"frame holding 0x22", urc_of(kQuoteFrame), -1,
         Bytes(kQuoteFrame.begin(), kQuoteFrame.begin() + 8), kQuoteFrame},
        {"frame holding 0x00 but no 0x22", urc_of(kZeros), -1, kZeros, kZeros},
        {"no closing quote", kPrefix + as_text(kClean), -1, kClean, kClean},
        {"bytes after the frame", urc_of(kClean) + "trailing", -1, kClean, kClean},
        {"LEN 9", urc_of(frame(0x01, {0x01, 0x02, 0x03, 0x04}, 0x01, 9)), -1,
         frame(0x01, {0x01, 0x02, 0x03, 0x04}, 0x01, 9), kRefused},
        {"LEN 10", urc_of(kMinimal), -1, kMinimal, kMinimal},
        {"LEN 300, all present", urc_of(kLongest), -1, kLongest, kLongest},
        {"LEN 301, all present", urc_of(frame(0x10, filler(291, 0x30))), -1, kRefused, kRefused},
        {"LEN 0xFFFF", urc_of(frame(0x10, filler(20, 0x30), 0x01, 0xFFFF)), -1,
         frame(0x10, filler(20, 0x30), 0x01, 0xFFFF), kRefused},
        {"LEN exactly reaches urc_len", urc_of(kQuoteFrame), payload_at + 14,
         Bytes(kQuoteFrame.begin(), kQuoteFrame.begin() + 8), kQuoteFrame},
        {"LEN one past urc_len", urc_of(short_len), payload_at + 14,
         Bytes(short_len.begin(), short_len.begin() + 8), kRefused},
        {"four payload bytes before urc_len", good, payload_at + 4,
         Bytes(kClean.begin(), kClean.begin() + 4), kRefused},
        // Only AddressSanitizer sees a LEN read past the end here: the text
        // stops three bytes into the frame.
        {"three payload bytes, then the end",
         kPrefix + as_text(Bytes(kClean.begin(), kClean.begin() + 3)), -1,
         Bytes(kClean.begin(), kClean.begin() + 3), kRefused},
        {"five payload bytes before urc_len", good, payload_at + 5,
         Bytes(kClean.begin(), kClean.begin() + 5), kRefused},
        {"wrong start marker", urc_of(bad_marker), -1, bad_marker, kRefused},
        // Kills a marker check that looks at the 0x55 alone.
        {"marker 55 then not AA", urc_of(marker_55_only), -1, marker_55_only, kRefused},
        {"urc_len past the NUL", good + std::string(1, '\0') + "junk", -1, kClean, kClean},
    };
}

// The notification in a heap block of exactly its size plus one NUL, so that
// AddressSanitizer reports any read past the bytes handed over.
std::vector<char> exact_copy(const std::string& urc)
{
    std::vector<char> buf(urc.begin(), urc.end());
    buf.push_back('\0');
    // push_back can leave spare capacity, and a read into it would still land inside the heap
    // block and go unreported.
    buf.shrink_to_fit();
    return buf;
}

// The notification and its NUL flush against an inaccessible page: a read past
// them faults in every build, AddressSanitizer or not.
std::string with_nul(const std::string& urc) { return urc + std::string(1, '\0'); }

// A refusal leaves out and out_len as they were; a success returns exactly
// the expected bytes.
void expect_outcome(int rc, int out_len, const Bytes& out, const Outcome& expected)
{
    if (!expected) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out_len, kUntouchedLen);
        // Compares the whole buffer, so even a partial copy made before the refusal is caught.
        EXPECT_EQ(out, Bytes(kOutSize, kCanary));
        return;
    }
    ASSERT_EQ(rc, 0);
    // Has to be fatal: the next line uses out_len as an iterator offset, and a wrong value could
    // point outside out.
    ASSERT_EQ(out_len, static_cast<int>(expected->size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len), *expected);
}

// Carries no state. It lets both tests below run over the same rows, so a row added to the table
// is tried on both extractors.
class Extract : public ::testing::TestWithParam<Row> {};

TEST_P(Extract, QuoteDelimited)
{
    const Row& r = GetParam();
    const GuardedBytes urc(with_nul(r.urc));
    ASSERT_NE(urc.text(), nullptr);
    Bytes out(kOutSize, kCanary);
    int out_len = kUntouchedLen;
    const int rc = old_parse(urc.text(), effective_len(r), out.data(), kOutSize, &out_len);
    expect_outcome(rc, out_len, out, r.old_result);
    // A refused row has already had its whole buffer compared, and after a fatal failure out_len
    // may still be the negative sentinel.
    if (!r.old_result || HasFatalFailure()) {
        return;
    }
    EXPECT_TRUE(
        std::all_of(out.begin() + out_len, out.end(), [](std::uint8_t b) { return b == kCanary; }));
}

TEST_P(Extract, LengthDriven)
{
    const Row& r = GetParam();
    const GuardedBytes urc(with_nul(r.urc));
    ASSERT_NE(urc.text(), nullptr);
    Bytes out(kOutSize, kCanary);
    int out_len = kUntouchedLen;
    char topic[128];
    const int rc = new_parse(urc.text(), effective_len(r), out.data(), &out_len, topic, 128);
    expect_outcome(rc, out_len, out, r.new_result);
    // Refused rows also stop here because topic starts uninitialised and may never have been
    // written, for instance when the tag is missing.
    if (!r.new_result || HasFatalFailure()) {
        return;
    }
    // Holds for each accepted row because their prefixes all name the topic t; a new accepted row
    // must do the same.
    EXPECT_STREQ(topic, "t");
    // Kills a copy of more than LEN bytes.
    EXPECT_TRUE(
        std::all_of(out.begin() + out_len, out.end(), [](std::uint8_t b) { return b == kCanary; }));
}

// The test name comes from the row's description, and gtest needs names to be unique within a
// suite, so two rows must not share a description.
INSTANTIATE_TEST_SUITE_P(Notifications, Extract, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& p) {
                             return test_name(p.param.what);
                         });

// Extraction checks the marker and LEN but leaves the version byte alone. A caller therefore has
// to run protocol_verify on the result before relying on the frame.
TEST(NewParse, WrongVersionPassesExtractionAndFailsVerification)
{
    const Bytes bad_ver = frame(0x03, {0x11, 0x33}, 0x02);
    const std::vector<char> urc = exact_copy(urc_of(bad_ver));
    Bytes out(kOutSize);
    int out_len = 0;
    char topic[16];
    ASSERT_EQ(
        new_parse(urc.data(), static_cast<int>(urc.size() - 1), out.data(), &out_len, topic, 16),
        0);
    // Two payload bytes plus the 10 bytes of framing.
    ASSERT_EQ(out_len, 12);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12), bad_ver);
    EXPECT_FALSE(protocol_verify(out.data(), 12));
}

// stored_chars is the smaller of topic_chars and topic_size - 1, since one byte goes to the NUL:
// 200 characters into 128 store 127, and 5 into 1 store none.
struct TopicCase {
    std::size_t topic_chars;
    int topic_size;
    std::size_t stored_chars;
};

// Must stay in the same namespace as TopicCase, where gtest finds it by argument lookup; otherwise
// failures would show the struct as raw bytes.
void PrintTo(const TopicCase& c, std::ostream* os)
{
    *os << c.topic_chars << " characters into " << c.topic_size;
}

class NewParseTopic : public ::testing::TestWithParam<TopicCase> {};

TEST_P(NewParseTopic, StoredCutToCapacityAndTerminated)
{
    const TopicCase& c = GetParam();
    const std::string name(c.topic_chars, 'x');
    const std::vector<char> urc = exact_copy(urc_of(kClean, "+QMTRECV: 1,0,\"" + name + "\",\""));
    Bytes out(kOutSize);
    int out_len = 0;
    // Eight extra bytes follow the size the parser is told about, so a terminator or character
    // written too far lands on a '#' and is noticed.
    std::vector<char> topic(static_cast<std::size_t>(c.topic_size) + 8, '#');
    ASSERT_EQ(new_parse(urc.data(), static_cast<int>(urc.size() - 1), out.data(), &out_len,
                        topic.data(), c.topic_size),
              0);
    // Reading up to the first NUL checks the cut and the terminator together.
    EXPECT_EQ(std::string(topic.data()), std::string(c.stored_chars, 'x'));
    EXPECT_TRUE(std::all_of(topic.begin() + c.topic_size, topic.end(), [](char ch) {
        return ch == '#';
    })) << "wrote past topic_size";
}

// 127 and 128 characters sit on either side of the limit for a 128-byte buffer: the first fits
// whole with its NUL, the second loses one character.
INSTANTIATE_TEST_SUITE_P(Sizes, NewParseTopic,
                         ::testing::Values(TopicCase{200, 128, 127}, TopicCase{127, 128, 127},
                                           TopicCase{128, 128, 127}, TopicCase{35, 128, 35},
                                           TopicCase{5, 1, 0}, TopicCase{0, 128, 0}));

// The topic is stored before the frame is judged, so a filled topic does not mean success; only
// the return value tells.
TEST(NewParse, TopicIsStoredEvenWhenTheFrameIsRefused)
{
    Bytes bad_marker = kClean;
    bad_marker[0] = 0x00;
    const std::vector<char> urc = exact_copy(urc_of(bad_marker, "+QMTRECV: 1,0,\"a/b\",\""));
    Bytes out(kOutSize, kCanary);
    int out_len = kUntouchedLen;
    char topic[16] = {};
    EXPECT_EQ(
        new_parse(urc.data(), static_cast<int>(urc.size() - 1), out.data(), &out_len, topic, 16),
        -1);
    EXPECT_STREQ(topic, "a/b");
    EXPECT_EQ(out_len, kUntouchedLen);
    EXPECT_EQ(out, Bytes(kOutSize, kCanary));
}

TEST(OldParse, RefusesAPayloadLargerThanOutSize)
{
    const std::vector<char> urc = exact_copy(urc_of(kClean));
    const int len = static_cast<int>(urc.size() - 1);
    // Larger than either size passed below, so an overrun would hit canary bytes inside the vector
    // instead of foreign memory.
    Bytes out(32, kCanary);
    int out_len = kUntouchedLen;
    EXPECT_EQ(old_parse(urc.data(), len, out.data(), 14, &out_len), -1);
    EXPECT_EQ(out_len, kUntouchedLen);
    EXPECT_EQ(out, Bytes(32, kCanary));

    // The frame is 15 bytes, so 14 is refused outright instead of being cut, and 15 fits with no
    // room needed for a terminator.
    EXPECT_EQ(old_parse(urc.data(), len, out.data(), 15, &out_len), 0);
    EXPECT_EQ(out_len, 15);
    EXPECT_EQ(out[15], kCanary);
}

// Each call spoils a single argument and keeps the others valid, so a -1 can be put down to that
// argument. The outputs are shared and compared once at the end, which catches a write by any of
// the calls but does not say which.
TEST(Extractors, RefuseArgumentsOutsideTheContract)
{
    const std::vector<char> urc = exact_copy(urc_of(kClean));
    const char* u = urc.data();
    const int n = static_cast<int>(urc.size() - 1);
    Bytes out(kOutSize, kCanary);
    int len = kUntouchedLen;
    char topic[8] = "keep";
    std::uint8_t* o = out.data();

    EXPECT_EQ(old_parse(nullptr, n, o, kOutSize, &len), -1);
    EXPECT_EQ(old_parse(u, -1, o, kOutSize, &len), -1);
    EXPECT_EQ(old_parse(u, n, nullptr, kOutSize, &len), -1);
    EXPECT_EQ(old_parse(u, n, o, -1, &len), -1);
    EXPECT_EQ(old_parse(u, n, o, kOutSize, nullptr), -1);
    EXPECT_EQ(new_parse(nullptr, n, o, &len, topic, 8), -1);
    EXPECT_EQ(new_parse(u, -1, o, &len, topic, 8), -1);
    EXPECT_EQ(new_parse(u, n, nullptr, &len, topic, 8), -1);
    EXPECT_EQ(new_parse(u, n, o, nullptr, topic, 8), -1);
    EXPECT_EQ(new_parse(u, n, o, &len, nullptr, 8), -1);
    EXPECT_EQ(new_parse(u, n, o, &len, topic, 0), -1);
    EXPECT_EQ(new_parse(u, n, o, &len, topic, -5), -1);

    EXPECT_EQ(len, kUntouchedLen);
    EXPECT_EQ(out, Bytes(kOutSize, kCanary));
    EXPECT_STREQ(topic, "keep");
}

TEST(BuildUrc, WritesTagTopicAndRawPayloadThenQuoteAndNul)
{
    // The quote and the NUL show that the payload is copied by count and without escaping.
    const Bytes data = {0x55, 0x22, 0x00, 0x41};
    std::vector<char> buf(64, '#');
    const int n = build_urc("a/b", data.data(), 4, buf.data(), 64);
    const std::string expected = std::string("+QMTRECV: 1,0,\"a/b\",\"") + as_text(data) + "\"";
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    // Needs the explicit length, because the payload's own NUL would end a C-string comparison
    // early.
    EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(n)), expected);
    EXPECT_EQ(buf[static_cast<std::size_t>(n)], '\0');
    // The returned length leaves out the NUL: 21 prefix characters, 4 data bytes and a quote give
    // 26, the NUL goes to index 26, and index 27 must be untouched.
    EXPECT_EQ(buf[static_cast<std::size_t>(n) + 1], '#');
}

// The 54 is the 35-character topic plus 19 fixed characters: 15 up to the topic, 3 between topic
// and payload, and the closing quote.
TEST(BuildUrc, DemoTopicFrameOfLBytesGives54PlusL)
{
    const char* topic = "agri/valve/123456789012345/cmd/down";
    std::vector<char> buf(512);
    EXPECT_EQ(build_urc(topic, kQuoteFrame.data(), 14, buf.data(), 512), 54 + 14);
    EXPECT_EQ(build_urc(topic, kLongest.data(), 300, buf.data(), 512), 54 + 300);
}

TEST(BuildUrc, EmptyAndNullDataGiveAnEmptyQuotedPayload)
{
    char buf[32];
    // Null data is accepted only together with a length of 0; the contract test below expects -1
    // for null with 15.
    EXPECT_EQ(build_urc("t", nullptr, 0, buf, 32), 20);
    EXPECT_STREQ(buf, "+QMTRECV: 1,0,\"t\",\"\"");
}

TEST(BuildUrc, FitsExactlyAtPrefixPlusDataPlusTwo)
{
    // Prefix "+QMTRECV: 1,0,\"t\",\"" is 19 characters; 14 data bytes; quote; NUL.
    const int exact = 19 + 14 + 2;
    std::vector<char> buf(64, '#');
    // One byte short leaves no room for the NUL, and the call must fail instead of returning an
    // unterminated text. With all 35 bytes it returns 34.
    EXPECT_EQ(build_urc("t", kQuoteFrame.data(), 14, buf.data(), exact - 1), -1);
    EXPECT_EQ(buf[static_cast<std::size_t>(exact - 1)], '#') << "wrote past buf_size";
    EXPECT_EQ(build_urc("t", kQuoteFrame.data(), 14, buf.data(), exact), exact - 1);
    EXPECT_EQ(buf[static_cast<std::size_t>(exact)], '#') << "wrote past buf_size";
    EXPECT_EQ(build_urc("t", kQuoteFrame.data(), 14, buf.data(), 0), -1);
}

TEST(BuildUrc, RefusesArgumentsOutsideTheContractWritingNothing)
{
    std::vector<char> buf(64, '#');
    // A full copy, so a write anywhere in the buffer by any of the calls below is found, not just
    // one past its end.
    const std::vector<char> untouched = buf;
    const std::uint8_t* d = kClean.data();
    EXPECT_EQ(build_urc(nullptr, d, 15, buf.data(), 64), -1);
    EXPECT_EQ(build_urc("t", d, 15, nullptr, 64), -1);
    EXPECT_EQ(build_urc("t", d, 15, buf.data(), -1), -1);
    EXPECT_EQ(build_urc("t", d, -1, buf.data(), 64), -1);
    EXPECT_EQ(build_urc("t", nullptr, 15, buf.data(), 64), -1);
    EXPECT_EQ(buf, untouched);
}

TEST(BuildUrc, HugeDataLenDoesNotOverflowTheSizeCheck)
{
    std::vector<char> buf(64, '#');
    // The largest 32-bit int. Adding the prefix, quote and NUL to it in int would overflow, and a
    // negative sum would pass a comparison with buf_size and start a copy far beyond the 15 bytes
    // of kClean.
    EXPECT_EQ(build_urc("t", kClean.data(), 0x7FFFFFFF, buf.data(), 64), -1);
}

// The payload is four quote bytes, so the frame comes back whole only if its end is taken from
// LEN.
TEST(RoundTrip, BuiltNotificationGivesTheFrameBackByLength)
{
    std::vector<char> buf(512);
    const int n = build_urc("agri/x", kQuoteFrame.data(), 14, buf.data(), 512);
    // A failed build returns -1, which must not go on to new_parse as a length. On success n
    // excludes the NUL, which is what urc_len expects.
    ASSERT_GT(n, 0);
    Bytes out(kOutSize);
    int out_len = 0;
    char topic[128];
    ASSERT_EQ(new_parse(buf.data(), n, out.data(), &out_len, topic, 128), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + out_len), kQuoteFrame);
    EXPECT_STREQ(topic, "agri/x");
    EXPECT_TRUE(protocol_verify(out.data(), static_cast<std::uint16_t>(out_len)));
}

}  // namespace
