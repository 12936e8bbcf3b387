// The notification header's grammar: one transition table, run by every reader
// and by the stream assembler.
#include <stdint.h>

#include "mparse/flash_tables.h"
#include "mparse/urc.h"

namespace {

// Where the scan stands after the tag. The table has one row per state before
// kPayload; the states from kPayload on are final.
enum state : uint8_t {
    kLeading,      // commas and spaces after the tag
    kField1,       // the first field
    kCommas1,      // commas after it
    kField2,       // the second field
    kCommas2,      // commas before the topic's opening quote
    kTopic,        // inside the topic
    kAfterTopic,   // commas and spaces after the topic's closing quote
    kLength,       // digits of the length field
    kAfterLength,  // commas and spaces after the length field
    kPayload,      // the payload opened, no length field
    kCounted,      // the payload opened after a length field
    kRefused,      // a byte broke the grammar
    kStates
};

// Byte classes, the table's columns.
enum byte_class : uint8_t { kOther, kComma, kSpace, kQuote, kNul, kDigit, kClasses };

constexpr uint8_t kR = kRefused;
// The state after a byte of each class. A field ends at a comma or a quote (an
// empty second field lets a quote open the topic); only commas stand between
// the fields and the topic, commas and spaces after the topic and the length.
constexpr uint8_t kNext[kPayload][kClasses] MPARSE_FLASH = {
    // other     comma         space         quote     NUL digit
    {kField1, kLeading, kLeading, kTopic, kR, kField1},       // kLeading
    {kField1, kCommas1, kField1, kTopic, kR, kField1},        // kField1
    {kField2, kCommas1, kField2, kTopic, kR, kField2},        // kCommas1
    {kField2, kCommas2, kField2, kTopic, kR, kField2},        // kField2
    {kR, kCommas2, kR, kTopic, kR, kR},                       // kCommas2
    {kTopic, kTopic, kTopic, kAfterTopic, kR, kTopic},        // kTopic
    {kR, kAfterTopic, kAfterTopic, kPayload, kR, kLength},    // kAfterTopic
    {kR, kAfterLength, kAfterLength, kCounted, kR, kLength},  // kLength
    {kR, kAfterLength, kAfterLength, kCounted, kR, kR},       // kAfterLength
};
static_assert(kPayload == kAfterLength + 1 && kCounted == kPayload + 1 && kRefused == kCounted + 1,
              "the final states follow the table's rows");
// The scan passes topic bytes without the table: its row keeps every byte
// but a quote and a NUL.
static_assert(kNext[kTopic][kOther] == kTopic && kNext[kTopic][kComma] == kTopic &&
                  kNext[kTopic][kSpace] == kTopic && kNext[kTopic][kDigit] == kTopic &&
                  kNext[kTopic][kQuote] != kTopic && kNext[kTopic][kNul] != kTopic,
              "the topic bytes passed without the table are the ones its row keeps");
static_assert(URC_HEADER_PAYLOAD == 1 && URC_HEADER_LENGTH_FIELD == 2 && URC_HEADER_REFUSED == 3,
              "status values follow the final states");

uint8_t class_of(uint8_t b)
{
    if (b > '9') {
        return kOther;  // letters and most punctuation, the bulk of a header
    }
    if (b == ',') {
        return kComma;
    }
    if (b == ' ') {
        return kSpace;
    }
    if (b == '"') {
        return kQuote;
    }
    if (b == '\0') {
        return kNul;
    }
    return b >= '0' ? kDigit : kOther;  // b is at most '9' here
}

// value * 10 + digit, held at INT32_MAX instead of overflowing. No division:
// the Cortex-M0 has none, and its library routine would cost 500 bytes.
int32_t append_digit(int32_t value, uint8_t digit)
{
    constexpr int32_t kLimit = INT32_MAX / 10;  // 214748364, folded at compile time
    const int32_t d = static_cast<int32_t>(digit - '0');
    if (value > kLimit || (value == kLimit && d > INT32_MAX % 10)) {
        return INT32_MAX;
    }
    return value * 10 + d;
}

// at + r, held at INT32_MAX: a header the stream assembler counts past the
// 32-bit range has offsets nobody reads.
int32_t offset_of(int32_t at, int32_t r) { return at > INT32_MAX - r ? INT32_MAX : at + r; }

}  // namespace

void urc_header_init(urc_header_t* h)
{
    h->topic_at = -1;
    h->topic_end = -1;
    h->length = 0;
    h->state = kLeading;
}

int32_t urc_header_scan(urc_header_t* h, const uint8_t* p, int32_t n, int32_t at, int stop_at_lf)
{
    int32_t r = 0;
    uint8_t st = h->state;
    while (r < n && st < kPayload) {
        const uint8_t b = p[r];
        if (b == '\n' && stop_at_lf != 0) {
            break;
        }
        if (st == kTopic && b != '"' && b != '\0') {
            // The header's longest part, in a loop of its own.
            do {
                ++r;
            } while (r < n && p[r] != '"' && p[r] != '\0' && (p[r] != '\n' || stop_at_lf == 0));
            continue;
        }
        const uint8_t next = MPARSE_FLASH_U8(&kNext[st][class_of(b)]);
        if (next == kTopic && st != kTopic) {
            h->topic_at = offset_of(at, r + 1);
        } else if (next == kAfterTopic && st == kTopic) {
            h->topic_end = offset_of(at, r);
        } else if (next == kLength) {
            h->length = append_digit(h->length, b);
        }
        st = next;
        ++r;
    }
    h->state = st;
    return r;
}

int urc_header_in_topic(const urc_header_t* h) { return h->state == kTopic ? 1 : 0; }

urc_header_status_t urc_header_status(const urc_header_t* h)
{
    return h->state < kPayload ? URC_HEADER_MORE
                               : static_cast<urc_header_status_t>(h->state - kPayload + 1);
}
