/*
 * Feeds notification texts to urc_parse_recv and checks that an accepted one yields pointers into
 * the caller's own text, while a refused one leaves the result struct untouched. A table of rows
 * gives the text, the verdict and the expected parts; one parameterised test places each text
 * against an inaccessible page, parses it and compares. Two further tests cover bad arguments and
 * the readers new_parse and old_parse, which refuse the form with a length field.
 */
#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

#include "guarded_bytes.h"
#include "test_names.h"

#include "mparse/urc.h"

namespace {

// topic, payload and length_field count only when accepted is true; the refused rows fill them
// with placeholders. A length_field of -1 means that the text has none, which keeps it apart from
// a written 0.
struct ViewRow {
    const char* what;
    std::string text;  // placed flush against an inaccessible page, no NUL after it
    bool accepted;
    std::string topic;
    std::string payload;
    int length_field;
};

// Rows print as their description, so that test names stay stable.
void PrintTo(const ViewRow& row, std::ostream* os) { *os << row.what; }

// The size is given because the NUL inside would end the string early. The payload holds quotes,
// one of them as its last byte, so a parser that stopped at the first quote after the opening one
// would cut it short.
const std::string kBinary = std::string("\x55\xAA\x01\"\r\n\0\"", 8);

// Leading zeros are allowed in any number, so the value decides and not the digit count.
// 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits, which would match the one-byte payload
// "x". The rows with a NUL give their size, 24, as the literal would otherwise end there.
std::vector<ViewRow> view_rows()
{
    return {
        {"form without length field", "+QMTRECV: 1,0,\"a/b\",\"" + kBinary + "\"", true, "a/b",
         kBinary, -1},
        {"form with length field", "+QMTRECV: 0,0,\"topic/example\",8,\"" + kBinary + "\"", true,
         "topic/example", kBinary, 8},
        {"spaces and commas around the length field", "+QMTRECV: 0,0,\"t\" ,12 , \"abcdefghijkl\"",
         true, "t", "abcdefghijkl", 12},
        {"empty payload", "+QMTRECV: 0,0,\"t\",\"\"", true, "t", "", -1},
        {"shortest notification", "+QMTRECV:\"\"\"\"", true, "", "", -1},
        {"length field 0", "+QMTRECV: 0,0,\"t\",0,\"\"", true, "t", "", 0},
        {"five digits", "+QMTRECV: 0,0,\"t\",00001,\"x\"", true, "t", "x", 1},
        {"six digits", "+QMTRECV: 0,0,\"t\",000001,\"x\"", true, "t", "x", 1},
        {"twenty digits", "+QMTRECV: 0,0,\"t\",00000000000000000001,\"x\"", true, "t", "x", 1},
        // Where int has 16 bits, 65546 wrapped to 10 and 65539 to 3.
        {"length field 65546 on ten bytes", "+QMTRECV: 0,0,\"t\",65546,\"0123456789\"", false, "",
         "", 0},
        {"length field 65539 on three bytes", "+QMTRECV: 0,0,\"t\",65539,\"abc\"", false, "", "",
         0},
        // Saturated at 2147483647, which no payload in memory matches.
        {"length field past 2^31", "+QMTRECV: 0,0,\"t\",4294967297,\"x\"", false, "", "", 0},
        {"length field one short", "+QMTRECV: 0,0,\"t\",2,\"abc\"", false, "", "", 0},
        {"length field one long", "+QMTRECV: 0,0,\"t\",4,\"abc\"", false, "", "", 0},
        {"text before the tag", " +QMTRECV: 0,0,\"t\",\"abc\"", false, "", "", 0},
        {"last byte not a quote", "+QMTRECV: 0,0,\"t\",\"abc\"\r", false, "", "", 0},
        // A fuzzer finding: the topic's scan started past the last byte.
        {"ends with the topic's opening quote", "+QMTRECV:,,,\"", false, "", "", 0},
        {"ends with the topic's quote", "+QMTRECV: 0,0,\"topic\"", false, "", "", 0},
        {"ends with the payload's opening quote", "+QMTRECV: 0,0,\"topic\",\"", false, "", "", 0},
        {"space before the topic", "+QMTRECV: 0,0, \"t\",\"abc\"", false, "", "", 0},
        {"NUL in a field", std::string("+QMTRECV: 0\0,0,\"t\",\"abc\"", 24), false, "", "", 0},
        {"NUL in the topic", std::string("+QMTRECV: 0,0,\"t\0\",\"abc\"", 24), false, "", "", 0},
        {"digits then no quote", "+QMTRECV: 0,0,\"t\",3x\"abc\"", false, "", "", 0},
        {"tag cut short", "+QMTRECV", false, "", "", 0},
        {"stored message notice", "+QMTRECV: 0,1", false, "", "", 0},
    };
}

class RecvView : public ::testing::TestWithParam<ViewRow> {};

// An over-read of the text faults: the byte after it is an inaccessible page.
TEST_P(RecvView, ViewsTheNotification)
{
    const ViewRow& r = GetParam();
    const GuardedBytes text(r.text);
    // Stops the test if the guarded memory is not available, before a null pointer could pass for
    // a refused text.
    ASSERT_NE(text.text(), nullptr);
    // -7 is neither a possible length nor the -1 used for a missing length field, so any write by
    // the parser shows.
    const urc_recv_t untouched{nullptr, -7, nullptr, -7, -7};
    urc_recv_t msg = untouched;
    const int rc = urc_parse_recv(text.text(), static_cast<int>(r.text.size()), &msg);
    if (!r.accepted) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(msg.topic, nullptr);
        EXPECT_EQ(msg.topic_len, -7);
        EXPECT_EQ(msg.payload_len, -7);
        EXPECT_EQ(msg.length_field, -7);
        return;
    }
    ASSERT_EQ(rc, 0);
    // The views carry no terminating NUL, so they have to be read by their lengths.
    EXPECT_EQ(std::string(msg.topic, static_cast<std::size_t>(msg.topic_len)), r.topic);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(msg.payload),
                          static_cast<std::size_t>(msg.payload_len)),
              r.payload);
    EXPECT_EQ(msg.length_field, r.length_field);
    // The views point into the caller's text, nothing copied.
    EXPECT_GE(msg.topic, text.text());
    // The payload ends exactly at the closing quote, the last byte of the text. Together with the
    // length compared above this fixes where it starts as well.
    EXPECT_EQ(reinterpret_cast<const char*>(msg.payload) + msg.payload_len,
              text.text() + r.text.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Notifications, RecvView, ::testing::ValuesIn(view_rows()),
                         [](const ::testing::TestParamInfo<ViewRow>& p) {
                             // The names come from the descriptions, so these have to stay
                             // distinct after test_name has converted them; gtest does not accept
                             // duplicates.
                             return test_name(p.param.what);
                         });

