#include "mparse/stream.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "mparse/protocol.h"

namespace {

// Where the assembler stands in the current line. The states up to
// kAfterLength follow the notification header byte by byte; the rest bound
// a payload or end an ordinary line.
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
    kProbe,        // payload offsets 0..4 of a notification without a length field
    kPayload,      // payload: need bytes to pass, then a quote followed by EOL
    kOrdinary      // any other line: ends at LF
};

// Progress through the closing quote and its EOL inside the payload.
enum match : std::uint8_t { kNoQuote, kQuote, kQuoteCr };

constexpr char kTag[] = URC_TAG;
constexpr std::uint8_t kTagLen = sizeof(kTag) - 1;
constexpr std::uint8_t kMaxLengthDigits = 5;
// Payload offsets of the frame's marker and LEN; offset 5 is the first that
// can end a payload whose LEN is out of range.
constexpr std::uint8_t kLenLowOffset = offsetof(protocol_header_t, len);
constexpr std::uint8_t kProbeLen = kLenLowOffset + 2;

constexpr char kLf = '\n';
constexpr char kCr = '\r';

int saturating_add(int a, int n) { return a > INT_MAX - n ? INT_MAX : a + n; }

int capacity(const urc_stream_t* s) { return s->buf_size - 1; }

void start_line(urc_stream_t* s)
{
    s->len = 0;
    s->need = 0;
    s->state = kInTag;
    s->step = 0;
    s->match = kNoQuote;
    s->len_low = 0;
}

// Keeps what fits of the n bytes at p; counts them all.
void store(urc_stream_t* s, const std::uint8_t* p, int n)
{
    const int room = capacity(s) - s->len;
    if (room > 0) {
        std::memcpy(s->buf + s->len, p, static_cast<std::size_t>(n < room ? n : room));
    }
    s->len = saturating_add(s->len, n);
}

void store_byte(urc_stream_t* s, std::uint8_t b)
{
    if (s->len < capacity(s)) {
        s->buf[s->len] = static_cast<char>(b);
    }
    s->len = saturating_add(s->len, 1);
}

void open_payload(urc_stream_t* s, std::uint8_t next_state)
{
    s->state = next_state;
    s->step = 0;
}

// The payload's first bytes decide k when no length field gave it. Returns
// true while k is still unknown; at that point the byte cannot end the payload.
bool probe(urc_stream_t* s, std::uint8_t b)
{
    const std::uint8_t offset = s->step++;
    if ((offset == 0 && b != 0x55) || (offset == 1 && b != 0xAA)) {
        s->state = kPayload;  // k = 0
        return false;
    }
    if (offset == kLenLowOffset) {
        s->len_low = b;
    } else if (offset == kProbeLen - 1) {
        const int frame_len = s->len_low | (b << 8);
        const bool plausible =
            frame_len >= PROTOCOL_MIN_FRAME_LEN && frame_len <= PROTOCOL_MAX_FRAME_LEN;
        s->need = plausible ? frame_len - kProbeLen : 0;
        s->state = kPayload;
    }
    return true;
}

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool is_comma_or_space(std::uint8_t b) { return b == ',' || b == ' '; }

// One header byte (never an LF): advances through the grammar new_parse reads,
// or turns the line into an ordinary one.
void header_step(urc_stream_t* s, std::uint8_t b)
{
    for (;;) {
        switch (s->state) {
            case kInTag:
                if (b != static_cast<std::uint8_t>(kTag[s->step])) {
                    s->state = kOrdinary;
                } else if (++s->step == kTagLen) {
                    s->state = kLeading;
                }
                return;
            case kLeading:
                if (is_comma_or_space(b)) {
                    return;
                }
                s->state = kField1;
                continue;
            case kField1:
            case kField2:
                if (b == '\0') {
                    s->state = kOrdinary;
                    return;
                }
                if (b != ',' && b != '"') {
                    return;
                }
                ++s->state;  // to the commas after the field, which look at b again
                continue;
            case kCommas1:
                if (b == ',') {
                    return;
                }
                s->state = kField2;
                continue;
            case kCommas2:
                s->state = b == ',' ? kCommas2 : b == '"' ? kTopic : kOrdinary;
                return;
            case kTopic:
                s->state = b == '"' ? kAfterTopic : b == '\0' ? kOrdinary : kTopic;
                return;
            case kAfterTopic:
            case kAfterLength:
                if (b == '"') {
                    open_payload(s, s->state == kAfterTopic ? kProbe : kPayload);
                } else if (s->state == kAfterTopic && is_digit(b)) {
                    s->need = b - '0';
                    s->step = 1;
                    s->state = kLength;
                } else if (!is_comma_or_space(b)) {
                    s->state = kOrdinary;
                }
                return;
            case kLength:
                if (is_digit(b) && s->step < kMaxLengthDigits) {
                    s->need = s->need * 10 + (b - '0');
                    ++s->step;
                } else if (is_comma_or_space(b)) {
                    s->state = kAfterLength;
                } else {
                    s->state = b == '"' ? kPayload : kOrdinary;
                }
                return;
            default:
                return;
        }
    }
}

