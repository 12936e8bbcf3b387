// The modem's MQTT receive notification and the ways of taking a frame out of it.
//
// The modem reports each received message as one line of text,
//   +QMTRECV: 1,0,"<topic>","<payload>"
// or, configured to announce the payload's length,
//   +QMTRECV: 1,0,"<topic>",<length>,"<payload>"
// with the payload bytes copied raw: a binary frame may hold 0x22 (the closing
// quote) and 0x00 inside the quotes. A notification is therefore handed over
// as text *and* an explicit length: the scans up to the payload stop at a NUL,
// the payload itself is bounded by the length.
//
// The header is valid C11 and C++17; the functions have C linkage.
//
// Concurrency: none of these functions keeps state. They are re-entrant and may
// run at the same time in threads or interrupt handlers on separate buffers.
#ifndef MPARSE_URC_H
#define MPARSE_URC_H

#include <stdint.h>

#include "mparse/protocol.h"

// The tag that opens every receive notification.
#define URC_TAG "+QMTRECV:"

#ifdef __cplusplus
extern "C" {
#endif

// Writes the notification for topic and the data_len bytes at data into buf:
//   +QMTRECV: 1,0,"<topic>","<data>"  followed by one NUL.
// Returns its length without the NUL, or -1 when
//   - topic or buf is null, buf_size or data_len is negative, or data is null
//     with data_len > 0 (nothing is written),
//   - the notification and its NUL do not fit buf_size bytes (buf then holds
//     as much of the text before the data as fits, NUL-terminated, when
//     buf_size > 0).
// topic must hold no double quote.
MPARSE_NODISCARD int build_urc(const char* topic, const uint8_t* data, int data_len, char* buf,
                               int buf_size);

// Quote-delimited extraction: the payload ends at the next double quote after
// its opening quote, or at urc_len. urc must be NUL-terminated and urc_len
// bytes readable. Returns 0 with the bytes in out and their count in *out_len
// (0 when urc_len ends at or before the payload's opening quote), or -1, with
// out and *out_len untouched, when
//   - urc, out or out_len is null, or urc_len or out_size is negative,
//   - the tag "+QMTRECV:" is missing before the first NUL,
//   - the topic or the payload has no opening quote, or the topic no closing one,
//   - the payload would not fit out_size bytes.
// A frame holding 0x22 comes back cut short.
MPARSE_NODISCARD int old_parse(const char* urc, int urc_len, uint8_t* out, int out_size,
                               int* out_len);

// Length-driven extraction: finds the frame's start marker right after the
// payload's opening quote and takes exactly LEN bytes (10 to 300), whatever
// they hold; nothing after them is looked at. urc must be NUL-terminated and
// urc_len bytes readable; out must have room for 300 bytes. Returns 0 with the
// frame in out and its length in *out_len, or -1, with out and *out_len
// untouched, when
//   - urc, out, out_len or topic is null, urc_len is negative or topic_size < 1,
//   - the tag is missing, or the topic or payload quotes are missing
//     (a length field before the payload counts as a missing quote),
//   - fewer than 5 payload bytes lie before urc_len,
//   - the payload does not begin with 55 AA,
//   - LEN is outside 10..300 or reaches past urc_len.
// The topic, cut to topic_size - 1 characters, is NUL-terminated into topic as
// soon as it is found: it is written even when a later step fails.
MPARSE_NODISCARD int new_parse(const char* urc, int urc_len, uint8_t* out, int* out_len,
                               char* topic, int topic_size);

// A view of one notification: pointers into the caller's text, nothing copied.
// Every length is 32-bit, also where int has 16 bits.
typedef struct urc_recv_t {
    const char* topic;  // first topic character; not NUL-terminated
    int32_t topic_len;
    const uint8_t* payload;  // first payload byte, after its opening quote
    int32_t payload_len;     // bytes before the closing quote
    int32_t length_field;    // the announced length (0..2147483647), or -1 when there is none
} urc_recv_t;

// Views one whole notification of either form: text that begins with the tag
// "+QMTRECV:" and whose last byte, urc[urc_len - 1], is the payload's closing
// quote. The header before the payload is read by urc_header_scan below. No
// byte outside urc[0 .. urc_len - 1] is read, and urc needs no NUL. Returns 0
// with *msg filled, or -1, msg untouched, when
//   - urc or msg is null, or urc_len is too short to hold the tag,
//   - the text does not begin with the tag or does not end with a quote,
//   - the header is refused by the grammar or ends before the payload opens,
//   - the length field differs from the payload's length.
MPARSE_NODISCARD int urc_parse_recv(const char* urc, int32_t urc_len, urc_recv_t* msg);

// MQTT's topic filter rules: levels split at '/'; '+' matches one whole level,
// '#' (the last level) the rest, its parent included ("a/#" matches "a"); a
// topic beginning with '$' is matched by no filter that begins with a
// wildcard. Returns 1 when the topic_len bytes at topic match the
// NUL-terminated filter, 0 when not, and -1 when
//   - filter or topic is null, or topic_len is not positive,
//   - the filter is empty, or holds '+' or '#' other than as a whole level,
//     or '#' before its last level,
//   - the topic holds '+', '#' or NUL.
// A device routes commands by filter, so that a damaged topic matches nothing.
MPARSE_NODISCARD int urc_topic_match(const char* filter, const char* topic, int32_t topic_len);

// The notification's header grammar, the one place it is written: every reader
// above and the stream assembler run it. After the tag come commas and spaces;
// the first field; commas; the second field; commas; `"` topic `"`; commas and
// spaces; optionally a length field of one or more digits and commas and
// spaces; then the payload's opening `"`. A field ends at `,` or `"` (either
// may be empty) and a space inside one belongs to it, so a space just before
// the topic's quote refuses the line. Fields hold no NUL, the topic no `"` or
// NUL. An LF is an ordinary byte here; the stream assembler ends lines before
// the grammar sees them.
typedef enum urc_header_status_t {
    URC_HEADER_MORE = 0,      // the payload has not opened yet
    URC_HEADER_PAYLOAD,       // the payload's quote was read, no length field
    URC_HEADER_LENGTH_FIELD,  // the payload's quote was read after a length field
    URC_HEADER_REFUSED        // a byte broke the grammar
} urc_header_status_t;

// Progress through one header. Offsets count from wherever the caller's `at`
// counts from (the start of the notification, for the stream assembler).
typedef struct urc_header_t {
    int32_t topic_at;   // offset of the topic's first byte, -1 until its quote
    int32_t topic_end;  // offset of the topic's closing quote, -1 until read
    int32_t length;     // the length field, saturated at 2147483647; 0 without one
    uint8_t state;      // private
} urc_header_t;

// Prepares h for the byte after the tag.
void urc_header_init(urc_header_t* h);

// Reads up to n bytes at p, the first of them at offset at, and stops after
// the byte that opens the payload or refuses the header, or before an LF when
// stop_at_lf is non-zero. Returns the bytes read (0..n); nothing is read
// while urc_header_status is no longer URC_HEADER_MORE. p may be null when n
// is 0. A NUL always refuses, so text with a NUL after it may be passed with
// n = INT32_MAX.
MPARSE_NODISCARD int32_t urc_header_scan(urc_header_t* h, const uint8_t* p, int32_t n, int32_t at,
                                         int stop_at_lf);

// Where h stands.
urc_header_status_t urc_header_status(const urc_header_t* h);

// Non-zero while h is inside the topic, where every byte but `"` and NUL is
// read alike (an LF too, unless the caller stops there).
int urc_header_in_topic(const urc_header_t* h);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_URC_H