TEST(RecvViewArguments, NullAndShortInputsAreRefused)
{
    urc_recv_t msg{};
    // The text has exactly 20 characters and is a valid notification with an empty payload, so
    // each call below fails because of the one argument that was changed.
    const char text[] = "+QMTRECV: 0,0,\"t\",\"\"";
    EXPECT_EQ(urc_parse_recv(nullptr, 20, &msg), -1);
    EXPECT_EQ(urc_parse_recv(text, 20, nullptr), -1);
    EXPECT_EQ(urc_parse_recv(text, -1, &msg), -1);
    EXPECT_EQ(urc_parse_recv(text, 0, &msg), -1);
}

// The two readers keep refusing the length-field form.
TEST(RecvViewArguments, PartReadersRefuseTheLengthFieldForm)
{
    // The 14 in the text matches the 14 payload bytes, and the same form is accepted by
    // urc_parse_recv in the rows above. The refusal is therefore about the form, not about a wrong
    // length.
    const std::string text =
        "+QMTRECV: 0,0,\"t\",14,\"" +
        std::string("\x55\xAA\x01\x0E\x00\x03\x80\x01\x22\x22\x22\x22\xB5\x7A", 14) + "\"";
    std::uint8_t out[300];
    int out_len = -5;
    char topic[16];
    EXPECT_EQ(new_parse(text.c_str(), static_cast<int>(text.size()), out, &out_len, topic, 16), -1);
    EXPECT_EQ(old_parse(text.c_str(), static_cast<int>(text.size()), out, 300, &out_len), -1);
    // Both calls share out_len, so the unchanged -5 shows that neither reader reported a length on
    // refusal.
    EXPECT_EQ(out_len, -5);
}

}  // namespace
