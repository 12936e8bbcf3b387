// Cuts the modem's lines and receive notifications out of the UART byte stream.
//
// A line reader that ends at LF cuts a binary frame holding 0x0A, and one that
// ends at `"` CR LF cuts a frame holding 22 0D 0A. The assembler instead reads
// a notification's header, learns from it (or from the frame inside) how many
// payload bytes to pass, and only then looks for the closing quote.
//
// The rules (EOL is LF or CR LF; bytes may arrive in chunks of any size):
//  1. A line ends at an LF. Its text is the bytes before the LF less the CRs
//     directly before it. A line whose text is empty gives no event.
//  2. A line that begins with "+QMTRECV:" and continues, up to the payload's
//     opening quote, as new_parse reads it (tag, commas and spaces, field,
//     commas, field, commas, `"` topic `"`, commas and spaces), optionally
//     followed by a length field of 1 to 5 digits and commas and spaces, then
//     `"`, is a notification. Fields hold no `,` `"` NUL or LF; the topic no
//     `"` NUL or LF. Anything else is an ordinary line and ends at its LF.
//  3. Let k be the length field; without one, LEN when the payload begins with
//     55 AA and LEN (payload offsets 3-4, little-endian) is 10..300, else 5
//     when it begins with 55 AA, else 0. The notification ends at the first `"`
//     at payload offset k or later that is followed by EOL; its text runs from
//     the `+` through that quote, and the EOL is consumed. A count that lies
//     re-synchronises at the first `"` EOL at or past it.
//  4. The buffer holds a text and its NUL. A line or notification whose bytes
//     before its LF (CRs included) exceed buf_size - 1 is still read to its end
//     by these rules, not stored, and reported once as DROPPED with the number
//     of bytes from its first byte through its LF (an all-CR line included).
//  5. The events are the same however the bytes are split into chunks.
//  6. A reset discards a partial line and returns its byte count.
//  7. Each completed line gives one event, in stream order.
// A notification that urc_parse_recv refuses (its payload length differs from
// its length field) is reported as a LINE, never as a MESSAGE.
//
// The header is valid C11 and C++17; the functions have C linkage.
//
// Concurrency: one assembler serves one producer. Feed and reset one
// urc_stream_t from a single context (the main loop, typically, draining a ring
// that the UART interrupt fills); separate assemblers are independent.
#ifndef MPARSE_STREAM_H
#define MPARSE_STREAM_H

#ifdef __cplusplus
#include <cstdint>
#endif
#include <stdint.h>

#include "mparse/urc.h"

#ifdef __cplusplus
extern "C" {
#endif

// The assembler's state; fields are private. The caller owns it and its buffer.
typedef struct urc_stream_t {
    char* buf;
    int buf_size;
    int len;   // bytes of the current line before its LF, stored or not
    int need;  // payload bytes to pass before a closing quote counts
    uint8_t state;
    uint8_t step;   // position in the tag, digits of the length field, LEN's low byte
    uint8_t match;  // progress through the closing quote and its EOL
} urc_stream_t;

typedef enum urc_event_kind_t {
    URC_EVENT_NONE = 0,  // the chunk was used up before a line completed
    URC_EVENT_LINE,      // an ordinary line: text and len
    URC_EVENT_MESSAGE,   // a receive notification: text, len and message
    URC_EVENT_DROPPED    // a line too long for the buffer: len bytes dropped
} urc_event_kind_t;

typedef struct urc_event_t {
    urc_event_kind_t kind;
    // LINE and MESSAGE: the NUL-terminated text in the assembler's buffer, valid
    // until the next feed or reset. NONE and DROPPED: null.
    const char* text;
    int len;             // LINE, MESSAGE: text length; DROPPED: bytes dropped
    urc_recv_t message;  // MESSAGE: the view urc_parse_recv gives of the text
} urc_event_t;

// Prepares s to assemble into the buf_size bytes at buf. Returns 0, or -1 (s
// untouched) when
//   - s or buf is null,
//   - buf_size < 2.
int urc_stream_init(urc_stream_t* s, char* buf, int buf_size);

// Consumes bytes of data until one event completes or the len bytes are used
// up, and returns how many it consumed (0..len); event->kind is URC_EVENT_NONE
// when nothing completed. Call again with the rest of the chunk until it is
// consumed. Returns -1, consuming nothing and changing nothing, when
//   - s or event is null,
//   - len is negative,
//   - data is null with len > 0.
int urc_stream_feed(urc_stream_t* s, const uint8_t* data, int len, urc_event_t* event);

// Discards the partial line (after an inter-byte timeout, a UART overrun or a
// full receive ring) and returns the number of its bytes discarded; 0 at a line
// boundary or when s is null.
int urc_stream_reset(urc_stream_t* s);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_STREAM_H
