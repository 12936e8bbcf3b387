// The notification header's grammar on its own, from its rules in mparse/urc.h:
// after the tag, commas and spaces; the first field; commas; the second field;
// commas; `"` topic `"`; commas and spaces; optionally a length field of one or
// more digits, and commas and spaces; then the payload's opening `"`. A field
// ends at `,` or `"`, a space inside one belongs to it, fields hold no NUL and
// the topic no `"` or NUL. Each row says by hand what urc_header_scan must
// report, and the readers (old_parse, new_parse, urc_parse_recv) must accept
// exactly the headers the grammar accepts in the form each reads.
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "test_names.h"
#include "test_support.h"

#include "mparse/protocol.h"
#include "mparse/urc.h"

namespace {

struct GrammarRow {
    const char* what;
    std::string header;  // the bytes after the tag
    urc_header_status_t status;
    int32_t read;       // bytes urc_header_scan reads: through the payload's quote or
                        // the refusing byte, else all of them
    std::string topic;  // when the topic's closing quote was read
    bool topic_read;    //
    int32_t length;     // the length field (0 without one)
};

void PrintTo(const GrammarRow& row, std::ostream* os) { *os << row.what; }

constexpr urc_header_status_t kMore = URC_HEADER_MORE;
constexpr urc_header_status_t kPayload = URC_HEADER_PAYLOAD;
constexpr urc_header_status_t kLength = URC_HEADER_LENGTH_FIELD;
constexpr urc_header_status_t kRefused = URC_HEADER_REFUSED;

GrammarRow accepted(const char* what, const std::string& header, const std::string& topic,
                    int32_t length = -1)
{
    return {what,  header, length < 0 ? kPayload : kLength, static_cast<int32_t>(header.size()),
            topic, true,   length < 0 ? 0 : length};
}

// Refused at the byte at offset at (read through it), with the digits of a
// length field read before it.
GrammarRow refused(const char* what, const std::string& header, std::size_t at,
                   bool topic_read = false, const std::string& topic = "", int32_t length = 0)
{
    return {what, header, kRefused, static_cast<int32_t>(at) + 1, topic, topic_read, length};
}

GrammarRow more(const char* what, const std::string& header, bool topic_read = false,
                const std::string& topic = "", int32_t length = 0)
{
    return {what, header, kMore, static_cast<int32_t>(header.size()), topic, topic_read, length};
}

std::vector<GrammarRow> grammar_rows()
{
    return {
        accepted("the builder's header", "1,0,\"t\",\"", "t"),
        accepted("a space after the tag", " 1,0,\"t\",\"", "t"),
        accepted("commas and spaces after the tag", ", ,, 1,0,\"t\",\"", "t"),
        accepted("a space after a field's comma belongs to the next field", "1, 0,\"t\",\"", "t"),
        accepted("a space before a field's comma belongs to it", "1 ,0 ,\"t\",\"", "t"),
        accepted("fields of any bytes", "x y,z-w,\"t\",\"", "t"),
        accepted("empty fields", ",,\"t\",\"", "t"),
        accepted("commas between the fields", "1,,,0,,\"t\",\"", "t"),
        accepted("a quote ends the first field and opens the topic", "1\"t\",\"", "t"),
        accepted("a quote right after the tag opens the topic", "\"t\",\"", "t"),
        accepted("the second field ends at the topic's quote", "1,0 \"t\",\"", "t"),
        accepted("an empty topic", "1,0,\"\",\"", ""),
        accepted("a topic of spaces, commas and digits", "1,0,\"a b,1\",\"", "a b,1"),
        accepted("an LF in the topic is an ordinary byte", "1,0,\"t\n\",\"", "t\n"),
        accepted("commas and spaces after the topic", "1,0,\"t\" , ,\"", "t"),
        accepted("no comma after the topic", "1,0,\"t\"\"", "t"),
        accepted("a length field", "1,0,\"t\",36,\"", "t", 36),
        accepted("a length field of 10, the frame's", "1,0,\"t\",10,\"", "t", 10),
        accepted("digits then a quote", "1,0,\"t\",5\"", "t", 5),
        accepted("digits right after the topic's quote", "1,0,\"t\"5,\"", "t", 5),
        accepted("spaces around the length field", "1,0,\"t\", 7 ,\"", "t", 7),
        accepted("commas and spaces after the length field", "1,0,\"t\",1,, ,\"", "t", 1),
        accepted("a length field of 0", "1,0,\"t\",0,\"", "t", 0),
        accepted("leading zeros", "1,0,\"t\",00003,\"", "t", 3),
        accepted("the saturation limit over ten", "1,0,\"t\",214748364,\"", "t", 214748364),
        accepted("2147483640", "1,0,\"t\",2147483640,\"", "t", 2147483640),
        accepted("2147483646", "1,0,\"t\",2147483646,\"", "t", 2147483646),
        accepted("2147483647", "1,0,\"t\",2147483647,\"", "t", INT32_MAX),
        accepted("2147483648 saturates", "1,0,\"t\",2147483648,\"", "t", INT32_MAX),
        accepted("2147483650 saturates", "1,0,\"t\",2147483650,\"", "t", INT32_MAX),
        accepted("twenty digits saturate", "1,0,\"t\",99999999999999999999,\"", "t", INT32_MAX),
        accepted("leading zeros before the limit", "1,0,\"t\",0002147483647,\"", "t", INT32_MAX),
        refused("a space before the topic's quote", "1,0, \"t\",\"", 4),
        refused("a third field before the topic", "1,0,5\"t\",\"", 4),
        refused("a junk byte after the topic's quote", "1,0,\"t\"x\"", 7, true, "t"),
        refused("a letter in the length field", "1,0,\"t\",3x,\"", 9, true, "t", 3),
        refused("digits after the length field's comma", "1,0,\"t\",3,4,\"", 10, true, "t", 3),
        refused("a NUL after the tag", std::string("\0", 1) + "1,0,\"t\",\"", 0),
        refused("a NUL in a field", std::string("1\0,0,\"t\",\"", 10), 1),
        refused("a NUL in the topic", std::string("1,0,\"t\0\",\"", 10), 6),
        refused("a NUL after the topic", std::string("1,0,\"t\"\0", 8), 7, true, "t"),
        refused("a NUL in the length field", std::string("1,0,\"t\",3\0", 10), 9, true, "t", 3),
        more("nothing yet", ""),
        more("inside the first field", "12"),
        more("inside the topic", "1,0,\"agri"),
        more("after the topic", "1,0,\"t\",", true, "t"),
        more("inside the length field", "1,0,\"t\",12", true, "t", 12),
        more("after the length field", "1,0,\"t\",12, ", true, "t", 12),
    };
}

class HeaderGrammar : public ::testing::TestWithParam<GrammarRow> {};

struct Scanned {
    urc_header_status_t status;
    int32_t read;
    urc_header_t h;
};

// Runs the grammar over the header in pieces of piece bytes (0: at once).
Scanned scan(const std::string& header, std::size_t piece, int32_t at)
{
    urc_header_t h;
    urc_header_init(&h);
    const auto* p = reinterpret_cast<const std::uint8_t*>(header.data());
    int32_t read = 0;
    const auto n = static_cast<int32_t>(header.size());
    const auto step = static_cast<int32_t>(piece == 0 ? header.size() : piece);
    while (read < n) {
        const int32_t chunk = std::min(step, n - read);
        const int32_t r = urc_header_scan(&h, p + read, chunk, at + read, 0);
        read += r;
        if (r < chunk) {
            break;
        }
    }
    return {urc_header_status(&h), read, h};
}

TEST_P(HeaderGrammar, ScanReportsTheRow)
{
    const GrammarRow& row = GetParam();
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        for (const int32_t at : {0, 1000}) {
            const Scanned got = scan(row.header, piece, at);
            EXPECT_EQ(got.status, row.status) << "piece " << piece;
            EXPECT_EQ(got.read, row.read) << "piece " << piece;
            EXPECT_EQ(got.h.length, row.length) << "piece " << piece;
            if (row.topic_read) {
                const int32_t topic_at = at + static_cast<int32_t>(row.header.find('"')) + 1;
                EXPECT_EQ(got.h.topic_at, topic_at);
                EXPECT_EQ(got.h.topic_end, topic_at + static_cast<int32_t>(row.topic.size()));
            } else {
                EXPECT_EQ(got.h.topic_end, -1);
            }
        }
    }
}

