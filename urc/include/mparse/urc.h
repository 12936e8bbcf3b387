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

#ifdef __cplusplus
#include <cstdint>
#endif
#include <stdint.h>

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
int build_urc(const char* topic, const uint8_t* data, int data_len, char* buf, int buf_size);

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
int old_parse(const char* urc, int urc_len, uint8_t* out, int out_size, int* out_len);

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
int new_parse(const char* urc, int urc_len, uint8_t* out, int* out_len, char* topic,
              int topic_size);

// A view of one notification: pointers into the caller's text, nothing copied.
typedef struct urc_recv_t {
    const char* topic;  // first topic character; not NUL-terminated
    int topic_len;
    const uint8_t* payload;  // first payload byte, after its opening quote
    int payload_len;         // bytes before the closing quote
    int length_field;        // the announced length, or -1 when there is none
} urc_recv_t;

// Views one whole notification of either form: text that begins with the tag
// "+QMTRECV:" and whose last byte, urc[urc_len - 1], is the payload's closing
// quote. The header before the payload follows the grammar of new_parse, with
// an optional length field of 1 to 5 digits, then commas and spaces, before the
// payload's opening quote. No byte outside urc[0 .. urc_len - 1] is read, and
// urc needs no NUL. Returns 0 with *msg filled, or -1, msg untouched, when
//   - urc or msg is null, or urc_len is too short to hold the tag,
//   - the text does not begin with the tag or does not end with a quote,
//   - a field, the topic or the payload's opening quote is malformed, or a NUL
//     stands in the header,
//   - the length field has more than 5 digits or differs from the payload's length.
int urc_parse_recv(const char* urc, int urc_len, urc_recv_t* msg);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_URC_H
