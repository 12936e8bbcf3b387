// Cuts the modem's lines and receive notifications out of the UART byte stream.
//
// A line reader that ends at LF cuts a binary frame holding 0x0A, and one that
// ends at `"` CR LF cuts a frame holding 22 0D 0A. The assembler instead reads
// a notification's header, learns from it (or from the frame inside) how many
// payload bytes to pass, and checks that the closing quote stands there.
//
// The setting: the modem writes the form its configuration chose, and the
// assembler is told which (urc_stream_init_form), or reads both
// (urc_stream_init):
//   URC_FORM_PLAIN   +QMTRECV: <client>,<id>,"<topic>","<payload>"
//   URC_FORM_LENGTH  +QMTRECV: <client>,<id>,"<topic>",<length>,"<payload>"
//   URC_FORM_EITHER  both.
// A notification's header is its bytes from the tag through the payload's
// opening quote. The longest header the modem writes for a topic of t bytes,
// URC_STREAM_HEADER_MAX(t), is "+QMTRECV: " (10 bytes), a client index and a
// message id of up to 5 digits each, the topic and its two quotes, a length
// field of 3 digits (the payload is at most 300 bytes), the three commas and
// the payload's opening quote: t + 30 bytes. The plain form has no length
// field and no comma after it: t + 26 bytes.
//
// The rules (EOL is LF or CR LF; bytes may arrive in chunks of any size):
//  1. A line ends at an LF. Its text is the bytes before the LF less the CRs
//     directly before it. A line whose text is empty gives no event. The two
//     bytes `>` and a space at a line's start are the modem's prompt for a
//     payload: they end there as a PROMPT (text "> ", len 2), whether a
//     payload was asked for or not, and the next line begins after them. A
//     `>` anywhere else, or at a line's start before any byte but a space,
//     is an ordinary byte of its line.
//  2. A line that begins with "+QMTRECV:" and continues as urc_header_scan
//     reads it, up to the payload's opening quote, is a notification, unless
//     the setting refuses its header: the plain setting one with a length
//     field, the length-field setting one without, both a header longer
//     than the longest the modem writes in that form for a topic of
//     max_topic_len bytes, and, with a bound on the payload
//     (urc_stream_init_bounded), the length-field and either settings one
//     whose length field exceeds max_payload. Anything else is an ordinary
//     line and ends at its LF (an LF inside the header makes the line
//     ordinary).
//  3. The count k: the length field when there is one; else LEN when the
//     payload begins with 55 AA and LEN (payload offsets 3-4, little-endian) is
//     10..300. A notification with a count ends as follows.
//     a. The count lands: `"` EOL stands at payload offset k. It ends at that
//        quote, the EOL consumed.
//     b. The count lands but the LF was lost or changed: `"` CR and a byte
//        other than LF stand at offset k. It ends at that quote, the CR
//        consumed. When the byte after the CR is one a modem line begins with
//        here (`+`, `>`, `A`, `E`, `O` or CR: a notification, the prompt, an
//        echo, a result code, an empty line), the LF was lost and the next
//        line begins with that byte; any other byte is the LF, changed on the
//        line, and is consumed as it.
//     c. The count missed in the plain or the either setting, and the line up
//        to the byte that shows it (the byte at offset k when it is not `"`,
//        else the byte after that quote) fits the buffer: the line is cut at
//        the first LF of its payload. It is a notification ending at its quote
//        when `"` or `"` CR stands in the payload right before that LF, else an
//        ordinary line; every byte after that LF is read again as new input,
//        in stream order.
//     d. The count missed and neither 3c nor 3e applies (the line outgrew
//        the buffer): the count is trusted; the line ends at the first `"` EOL
//        at offset k or later.
//     e. The count missed in the length-field setting, and the line through
//        payload offset k + 2 (else k + 1) fits the buffer: the modem's count
//        was right, so bytes were lost or changed on the line. The bytes are
//        read through that offset (the window), and the notification really
//        ended at the last `"` EOL of its payload in the window (a lost byte
//        moves its closing quote before offset k); with none there, at the
//        last LF there. When no LF follows that end in the window, and the
//        last LF after the `"` EOL before it (or the payload's start) that
//        "+QMTRECV:" follows begins a header, as rule 2 reads it before that
//        end's quote (its LF, for a bare LF), whose count reaches that quote
//        or beyond, it ends at that LF instead (a lost run moved this
//        notification's end before the next one, which lies in the window
//        whole). The line ends at that LF as an ordinary line (a LINE, by
//        rule 5), and every byte after that LF is read again as new input, in
//        stream order. With no LF in the window, 3d.
//  4. Without a count, k is 5 when the payload begins with 55 AA, else 0; the
//     notification ends at the first `"` EOL at payload offset k or later. In
//     the plain and either settings it ends, if that comes first, at an LF of
//     its payload (at any offset) that "+QMTRECV:" follows, while the line
//     through that tag fits the buffer: an ordinary line ends at that LF, and
//     the tag begins the next line (so a stray notification line, cut short
//     by the modem or holding no frame, costs no notification after it).
//  5. A notification whose payload length differs from its length field is a
//     LINE, never a MESSAGE.
//  6. The buffer holds a text and its NUL. A line whose bytes before its LF
//     (before the byte after the CR, in 3b) exceed buf_size - 1 is read to its
//     end by these rules, not stored, and reported once as DROPPED with the
//     number of its bytes, its LF included.
//  7. The events are the same however the bytes are split into chunks or fed
//     one at a time. Each completed line gives one event, in stream order.
//  8. A reset discards the partial line and any bytes waiting to be read again.
//
// Where each rule is kept: the functions of lib/stream/src/stream.cpp, and of the
// reference model the tests hold it to (tests/stream_model.h); each row of
// tests/stream_test.cpp names the rules it holds.
//   1   read_tag, read_to_lf, empty_lines, end_ordinary; read_prompt, prompt
//       model: Model::line, Model::ordinary, Model::quote_eol
//   2   read_tag, read_header (urc_header_scan)    model: Model::header
//   3   read_header (the length field), read_probe (LEN), read_counted
//       model: Model::payload
//   3a  read_after_quote, end_line, end_notification
//       model: Model::payload ("the count lands")
//   3b  read_after_quote, begins_line, end_line (the byte after the CR held)
//       model: Model::payload (`"` CR and no LF)
//   3c  read_counted, read_after_quote, missed, find_lf, cut_at
//       model: Model::payload (the cut at the first LF)
//   3d  missed (the count trusted), read_scan     model: Model::scan
//   3e  read_past_count, recount, ends_quote_eol, tag_at, counts_to,
//       cut_ordinary                              model: Model::recount_end
//   4   read_probe (k 0 or 5), read_seek, read_seek_tag, read_after_quote,
//       cut_ordinary                              model: Model::scan (seek)
//   5   end_notification                          model: Model::notification
//   6   capacity, store, drop, end_notification, end_ordinary, cut_at,
//       count_past_buffer                         model: Model::ordinary,
//       Model::notification, Model::dropped
//   7   read (held bytes before new ones), urc_stream_feed, urc_stream_put
//       model: reads the whole stream at once; the tests feed every row whole,
//       at every split, byte by byte and through urc_stream_put
//   8   urc_stream_reset                          model: none (StreamReset tests)
//
// What each setting leaves open:
//  - plain (buf_size at least URC_STREAM_BUF_SIZE(max_topic_len)): every count
//    is at most 300 and every header at most t + 26 bytes, so the byte that
//    shows a miss always lies inside the buffer: rule 3d never applies, and a
//    count that lies or that a lost byte made wrong costs only its own
//    notification. A payload can still hold `"` EOL and a whole forged
//    notification after it, or a forged prompt: upstream, a prompt that no
//    payload was asked for is ignored, and one forged while a payload is
//    awaited makes the host write it early, which costs at most that one
//    publish (an acknowledgement, answered again or reported lost).
//  - length field: without a fault on the line every count lands, so no
//    payload's bytes are ever read as a line, a notification, a count or a
//    prompt. When a fault strikes a notification, its own payload's bytes can
//    be read as lines in these cases and no other: a fault in its header up to
//    the payload's quote that makes it an ordinary line (it ends at its
//    payload's first LF, rule 2); a fault that takes or changes its closing
//    quote, or changes its CR (3e ends it at its payload's last `"` EOL, else
//    its last LF, in the window); a fault that makes its length field smaller
//    (the count may land on a `"` EOL of its payload: a MESSAGE of its first
//    bytes; else 3e in the smaller window, else 3d at the first `"` EOL after);
//    and, under any fault that makes the count miss, a payload whose last line
//    (after an LF of its own) is a notification header counting to the closing
//    quote (3e reads that line again). The bytes after that point are read
//    again, and a payload that holds `"` EOL and a whole notification there
//    then gives that notification. A byte lost among its payload bytes ends it
//    at its own closing quote (3e) and, but for that last case, none of its
//    bytes is read as a line; a lost run does the same unless what follows it
//    holds a `"` EOL in the window. A byte changed among them leaves the count
//    landing: a MESSAGE whose frame fails its check. A count past the buffer (a
//    fault in the length field, with no bound set) is trusted (3d): it runs on
//    to the first `"` EOL at or after it, or to a reset. A topic holding a
//    quote brings its own length field: it can end the line inside its payload,
//    or count past what follows it. An exact subscription holds no quote, and
//    the modem then delivers no topic that holds one; a wildcard lets any
//    publisher under it bring one. Subscribe to exact topics in this setting;
//    with a wildcard, set the bound: a forged count within it then swallows at
//    most the notifications that end within max_payload + 2 bytes after the
//    forged payload's quote, but the last of them, which 3e reads again.
//  - either: a payload can forge a notification or a prompt (as plain), and
//    a forged length field larger than the buffer is trusted by 3d: the line
//    swallows what follows up to its count, or to a reset. With the bound
//    set, such a length field is an ordinary line.
//  The idle reset is for faults on the line, not for publishers: one who
//  keeps the line busy (a short message every few milliseconds) never lets
//  it fall idle.
//
// The caller's loop. Bytes read again can complete events without new input,
// so after any event, ask again until the assembler says NONE. urc_stream_next
// (below) is that loop:
//
//     while (urc_stream_next(&s, &data, &len, &ev)) handle(&ev);
//
// written out by hand, it reads
//
//     urc_event_t ev;
//     do {
//         int32_t used = urc_stream_feed(&s, data, len, &ev);
//         data += used;
//         len -= used;
//         if (ev.kind != URC_EVENT_NONE) handle(&ev);
//     } while (len > 0 || ev.kind != URC_EVENT_NONE);
//
// and one byte at a time (from a receive interrupt's ring, or a serial read),
// after urc_stream_put returned an event, the events still pending are
// drained with no bytes:
//
//     if (urc_stream_put(&s, byte, &ev) != URC_EVENT_NONE) {
//         const uint8_t* none = NULL;
//         int32_t zero = 0;
//         do {
//             handle(&ev);
//         } while (urc_stream_next(&s, &none, &zero, &ev));
//     }
//
// Cost: every input byte costs a bounded amount of work whatever the buffer's
// size; bytes read again are read where they stand, not moved per event.
//
// Ranges: every count and length is a 32-bit value, also where int has 16 bits.
// buf_size is 2..2147483647; a length field saturates at 2147483647 and a
// count is followed to its end whatever its size; a line's byte count, and so
// a DROPPED count, saturates at 2147483647.
//
// The header is valid C11 and C++17; the functions have C linkage.
//
// Concurrency: one assembler serves one producer. Feed, put and reset one
// urc_stream_t from a single context (the main loop, typically, draining a ring
// that the UART interrupt fills); separate assemblers are independent.
#ifndef MPARSE_STREAM_H
#define MPARSE_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "mparse/urc.h"