void emit_dropped(urc_stream_t* s, urc_event_t* event)
{
    event->kind = URC_EVENT_DROPPED;
    event->len = saturating_add(s->len, 1);
}

// An ordinary line's LF: returns true when it gives an event.
bool end_line(urc_stream_t* s, urc_event_t* event)
{
    if (s->len > capacity(s)) {
        emit_dropped(s, event);
        return true;
    }
    int text_len = s->len;
    while (text_len > 0 && s->buf[text_len - 1] == kCr) {
        --text_len;
    }
    if (text_len == 0) {
        return false;
    }
    s->buf[text_len] = '\0';
    event->kind = URC_EVENT_LINE;
    event->text = s->buf;
    event->len = text_len;
    return true;
}

// The LF after a notification's closing quote (and a CR, when match says so).
void end_notification(urc_stream_t* s, urc_event_t* event)
{
    if (s->len > capacity(s)) {
        emit_dropped(s, event);
        return;
    }
    const int text_len = s->len - (s->match == kQuoteCr ? 1 : 0);
    s->buf[text_len] = '\0';
    event->text = s->buf;
    event->len = text_len;
    event->kind =
        urc_parse_recv(s->buf, text_len, &event->message) == 0 ? URC_EVENT_MESSAGE : URC_EVENT_LINE;
}

// The length of the run at p of bytes that are none of stop1..stop4.
int plain_run(const std::uint8_t* p, int n, std::uint8_t stop1, std::uint8_t stop2,
              std::uint8_t stop3, std::uint8_t stop4)
{
    int run = 0;
    while (run < n && p[run] != stop1 && p[run] != stop2 && p[run] != stop3 && p[run] != stop4) {
        ++run;
    }
    return run;
}

bool in_header(const urc_stream_t* s) { return s->state < kProbe; }

// Header bytes up to an LF (which ends an ordinary line and needs a look of
// its own) or through the payload's opening quote, whichever comes first; the
// state moves on with them. Field and topic characters are passed in runs.
int header_run(urc_stream_t* s, const std::uint8_t* p, int n)
{
    int run = 0;
    while (run < n) {
        if (s->state == kTopic) {
            run += plain_run(p + run, n - run, '"', '\0', kLf, '\0');
        } else if (s->state == kField1 || s->state == kField2) {
            run += plain_run(p + run, n - run, ',', '"', '\0', kLf);
        }
        if (run == n || p[run] == kLf) {
            break;
        }
        header_step(s, p[run++]);
        if (!in_header(s)) {
            break;
        }
    }
    return run;
}

// Takes a run of bytes that cannot end the line: up to the LF of an ordinary
// line, a header up to an LF or its payload's opening quote, the counted part
// of a payload, or a payload up to its next quote. Returns how many it took;
// 0 when the next byte needs a look of its own.
int take_bulk(urc_stream_t* s, const std::uint8_t* p, int n)
{
    int run = 0;
    if (s->state == kOrdinary) {
        const void* lf = std::memchr(p, kLf, static_cast<std::size_t>(n));
        run = lf != nullptr ? static_cast<int>(static_cast<const std::uint8_t*>(lf) - p) : n;
    } else if (in_header(s)) {
        run = header_run(s, p, n);
    } else if (s->state == kPayload && s->need > 0) {
        run = n < s->need ? n : s->need;
        s->need -= run;
    } else if (s->state == kPayload && s->match == kNoQuote) {
        const void* quote = std::memchr(p, '"', static_cast<std::size_t>(n));
        run = quote != nullptr ? static_cast<int>(static_cast<const std::uint8_t*>(quote) - p) : n;
    }
    if (run > 0) {
        store(s, p, run);
    }
    return run;
}

// One byte that may end the line or move the header or the closing-quote
// match on. Returns true when the line ended (event filled or empty line).
bool take_byte(urc_stream_t* s, std::uint8_t b, urc_event_t* event, bool* has_event)
{
    if (s->state == kPayload) {
        if (b == kLf && s->match != kNoQuote) {
            end_notification(s, event);
            *has_event = true;
            return true;
        }
        s->match = s->match == kQuote && b == kCr ? kQuoteCr : b == '"' ? kQuote : kNoQuote;
    } else if (s->state == kProbe) {
        if (!probe(s, b) && b == '"') {
            s->match = kQuote;
        }
    } else {
        // Any other byte of a header or an ordinary line went in a run: this
        // is the LF that ends the line.
        *has_event = end_line(s, event);
        return true;
    }
    store_byte(s, b);
    return false;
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
    int i = 0;
    while (i < len) {
        const int run = take_bulk(s, data + i, len - i);
        i += run;
        if (run > 0) {
            continue;
        }
        bool has_event = false;
        if (take_byte(s, data[i++], event, &has_event)) {
            start_line(s);
            if (has_event) {
                return i;
            }
        }
    }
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
