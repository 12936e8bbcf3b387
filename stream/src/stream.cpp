#include "mparse/stream.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "checks.h"

#include "mparse/protocol.h"

#ifdef MPARSE_CHECKS
extern "C" {
uint64_t urc_stream_work = 0;
}
#endif

// The buffer's bookkeeping. The buffer is a ring of buf_size bytes starting at
// line - line_at; line offset i of the current line stands at ring position
// line_at + i, less buf_size past the end.
//  - The line keeps its first min(len, buf_size - 1) bytes (stored); len goes
//    on counting past them, saturating.
//  - held bytes, to be read again, follow the line's stored bytes in ring
//    order; while a line is read with bytes held, len + held <= buf_size - 1,
//    so one ring position is always free for a text's NUL.
//  - A line that starts with no bytes held starts at the buffer's front; one
//    that starts in held bytes starts where they stand, and a text that the
//    ring's end splits is rotated to the front when it is handed out, once.
//  - In a counted payload, what is left of the count is left plus the bytes
//    urc_stream_put may still store alone (quiet_end - len): set_quiet lends
//    them to the inline part, wake takes them back on every entry.
//  - urc_stream_put stores alone only while len < quiet_end, which set_quiet
//    keeps within the buffer less its NUL, short of the ring's end, at 0 when
//    bytes are held, and where the state reads the byte as a plain one.

// The small helpers every path calls, inline also where -Os would call them.
#ifdef __GNUC__
#define MPARSE_INLINE inline __attribute__((always_inline))
#else
#define MPARSE_INLINE inline
#endif