// The longest header the modem writes for a topic of max_topic_len bytes, its
// payload's opening quote included (see above).
#define URC_STREAM_HEADER_MAX(max_topic_len) ((max_topic_len) + 30)

// A buffer that holds every notification of a topic of up to max_topic_len
// bytes: the longest header, 300 payload bytes, the closing `"`, a CR and the
// NUL. URC_STREAM_BUF_SIZE(255) is 588, for the longest topic auth_seal takes.
#define URC_STREAM_BUF_SIZE(max_topic_len) (URC_STREAM_HEADER_MAX(max_topic_len) + 303)

// The digits of n (0..2147483647) in decimal, compared as a long.
#ifdef __cplusplus
#define MPARSE_AS_LONG(n) static_cast<long>(n)
#else
#define MPARSE_AS_LONG(n) ((long)(n))
#endif
#define URC_STREAM_DIGITS(n)               \
    (MPARSE_AS_LONG(n) < 10L           ? 1 \
     : MPARSE_AS_LONG(n) < 100L        ? 2 \
     : MPARSE_AS_LONG(n) < 1000L       ? 3 \
     : MPARSE_AS_LONG(n) < 10000L      ? 4 \
     : MPARSE_AS_LONG(n) < 100000L     ? 5 \
     : MPARSE_AS_LONG(n) < 1000000L    ? 6 \
     : MPARSE_AS_LONG(n) < 10000000L   ? 7 \
     : MPARSE_AS_LONG(n) < 100000000L  ? 8 \
     : MPARSE_AS_LONG(n) < 1000000000L ? 9 \
                                       : 10)

