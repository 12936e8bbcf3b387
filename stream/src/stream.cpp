#include "mparse/stream.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "mparse/protocol.h"

namespace {

// Where the assembler stands in the current line. kLeading to kAfterLength
// follow the notification header; their order is the transition table's.
enum state : std::uint8_t {
    kInTag,        // matching "+QMTRECV:", step = characters matched
    kLeading,      // commas and spaces after the tag
    kField1,       // the first field
    kCommas1,      // commas after it
    kField2,       // the second field
    kCommas2,      // commas before the topic's opening quote
    kTopic,        // inside the topic
    kAfterTopic,   // commas and spaces after the topic's closing quote
    kLength,       // digits of the length field, step = digits read
    kAfterLength,  // commas and spaces after the length field
    kProbe,        // payload offsets 0..4 without a length field, need = offset
    kPayload,      // payload: need bytes to pass, then a quote followed by EOL
    kOrdinary      // any other line: ends at LF
};

// Progress through the closing quote and its EOL inside the payload.
enum match : std::uint8_t { kNoQuote, kQuote, kQuoteCr };

// Header byte classes, the transition table's columns.
enum byte_class : std::uint8_t { kOther, kComma, kSpace, kQuoteChar, kNul, kDigit, kClasses };

constexpr std::uint8_t kO = kOrdinary;
// The header grammar new_parse reads, one row per state from kLeading: the
// state after a byte of each class. A field ends at a comma or a quote (an
// empty second field lets a quote open the topic); only commas stand between
// the fields and the topic, commas and spaces after the topic and the length.
constexpr std::uint8_t kNext[kProbe - kLeading][kClasses] = {
    // other     comma         space         quote        NUL digit
    {kField1, kLeading, kLeading, kTopic, kO, kField1},       // kLeading
    {kField1, kCommas1, kField1, kTopic, kO, kField1},        // kField1
    {kField2, kCommas1, kField2, kTopic, kO, kField2},        // kCommas1
    {kField2, kCommas2, kField2, kTopic, kO, kField2},        // kField2
    {kO, kCommas2, kO, kTopic, kO, kO},                       // kCommas2
    {kTopic, kTopic, kTopic, kAfterTopic, kO, kTopic},        // kTopic
    {kO, kAfterTopic, kAfterTopic, kProbe, kO, kLength},      // kAfterTopic
    {kO, kAfterLength, kAfterLength, kPayload, kO, kLength},  // kLength
    {kO, kAfterLength, kAfterLength, kPayload, kO, kO},       // kAfterLength
};

constexpr char kTag[] = URC_TAG;
constexpr std::uint8_t kTagLen = sizeof(kTag) - 1;
constexpr std::uint8_t kMaxLengthDigits = 5;
// Payload offsets of the frame's LEN; offset 5 is the first that can end a
// payload whose LEN is out of range.
constexpr int kLenLowOffset = offsetof(protocol_header_t, len);
constexpr int kProbeLen = kLenLowOffset + 2;

constexpr std::uint8_t kLf = '\n';
constexpr std::uint8_t kCr = '\r';

std::uint8_t class_of(std::uint8_t b)
{
    if (b == ',') {
        return kComma;
    }
    if (b == ' ') {
        return kSpace;
    }
    if (b == '"') {
        return kQuoteChar;
    }
    if (b == '\0') {
        return kNul;
    }
    return static_cast<std::uint8_t>(b - '0') < 10 ? kDigit : kOther;
}

std::uint8_t next_state(std::uint8_t st, std::uint8_t b)
{
    return kNext[st - kLeading][class_of(b)];
}

int saturating_add(int a, int n) { return a > INT_MAX - n ? INT_MAX : a + n; }

void start_line(urc_stream_t* s)
{
    s->len = 0;
    s->need = 0;
    s->state = kInTag;
    s->step = 0;
    s->match = kNoQuote;
}

// Keeps what fits of the n bytes at p before the buffer's last byte (the
// NUL's); counts them all.
void store(urc_stream_t* s, const std::uint8_t* p, int n)
{
    const int room = s->buf_size - 1 - s->len;
    // n == 0 may come with a null p (an empty chunk), which memcpy must not see.
    // A byte fed alone, as from a receive interrupt, is copied without a call.
    if (room > 0 && n == 1) {
        s->buf[s->len] = static_cast<char>(*p);
    } else if (room > 0 && n > 0) {
        std::memcpy(s->buf + s->len, p, static_cast<std::size_t>(n < room ? n : room));
    }
    s->len = saturating_add(s->len, n);
}

const std::uint8_t* find(const std::uint8_t* p, std::uint8_t c, int n)
{
    return static_cast<const std::uint8_t*>(std::memchr(p, c, static_cast<std::size_t>(n)));
}

// How many of the n bytes at p can be taken without a look of their own:
// tag characters that match, header bytes that leave the state as it is, an
// ordinary line up to its LF, the counted part of a payload, or a payload up
// to its next quote.
int quiet_run(urc_stream_t* s, const std::uint8_t* p, int n)
{
    int run = 0;
    const std::uint8_t st = s->state;
    if (st == kInTag) {
        while (run < n && s->step < kTagLen && p[run] == static_cast<std::uint8_t>(kTag[s->step])) {
            ++run;
            ++s->step;
        }
        if (s->step == kTagLen) {
            s->state = kLeading;
        }
    } else if (st == kTopic) {
        // The longest part of the header, passed without the table.
        while (run < n && p[run] != '"' && p[run] != '\0' && p[run] != kLf) {
            ++run;
        }
    } else if (st < kProbe && st != kLength) {
        while (run < n && p[run] != kLf && next_state(st, p[run]) == st) {
            ++run;
        }
    } else if (st == kOrdinary || (st == kPayload && s->need == 0 && s->match == kNoQuote)) {
        const std::uint8_t* stop = find(p, st == kOrdinary ? kLf : '"', n);
        run = stop != nullptr ? static_cast<int>(stop - p) : n;
    } else if (st == kPayload) {
        run = n < s->need ? n : s->need;
        s->need -= run;
    }
    return run;
}

// The payload's first bytes decide k when no length field gave it: k = 0
// unless it begins with 55 AA, then LEN when that is 10..300, else 5.
void probe(urc_stream_t* s, std::uint8_t b)
{
    const int offset = s->need++;
    if ((offset == 0 && b != 0x55) || (offset == 1 && b != 0xAA)) {
        s->state = kPayload;
        s->need = 0;
        s->match = b == '"' ? kQuote : kNoQuote;
    } else if (offset == kLenLowOffset) {
        s->step = b;  // LEN's low byte
    } else if (offset == kProbeLen - 1) {
        const int frame_len = s->step | (b << 8);
        const bool plausible =
            frame_len >= PROTOCOL_MIN_FRAME_LEN && frame_len <= PROTOCOL_MAX_FRAME_LEN;
        s->need = plausible ? frame_len - kProbeLen : 0;
        s->state = kPayload;
    }
}

// One byte that a quiet run stopped at and that does not end the line.
void step(urc_stream_t* s, std::uint8_t b)
{
    const std::uint8_t st = s->state;
    if (st == kInTag) {
        s->state = kOrdinary;  // the tag's characters that match go in quiet runs
    } else if (st < kProbe) {
        std::uint8_t next = next_state(st, b);
        if (next == kLength) {
            if (st == kAfterTopic) {
                s->step = 0;
            } else if (s->step == kMaxLengthDigits) {
                next = kOrdinary;
            }
            s->need = s->need * 10 + (b - '0');
            ++s->step;
        }
        s->state = next;
    } else if (st == kProbe) {
        probe(s, b);
    } else if (st == kPayload) {
        s->match = s->match == kQuote && b == kCr ? kQuoteCr : b == '"' ? kQuote : kNoQuote;
    }
}

bool ends_line(const urc_stream_t* s)
{
    return s->state != kProbe && (s->state != kPayload || s->match != kNoQuote);
}

// The line is complete, its LF consumed: fills event, or leaves it NONE for an
// empty ordinary line.
void finish(urc_stream_t* s, urc_event_t* event)
{
    if (s->len > s->buf_size - 1) {
        event->kind = URC_EVENT_DROPPED;
        event->len = saturating_add(s->len, 1);
        return;
    }
    const bool notification = s->state == kPayload;
    int text_len = s->len;
    if (notification) {
        text_len -= s->match == kQuoteCr ? 1 : 0;
    } else {
        while (text_len > 0 && s->buf[text_len - 1] == '\r') {
            --text_len;
        }
        if (text_len == 0) {
            return;
        }
    }
    s->buf[text_len] = '\0';
    event->text = s->buf;
    event->len = text_len;
    event->kind = notification && urc_parse_recv(s->buf, text_len, &event->message) == 0
                      ? URC_EVENT_MESSAGE
                      : URC_EVENT_LINE;
}

}  // namespace

