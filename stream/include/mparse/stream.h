// Cuts the modem's lines and receive notifications out of the UART byte stream.
//
// A line reader that ends at LF cuts a binary frame holding 0x0A, and one that
// ends at `"` CR LF cuts a frame holding 22 0D 0A. The assembler instead reads
// a notification's header, learns from it (or from the frame inside) how many
// payload bytes to pass, and checks that the closing quote stands there. A
// count that a lost or flipped byte made wrong costs only its own notification:
// the bytes after it are read again.
//
// The rules (EOL is LF or CR LF; bytes may arrive in chunks of any size):
//  1. A line ends at an LF. Its text is the bytes before the LF less the CRs
//     directly before it. A line whose text is empty gives no event.
//  2. A line that begins with "+QMTRECV:" and continues as urc_header_scan
//     reads it, up to the payload's opening quote, is a notification. Anything
//     else is an ordinary line and ends at its LF (an LF inside the header
//     makes the line ordinary).
//  3. The count k: the length field when there is one; else LEN when the
//     payload begins with 55 AA and LEN (payload offsets 3-4, little-endian) is
//     10..300. A notification with a count ends as follows.
//     a. The count lands: `"` EOL stands at payload offset k. It ends at that
//        quote, the EOL consumed.
//     b. The count lands but the LF was lost: `"` CR and a byte other than LF
//        stand at offset k. It ends at that quote, the CR consumed; the next
//        line begins with the byte after the CR.
//     c. The count missed, and the line up to the byte that shows it (the byte
//        at offset k when it is not `"`, else the byte after that quote) fits
//        the buffer: the line is cut at the first LF of its payload. It is a
//        notification ending at its quote when `"` or `"` CR stands in the
//        payload right before that LF, else an ordinary line; every byte
//        after that LF is read again as new input, in stream order.
//     d. The count missed after the line outgrew the buffer: the count is
//        trusted; it ends at the first `"` EOL at offset k or later.
//  4. Without a count, k is 5 when the payload begins with 55 AA, else 0; the
//     notification ends at the first `"` EOL at payload offset k or later.
//  5. A notification whose payload length differs from its length field is a
//     LINE, never a MESSAGE.
//  6. The buffer holds a text and its NUL. A line whose bytes before its LF
//     (before the byte after the CR, in 3b) exceed buf_size - 1 is read to its
//     end by these rules, not stored, and reported once as DROPPED with the
//     number of its bytes, its LF included.
//  7. The events are the same however the bytes are split into chunks or fed
//     one at a time. Each completed line gives one event, in stream order.
//  8. A reset discards the partial line and any bytes waiting to be read again.
// With a count that lies long, a line can run on into the notifications after
// it only while it outgrows the buffer (3d); an idle-line reset bounds that to
// one burst of bytes.
//
// The caller's loop. Bytes read again can complete events without new input,
// so after any event, ask again until the assembler says NONE:
//
//     urc_event_t ev;
//     do {
//         int32_t used = urc_stream_feed(&s, data, len, &ev);
//         data += used;
//         len -= used;
//         if (ev.kind != URC_EVENT_NONE) handle(&ev);
//     } while (len > 0 || ev.kind != URC_EVENT_NONE);
//
// and one byte at a time (from a receive interrupt's ring, or a serial read):
//
//     if (urc_stream_put(&s, byte, &ev) != URC_EVENT_NONE) {
//         do {
//             handle(&ev);
//             urc_stream_feed(&s, NULL, 0, &ev);
//         } while (ev.kind != URC_EVENT_NONE);
//     }
//
// Ranges: every count and length is a 32-bit value, also where int has 16 bits.
// buf_size is 2..2147483647; a length field saturates at 2147483647; a line's
// byte count, and so a DROPPED count, saturates at 2147483647.
//
// The header is valid C11 and C++17; the functions have C linkage.
//
// Concurrency: one assembler serves one producer. Feed, put and reset one
// urc_stream_t from a single context (the main loop, typically, draining a ring
// that the UART interrupt fills); separate assemblers are independent.
#ifndef MPARSE_STREAM_H
#define MPARSE_STREAM_H

#include <stdint.h>

#include "mparse/urc.h"

#ifdef __cplusplus
#define MPARSE_BYTE_AS_CHAR(b) static_cast<char>(b)
extern "C" {
#else
#define MPARSE_BYTE_AS_CHAR(b) ((char)(b))
#endif

// The assembler's state; fields are private. The caller owns it and its buffer.
typedef struct urc_stream_t {
    // What urc_stream_put's inline part reads, first: small offsets load in one
    // instruction on Thumb-1.
    char* buf;
    int32_t len;        // bytes of the current line read so far, stored or not
    int32_t quiet_end;  // urc_stream_put stores bytes alone while len is below this
    uint8_t quiet_low;  // ... and only bytes from this value up, never `"`
    uint8_t state;
    uint8_t tag_pos;  // characters of "+QMTRECV:" matched
    uint8_t quote;    // a `"`, or `"` CR, just before the current byte in the payload
    int32_t buf_size;
    int32_t held;         // bytes in buf after the line's own, waiting to be read again
    int32_t payload_at;   // line offset of the first payload byte
    int32_t count;        // k, the payload bytes before the closing quote; LEN while read
    urc_header_t header;  // the grammar's progress and the topic's offsets
} urc_stream_t;

typedef enum urc_event_kind_t {
    URC_EVENT_NONE = 0,  // nothing completed
    URC_EVENT_LINE,      // an ordinary line: text and len
    URC_EVENT_MESSAGE,   // a receive notification: text, len and message
    URC_EVENT_DROPPED    // a line too long for the buffer: len bytes dropped
} urc_event_kind_t;

typedef struct urc_event_t {
    urc_event_kind_t kind;
    // LINE and MESSAGE: the NUL-terminated text in the assembler's buffer, valid
    // until the next feed, put or reset. NONE and DROPPED: null.
    const char* text;
    int32_t len;         // LINE, MESSAGE: text length; DROPPED: bytes dropped
    urc_recv_t message;  // MESSAGE: the view, equal to urc_parse_recv's of the text
} urc_event_t;

// Prepares s to assemble into the buf_size bytes at buf. Returns 0, or -1 (s
// untouched) when
//   - s or buf is null,
//   - buf_size < 2.
int urc_stream_init(urc_stream_t* s, char* buf, int32_t buf_size);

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

// Consumes one byte and returns the kind of the event it completed, with the
// event in *event; for URC_EVENT_NONE *event is not written. After an event,
// urc_stream_feed(s, NULL, 0, event) hands out any further ones (see the loop
// above). The same events as feeding the bytes in chunks. Called while events
// are still to be handed out, it queues the byte behind their bytes and
// returns the next of them; should those bytes fill the buffer, they and this
// byte are reported DROPPED instead.
// s and event must not be null; s must have been prepared by urc_stream_init.
static inline urc_event_kind_t urc_stream_put(urc_stream_t* s, uint8_t byte, urc_event_t* event)
{
    // Inside a counted payload, a topic, an ordinary line or a payload between
    // quotes, most bytes only need storing.
    if (s->len < s->quiet_end && byte >= s->quiet_low && byte != '"') {
        s->buf[s->len++] = MPARSE_BYTE_AS_CHAR(byte);
        return URC_EVENT_NONE;
    }
    return urc_stream_put_slow(s, byte, event);
}

// Discards the partial line and the bytes waiting to be read again (after an
// inter-byte timeout, a UART overrun or a full receive ring) and returns the
// number of bytes discarded; 0 at a line boundary or when s is null.
int32_t urc_stream_reset(urc_stream_t* s);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_STREAM_H
