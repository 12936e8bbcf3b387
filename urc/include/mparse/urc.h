// The modem's MQTT receive notification and two ways of taking a frame out of it.
//
// The modem reports each received message as one line of text,
//   +QMTRECV: 1,0,"<topic>","<payload>"
// with the payload bytes copied raw: a binary frame may hold 0x22 (the closing
// quote) and 0x00 inside the quotes. A notification is therefore handed over
// as NUL-terminated text *and* an explicit length: the scans up to the payload
// run on the NUL-terminated text, the payload itself is bounded by the length.
#ifndef MPARSE_URC_H
#define MPARSE_URC_H

#include <cstdint>

// Writes the notification for topic and the data_len bytes at data into buf:
//   +QMTRECV: 1,0,"<topic>","<data>"  followed by one NUL.
// Returns its length without the NUL, or -1 when it does not fit buf_size
// bytes (buf may then hold a cut prefix), when topic or buf is null, when
// buf_size or data_len is negative, or when data is null with data_len > 0
// (nothing is written in those cases). topic must hold no double quote.
int build_urc(const char* topic, const std::uint8_t* data, int data_len, char* buf, int buf_size);

// Quote-delimited extraction: the payload ends at the next double quote after
// its opening quote, or at urc_len. urc must be NUL-terminated and urc_len bytes
// readable. Returns 0 with the bytes in out and their count in *out_len, or -1
// when the notification is malformed, the payload would not fit out_size
// bytes, or an argument is null or negative; out and *out_len are then untouched.
// A frame holding 0x22 comes back cut short.
int old_parse(const char* urc, int urc_len, std::uint8_t* out, int out_size, int* out_len);

// Length-driven extraction: finds the frame's start marker right after the
// payload's opening quote and takes exactly LEN bytes (10 to 300), whatever
// they hold; nothing after them is looked at. urc must be NUL-terminated and
// urc_len bytes readable; out must have room for 300 bytes. The topic, cut to
// topic_size - 1 characters, is NUL-terminated into topic as soon as it is
// found, even if a later step fails. Returns 0 with the frame in out and its
// length in *out_len, or -1 (out and *out_len untouched) when the notification
// is malformed, the marker is wrong, LEN is outside 10..300 or reaches past
// urc_len, or an argument is null, negative or topic_size is below 1.
int new_parse(const char* urc, int urc_len, std::uint8_t* out, int* out_len, char* topic,
              int topic_size);

#endif  // MPARSE_URC_H