int urc_stream_init(urc_stream_t* s, char* buf, int buf_size)
{
    if (s == nullptr || buf == nullptr || buf_size < 2) {
        return -1;
    }
    s->buf = buf;
    s->buf_size = buf_size;
    start_line(s);
    return 0;
}

int urc_stream_feed(urc_stream_t* s, const std::uint8_t* data, int len, urc_event_t* event)
{
    if (s == nullptr || event == nullptr || len < 0 || (data == nullptr && len > 0)) {
        return -1;
    }
    event->kind = URC_EVENT_NONE;
    event->text = nullptr;
    event->len = 0;
    // Bytes [from, i) belong to the current line and are stored in one copy.
    int from = 0;
    int i = 0;
    while (i < len) {
        i += quiet_run(s, data + i, len - i);
        if (i == len) {
            break;
        }
        const std::uint8_t b = data[i];
        if (b == kLf && ends_line(s)) {
            store(s, data + from, i - from);
            finish(s, event);
            start_line(s);
            from = ++i;
            if (event->kind != URC_EVENT_NONE) {
                return i;
            }
            continue;
        }
        step(s, b);
        ++i;
    }
    store(s, data + from, i - from);
    return i;
}

int urc_stream_reset(urc_stream_t* s)
{
    if (s == nullptr) {
        return 0;
    }
    const int discarded = s->len;
    start_line(s);
    return discarded;
}
