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
//    urc_stream_put may still store alone (store_only_end - len):
//    open_store_only_window moves them from left into the store-only window,
//    close_store_only_window moves those not stored back on every entry.
//  - urc_stream_put stores alone only while len < store_only_end, which
//    open_store_only_window keeps within the buffer less its NUL, short of the
//    ring's end, at 0 when bytes are held, and where the state reads the byte
//    as a plain one; or, at a line's start and in the header outside the
//    topic, where no byte it stores can end the line, it stores them unread
//    from line offset payload_at on, and close_store_only_window turns them
//    into held bytes, read where they stand before any byte after them.

// The small helpers every path calls, inline also where -Os would call them;
// and the steps of the read loop kept out of it, where inlined they would
// leave it too few registers (Thumb-1 has eight).
#ifdef __GNUC__
#define MPARSE_INLINE inline __attribute__((always_inline))
#define MPARSE_OUT_OF_LINE __attribute__((noinline))
#else
#define MPARSE_INLINE inline
#define MPARSE_OUT_OF_LINE
#endif

namespace {

// Where the assembler stands in the current line. Each state's bytes are read
// by the one function named beside it.
enum state : uint8_t {
    kInTag,               // matching "+QMTRECV:", len characters so far     read_tag
    kHeader,              // the header, up to the payload's quote          read_header
    kTopic,               // ... inside the topic                           read_header
    kMarker0,             // payload offset 0 without a length field: 55    read_probe
    kMarker1,             // offset 1: AA                                   read_probe
    kVersion,             // offset 2: VER, not examined                    read_probe
    kLenLow,              // offset 3: LEN's low byte                       read_probe
    kLenHigh,             // offset 4: LEN's high byte                      read_probe
    kCounted,             // a counted payload before offset k              read_counted
    kAtCount,             // the byte after the `"` at offset k             read_after_quote
    kAtCountCr,           // the byte after `"` CR at offset k              read_after_quote
    kScanQuote,           // scanning, right after a `"`                    read_after_quote
    kScanQuoteCr,         // scanning, right after `"` CR                   read_after_quote
    kSeekQuote,           // seeking (rule 4), right after a `"`            read_after_quote
    kSeekQuoteCr,         // seeking, right after `"` CR                    read_after_quote
    kScan,                // up to the first `"` EOL                        read_scan
    kPrompt,              // a line that began with `>`: a space ends it    read_prompt
    kPastCount,           // length field, missed at offset k: offset k + 1 read_past_count
    kPastCountLast,       // ... the last byte before 3e looks back         read_past_count
    kPastCountLastQuote,  // ... the same, after a `"`                      read_past_count
    kSeekTag,             // the tag after a seek's LF, left its offset     read_seek_tag
    kCut,                 // a missed count: up to the first LF             read_to_lf
    kOrdinary,            // any other line: up to its LF                   read_to_lf
    kSeek,                // up to the first `"` EOL or an LF the tag follows (rule 4)  read_seek
    kDone                 // an event was handed out; the next call starts the next line
};

// How the bytes just read end the line, if they do.
enum ending : uint8_t {
    kNotYet,
    kAtLf,        // at an LF, the last byte read
    kQuoteLf,     // at `"` LF, the LF the last byte read
    kQuoteCrLf,   // at `"` CR LF, the LF the last byte read
    kLostLf,      // at `"` CR, the byte after the CR not read (rule 3b)
    kMissed,      // the last byte read shows that the count missed (rule 3c/3d)
    kRecount,     // the count missed in the length-field setting, offset k + 1 read (3e)
    kTagAfterLf,  // the tag after an LF in a seek, its last byte the last read (rule 4)
    kPromptEnd,   // `>` and a space at the line's start, the space the last byte read
    kEmpty        // the bytes read, from the line's start, were whole empty lines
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
// While the probe reads VER and LEN, left holds LEN's low byte and these
// marks of an LF among them, for rule 4's tag after an LF.
constexpr int32_t kLfAt2 = 1 << 8;      // VER is an LF
constexpr int32_t kLfAt2Plus = 1 << 9;  // ... and LEN's low byte a '+'
constexpr int32_t kLfAt3 = 1 << 10;     // LEN's low byte is an LF
// After a quote: the count's states first, each CR state right after its own.
static_assert(kAtCount == kCounted + 1 && kAtCountCr == kAtCount + 1 &&
                  kScanQuote == kAtCountCr + 1 && kScanQuoteCr == kScanQuote + 1 &&
                  kSeekQuote == kScanQuoteCr + 1 && kSeekQuoteCr == kSeekQuote + 1,
              "the states after a quote");
// The states open_store_only_window keeps open to the limit, as an ordinary
// line's: those from kCut on (kDone aside); the seek's too, whose LF goes to
// the slow path.
static_assert(kOrdinary == kCut + 1 && kSeek == kOrdinary + 1 && kDone == kSeek + 1,
              "the states read to an LF, last");
constexpr int32_t kNoBound = INT32_MAX;
// The state stays within 56 bytes where pointers have 32 bits.
static_assert(sizeof(void*) != 4 || sizeof(urc_stream_t) <= 56, "urc_stream_t within 56 bytes");
constexpr char kPromptText[] = "> ";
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

// The byte at line offset i (stored).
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

#ifdef __GNUC__
typedef uint32_t __attribute__((may_alias)) word_t;  // any object's bytes, a word at a time

// The word at p, which stands on a word.
MPARSE_INLINE word_t& word_at(const void* p)
{
    return *static_cast<word_t*>(const_cast<void*>(__builtin_assume_aligned(p, 4)));
}
#endif

// Copies n bytes and returns n, word by word between equally aligned ends (a chunk from an
// aligned ring into the aligned buffer), else four bytes at a step: smaller
// than the C library's memcpy, and as fast on the runs a chunk brings.
int32_t copy(char* to, const uint8_t* from, int32_t n)
{
    const uint8_t* const end = from + n;
#ifdef __GNUC__
    if (((reinterpret_cast<uintptr_t>(to) ^ reinterpret_cast<uintptr_t>(from)) & 3U) == 0) {
        for (; from != end && (reinterpret_cast<uintptr_t>(from) & 3U) != 0; ++from, ++to) {
            *to = static_cast<char>(*from);
        }
        for (; end - from >= 16; from += 16, to += 16) {  // four loads, then four stores
            const word_t a = word_at(from);
            const word_t b = word_at(from + 4);
            const word_t c = word_at(from + 8);
            const word_t d = word_at(from + 12);
            word_at(to) = a;
            word_at(to + 4) = b;
            word_at(to + 8) = c;
            word_at(to + 12) = d;
        }
        for (; end - from >= 4; from += 4, to += 4) {
            word_at(to) = word_at(from);
        }
    }
#endif
    for (; end - from >= 4; from += 4, to += 4) {
        to[0] = static_cast<char>(from[0]);
        to[1] = static_cast<char>(from[1]);
        to[2] = static_cast<char>(from[2]);
        to[3] = static_cast<char>(from[3]);
    }
    for (; from != end; ++from, ++to) {
        *to = static_cast<char>(*from);
    }
    return n;
}

// Keeps what fits of the n new bytes at p from line offset from on, in at
// most two pieces: before the ring's end and from its front.
MPARSE_OUT_OF_LINE void store(urc_stream_t* s, int32_t from, const uint8_t* p, int32_t n)
{
    const int32_t keep = min32(n, capacity(s) - from);
    if (keep <= 0) {
        return;
    }
    MPARSE_ASSERT(s->held == 0);
    MPARSE_COUNT_WORK(keep);
    const int32_t at = ring_pos(s, from);
    const int32_t first = min32(keep, s->buf_size - at);
    copy(buffer(s) + at, p, first);
    if (keep > first) {
        copy(buffer(s), p + first, keep - first);
    }
}

// The first c among the n bytes at p, or null. A byte loop: the runs searched
// are short, and the C library's word-wise search costs more flash than it
// saves here.
const uint8_t* find(const uint8_t* p, uint8_t c, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        if (p[i] == c) {
            MPARSE_COUNT_WORK(i + 1);
            return p + i;
        }
    }
    MPARSE_COUNT_WORK(n);
    return nullptr;
}

// The line offset of the first LF at line offsets from..to - 1 (all stored),
// or -1.
int32_t find_lf(const urc_stream_t* s, int32_t from, int32_t to)
{
    for (int32_t i = from; i < to; ++i) {
        if (byte_at(s, i) == kLf) {
            MPARSE_COUNT_WORK(i - from + 1);
            return i;
        }
    }
    MPARSE_COUNT_WORK(to - from);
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

// Rule 1: an ordinary line's bytes, up to and with its LF.

int32_t read_to_lf(const uint8_t* p, int32_t n, uint8_t* end)
{
    const uint8_t* lf = find(p, kLf, n);
    if (lf == nullptr) {
        return n;
    }
    *end = kAtLf;
    return static_cast<int32_t>(lf - p) + 1;
}

// The bytes at a line's start that are whole empty lines: CRs and LFs up to
// the last LF among them, short of a line of more CRs than the buffer keeps
// (that one is DROPPED). Runs of them give no event, one call for a run
// (rules 1 and 6).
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
    if (s->len == 0 && p[0] == '>') {
        s->state = kPrompt;  // a space next is the modem's prompt
        return 1;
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

// Rule 2: the header through the grammar, no further than the setting's
// longest; a header of the form the setting refuses makes the line ordinary.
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
    uint8_t next = kOrdinary;  // refused, of the form the setting refuses, an LF
                               // inside it, or the longest reached
    if (status == URC_HEADER_MORE) {
        if (r == n) {
            next = urc_header_in_topic(&h) != 0 ? kTopic : kHeader;
        }
    } else if (status != URC_HEADER_REFUSED &&
               s->form != (status == URC_HEADER_LENGTH_FIELD ? URC_FORM_PLAIN : URC_FORM_LENGTH) &&
               (status != URC_HEADER_LENGTH_FIELD || h.length <= s->max_payload)) {
        s->payload_at = saturating_add(s->len, r);
        next = status == URC_HEADER_LENGTH_FIELD ? kCounted : kMarker0;  // left holds the field
    }
    s->state = next;
    return r;
}

// Rules 3 and 4: without a length field the payload's first bytes give k: LEN
// when it begins with 55 AA and LEN is 10..300 (then a count), else 5 after
// 55 AA, else 0.
int32_t read_probe(urc_stream_t* s, const uint8_t* p, int32_t n)
{
    for (int32_t r = 0; r < n; ++r) {
        const uint8_t st = s->state;
        const uint8_t b = p[r];
        if (st <= kMarker1) {
            if (b != (st == kMarker0 ? 0x55 : 0xAA)) {
                s->state = kSeek;  // k = 0: this byte is read there
                MPARSE_COUNT_WORK(r);
                return r;
            }
        } else if (st == kVersion) {
            s->left = b == kLf ? kLfAt2 : 0;
        } else if (st == kLenLow) {
            const bool plus_after_lf = (s->left & kLfAt2) != 0 && b == '+';
            s->left = b | (plus_after_lf ? kLfAt2Plus : 0) | (b == kLf ? kLfAt3 : 0);
        } else if (st == kLenHigh) {
            const int32_t flags = s->left;
            const int32_t frame_len =
                (flags & 0xFF) | static_cast<int32_t>(static_cast<uint32_t>(b) << 8);
            s->left = frame_len - kProbeLen;
            s->state = kCounted;
            if (frame_len < PROTOCOL_MIN_FRAME_LEN || frame_len > PROTOCOL_MAX_FRAME_LEN) {
                // No count (k = 5): the seek from offset 5, or the tag after
                // an LF among VER and LEN, as far as it came (rule 4).
                int32_t back = -1;  // the LF's offset before this byte's
                if (b == kLf) {
                    back = 0;
                } else if ((flags & kLfAt3) != 0 && b == '+') {
                    back = 1;
                } else if ((flags & kLfAt2Plus) != 0 && b == 'Q') {
                    back = 2;
                }
                const int32_t here = saturating_add(s->len, r);
                s->state = kSeek;
                if (back >= 0 && here <= capacity(s) - kTagLen - 1 + back) {
                    s->state = kSeekTag;
                    s->left = here - back;
                }
            }
            MPARSE_COUNT_WORK(r + 1);
            return r + 1;
        }
        s->state = static_cast<uint8_t>(st + 1);
    }
    MPARSE_COUNT_WORK(n);
    return n;
}

// Rule 3: a count's payload bytes before offset k, whatever they hold; the
// byte at k shows whether it lands (3a, 3b) or missed (3c, 3d, 3e).
int32_t read_counted(urc_stream_t* s, const uint8_t* p, int32_t n, uint8_t* end)
{
    if (s->left > 0) {
        const int32_t r = min32(n, s->left);  // the counted bytes, whatever they hold
        s->left -= r;
        return r;
    }
    if (p[0] == '"') {
        s->state = kAtCount;
    } else if (s->form == URC_FORM_LENGTH && s->len <= capacity(s) - 3) {
        s->state = kPastCount;  // 3e looks back once offset k + 2 is read
    } else if (s->form == URC_FORM_LENGTH && s->len <= capacity(s) - 2) {
        s->state = kPastCountLast;  // ... or k + 1, all the buffer holds
    } else {
        s->state = kScan;  // should the count be trusted, the scan starts after this byte
        *end = kMissed;
    }
    return 1;
}

// The bytes after a count that missed in the length-field setting, up to
// offset k + 2 (or k + 1): 3e looks back from the last of them; should it find
// no LF, the scan (3d) goes on from there, in the state these bytes leave it.
int32_t read_past_count(urc_stream_t* s, uint8_t b, uint8_t* end)
{
    const uint8_t st = s->state;
    if (st == kPastCount) {
        s->state = b == '"' ? kPastCountLastQuote : kPastCountLast;
        return 1;
    }
    s->state =
        b == '"' ? kScanQuote : (b == kCr && st == kPastCountLastQuote ? kScanQuoteCr : kScan);
    *end = kRecount;
    return 1;
}

// The bytes a modem line begins with after a notification: a result code
// (OK, ERROR), an echo (AT), a notification (+), the prompt (>), an empty line
// (CR). After `"` CR at offset k, such a byte begins the next line (the LF was
// lost); any other is the LF, changed on the line (rule 3b).
bool begins_line(uint8_t b)
{
    return b == '+' || b == '>' || b == 'A' || b == 'E' || b == 'O' || b == kCr;
}

// Rule 1: the byte after a `>` at the line's start: a space makes the prompt;
// any other byte is read as an ordinary line's.
int32_t read_prompt(urc_stream_t* s, const uint8_t* p, int32_t n, uint8_t* end)
{
    if (p[0] == ' ') {
        *end = kPromptEnd;
        return 1;
    }
    s->state = kOrdinary;
    return read_to_lf(p, n, end);
}

// The bytes after a quote: at offset k (the count's), in a scan or in a seek.
// `"` EOL ends the line; `"` CR waits for its LF, which at offset k may be
// lost; any other byte shows a count that missed, or goes back to the scan or
// the seek. Rules 3a (the count lands), 3b (`"` CR at offset k), 3c, 3d and
// 3e (a count that missed at k + 1), 4 (the seek's `"` EOL).
int32_t read_after_quote(urc_stream_t* s, uint8_t b, uint8_t* end)
{
    const uint8_t st = s->state;
    const bool at_count = st <= kAtCountCr;
    const bool after_cr = st == kAtCountCr || st == kScanQuoteCr || st == kSeekQuoteCr;
    if (b == kLf) {
        *end = after_cr ? kQuoteCrLf : kQuoteLf;
        return 1;
    }
    if (after_cr && at_count) {
        // 3b: a byte a modem line begins with after a lost LF; any other is the
        // LF, changed on the line, and ends the line as one.
        if (begins_line(b)) {
            *end = kLostLf;
            return 0;
        }
        *end = kQuoteCrLf;
        return 1;
    }
    if (b == kCr && !after_cr) {
        s->state = static_cast<uint8_t>(st + 1);
        return 1;
    }
    if (st >= kSeekQuote) {
        s->state = b == '"' ? kSeekQuote : kSeek;
        return 1;
    }
    s->state = b == '"' ? kScanQuote : kScan;
    if (at_count) {
        // The count missed at offset k + 1, just read. In the length-field
        // setting 3e looks back from offset k + 2 when the line through it
        // fits, else from here when the line through this byte does.
        *end = kMissed;
        if (s->form == URC_FORM_LENGTH && s->len <= capacity(s) - 2) {
            s->state = b == '"' ? kPastCountLastQuote : kPastCountLast;
            *end = kNotYet;
        } else if (s->form == URC_FORM_LENGTH && s->len < capacity(s)) {
            *end = kRecount;
        }
    }
    return 1;
}

// Rule 3d: up to and with the next quote; an LF before it is a payload byte.
int32_t read_scan(urc_stream_t* s, const uint8_t* p, int32_t n)
{
    const uint8_t* q = find(p, '"', n);
    if (q == nullptr) {
        return n;
    }
    s->state = kScanQuote;
    return static_cast<int32_t>(q - p) + 1;
}

// Rule 4 in the plain and either settings: up to and with the next quote, or
// the next LF after which the line through the tag still fits the buffer.
int32_t read_seek(urc_stream_t* s, const uint8_t* p, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (b == '"') {
            MPARSE_COUNT_WORK(i + 1);
            s->state = kSeekQuote;
            return i + 1;
        }
        if (b == kLf && s->len <= capacity(s) - kTagLen - 1 - i) {
            MPARSE_COUNT_WORK(i + 1);
            s->state = kSeekTag;
            s->left = s->len + i;  // the LF's offset, for the tag
            return i + 1;
        }
    }
    MPARSE_COUNT_WORK(n);
    return n;
}

// Rule 4: the tag after the seek's LF: a byte that differs is read by the seek.
int32_t read_seek_tag(urc_stream_t* s, uint8_t b, uint8_t* end)
{
    const int32_t matched = s->len - s->left - 1;
    if (b != static_cast<uint8_t>(kTag[matched])) {
        s->state = kSeek;
        return 0;
    }
    if (matched + 1 == kTagLen) {
        *end = kTagAfterLf;
    }
    return 1;
}

// One dispatch to the state's function.
MPARSE_OUT_OF_LINE int32_t read_bytes(urc_stream_t* s, const uint8_t* p, int32_t n, uint8_t* end)
{
    MPARSE_COUNT_WORK(1);
    const uint8_t st = s->state;
    if (st == kCounted) {
        return read_counted(s, p, n, end);
    }
    if (st == kInTag) {
        return read_tag(s, p, n, end);
    }
    if (st <= kTopic) {
        return read_header(s, p, n);
    }
    if (st <= kLenHigh) {
        return read_probe(s, p, n);
    }
    if (st <= kSeekQuoteCr) {
        return read_after_quote(s, p[0], end);
    }
    if (st == kScan) {
        return read_scan(s, p, n);
    }
    if (st == kSeek) {
        return read_seek(s, p, n);
    }
    if (st >= kCut) {
        return read_to_lf(p, n, end);  // kCut, kOrdinary
    }
    if (st == kPrompt) {
        return read_prompt(s, p, n, end);
    }
    if (st == kSeekTag) {
        return read_seek_tag(s, p[0], end);
    }
    return read_past_count(s, p[0], end);  // kPastCount..
}

// The endings: each fills event and returns true, or returns false when the
// line gives no event (then the next line has begun).

// Rule 6: a line too long for the buffer, reported with its byte count.

bool drop(urc_stream_t* s, urc_event_t* event)
{
    event->kind = URC_EVENT_DROPPED;
    event->text = nullptr;
    event->len = s->len;
    s->state = kDone;
    return true;
}

// Hands out the line, its text_len bytes of text NUL-terminated (a text the
// ring's end splits is moved to the front first).
bool deliver(urc_stream_t* s, urc_event_kind_t kind, int32_t text_len, urc_event_t* event)
{
    // The NUL lands on the line's own EOL byte, or on the free position after
    // a line of buf_size - 1 bytes, never on a held byte.
    MPARSE_ASSERT(text_len < stored(s) || (text_len == capacity(s) && s->held == 0));
    if (text_len >= s->buf_size - s->line_at) {
        rotate_to_front(s);
    }
    s->line[text_len] = '\0';
    event->kind = kind;
    event->text = s->line;
    event->len = text_len;
    s->state = kDone;
    return true;
}

// A notification ending at the quote before text_len; before_end is its byte
// count before the LF (before the byte after the CR, when the LF was lost);
// landed when its count landed. DROPPED past the buffer (rule 6); a LINE when
// a length field's count did not land (rule 5).
bool end_notification(urc_stream_t* s, int32_t text_len, int32_t before_end, bool landed,
                      urc_event_t* event)
{
    if (before_end > capacity(s)) {
        return drop(s, event);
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

// An ordinary line whose LF is its last byte read: its text less the CRs
// before the LF, no event when empty (rule 1), DROPPED past the buffer (6).
bool end_ordinary(urc_stream_t* s, urc_event_t* event)
{
    int32_t text_len = s->len - 1;
    if (text_len > capacity(s)) {
        return drop(s, event);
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
// line. The bytes after that LF, all stored, are held to be read again
// (rule 3c).
bool cut_at(urc_stream_t* s, int32_t lf, urc_event_t* event)
{
    const int32_t taken = s->len;
    MPARSE_ASSERT(lf < taken && (lf == taken - 1 || taken <= capacity(s)));
    s->len = lf + 1;
    s->held += taken - s->len;
    if (lf > capacity(s)) {
        return drop(s, event);
    }
    const uint8_t before = lf - 1 >= s->payload_at ? byte_at(s, lf - 1) : 0;
    if (before == '"') {
        return end_notification(s, lf, lf, false, event);
    }
    if (before == kCr && lf - 2 >= s->payload_at && byte_at(s, lf - 2) == '"') {
        return end_notification(s, lf - 1, lf, false, event);
    }
    return end_ordinary(s, event);
}

// Ends the line at the LF at line offset lf as an ordinary one; the bytes
// after that LF, all stored, are held to be read again (rules 3e and 4).
bool cut_ordinary(urc_stream_t* s, int32_t lf, urc_event_t* event)
{
    const int32_t taken = s->len;
    MPARSE_ASSERT(lf < taken && taken <= capacity(s));
    s->len = lf + 1;
    s->held += taken - s->len;
    return end_ordinary(s, event);
}

// An LF at line offset i of the payload that ends a `"` EOL of the payload.
bool ends_quote_eol(const urc_stream_t* s, int32_t i)
{
    const int32_t from = s->payload_at;
    const uint8_t before = i - 1 >= from ? byte_at(s, i - 1) : 0;
    return before == '"' || (before == kCr && i - 2 >= from && byte_at(s, i - 2) == '"');
}

// The tag at line offsets at.. (stored).
bool tag_at(const urc_stream_t* s, int32_t at, int32_t limit)
{
    int32_t m = 0;
    while (m < kTagLen && at + m < limit && byte_at(s, at + m) == static_cast<uint8_t>(kTag[m])) {
        ++m;
    }
    MPARSE_COUNT_WORK(m + 1);
    return m == kTagLen;
}

// Whether the bytes from line offset at (a tag's first byte) up to offset
// before hold a header the setting takes whose count reaches offset before or
// beyond (rule 3e's next notification).
MPARSE_OUT_OF_LINE bool counts_to(const urc_stream_t* s, int32_t at, int32_t before)
{
    urc_header_t h;
    urc_header_init(&h);
    int32_t i = at + kTagLen;
    while (i < before && urc_header_status(&h) == URC_HEADER_MORE) {
        const int32_t pos = ring_pos(s, i);
        const int32_t n = min32(before - i, s->buf_size - pos);
        const int32_t r =
            urc_header_scan(&h, reinterpret_cast<const uint8_t*>(buffer(s) + pos), n, i - at, 1);
        MPARSE_COUNT_WORK(r);
        i += r;
        if (r < n && urc_header_status(&h) == URC_HEADER_MORE) {
            return false;  // an LF
        }
    }
    return urc_header_status(&h) == URC_HEADER_LENGTH_FIELD && i - at <= s->header_max &&
           h.length <= s->max_payload && h.length >= before - i;
}

// Rule 3e: the count missed in the length-field setting and the line, read
// through payload offset k + 1, fits the buffer. It ends at the last `"` EOL
// of its payload, else its last LF; or, when no LF follows that one and the
// last LF the tag follows after the `"` EOL before it begins a notification
// that counts to that end, at that LF. With no LF the scan state the byte set
// reads on (3d).
MPARSE_OUT_OF_LINE bool recount(urc_stream_t* s, urc_event_t* event)
{
    MPARSE_ASSERT(s->len <= capacity(s));
    const int32_t from = s->payload_at;
    int32_t end = -1;
    int32_t highest = -1;
    int32_t i = s->len - 1;
    for (; i >= from; --i) {
        if (byte_at(s, i) != kLf) {
            continue;
        }
        highest = highest < 0 ? i : highest;
        if (ends_quote_eol(s, i)) {
            end = i;
            break;
        }
    }
    MPARSE_COUNT_WORK(s->len - i);
    end = end < 0 ? highest : end;
    if (end < 0) {
        return false;
    }
    if (end == highest) {
        int32_t ref = end;  // the end's quote, or a bare LF
        if (ends_quote_eol(s, end)) {
            ref = byte_at(s, end - 1) == '"' ? end - 1 : end - 2;
        }
        for (int32_t j = end - 1; j >= from; --j) {
            MPARSE_COUNT_WORK(1);
            if (byte_at(s, j) != kLf) {
                continue;
            }
            if (tag_at(s, j + 1, ref)) {
                end = counts_to(s, j + 1, ref) ? j : end;
                break;
            }
            if (ends_quote_eol(s, j)) {
                break;
            }
        }
    }
    return cut_ordinary(s, end, event);
}

// Rule 1: the prompt; its text is the constant "> ".
bool prompt(urc_stream_t* s, urc_event_t* event)
{
    event->kind = URC_EVENT_PROMPT;
    event->text = kPromptText;
    event->len = 2;
    s->state = kDone;
    return true;
}

// The count missed: in the plain and either settings, while the whole line is
// in the buffer, it is cut at its payload's first LF, or at the next one;
// otherwise the count is trusted and the scan state set by the caller reads on
// to the next `"` EOL (rules 3c and 3d).
bool missed(urc_stream_t* s, urc_event_t* event)
{
    // In the plain setting the buffer holds the longest header, 300 counted
    // bytes and the two that show a miss: rule 3d never applies there.
    MPARSE_ASSERT(s->form != URC_FORM_PLAIN || s->len <= capacity(s));
    if (s->form == URC_FORM_LENGTH || s->len > capacity(s)) {
        return false;
    }
    const int32_t lf = find_lf(s, s->payload_at, s->len);
    if (lf < 0) {
        s->state = kCut;
        return false;
    }
    return cut_at(s, lf, event);
}

MPARSE_OUT_OF_LINE bool end_line(urc_stream_t* s, uint8_t end, urc_event_t* event)
{
    const int32_t n = s->len;
    if (end == kAtLf) {
        return s->state == kCut ? cut_at(s, n - 1, event) : end_ordinary(s, event);
    }
    if (end == kEmpty) {
        next_line(s);
        return false;
    }
    if (end == kMissed) {
        return missed(s, event);
    }
    if (end == kRecount) {
        return recount(s, event);
    }
    if (end == kTagAfterLf) {
        return cut_ordinary(s, s->left, event);  // the tag is held
    }
    if (end == kPromptEnd) {
        return prompt(s, event);
    }
    // A quote ending: its count landed when it stands at offset k.
    const bool landed = s->state <= kAtCountCr;
    if (end == kQuoteLf) {
        return end_notification(s, n - 1, n - 1, landed, event);
    }
    if (end == kQuoteCrLf) {
        return end_notification(s, n - 2, n - 1, landed, event);
    }
    return end_notification(s, n - 1, n, true, event);  // kLostLf
}

// Reads the bytes held, where they stand, then new bytes of data, storing
// them, until an event or until both are used up; returns the new bytes read.
// New bytes are stored once for all the states that read them, before the
// line's ending looks at the buffer. Held bytes are read before any new byte,
// so that the events follow stream order however the bytes come (rule 7).
int32_t read(urc_stream_t* s, const uint8_t* data, int32_t len, urc_event_t* event)
{
    int32_t used = 0;
    for (;;) {
        uint8_t end = kNotYet;
        if (s->held > 0) {
            MPARSE_ASSERT(s->len + s->held <= capacity(s));
            const int32_t at = ring_pos(s, s->len);
            const int32_t r = read_bytes(s, reinterpret_cast<const uint8_t*>(buffer(s) + at),
                                         min32(s->held, s->buf_size - at), &end);
            s->held -= r;
            s->len += r;
        } else if (used == len) {
            return used;
        } else {
            const int32_t from = s->len;
            const int32_t first = used;
            do {
                const int32_t r = read_bytes(s, data + used, len - used, &end);
                used += r;
                s->len = saturating_add(s->len, r);
            } while (end == kNotYet && used < len);
            store(s, from, data + first, used - first);
        }
        if (end != kNotYet && end_line(s, end, event)) {
            return used;
        }
    }
}

// States in which urc_stream_put may store bytes unread: a line's start and
// the header outside the topic, where before a quote opens the topic or the
// payload only an LF ends a line, and an LF, a NUL and a quote always go to
// the slow path (but a line's very first byte goes to the slow path, where a
// `>` closes the window: a space after it ends the prompt); and a payload's
// first byte without a length field, from where the probe's bytes, any but a
// quote, end nothing: a count, or a seek that only a quote ends within them
// (an LF ends it only with the nine bytes of the tag after it).
MPARSE_INLINE bool stores_unread(uint8_t state) { return state <= kHeader || state == kMarker0; }

// Where urc_stream_put may store a byte without a look: below offset k in a
// counted payload (whose bytes it moves out of left), in the topic, in an
// ordinary line, in a payload between quotes; unread at a line's start and in
// the header (from payload_at, set here) and the probe's bytes (from
// payload_at, the payload's first byte); never past the buffer less its NUL,
// never across the ring's end, and never with bytes held. A quote always goes
// to the slow path; so do the bytes below store_only_min_byte, here LF (and
// NUL) where they end or refuse the line.
void open_store_only_window(urc_stream_t* s)
{
    // Bytes are held only while an event is out (kDone), which opens no
    // window; the limit of 0 for held bytes is the guard behind that.
    MPARSE_ASSERT(s->held == 0 || s->state == kDone);
    const int32_t limit = s->held > 0 ? 0 : min32(capacity(s), s->buf_size - s->line_at);
    const uint8_t st = s->state;
    int32_t end = limit;
    uint8_t low = kAboveLf;
    if (st == kCounted) {
        int32_t moved = min32(s->left, limit - s->len);  // out of the count into the window
        moved = moved > 0 ? moved : 0;
        s->left -= moved;
        end = s->len + moved;
        low = 0;
    } else if (st == kScan) {
        low = 0;
    } else if (st == kTopic) {
        end = min32(limit, s->header_max);
    } else if (st == kMarker0) {
        MPARSE_ASSERT(s->payload_at == s->len);  // the bytes stored unread begin there
        end = min32(limit, s->len + kProbeLen);
        low = 0;
    } else if (stores_unread(st)) {
        s->payload_at = s->len;  // the bytes stored unread begin here
        if (st == kInTag && s->len == 0) {
            end = 0;  // the line's first byte is looked at: `>` may begin the prompt
        }
    } else if (st < kCut || st == kDone) {
        end = 0;  // kCut, kOrdinary and kSeek keep the limit (an LF goes to the slow path)
    }
    MPARSE_ASSERT(end <= limit || (st == kCounted && end == s->len));
    s->store_only_end = end;
    s->store_only_min_byte = low;
}

#ifdef MPARSE_CHECKS
// The bytes urc_stream_put stored unread, now held, end nothing when they are
// read: a copy of s reads them (reading writes nothing into the buffer).
void check_unread(const urc_stream_t* s)
{
    const uint64_t work = urc_stream_work;
    urc_stream_t t = *s;
    while (t.held > 0) {
        const int32_t at = ring_pos(&t, t.len);
        uint8_t end = kNotYet;
        const int32_t r = read_bytes(&t, reinterpret_cast<const uint8_t*>(buffer(&t) + at),
                                     min32(t.held, t.buf_size - at), &end);
        MPARSE_ASSERT(end == kNotYet && r <= t.held);
        t.len += r;
        t.held -= r;
    }
    urc_stream_work = work;
}
#endif

// Closes the window open_store_only_window opened: the counted bytes moved
// there that urc_stream_put did not store go back to left, and the bytes it
// stored unread become held bytes. Every entry calls it first.
void close_store_only_window(urc_stream_t* s)
{
    if (s->state == kCounted) {
        MPARSE_ASSERT(s->len <= s->store_only_end);
        s->left += s->store_only_end - s->len;
    } else if (stores_unread(s->state) && s->len > s->payload_at) {
        MPARSE_ASSERT(s->held == 0 && s->len <= s->store_only_end);
        s->held = s->len - s->payload_at;
        s->len = s->payload_at;
#ifdef MPARSE_CHECKS
        check_unread(s);
#endif
    }
    s->store_only_end = s->len;
}

void clear(urc_event_t* event)
{
    event->kind = URC_EVENT_NONE;
    event->text = nullptr;
    event->len = 0;
}

void setup(urc_stream_t* s, char* buf, int32_t buf_size, uint8_t form, int32_t header_max,
           int32_t max_payload)
{
    s->max_payload = max_payload;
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
    open_store_only_window(s);
}

#ifdef MPARSE_CHECKS
// Whether the slow path, in a copy of s, reads byte alone as a plain byte of
// the line: consumed, ending nothing, changing no state; for a counted
// payload, one byte less of the count (after the window's counted bytes are moved
// back).
bool slow_path_reads_plainly(const urc_stream_t* s, uint8_t byte)
{
    const uint64_t work = urc_stream_work;
    urc_stream_t t = *s;
    close_store_only_window(&t);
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
    const uint8_t st = s->state;
    const bool counted = st == kCounted && s->left > 0;
    if (!counted && !((st == kScan || st == kSeek) && byte != '"') &&
        !((st == kOrdinary || st == kCut) && byte != kLf)) {
        return false;
    }
    MPARSE_ASSERT(st != kCounted || s->store_only_end == s->len);
    MPARSE_ASSERT(slow_path_reads_plainly(s, byte));  // only what the slow path reads so
    MPARSE_COUNT_WORK(1);
    if (counted) {
        --s->left;
        ++s->store_only_end;  // no counted byte in the window: it stays shut at len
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

// urc_stream_feed past its quick case: out of line, so that the quick case
// saves no registers.
MPARSE_OUT_OF_LINE int32_t feed_slow(urc_stream_t* s, const uint8_t* data, int32_t len,
                                     urc_event_t* event)
{
    close_store_only_window(s);
    if (s->state == kDone) {
        next_line(s);
    }
    const int32_t used = read(s, data, len, event);
    open_store_only_window(s);
    return used;
}

}  // namespace

int urc_stream_init(urc_stream_t* s, char* buf, int32_t buf_size)
{
    if (s == nullptr || buf == nullptr || buf_size < 2) {
        return -1;
    }
    setup(s, buf, buf_size, URC_FORM_EITHER, INT32_MAX, kNoBound);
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
    setup(s, buf, buf_size, static_cast<uint8_t>(form), header_max, kNoBound);
    return 0;
}

int urc_stream_init_bounded(urc_stream_t* s, char* buf, int32_t buf_size, urc_form_t form,
                            int32_t max_topic_len, int32_t max_payload)
{
    if (s == nullptr || buf == nullptr || max_topic_len < 0 || max_payload < 0) {
        return -1;
    }
    if (!is_form(form) || form == URC_FORM_PLAIN) {
        return -1;
    }
    // The longest header and the buffer, in 64 bits: neither bound overflows.
    const int64_t header_max = static_cast<int64_t>(URC_STREAM_HEADER_MAX_BOUNDED(
        static_cast<int64_t>(max_topic_len), static_cast<int64_t>(max_payload)));
    int64_t need = header_max + max_payload + 3;
    if (form == URC_FORM_EITHER) {
        const int64_t frames = static_cast<int64_t>(max_topic_len) + URC_STREAM_BUF_SIZE(0);
        need = need > frames ? need : frames;
    }
    if (buf_size < need) {
        return -1;
    }
    setup(s, buf, buf_size, static_cast<uint8_t>(form),
          form == URC_FORM_LENGTH ? static_cast<int32_t>(header_max) : INT32_MAX, max_payload);
    return 0;
}

int32_t urc_stream_feed(urc_stream_t* s, const uint8_t* data, int32_t len, urc_event_t* event)
{
    if (s == nullptr || event == nullptr || len < 0 || (data == nullptr && len > 0)) {
        return -1;
    }
    clear(event);
    // Inside a counted payload's window the bytes need only storing: they
    // change nothing else, and the window stays open as it stands.
    const int32_t at = s->len;
    if (s->state == kCounted && len > 0 && len <= s->store_only_end - at) {
        MPARSE_COUNT_WORK(len);
        s->len = at + len;
        return copy(s->line + at, data, len);
    }
    return feed_slow(s, data, len, event);
}

urc_event_kind_t urc_stream_put_slow(urc_stream_t* s, uint8_t byte, urc_event_t* event)
{
    if (s->len < s->store_only_end && s->state == kCounted) {
        // A quote among the counted bytes: stored as the inline part stores
        // the others, the window left as it stands.
        MPARSE_STREAM_CHECK_STORE_ONLY(s, byte);
        s->line[s->len++] = static_cast<char>(byte);
        return URC_EVENT_NONE;
    }
    if (s->len == 0 && s->state == kInTag && byte > kCr && byte != '>' && byte != '"' &&
        s->held == 0) {
        // A line's first byte that begins no prompt and no empty line: stored
        // unread, as the window open_store_only_window opens after it would store it.
        MPARSE_COUNT_WORK(1);
        s->line[0] = static_cast<char>(byte);
        s->len = 1;
        open_store_only_window(s);
        s->payload_at = 0;  // the bytes stored unread begin with this one
        return URC_EVENT_NONE;
    }
    if (count_past_buffer(s, byte)) {
        return URC_EVENT_NONE;
    }
    close_store_only_window(s);
    int32_t n = 1;
    if (s->state == kDone) {
        next_line(s);
        if (s->held > 0) {
            // Events are still to be handed out: queue the byte behind their
            // bytes, which stay within the buffer less its last byte.
            if (s->held >= capacity(s)) {
                event->kind = URC_EVENT_DROPPED;
                event->text = nullptr;
                event->len = s->held + 1;
                s->held = 0;
                start_line(s, 0);
                open_store_only_window(s);
                return URC_EVENT_DROPPED;
            }
            buffer(s)[ring_pos(s, s->held)] = static_cast<char>(byte);
            ++s->held;
            n = 0;
        }
    }
    // Bytes stored unread are read first; they end nothing.
    if (read(s, &byte, n, event) < n && s->state == kDone) {
        // The byte after a lost LF begins the next line: hold it to read again.
        MPARSE_ASSERT(s->held == 0);
        buffer(s)[ring_pos(s, stored(s))] = static_cast<char>(byte);
        s->held = 1;
    }
    open_store_only_window(s);
    return s->state == kDone ? event->kind : URC_EVENT_NONE;
}

// Rule 8: the partial line and the held bytes are discarded.
int32_t urc_stream_reset(urc_stream_t* s)
{
    if (s == nullptr) {
        return 0;
    }
    const int32_t discarded = saturating_add(s->state == kDone ? 0 : s->len, s->held);
    s->held = 0;
    start_line(s, 0);
    open_store_only_window(s);
    return discarded;
}

#ifdef MPARSE_CHECKS
// The inline part of urc_stream_put is about to store byte alone: the slow
// path must read it so, or, stored unread, it must be no byte that could end
// the line (their reading is checked when close_store_only_window holds them); and the
// buffer must have its place.
void urc_stream_check_store_only(const urc_stream_t* s, uint8_t byte)
{
    if (stores_unread(s->state)) {
        MPARSE_ASSERT((byte > kLf || s->state == kMarker0) && byte != '"' &&
                      s->payload_at <= s->len);
    } else {
        MPARSE_ASSERT(slow_path_reads_plainly(s, byte));
    }
    MPARSE_ASSERT(s->held == 0 && s->len < capacity(s) && s->len < s->buf_size - s->line_at);
}
#endif
