// The provisioning area: what a device is told once, at the factory, in a
// block of its flash or EEPROM that the firmware only reads: its id, its
// command and acknowledgement topics, the broker, the MQTT client id and the
// first record of its command window (which the firmware writes into its
// record storage when that has never been written). Its keys are not here:
// the device library keeps them as entries of their own, so that a retired
// key is erased in place and no copy of it lingers in this area.
//
// The area, little-endian, at an address of the board's choosing:
//   "MPV1" (4 bytes), then entries, each:
//     kind (u8), len (u8), value (len bytes),
//     check (u16): CRC-16/MODBUS over kind, len and value,
//   ended by a kind 0x00, written last: erased flash (0xFF) where an entry or
//   the end should stand is a write that stopped part way, and is refused.
// The kinds and their values:
//   1 device id        1..64 bytes of text without `"`
//   2 command topic    1..255 bytes, an exact topic (see provision_topic_ok)
//   3 ack topic        1..255 bytes, an exact topic, not the command topic
//   4 broker host      1..255 bytes of text without `"`
//   5 broker port      2 bytes, 1..65535
//   6 client id        1..64 bytes of text without `"`
//   7 first record     AUTH_RECORD_SIZE bytes, an image auth_record_decode takes
// Every kind is required once. Each entry carries its own check, so that a
// torn or partly erased area is refused, never half read.
//
// The header is valid C11 and C++17; the functions have C linkage. Nothing is
// allocated: a read provision_t points into the area it was read from.
#ifndef MPARSE_PROVISION_H
#define MPARSE_PROVISION_H

#include <stdint.h>

#include "mparse/auth.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROVISION_MAGIC "MPV1"
#define PROVISION_MAX_ID 64
// The largest area provision_write makes: the magic, seven entries at their
// longest with 4 bytes each around their values, the end marker.
#define PROVISION_MAX_AREA \
    (4 + 7 * 4 + PROVISION_MAX_ID + 3 * 255 + 2 + PROVISION_MAX_ID + AUTH_RECORD_SIZE + 1)

typedef enum provision_kind_t {
    PROVISION_END = 0,
    PROVISION_DEVICE_ID = 1,
    PROVISION_CMD_TOPIC = 2,
    PROVISION_ACK_TOPIC = 3,
    PROVISION_BROKER_HOST = 4,
    PROVISION_BROKER_PORT = 5,
    PROVISION_CLIENT_ID = 6,
    PROVISION_RECORD = 7
} provision_kind_t;

typedef struct provision_text_t {
    const char* text;  // not NUL-terminated
    int32_t len;
} provision_text_t;

typedef struct provision_t {
    provision_text_t device_id;
    provision_text_t cmd_topic;
    provision_text_t ack_topic;
    provision_text_t broker_host;
    uint16_t broker_port;
    provision_text_t client_id;
    auth_record_t record;  // the first record, decoded
} provision_t;

typedef enum provision_result_t {
    PROVISION_OK = 0,
    PROVISION_BAD_ARGUMENT,  // a null pointer or a negative length
    PROVISION_NO_AREA,       // no "MPV1" at the start: never provisioned, or erased
    PROVISION_BAD_CHECK,     // an entry's check does not match, it runs past the area, or no end
                             // marker follows the last entry (a write that stopped part way)
    PROVISION_BAD_VALUE,     // a value outside its kind's rules above, or an unknown kind
    PROVISION_TWICE,         // a kind given twice
    PROVISION_MISSING        // a required kind is absent
} provision_result_t;

// Reads the len bytes at area into *out. Returns PROVISION_OK, or the first
// cause that refuses it (above), *out then unspecified; *kind (may be null)
// names the entry at fault (PROVISION_END when none does). No byte outside
// area[0 .. len - 1] is read.
MPARSE_NODISCARD provision_result_t provision_read(const uint8_t* area, int32_t len,
                                                   provision_t* out, provision_kind_t* kind);

// Writes *p as an area into out and returns its length, or -1 (out
// unspecified) when
//   - p or out is null,
//   - a value breaks its kind's rules (provision_read would refuse it),
//   - the area does not fit out_size bytes.
MPARSE_NODISCARD int32_t provision_write(const provision_t* p, uint8_t* out, int32_t out_size);

// Non-zero when the len bytes at topic are a topic a device may subscribe to
// or publish on exactly: 1..255 bytes, no `+` or `#` (a wildcard lets a
// stranger's topic through), no leading `$` (the broker's own), no `"` (the
// modem prints topics raw between quotes) and no NUL.
int provision_topic_ok(const char* topic, int32_t len);

// A short English name of r, for the line a device prints when it fails closed.
const char* provision_result_name(provision_result_t r);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_PROVISION_H
