#include "mparse/stream.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "mparse/protocol.h"

namespace {

// Where the assembler stands in the current line. Each state's bytes are read
// by the one function named beside it.
enum state : uint8_t {
    kInTag,      // matching "+QMTRECV:"                          read_tag
    kHeader,     // the header, up to the payload's quote        read_header
    kProbe,      // payload offsets 0..4 without a length field  read_probe
    kCounted,    // a counted payload before offset k            read_counted
    kAtCount,    // the byte after the `"` at offset k           read_at_count
    kAtCountCr,  // the byte after `"` CR at offset k            read_at_count_cr
    kScan,       // up to the first `"` EOL                      read_scan
    kCut,        // a missed count: up to the first LF           read_to_lf
    kOrdinary,   // any other line: up to its LF                 read_to_lf
    kDone        // an event was handed out; the next call drops its line
};

// What stands just before the current payload byte.
enum quote : uint8_t { kNoQuote, kQuote, kQuoteCr };

// How the bytes just read end the line, if they do.
enum ending : uint8_t {
    kNotYet,
    kAtLf,      // at an LF, the last byte read
    kQuoteEol,  // at `"` EOL, the LF the last byte read; quote says where the `"` is
    kLostLf,    // at `"` CR, the byte after the CR not read (rule 3b)
    kMissed     // the last byte read shows that the count missed (rule 3c/3d)
};

constexpr char kTag[] = URC_TAG;
constexpr uint8_t kTagLen = sizeof(kTag) - 1;
constexpr uint8_t kLf = '\n';
constexpr uint8_t kCr = '\r';
// Payload offsets of the frame's LEN bytes.
constexpr int32_t kLenLow = offsetof(protocol_header_t, len);
constexpr int32_t kLenHigh = kLenLow + 1;

int32_t saturating_add(int32_t a, int32_t n) { return a > INT32_MAX - n ? INT32_MAX : a + n; }

int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

// The bytes a line may keep: the buffer less its NUL.
int32_t capacity(const urc_stream_t* s) { return s->buf_size - 1; }

// The current line's bytes in the buffer; the bytes held to read again follow.
int32_t stored(const urc_stream_t* s) { return min32(s->len, capacity(s)); }

void start_line(urc_stream_t* s)
{
    s->len = 0;
    s->state = kInTag;
    s->tag_pos = 0;
    s->quote = kNoQuote;
}

// Drops the finished line's bytes, moving the bytes held to read again to the
// front, and starts the next line.
void drop_line(urc_stream_t* s)
{
    if (s->held > 0) {
        memmove(s->buf, s->buf + stored(s), static_cast<size_t>(s->held));
    }
    start_line(s);
}

// Keeps what fits of the n new bytes at p.
void store(urc_stream_t* s, const uint8_t* p, int32_t n)
{
    const int32_t room = capacity(s) - s->len;
    // A byte put alone is stored without a call.
    if (room > 0 && n == 1) {
        s->buf[s->len] = static_cast<char>(*p);
    } else if (room > 0 && n > 0) {
        memcpy(s->buf + s->len, p, static_cast<size_t>(min32(n, room)));
    }
}

const uint8_t* find(const uint8_t* p, uint8_t c, int32_t n)
{
    return static_cast<const uint8_t*>(memchr(p, c, static_cast<size_t>(n)));
}

// The state functions: each reads bytes of the n at p (n >= 1) and returns how
// many it read; a line's bytes are stored, and its length advanced, after.

int32_t read_tag(urc_stream_t* s, const uint8_t* p, int32_t n)
{
    int32_t r = 0;
    while (r < n && s->tag_pos < kTagLen && p[r] == static_cast<uint8_t>(kTag[s->tag_pos])) {
        ++r;
        ++s->tag_pos;
    }
    if (s->tag_pos == kTagLen) {
        s->state = kHeader;
        urc_header_init(&s->header);
    } else if (r < n) {
        s->state = kOrdinary;  // the byte that differs is read as an ordinary line's
    }
    return r;
}

int32_t read_header(urc_stream_t* s, const uint8_t* p, int32_t n)
{
    const int32_t r = urc_header_scan(&s->header, p, n, s->len, 1);
    switch (urc_header_status(&s->header)) {
        case URC_HEADER_MORE:
            if (r < n) {
                s->state = kOrdinary;  // an LF inside the header
            }
            break;
        case URC_HEADER_REFUSED:
            s->state = kOrdinary;
            break;
        case URC_HEADER_PAYLOAD:
            s->payload_at = saturating_add(s->len, r);
            s->count = 0;
            s->state = kProbe;
            break;
        case URC_HEADER_LENGTH_FIELD:
            s->payload_at = saturating_add(s->len, r);
            s->count = s->header.length;
            s->state = kCounted;
            break;
    }
    return r;
}

// Without a length field the payload's first bytes give k: LEN when it begins
// with 55 AA and LEN is 10..300 (then a count), else 5 after 55 AA, else 0.
int32_t read_probe(urc_stream_t* s, const uint8_t* p)
{
    const int32_t offset = s->len - s->payload_at;
    const uint8_t b = p[0];
    if ((offset == 0 && b != 0x55) || (offset == 1 && b != 0xAA)) {
        s->state = kScan;  // k = 0: this byte is read there
        return 0;
    }
    if (offset == kLenLow) {
        s->count = b;
    } else if (offset == kLenHigh) {
        const int32_t frame_len = s->count | static_cast<int32_t>(static_cast<uint32_t>(b) << 8);
        const bool counted =
            frame_len >= PROTOCOL_MIN_FRAME_LEN && frame_len <= PROTOCOL_MAX_FRAME_LEN;
        s->count = frame_len;
        s->state = counted ? kCounted : kScan;  // kScan from offset 5: k = 5
    }
    return 1;
}

int32_t read_counted(urc_stream_t* s, const uint8_t* p, int32_t n, uint8_t* end)
{
    const int32_t need = s->count - (s->len - s->payload_at);
    if (need > 0) {
        return min32(n, need);  // the counted bytes, whatever they hold
    }
    if (p[0] == '"') {
        s->state = kAtCount;
    } else {
        s->quote = kNoQuote;
        *end = kMissed;
    }
    return 1;
}

int32_t read_at_count(urc_stream_t* s, const uint8_t* p, uint8_t* end)
{
    const uint8_t b = p[0];
    if (b == kLf) {
        s->quote = kQuote;
        *end = kQuoteEol;
    } else if (b == kCr) {
        s->state = kAtCountCr;
    } else {
        s->quote = b == '"' ? kQuote : kNoQuote;
        *end = kMissed;
    }
    return 1;
}

int32_t read_at_count_cr(urc_stream_t* s, const uint8_t* p, uint8_t* end)
{
    if (p[0] == kLf) {
        s->quote = kQuoteCr;
        *end = kQuoteEol;
        return 1;
    }
    *end = kLostLf;
    return 0;
}

int32_t read_scan(urc_stream_t* s, const uint8_t* p, int32_t n, uint8_t* end)
{
    if (s->quote == kNoQuote) {
        // Up to the next quote; an LF before it is a payload byte.
        const uint8_t* q = find(p, '"', n);
        if (q != p) {
            return q != nullptr ? static_cast<int32_t>(q - p) : n;
        }
    }
    const uint8_t b = p[0];
    if (b == kLf && s->quote != kNoQuote) {
        *end = kQuoteEol;
    } else if (b == '"') {
        s->quote = kQuote;
    } else {
        s->quote = b == kCr && s->quote == kQuote ? kQuoteCr : kNoQuote;
    }
    return 1;
}

int32_t read_to_lf(const uint8_t* p, int32_t n, uint8_t* end)
{
    const uint8_t* lf = find(p, kLf, n);
    if (lf == nullptr) {
        return n;
    }
    *end = kAtLf;
    return static_cast<int32_t>(lf - p) + 1;
}

int32_t read_bytes(urc_stream_t* s, const uint8_t* p, int32_t n, uint8_t* end)
{
    switch (s->state) {
        case kInTag:
            return read_tag(s, p, n);
        case kHeader:
            return read_header(s, p, n);
        case kProbe:
            return read_probe(s, p);
        case kCounted:
            return read_counted(s, p, n, end);
        case kAtCount:
            return read_at_count(s, p, end);
        case kAtCountCr:
            return read_at_count_cr(s, p, end);
        case kScan:
            return read_scan(s, p, n, end);
        default:  // kOrdinary, kCut
            return read_to_lf(p, n, end);
    }
}

// The endings: each fills event and returns true, or returns false when the
// line gives no event (then the next line has begun).

bool deliver(urc_stream_t* s, urc_event_kind_t kind, int32_t text_len, urc_event_t* event)
{
    event->kind = kind;
    if (kind == URC_EVENT_DROPPED) {
        event->text = nullptr;
        event->len = s->len;
    } else {
        s->buf[text_len] = '\0';
        event->text = s->buf;
        event->len = text_len;
    }
    s->state = kDone;
    return true;
}

// A notification ending at the quote before text_len; before_end is its byte
// count before the LF (before the byte after the CR, when the LF was lost).
bool end_notification(urc_stream_t* s, int32_t text_len, int32_t before_end, urc_event_t* event)
{
    if (before_end > capacity(s)) {
        return deliver(s, URC_EVENT_DROPPED, 0, event);
    }
    const int32_t payload_len = text_len - 1 - s->payload_at;
    const bool length_field = urc_header_status(&s->header) == URC_HEADER_LENGTH_FIELD;
    if (length_field && s->header.length != payload_len) {
        return deliver(s, URC_EVENT_LINE, text_len, event);
    }
    urc_recv_t* m = &event->message;
    m->topic = s->buf + s->header.topic_at;
    m->topic_len = s->header.topic_end - s->header.topic_at;
    m->payload = reinterpret_cast<const uint8_t*>(s->buf + s->payload_at);
    m->payload_len = payload_len;
    m->length_field = length_field ? s->header.length : -1;
    return deliver(s, URC_EVENT_MESSAGE, text_len, event);
}

// An ordinary line whose LF is its last byte read.
bool end_ordinary(urc_stream_t* s, urc_event_t* event)
{
    int32_t text_len = s->len - 1;
    if (text_len > capacity(s)) {
        return deliver(s, URC_EVENT_DROPPED, 0, event);
    }
    while (text_len > 0 && s->buf[text_len - 1] == '\r') {
        --text_len;
    }
    if (text_len == 0) {
        drop_line(s);
        return false;
    }
    return deliver(s, URC_EVENT_LINE, text_len, event);
}

// Ends the notification at the LF at line offset lf, the first of its payload:
// at the quote before it when `"` or `"` CR stands there, else as an ordinary
// line. The bytes after that LF are held to be read again.
bool cut_at(urc_stream_t* s, int32_t lf, urc_event_t* event)
{
    const int32_t read = s->len;
    s->len = lf + 1;
    s->held += read - s->len;
    const char* b = s->buf;
    if (s->len - 1 > capacity(s)) {
        return deliver(s, URC_EVENT_DROPPED, 0, event);
    }
    if (lf - 1 >= s->payload_at && b[lf - 1] == '"') {
        return end_notification(s, lf, lf, event);
    }
    if (lf - 2 >= s->payload_at && b[lf - 1] == '\r' && b[lf - 2] == '"') {
        return end_notification(s, lf - 1, lf, event);
    }
    return end_ordinary(s, event);
}

// The count missed: while the whole line is in the buffer it is cut at its
// payload's first LF, or at the next one; after it outgrew the buffer, the
// count is trusted and the line ends at the next `"` EOL.
bool missed(urc_stream_t* s, urc_event_t* event)
{
    if (s->len > capacity(s)) {
        s->state = kScan;
        return false;
    }
    const auto* payload = reinterpret_cast<const uint8_t*>(s->buf + s->payload_at);
    const uint8_t* lf = find(payload, kLf, s->len - s->payload_at);
    if (lf == nullptr) {
        s->state = kCut;
        return false;
    }
    return cut_at(s, s->payload_at + static_cast<int32_t>(lf - payload), event);
}

bool end_line(urc_stream_t* s, uint8_t end, urc_event_t* event)
{
    switch (end) {
        case kAtLf:
            return s->state == kCut ? cut_at(s, s->len - 1, event) : end_ordinary(s, event);
        case kQuoteEol:
            return end_notification(s, s->len - (s->quote == kQuoteCr ? 2 : 1), s->len - 1, event);
        case kLostLf:
            return end_notification(s, s->len - 1, s->len, event);
        default:  // kMissed
            return missed(s, event);
    }
}

// Reads the bytes held in the buffer, where they already stand, until an event.
bool read_held(urc_stream_t* s, urc_event_t* event)
{
    while (s->held > 0) {
        uint8_t end = kNotYet;
        const int32_t r =
            read_bytes(s, reinterpret_cast<const uint8_t*>(s->buf + s->len), s->held, &end);
        s->len += r;
        s->held -= r;
        if (end != kNotYet && end_line(s, end, event)) {
            return true;
        }
    }
    return false;
}

// Reads new bytes, storing them, until an event; returns the bytes read.
int32_t read_new(urc_stream_t* s, const uint8_t* data, int32_t len, urc_event_t* event)
{
    int32_t i = 0;
    while (i < len) {
        uint8_t end = kNotYet;
        const int32_t r = read_bytes(s, data + i, len - i, &end);
        store(s, data + i, r);
        s->len = saturating_add(s->len, r);
        i += r;
        if (end != kNotYet && end_line(s, end, event)) {
            break;
        }
    }
    return i;
}

// Where urc_stream_put may store a byte without a look: below offset k in a
// counted payload, in the topic, in an ordinary line, in a payload between
// quotes; never past the buffer, and never with bytes held. A quote always
// takes the long way; so do the bytes below quiet_low, here LF (and NUL) where
// they end or refuse the line.
void set_quiet(urc_stream_t* s)
{
    constexpr uint8_t kAboveLf = kLf + 1;
    int32_t end = 0;
    uint8_t low = 0;
    if (s->state == kCounted) {
        end = min32(saturating_add(s->payload_at, s->count), capacity(s));
    } else if (s->state == kScan && s->quote == kNoQuote) {
        end = capacity(s);
    } else if (s->state == kOrdinary || s->state == kCut ||
               (s->state == kHeader && urc_header_in_topic(&s->header) != 0)) {
        end = capacity(s);
        low = kAboveLf;
    }
    s->quiet_end = end;
    s->quiet_low = low;
}

void clear(urc_event_t* event)
{
    event->kind = URC_EVENT_NONE;
    event->text = nullptr;
    event->len = 0;
}

}  // namespace