// With a bound on the payload (urc_stream_init_bounded): the longest header
// for a topic of max_topic_len bytes has a length field of the bound's
// digits, and a buffer of URC_STREAM_BUF_SIZE_BOUNDED holds it, max_payload
// payload bytes, the closing `"`, a CR and the NUL. With a bound of 300 they
// equal URC_STREAM_HEADER_MAX and URC_STREAM_BUF_SIZE.
#define URC_STREAM_HEADER_MAX_BOUNDED(max_topic_len, max_payload) \
    ((max_topic_len) + 27 + URC_STREAM_DIGITS(max_payload))
#define URC_STREAM_BUF_SIZE_BOUNDED(max_topic_len, max_payload) \
    (URC_STREAM_HEADER_MAX_BOUNDED(max_topic_len, max_payload) + (max_payload) + 3)

#ifdef __cplusplus
#define MPARSE_BYTE_AS_CHAR(b) static_cast<char>(b)
#define MPARSE_NULL nullptr
extern "C" {
#else
#define MPARSE_BYTE_AS_CHAR(b) ((char)(b))
#define MPARSE_NULL NULL
#endif

// The form the modem writes its receive notifications in.
typedef enum urc_form_t {
    URC_FORM_PLAIN = 1,   // no length field (the modem's recv/mode without it)
    URC_FORM_LENGTH = 2,  // with the length field
    URC_FORM_EITHER = 3   // both may come
} urc_form_t;

// The assembler's state; fields are private. The caller owns it and its buffer.
// 52 bytes where pointers have 32 bits (48 before the payload bound, which
// bought max_payload; the prompt needs no field).
typedef struct urc_stream_t {
    // What urc_stream_put's inline part reads, first: small offsets load in one
    // instruction on Thumb-1.
    char* line;                   // the current line's first byte, in the buffer
    int32_t len;                  // bytes of the current line read so far, stored or not
    int32_t store_only_end;       // urc_stream_put stores bytes alone while len is below this
    uint8_t store_only_min_byte;  // ... and only bytes from this value up, never `"`
    uint8_t state;
    uint8_t form;
    uint8_t header_state;  // the grammar's progress through the header
    int32_t line_at;       // the line's offset in the buffer, which it may wrap
    int32_t buf_size;
    int32_t held;        // bytes after the line's own, waiting to be read again
    int32_t payload_at;  // line offset of the first payload byte
    int32_t left;        // the length field while read; then what is left of the count
    int32_t topic_at;    // line offsets of the topic's first byte and closing quote
    int32_t topic_end;
    int32_t header_max;   // the longest header the setting takes
    int32_t max_payload;  // the largest length field taken; INT32_MAX: no bound
} urc_stream_t;

typedef enum urc_event_kind_t {
    URC_EVENT_NONE = 0,  // nothing completed
    URC_EVENT_LINE,      // an ordinary line: text and len
    URC_EVENT_MESSAGE,   // a receive notification: text, len and message
    URC_EVENT_DROPPED,   // a line too long for the buffer: len bytes dropped
    URC_EVENT_PROMPT     // the modem's prompt for a payload: "> " at a line start, text "> ", len 2
} urc_event_kind_t;

typedef struct urc_event_t {
    urc_event_kind_t kind;
    // LINE and MESSAGE: the NUL-terminated text in the assembler's buffer, valid
    // until the next feed, put or reset. PROMPT: the constant text "> ". NONE
    // and DROPPED: null.
    const char* text;
    int32_t len;         // LINE, MESSAGE: text length; DROPPED: bytes dropped
    urc_recv_t message;  // MESSAGE: the view, equal to urc_parse_recv's of the text
} urc_event_t;

// Prepares s to assemble into the buf_size bytes at buf, reading notifications
// of either form with no bound on the header (the either setting, without the
// buffer check of urc_stream_init_form). Returns 0, or -1 (s untouched) when
//   - s or buf is null,
//   - buf_size < 2.
MPARSE_NODISCARD int urc_stream_init(urc_stream_t* s, char* buf, int32_t buf_size);

// Prepares s to assemble into the buf_size bytes at buf for a modem that
// writes notifications in form, on topics of at most max_topic_len bytes (in
// the either setting max_topic_len only sizes the buffer). Returns 0, or -1
// (s untouched) when
//   - s or buf is null,
//   - form is not URC_FORM_PLAIN, URC_FORM_LENGTH or URC_FORM_EITHER,
//   - max_topic_len is negative,
//   - buf_size is less than URC_STREAM_BUF_SIZE(max_topic_len).
MPARSE_NODISCARD int urc_stream_init_form(urc_stream_t* s, char* buf, int32_t buf_size,
                                          urc_form_t form, int32_t max_topic_len);

// As urc_stream_init_form in the length-field or either setting, with a bound
// on the payload: a header whose length field exceeds max_payload is an
// ordinary line (rule 2), so that a length field a publisher forged through a
// topic holding a quote (under a wildcard subscription) counts no further
// than max_payload bytes. The price: a genuine payload longer than the bound
// is read as lines, so that a publisher on any subscribed topic could forge a
// notification through a long payload; a device that sets the bound must keep
// longer payloads from reaching it (the broker's maximum packet size for its
// session, for instance). Returns 0, or -1 (s untouched) when
//   - s or buf is null,
//   - form is not URC_FORM_LENGTH or URC_FORM_EITHER,
//   - max_topic_len or max_payload is negative,
//   - buf_size is less than URC_STREAM_BUF_SIZE_BOUNDED(max_topic_len,
//     max_payload), or in the either setting less than
//     URC_STREAM_BUF_SIZE(max_topic_len) (a frame's LEN counts up to 300).
MPARSE_NODISCARD int urc_stream_init_bounded(urc_stream_t* s, char* buf, int32_t buf_size,
                                             urc_form_t form, int32_t max_topic_len,
                                             int32_t max_payload);

// Reads the bytes waiting to be read again, then bytes of data, until one event
// completes or both are used up; returns how many bytes of data it consumed
// (0..len). event->kind is URC_EVENT_NONE when nothing completed. With data
// null and len 0 it hands out the events of the bytes read again. Returns -1,
// consuming nothing and changing nothing, when
//   - s or event is null,
//   - len is negative,
//   - data is null with len > 0.
int32_t urc_stream_feed(urc_stream_t* s, const uint8_t* data, int32_t len, urc_event_t* event);

// The out-of-line part of urc_stream_put; call urc_stream_put instead.
urc_event_kind_t urc_stream_put_slow(urc_stream_t* s, uint8_t byte, urc_event_t* event);

// Test builds (MPARSE_CHECKS) only: urc_stream_check_store_only stops the program
// when the slow path would not store byte as plainly as the inline part of
// urc_stream_put is about to; urc_stream_work sums the bytes every assembler
// has examined, copied or moved, for the tests that bound the work per byte.
#ifdef MPARSE_CHECKS
void urc_stream_check_store_only(const urc_stream_t* s, uint8_t byte);
extern uint64_t urc_stream_work;
#define MPARSE_STREAM_CHECK_STORE_ONLY(s, byte) urc_stream_check_store_only((s), (byte))
#else
#define MPARSE_STREAM_CHECK_STORE_ONLY(s, byte) ((void)0)
#endif

// Consumes one byte and returns the kind of the event it completed, with the
// event in *event; for URC_EVENT_NONE *event is not written. After an event,
// urc_stream_next with no bytes (or urc_stream_feed(s, NULL, 0, event)) hands
// out any further ones (see the loop above). The same events as feeding the
// bytes in chunks. Called while events are still to be handed out, it queues
// the byte behind their bytes and returns the next of them; should those
// bytes fill the buffer less its last byte, they and this byte are reported
// DROPPED instead.
// s and event must not be null; s must have been prepared by urc_stream_init,
// urc_stream_init_form or urc_stream_init_bounded.
#ifdef __GNUC__
__attribute__((always_inline))  // a call would cost more than the store
#endif
static inline urc_event_kind_t
urc_stream_put(urc_stream_t* s, uint8_t byte, urc_event_t* event)
{
    // Inside a counted payload, a topic, an ordinary line or a payload between
    // quotes, most bytes only need storing.
    if (s->len < s->store_only_end && byte >= s->store_only_min_byte && byte != '"') {
        MPARSE_STREAM_CHECK_STORE_ONLY(s, byte);
        s->line[s->len++] = MPARSE_BYTE_AS_CHAR(byte);
        return URC_EVENT_NONE;
    }
    return urc_stream_put_slow(s, byte, event);
}

// The caller's loop, one event a call: feeds the *len bytes at *data,
// advances *data and *len past the bytes consumed, and returns nonzero when
// *event holds an event (handle it, then call again), 0 when the bytes are
// used up and no event is pending. With *data null and *len 0 it hands out
// the events still pending (after urc_stream_put returned one: see the loop
// above). Returns 0, changing neither *data nor *len, when
//   - data or len is null,
//   - urc_stream_feed refuses the call (-1: s or event null, *len negative,
//     *data null with *len > 0).
#ifdef __GNUC__
__attribute__((always_inline))  // as the loop it replaces: no call per event
#endif
static inline int
urc_stream_next(urc_stream_t* s, const uint8_t** data, int32_t* len, urc_event_t* event)
{
    if (data == MPARSE_NULL || len == MPARSE_NULL) {
        return 0;
    }
    for (;;) {
        const int32_t used = urc_stream_feed(s, *data, *len, event);
        if (used < 0) {
            return 0;
        }
        if (*len > 0) {  // so *data is not null (feed refuses that): no arithmetic on null
            *data += used;
            *len -= used;
        }
        if (event->kind != URC_EVENT_NONE) {
            return 1;
        }
        if (*len == 0) {
            return 0;
        }
    }
}

// Discards the partial line and the bytes waiting to be read again (after an
// idle line, a UART overrun or a full receive ring) and returns the number of
// bytes discarded; 0 at a line boundary or when s is null.
int32_t urc_stream_reset(urc_stream_t* s);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_STREAM_H