namespace {

// Where the assembler stands in the current line. Each state's bytes are read
// by the one function named beside it.
enum state : uint8_t {
    kInTag,        // matching "+QMTRECV:", len characters so far     read_tag
    kHeader,       // the header, up to the payload's quote          read_header
    kTopic,        // ... inside the topic                           read_header
    kMarker0,      // payload offset 0 without a length field: 55    read_probe
    kMarker1,      // offset 1: AA                                   read_probe
    kVersion,      // offset 2: VER, not examined                    read_probe
    kLenLow,       // offset 3: LEN's low byte                       read_probe
    kLenHigh,      // offset 4: LEN's high byte                      read_probe
    kCounted,      // a counted payload before offset k              read_counted
    kAtCount,      // the byte after the `"` at offset k             read_at_count
    kAtCountCr,    // the byte after `"` CR at offset k              read_at_count_cr
    kScan,         // up to the first `"` EOL                        read_scan
    kScanQuote,    // ... right after a `"`                          read_scan_quote
    kScanQuoteCr,  // ... right after `"` CR                         read_scan_quote
    kCut,          // a missed count: up to the first LF             read_to_lf
    kOrdinary,     // any other line: up to its LF                   read_to_lf
    kDone          // an event was handed out; the next call starts the next line
};

// How the bytes just read end the line, if they do.
enum ending : uint8_t {
    kNotYet,
    kAtLf,       // at an LF, the last byte read
    kQuoteLf,    // at `"` LF, the LF the last byte read
    kQuoteCrLf,  // at `"` CR LF, the LF the last byte read
    kLostLf,     // at `"` CR, the byte after the CR not read (rule 3b)
    kMissed,     // the last byte read shows that the count missed (rule 3c/3d)
    kEmpty       // the bytes read, from the line's start, were whole empty lines
};

constexpr char kTag[] = URC_TAG;
constexpr int32_t kTagLen = sizeof(kTag) - 1;
constexpr uint8_t kLf = '\n';
constexpr uint8_t kCr = '\r';
constexpr uint8_t kAboveLf = kLf + 1;
// The probe's states read the frame's first bytes in this order.
static_assert(offsetof(protocol_header_t, len) == 3, "LEN follows HEAD and VER");
static_assert(kMarker1 == kMarker0 + 1 && kVersion == kMarker1 + 1 && kLenLow == kVersion + 1 &&
                  kLenHigh == kLenLow + 1,
              "the probe's states follow the frame's bytes");
constexpr int32_t kProbeLen = offsetof(protocol_header_t, len) + 2;
// The plain form's longest header lacks the length field and its comma.
constexpr int32_t kLengthFieldMax = 4;
// URC_STREAM_BUF_SIZE less the longest header: payload, `"`, CR and NUL.
constexpr int32_t kBufOverHeader = URC_STREAM_BUF_SIZE(0) - URC_STREAM_HEADER_MAX(0);
static_assert(kBufOverHeader == PROTOCOL_MAX_FRAME_LEN + 3, "the payload, `\"` CR and the NUL");

MPARSE_INLINE int32_t saturating_add(int32_t a, int32_t n)
{
    return a > INT32_MAX - n ? INT32_MAX : a + n;
}

MPARSE_INLINE int32_t min32(int32_t a, int32_t b) { return a < b ? a : b; }

// The bytes a line may keep: the buffer less its NUL.
MPARSE_INLINE int32_t capacity(const urc_stream_t* s) { return s->buf_size - 1; }

// The current line's bytes in the buffer.
MPARSE_INLINE int32_t stored(const urc_stream_t* s) { return min32(s->len, capacity(s)); }

MPARSE_INLINE char* buffer(const urc_stream_t* s) { return s->line - s->line_at; }

// The ring position of line offset i (0 <= i < buf_size).
MPARSE_INLINE int32_t ring_pos(const urc_stream_t* s, int32_t i)
{
    const int32_t to_end = s->buf_size - s->line_at;
    return i < to_end ? s->line_at + i : i - to_end;
}

MPARSE_INLINE uint8_t byte_at(const urc_stream_t* s, int32_t i)
{
    return static_cast<uint8_t>(buffer(s)[ring_pos(s, i)]);
}

// The grammar's progress, kept in the assembler's own fields.
urc_header_t header_of(const urc_stream_t* s)
{
    urc_header_t h;
    h.topic_at = s->topic_at;
    h.topic_end = s->topic_end;
    h.length = s->left;
    h.state = s->header_state;
    return h;
}

void keep_header(urc_stream_t* s, const urc_header_t& h)
{
    s->topic_at = h.topic_at;
    s->topic_end = h.topic_end;
    s->left = h.length;
    s->header_state = h.state;
}

// Starts a line at line offset 0 of ring position at.
void start_line(urc_stream_t* s, int32_t at)
{
    MPARSE_ASSERT(at >= 0 && at < s->buf_size);
    s->line = buffer(s) + at;
    s->line_at = at;
    s->len = 0;
    s->state = kInTag;
}

// Starts the line after the one handed out: where the held bytes begin, or at
// the buffer's front when none are held.
void next_line(urc_stream_t* s)
{
    MPARSE_ASSERT(s->held >= 0 && s->held <= capacity(s));
    start_line(s, s->held > 0 ? ring_pos(s, stored(s)) : 0);
}

// Keeps what fits of the n new bytes at p after the line's stored ones.
void store(urc_stream_t* s, const uint8_t* p, int32_t n)
{
    const int32_t keep = min32(n, capacity(s) - s->len);
    if (keep <= 0) {
        return;
    }
    MPARSE_ASSERT(s->held == 0);
    MPARSE_COUNT_WORK(keep);
    // Bytes that fit before the ring's end go after the line's own.
    const int32_t before_end = s->buf_size - s->line_at - s->len;
    if (keep == 1 && before_end > 0) {
        s->line[s->len] = static_cast<char>(*p);  // a byte put alone is stored without a call
        return;
    }
    char* b = buffer(s);
    const int32_t at = ring_pos(s, s->len);
    const int32_t first = min32(keep, s->buf_size - at);
    memcpy(b + at, p, static_cast<size_t>(first));
    if (keep > first) {
        memcpy(b, p + first, static_cast<size_t>(keep - first));
    }
}

const uint8_t* find(const uint8_t* p, uint8_t c, int32_t n)
{
    const auto* q = static_cast<const uint8_t*>(memchr(p, c, static_cast<size_t>(n)));
    MPARSE_COUNT_WORK(q != nullptr ? q - p + 1 : n);
    return q;
}

// The line offset of the first c at line offsets from..to - 1 (all stored),
// or -1.
int32_t find_in_line(const urc_stream_t* s, uint8_t c, int32_t from, int32_t to)
{
    const auto* b = reinterpret_cast<const uint8_t*>(buffer(s));
    const int32_t at = ring_pos(s, from);
    const int32_t first = min32(to - from, s->buf_size - at);
    const uint8_t* q = find(b + at, c, first);
    if (q != nullptr) {
        return from + static_cast<int32_t>(q - (b + at));
    }
    if (to - from > first) {
        q = find(b, c, to - from - first);
        if (q != nullptr) {
            return from + first + static_cast<int32_t>(q - b);
        }
    }
    return -1;
}

void reverse(char* p, int32_t n)
{
    for (int32_t i = 0, j = n - 1; i < j; ++i, --j) {
        const char t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

// Rotates the ring so that the line starts at the buffer's front, the held
// bytes after it as before.
void rotate_to_front(urc_stream_t* s)
{
    char* b = buffer(s);
    reverse(b, s->line_at);
    reverse(s->line, s->buf_size - s->line_at);
    reverse(b, s->buf_size);
    MPARSE_COUNT_WORK(s->buf_size);
    s->line = b;
    s->line_at = 0;
}

// The state functions: each reads bytes of the n at p (n >= 1) and returns how
// many it read; a line's bytes are stored, and its length advanced, after.

int32_t read_to_lf(const uint8_t* p, int32_t n, uint8_t* end);

// The bytes at a line's start that are whole empty lines: CRs and LFs up to
// the last LF among them, short of a line of more CRs than the buffer keeps
// (that one is DROPPED). Runs of them give no event, one call for a run.
int32_t empty_lines(const uint8_t* p, int32_t n, int32_t keep)
{
    int32_t whole = 0;
    for (int32_t i = 0; i < n && (p[i] == kLf || p[i] == kCr) && i - whole < keep; ++i) {
        if (p[i] == kLf) {
            whole = i + 1;
        }
    }
    MPARSE_COUNT_WORK(whole);
    return whole;
}

int32_t read_tag(urc_stream_t* s, const uint8_t* p, int32_t n, uint8_t* end)
{
    if (s->len == 0 && p[0] <= kCr) {
        const int32_t empty = empty_lines(p, n, capacity(s));
        if (empty > 0) {
            *end = kEmpty;
            return empty;
        }
    }
    int32_t r = 0;
    int32_t matched = s->len;
    while (r < n && matched < kTagLen && p[r] == static_cast<uint8_t>(kTag[matched])) {
        ++r;
        ++matched;
    }
    MPARSE_COUNT_WORK(r);
    if (matched == kTagLen) {
        s->state = kHeader;
        urc_header_t h;
        urc_header_init(&h);
        keep_header(s, h);
    } else if (r < n) {
        s->state = kOrdinary;  // the byte that differs is read as an ordinary line's
        return r + read_to_lf(p + r, n - r, end);
    }
    return r;
}

// The header through the grammar, no further than the setting's longest; a
// header of the form the setting refuses makes the line ordinary.
int32_t read_header(urc_stream_t* s, const uint8_t* p, int32_t n)
{
    const int32_t room = s->header_max == INT32_MAX ? n : s->header_max - s->len;
    if (room <= 0) {
        s->state = kOrdinary;  // longer than the modem writes: this byte is the line's
        return 0;
    }
    urc_header_t h = header_of(s);
    const int32_t r = urc_header_scan(&h, p, min32(n, room), s->len, 1);
    keep_header(s, h);
    MPARSE_COUNT_WORK(r);
    const urc_header_status_t status = urc_header_status(&h);
    const bool counted = status == URC_HEADER_LENGTH_FIELD;
    if (status == URC_HEADER_MORE) {
        s->state = urc_header_in_topic(&h) != 0 ? kTopic : kHeader;
        if (r < n) {
            s->state = kOrdinary;  // an LF inside the header, or the longest reached
        }
    } else if (status == URC_HEADER_REFUSED || (counted && s->form == URC_FORM_PLAIN) ||
               (!counted && s->form == URC_FORM_LENGTH)) {
        s->state = kOrdinary;
    } else {
        s->payload_at = saturating_add(s->len, r);
        s->state = counted ? kCounted : kMarker0;  // left holds the length field
    }
    return r;
}

// Without a length field the payload's first bytes give k: LEN when it begins
// with 55 AA and LEN is 10..300 (then a count), else 5 after 55 AA, else 0.
int32_t read_probe(urc_stream_t* s, uint8_t b)
{
    switch (s->state) {
        case kMarker0:
        case kMarker1:
            if (b != (s->state == kMarker0 ? 0x55 : 0xAA)) {
                s->state = kScan;  // k = 0: this byte is read there
                return 0;
            }
            break;
        case kLenLow:
            s->left = b;
            break;
        case kLenHigh: {
            const int32_t frame_len = s->left | static_cast<int32_t>(static_cast<uint32_t>(b) << 8);
            if (frame_len < PROTOCOL_MIN_FRAME_LEN || frame_len > PROTOCOL_MAX_FRAME_LEN) {
                s->state = kScan;  // from offset 5: k = 5
                return 1;
            }
            s->left = frame_len - kProbeLen;
            s->state = kCounted;
            return 1;
        }
        default:  // kVersion
            break;
    }
    ++s->state;
    return 1;
}

int32_t read_counted(urc_stream_t* s, const uint8_t* p, int32_t n, uint8_t* end)
{
    if (s->left > 0) {
        const int32_t r = min32(n, s->left);  // the counted bytes, whatever they hold
        s->left -= r;
        return r;
    }
    if (p[0] == '"') {
        s->state = kAtCount;
    } else {
        s->state = kScan;  // should the count be trusted, the scan starts after this byte
        *end = kMissed;
    }
    return 1;
}

int32_t read_at_count(urc_stream_t* s, uint8_t b, uint8_t* end)
{
    if (b == kLf) {
        *end = kQuoteLf;
    } else if (b == kCr) {
        s->state = kAtCountCr;
    } else {
        s->state = b == '"' ? kScanQuote : kScan;
        *end = kMissed;
    }
    return 1;
}

int32_t read_at_count_cr(uint8_t b, uint8_t* end)
{
    if (b == kLf) {
        *end = kQuoteCrLf;
        return 1;
    }
    *end = kLostLf;
    return 0;
}

// Up to and with the next quote; an LF before it is a payload byte.
int32_t read_scan(urc_stream_t* s, const uint8_t* p, int32_t n)
{
    const uint8_t* q = find(p, '"', n);
    if (q == nullptr) {
        return n;
    }
    s->state = kScanQuote;
    return static_cast<int32_t>(q - p) + 1;
}

int32_t read_scan_quote(urc_stream_t* s, uint8_t b, uint8_t* end)
{
    if (b == kLf) {
        *end = s->state == kScanQuote ? kQuoteLf : kQuoteCrLf;
    } else if (b == '"') {
        s->state = kScanQuote;
    } else {
        s->state = b == kCr && s->state == kScanQuote ? kScanQuoteCr : kScan;
    }
    return 1;
}

int32_t read_to_lf(const uint8_t* p, int32_t n, uint8_t* end)
{
    // The end of a short line, without a call.
    constexpr int32_t kShort = 4;
    for (int32_t i = 0; i < n && i < kShort; ++i) {
        if (p[i] == kLf) {
            MPARSE_COUNT_WORK(i + 1);
            *end = kAtLf;
            return i + 1;
        }
    }
    if (n <= kShort) {
        MPARSE_COUNT_WORK(n);
        return n;
    }
    const uint8_t* lf = find(p + kShort, kLf, n - kShort);
    if (lf == nullptr) {
        return n;
    }
    *end = kAtLf;
    return static_cast<int32_t>(lf - p) + 1;
}

int32_t read_bytes(urc_stream_t* s, const uint8_t* p, int32_t n, uint8_t* end)
{
    MPARSE_COUNT_WORK(1);
    switch (s->state) {
        case kInTag:
            return read_tag(s, p, n, end);
        case kHeader:
        case kTopic:
            return read_header(s, p, n);
        case kMarker0:
        case kMarker1:
        case kVersion:
        case kLenLow:
        case kLenHigh:
            return read_probe(s, p[0]);
        case kCounted:
            return read_counted(s, p, n, end);
        case kAtCount:
            return read_at_count(s, p[0], end);
        case kAtCountCr:
            return read_at_count_cr(p[0], end);
        case kScan:
            return read_scan(s, p, n);
        case kScanQuote:
        case kScanQuoteCr:
            return read_scan_quote(s, p[0], end);
        default:  // kOrdinary, kCut
            return read_to_lf(p, n, end);
    }
}

// The endings: each fills event and returns true, or returns false when the
// line gives no event (then the next line has begun).

// Hands out the line, its text_len bytes of text NUL-terminated (a text the
// ring's end splits is moved to the front first).
bool deliver(urc_stream_t* s, urc_event_kind_t kind, int32_t text_len, urc_event_t* event)
{
    event->kind = kind;
    if (kind == URC_EVENT_DROPPED) {
        event->text = nullptr;
        event->len = s->len;
    } else {
        // The NUL lands on the line's own EOL byte, or on the free position
        // after a line of buf_size - 1 bytes, never on a held byte.
        MPARSE_ASSERT(text_len < stored(s) || (text_len == capacity(s) && s->held == 0));
        if (text_len >= s->buf_size - s->line_at) {
            rotate_to_front(s);
        }
        s->line[text_len] = '\0';
        event->text = s->line;
        event->len = text_len;
    }
    s->state = kDone;
    return true;
}

// A notification ending at the quote before text_len; before_end is its byte
// count before the LF (before the byte after the CR, when the LF was lost);
// landed when its count landed.
bool end_notification(urc_stream_t* s, int32_t text_len, int32_t before_end, bool landed,
                      urc_event_t* event)
{
    if (before_end > capacity(s)) {
        return deliver(s, URC_EVENT_DROPPED, 0, event);
    }
    const urc_header_t h = header_of(s);
    const bool length_field = urc_header_status(&h) == URC_HEADER_LENGTH_FIELD;
    // With a length field only a count that landed has the payload length it
    // announced: one that missed ends before offset k (3c) or after it (3d).
    if (length_field && !landed) {
        return deliver(s, URC_EVENT_LINE, text_len, event);
    }
    deliver(s, URC_EVENT_MESSAGE, text_len, event);
    const int32_t payload_len = text_len - 1 - s->payload_at;
    urc_recv_t* m = &event->message;
    m->topic = s->line + s->topic_at;
    m->topic_len = s->topic_end - s->topic_at;
    m->payload = reinterpret_cast<const uint8_t*>(s->line + s->payload_at);
    m->payload_len = payload_len;
    m->length_field = length_field ? payload_len : -1;
    return true;
}

// An ordinary line whose LF is its last byte read.
bool end_ordinary(urc_stream_t* s, urc_event_t* event)
{
    int32_t text_len = s->len - 1;
    if (text_len > capacity(s)) {
        return deliver(s, URC_EVENT_DROPPED, 0, event);
    }
    while (text_len > 0 && byte_at(s, text_len - 1) == kCr) {
        MPARSE_COUNT_WORK(1);
        --text_len;
    }
    if (text_len == 0) {
        next_line(s);
        return false;
    }
    return deliver(s, URC_EVENT_LINE, text_len, event);
}

// Ends the notification at the LF at line offset lf, the first of its payload:
// at the quote before it when `"` or `"` CR stands there, else as an ordinary
// line. The bytes after that LF, all stored, are held to be read again.
bool cut_at(urc_stream_t* s, int32_t lf, urc_event_t* event)
{
    const int32_t read = s->len;
    MPARSE_ASSERT(lf < read && (lf == read - 1 || read <= capacity(s)));
    s->len = lf + 1;
    s->held += read - s->len;
    if (s->len - 1 > capacity(s)) {
        return deliver(s, URC_EVENT_DROPPED, 0, event);
    }
    if (lf - 1 >= s->payload_at && byte_at(s, lf - 1) == '"') {
        return end_notification(s, lf, lf, false, event);
    }
    if (lf - 2 >= s->payload_at && byte_at(s, lf - 1) == kCr && byte_at(s, lf - 2) == '"') {
        return end_notification(s, lf - 1, lf, false, event);
    }
    return end_ordinary(s, event);
}

// The count missed: in the plain and either settings, while the whole line is
// in the buffer, it is cut at its payload's first LF, or at the next one;
// otherwise the count is trusted and the scan state set by the caller reads on
// to the next `"` EOL.
bool missed(urc_stream_t* s, urc_event_t* event)
{
    // In the plain setting the buffer holds the longest header, 300 counted
    // bytes and the two that show a miss: rule 3d never applies there.
    MPARSE_ASSERT(s->form != URC_FORM_PLAIN || s->len <= capacity(s));
    if (s->form == URC_FORM_LENGTH || s->len > capacity(s)) {
        return false;
    }
    const int32_t lf = find_in_line(s, kLf, s->payload_at, s->len);
    if (lf < 0) {
        s->state = kCut;
        return false;
    }
    return cut_at(s, lf, event);
}

bool end_line(urc_stream_t* s, uint8_t end, urc_event_t* event)
{
    switch (end) {
        case kAtLf:
            return s->state == kCut ? cut_at(s, s->len - 1, event) : end_ordinary(s, event);
        case kQuoteLf:
            return end_notification(s, s->len - 1, s->len - 1, s->state == kAtCount, event);
        case kQuoteCrLf:
            return end_notification(s, s->len - 2, s->len - 1, s->state == kAtCountCr, event);
        case kLostLf:
            return end_notification(s, s->len - 1, s->len, true, event);
        case kEmpty:
            next_line(s);
            return false;
        default:  // kMissed
            return missed(s, event);
    }
}

// Reads the bytes held in the buffer, where they stand, until an event.
bool read_held(urc_stream_t* s, urc_event_t* event)
{
    while (s->held > 0) {
        MPARSE_ASSERT(s->len + s->held <= capacity(s));
        const int32_t at = ring_pos(s, s->len);
        const auto* p = reinterpret_cast<const uint8_t*>(buffer(s) + at);
        uint8_t end = kNotYet;
        const int32_t r = read_bytes(s, p, min32(s->held, s->buf_size - at), &end);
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
// counted payload (whose bytes it lends from left), in the topic, in an
// ordinary line, in a payload between quotes; never past the buffer less its
// NUL, never across the ring's end, and never with bytes held. A quote always
// takes the long way; so do the bytes below quiet_low, here LF (and NUL)
// where they end or refuse the line.
void set_quiet(urc_stream_t* s)
{
    const int32_t limit = s->held > 0 ? 0 : min32(capacity(s), s->buf_size - s->line_at);
    int32_t end = 0;
    uint8_t low = 0;
    if (s->state == kCounted) {
        int32_t lent = min32(s->left, limit - s->len);
        lent = lent > 0 ? lent : 0;
        s->left -= lent;
        end = s->len + lent;
    } else if (s->state == kScan) {
        end = limit;
    } else if (s->state == kOrdinary || s->state == kCut) {
        end = limit;
        low = kAboveLf;
    } else if (s->state == kTopic) {
        end = min32(limit, s->header_max);
        low = kAboveLf;
    }
    MPARSE_ASSERT(end <= limit || (s->state == kCounted && end == s->len));
    s->quiet_end = end;
    s->quiet_low = low;
}

// Takes back from urc_stream_put what set_quiet lent it: the counted bytes it
// did not store. Every entry calls it first.
void wake(urc_stream_t* s)
{
    if (s->state == kCounted) {
        MPARSE_ASSERT(s->len <= s->quiet_end);
        s->left += s->quiet_end - s->len;
        s->quiet_end = s->len;
    }
}

void clear(urc_event_t* event)
{
    event->kind = URC_EVENT_NONE;
    event->text = nullptr;
    event->len = 0;
}

void setup(urc_stream_t* s, char* buf, int32_t buf_size, uint8_t form, int32_t header_max)
{
    s->line = buf;
    s->line_at = 0;
    s->buf_size = buf_size;
    s->form = form;
    s->header_max = header_max;
    s->held = 0;
    s->payload_at = 0;
    s->left = 0;
    s->topic_at = -1;
    s->topic_end = -1;
    s->header_state = 0;
    start_line(s, 0);
    set_quiet(s);
}

#ifdef MPARSE_CHECKS
// Whether the slow path, in a copy of s, reads byte alone as a plain byte of
// the line: consumed, ending nothing, changing no state; for a counted
// payload, one byte less of the count (after what set_quiet lent is taken
// back).
bool slow_path_reads_plainly(const urc_stream_t* s, uint8_t byte)
{
    const uint64_t work = urc_stream_work;
    urc_stream_t t = *s;
    wake(&t);
    const int32_t left = t.left;
    uint8_t end = kNotYet;
    const int32_t r = read_bytes(&t, &byte, 1, &end);
    urc_stream_work = work;
    return r == 1 && end == kNotYet && t.state == s->state && t.header_state == s->header_state &&
           t.topic_at == s->topic_at && t.topic_end == s->topic_end &&
           (s->state != kCounted || t.left == left - 1);
}
#endif

// A byte put past the buffer is only counted: in a counted payload, a scan
// or an ordinary line most such bytes change nothing else. True when byte was
// taken so.
MPARSE_INLINE bool count_past_buffer(urc_stream_t* s, uint8_t byte)
{
    if (s->len < capacity(s) || s->len == INT32_MAX || s->held > 0) {
        return false;
    }
    const bool counted = s->state == kCounted && s->left > 0;
    if (!counted && !(s->state == kScan && byte != '"') &&
        !((s->state == kOrdinary || s->state == kCut) && byte != kLf)) {
        return false;
    }
    MPARSE_ASSERT(s->state != kCounted || s->quiet_end == s->len);
    MPARSE_ASSERT(slow_path_reads_plainly(s, byte));  // only what the slow path reads so
    MPARSE_COUNT_WORK(1);
    if (counted) {
        --s->left;
        ++s->quiet_end;  // nothing lent: the window stays shut at len
    }
    ++s->len;
    return true;
}

// A C caller may pass any int as the form: compare the argument's bytes with
// the three forms', not its value, which C++ defines only up to 3 (and the
// enum may be a single byte, as on bare-metal Arm).
bool is_form(const urc_form_t& form)
{
    static const urc_form_t kForms[] = {URC_FORM_PLAIN, URC_FORM_LENGTH, URC_FORM_EITHER};
    for (const urc_form_t& f : kForms) {
        if (memcmp(&f, &form, sizeof form) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int urc_stream_init(urc_stream_t* s, char* buf, int32_t buf_size)
{
    if (s == nullptr || buf == nullptr || buf_size < 2) {
        return -1;
    }
    setup(s, buf, buf_size, URC_FORM_EITHER, INT32_MAX);
    return 0;
}

int urc_stream_init_form(urc_stream_t* s, char* buf, int32_t buf_size, urc_form_t form,
                         int32_t max_topic_len)
{
    if (s == nullptr || buf == nullptr || max_topic_len < 0) {
        return -1;
    }
    if (!is_form(form)) {
        return -1;
    }
    // buf_size < URC_STREAM_BUF_SIZE(max_topic_len), without overflowing.
    if (buf_size < URC_STREAM_BUF_SIZE(0) || max_topic_len > buf_size - URC_STREAM_BUF_SIZE(0)) {
        return -1;
    }
    int32_t header_max = INT32_MAX;
    if (form == URC_FORM_LENGTH) {
        header_max = URC_STREAM_HEADER_MAX(max_topic_len);
    } else if (form == URC_FORM_PLAIN) {
        header_max = URC_STREAM_HEADER_MAX(max_topic_len) - kLengthFieldMax;
    }
    setup(s, buf, buf_size, static_cast<uint8_t>(form), header_max);
    return 0;
}

int32_t urc_stream_feed(urc_stream_t* s, const uint8_t* data, int32_t len, urc_event_t* event)
{
    if (s == nullptr || event == nullptr || len < 0 || (data == nullptr && len > 0)) {
        return -1;
    }
    clear(event);
    wake(s);
    if (s->state == kDone) {
        next_line(s);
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
    if (count_past_buffer(s, byte)) {
        return URC_EVENT_NONE;
    }
    wake(s);
    if (s->state == kDone && s->held > 0) {
        // Events are still to be handed out: queue the byte behind their bytes,
        // which stay within the buffer less its last byte.
        next_line(s);
        if (s->held >= capacity(s)) {
            clear(event);
            event->kind = URC_EVENT_DROPPED;
            event->len = s->held + 1;
            s->held = 0;
            start_line(s, 0);
            set_quiet(s);
            return URC_EVENT_DROPPED;
        }
        buffer(s)[ring_pos(s, s->held)] = static_cast<char>(byte);
        ++s->held;
        urc_stream_feed(s, nullptr, 0, event);
        return event->kind;
    }
    if (s->state == kDone) {
        next_line(s);
    }
    MPARSE_ASSERT(s->held == 0);
    const int32_t used = read_new(s, &byte, 1, event);
    if (s->state == kDone && used == 0) {
        // The byte after a lost LF begins the next line: hold it to read again.
        buffer(s)[ring_pos(s, stored(s))] = static_cast<char>(byte);
        s->held = 1;
    }
    set_quiet(s);
    return s->state == kDone ? event->kind : URC_EVENT_NONE;
}

int32_t urc_stream_reset(urc_stream_t* s)
{
    if (s == nullptr) {
        return 0;
    }
    const int32_t discarded = saturating_add(s->state == kDone ? 0 : s->len, s->held);
    s->held = 0;
    start_line(s, 0);
    set_quiet(s);
    return discarded;
}

#ifdef MPARSE_CHECKS
// The inline part of urc_stream_put is about to store byte alone: the slow
// path must read it so, and the buffer have its place.
void urc_stream_check_quiet(const urc_stream_t* s, uint8_t byte)
{
    MPARSE_ASSERT(slow_path_reads_plainly(s, byte));
    MPARSE_ASSERT(s->held == 0 && s->len < capacity(s) && s->len < s->buf_size - s->line_at);
}
#endif