int urc_stream_init(urc_stream_t* s, char* buf, int32_t buf_size)
{
    if (s == nullptr || buf == nullptr || buf_size < 2) {
        return -1;
    }
    s->buf = buf;
    s->buf_size = buf_size;
    s->held = 0;
    s->payload_at = 0;
    s->count = 0;
    urc_header_init(&s->header);
    start_line(s);
    set_quiet(s);
    return 0;
}

int32_t urc_stream_feed(urc_stream_t* s, const uint8_t* data, int32_t len, urc_event_t* event)
{
    if (s == nullptr || event == nullptr || len < 0 || (data == nullptr && len > 0)) {
        return -1;
    }
    clear(event);
    if (s->state == kDone) {
        drop_line(s);
    }
    int32_t used = 0;
    if (!read_held(s, event)) {
        used = read_new(s, data, len, event);
    }
    set_quiet(s);
    return used;
}

urc_event_kind_t urc_stream_put_slow(urc_stream_t* s, uint8_t byte, urc_event_t* event)
{
    if (s->state == kDone && s->held > 0) {
        // Events are still to be handed out: queue the byte behind their bytes,
        // which stay within the buffer less its last byte.
        drop_line(s);
        if (s->held >= capacity(s)) {
            clear(event);
            event->kind = URC_EVENT_DROPPED;
            event->len = s->held + 1;
            s->held = 0;
            set_quiet(s);
            return URC_EVENT_DROPPED;
        }
        s->buf[s->held++] = static_cast<char>(byte);
        urc_stream_feed(s, nullptr, 0, event);
        return event->kind;
    }
    if (s->state == kDone) {
        drop_line(s);
    }
    const int32_t used = read_new(s, &byte, 1, event);
    set_quiet(s);
    if (s->state != kDone) {
        return URC_EVENT_NONE;
    }
    if (used == 0) {
        // The byte after a lost LF begins the next line: hold it to read again.
        s->buf[stored(s) + s->held] = static_cast<char>(byte);
        ++s->held;
    }
    return event->kind;
}

int32_t urc_stream_reset(urc_stream_t* s)
{
    if (s == nullptr) {
        return 0;
    }
    const int32_t discarded = saturating_add(s->state == kDone ? 0 : s->len, s->held);
    s->held = 0;
    start_line(s);
    set_quiet(s);
    return discarded;
}