// Nothing is read once the header has opened its payload or been refused; a
// stop at LF stops before an LF anywhere in the header, the topic included.
TEST_P(HeaderGrammar, ReadsNothingAfterItsEndAndStopsAtLf)
{
    const GrammarRow& row = GetParam();
    urc_header_t h;
    urc_header_init(&h);
    const std::string more_bytes = row.header + "\"\",,1";
    const auto* p = reinterpret_cast<const std::uint8_t*>(more_bytes.data());
    const int32_t r = urc_header_scan(&h, p, static_cast<int32_t>(more_bytes.size()), 0, 0);
    if (row.status != kMore) {
        EXPECT_EQ(r, row.read);
        EXPECT_EQ(urc_header_scan(&h, p + r, 1, r, 0), 0);
    }
    const std::size_t lf = row.header.find('\n');
    if (lf != std::string::npos) {
        urc_header_init(&h);
        EXPECT_EQ(urc_header_scan(&h, reinterpret_cast<const std::uint8_t*>(row.header.data()),
                                  static_cast<int32_t>(row.header.size()), 0, 1),
                  static_cast<int32_t>(lf));
        EXPECT_EQ(urc_header_status(&h), kMore);
    }
}

// The whole notification: the tag, the row's header as far as the grammar
// reads it, and (once the payload opened) a 10-byte frame and its closing
// quote. Each reader accepts exactly the form it reads.
TEST_P(HeaderGrammar, ReadersAcceptWhatTheGrammarAccepts)
{
    const GrammarRow& row = GetParam();
    const std::vector<std::uint8_t> f = test_frame(0x01, {}, 0x05);
    const std::string frame(f.begin(), f.end());
    std::string text = URC_TAG + row.header.substr(0, static_cast<std::size_t>(row.read));
    const bool opened = row.status == kPayload || row.status == kLength;
    if (opened) {
        text += frame + "\"";
    }
    const int len = static_cast<int>(text.size());
    urc_recv_t view{};
    const bool view_ok = urc_parse_recv(text.data(), len, &view) == 0;
    std::uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    int out_len = 0;
    const bool old_ok = old_parse(text.c_str(), len, out, sizeof out, &out_len) == 0;
    char topic[64] = "untouched";
    const bool new_ok = new_parse(text.c_str(), len, out, &out_len, topic, sizeof topic) == 0;
    const bool length_matches = row.status == kLength && row.length == 10;
    EXPECT_EQ(view_ok, row.status == kPayload || length_matches);
    EXPECT_EQ(old_ok, row.status == kPayload);
    EXPECT_EQ(new_ok, row.status == kPayload);
    if (view_ok) {
        EXPECT_EQ(std::string(view.topic, static_cast<std::size_t>(view.topic_len)), row.topic);
        EXPECT_EQ(view.length_field, row.status == kLength ? row.length : -1);
    }
    if (new_ok) {
        EXPECT_EQ(std::string(topic), row.topic.substr(0, row.topic.find('\0')));
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, HeaderGrammar, ::testing::ValuesIn(grammar_rows()),
                         [](const ::testing::TestParamInfo<GrammarRow>& p) {
                             return test_name(p.param.what);
                         });

// A length field of ten digits, one row for each value around the limit:
// 2147483639 to 2147483647 exact, and every one above it held at the limit.
TEST(HeaderGrammarLength, SaturatesExactlyAboveInt32Max)
{
    for (std::int64_t v = 2147483630; v <= 2147483660; ++v) {
        const std::string header = "1,0,\"t\"," + std::to_string(v) + ",\"";
        const Scanned got = scan(header, 0, 0);
        ASSERT_EQ(got.status, kLength) << v;
        EXPECT_EQ(got.h.length, v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v)) << v;
    }
}

}  // namespace
