// Authenticated commands: a frame whose payload ends in a counter and a tag
// that only the holder of the device's key can make, bound to the topic.
//
// The frame is an ordinary one (header, payload, CRC-16 last; CMD, FLAGS and
// SEQ keep their meaning) whose payload is
//
//     body || counter (4 bytes, little-endian) || tag (8 bytes)
//     tag = the first 8 bytes of HMAC-SHA256(key, "mparse-auth-1" ||
//           topic_len (1 byte) || topic || the frame's bytes from HEAD up to the tag)
//
// LEN and the CRC cover the whole frame, tag included. Topics have 0..255
// bytes; a body has 0..278 bytes, so that the frame stays within 300 bytes.
// Whether a device demands authenticated commands is its own configuration:
// an ordinary frame fails auth_open (its last 8 bytes are no tag), and an
// authenticated one still verifies as an ordinary frame.
//
// Replay: the sender counts up from 1; the receiver keeps the highest counter
// it accepted and a window of the 64 below it (auth_replay_t), so a captured
// command, a QoS 1 redelivery or a duplicate is refused. Persisting the window
// across reboots is the caller's: store the highest counter every N accepted
// commands, and after a reboot call auth_replay_init with stored + N, so that no
// counter accepted before the reboot is fresh again.
//
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104) are written here: the 64
// round constants are the only table, the message schedule is 16 words on the
// stack, no heap, input at any alignment. The compression is portable C, and
// Thumb-1 assembly on ARMv6-M (Cortex-M0/M0+); each wipes its schedule and
// working variables before it returns.
//
// The header is valid C11 and C++17; the functions have C linkage.
//
// Concurrency: a prepared key is read-only and may be shared by any contexts;
// a replay window belongs to one context (the one that opens commands).
#ifndef MPARSE_AUTH_H
#define MPARSE_AUTH_H

#include <stddef.h>
#include <stdint.h>

#include "mparse/protocol.h"

#define AUTH_TAG_SIZE 8
#define AUTH_COUNTER_SIZE 4
#define AUTH_OVERHEAD (AUTH_COUNTER_SIZE + AUTH_TAG_SIZE)
#define AUTH_MAX_BODY (PROTOCOL_MAX_FRAME_LEN - PROTOCOL_MIN_FRAME_LEN - AUTH_OVERHEAD)
#define AUTH_MIN_FRAME (PROTOCOL_MIN_FRAME_LEN + AUTH_OVERHEAD)
#define AUTH_MAX_TOPIC 255
#define AUTH_KEY_MIN 16
#define AUTH_KEY_MAX 64
#define AUTH_SHA256_SIZE 32

#ifdef __cplusplus
extern "C" {
#endif

// SHA-256 in progress. Fields are private.
typedef struct auth_sha256_t {
    uint32_t h[8];
    uint64_t bytes;  // message bytes so far
    uint8_t block[64];
} auth_sha256_t;

// Starts a digest.
void auth_sha256_init(auth_sha256_t* c);

// Adds len bytes at data (data may be null when len is 0).
void auth_sha256_update(auth_sha256_t* c, const uint8_t* data, size_t len);

// Writes the 32-byte digest to out; c is spent.
void auth_sha256_final(auth_sha256_t* c, uint8_t out[AUTH_SHA256_SIZE]);

// HMAC-SHA256 of msg under a key of any length (longer than 64 bytes: its
// digest is the key), written to out. key and msg may be null with length 0.
void auth_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len,
                      uint8_t out[AUTH_SHA256_SIZE]);

// A prepared key: HMAC's inner and outer states after the padded secret.
// Secret: wipe it with auth_key_wipe when it is no longer needed.
typedef struct auth_key_t {
    uint32_t inner[8];
    uint32_t outer[8];
} auth_key_t;

// Prepares k from the secret's len bytes. Returns 0, or -1 (k untouched) when
//   - k or secret is null,
//   - len is outside 16..64.
int auth_key_init(auth_key_t* k, const uint8_t* secret, size_t len);

// Clears k in a way the compiler cannot drop. k may be null.
void auth_key_wipe(auth_key_t* k);

// The receiver's replay state. Fields are private.
typedef struct auth_replay_t {
    uint32_t highest;  // the highest counter accepted
    uint64_t seen;     // bit i: highest - i was accepted (or lies before the start)
} auth_replay_t;

// Starts r with last_counter as the highest accepted: every counter up to it
// counts as seen. A new device starts with 0, so the first counter is 1.
void auth_replay_init(auth_replay_t* r, uint32_t last_counter);

// The highest counter accepted, for the caller to persist.
uint32_t auth_replay_highest(const auth_replay_t* r);

// Builds an authenticated command into out with build_frame's rules (the next
// sequence number) and returns its length (AUTH_MIN_FRAME + body_len), or -1,
// nothing written and no sequence number used, when
//   - key or out is null, or topic is null with topic_len > 0,
//   - topic_len is outside 0..255,
//   - body is null with body_len > 0, or body_len is outside 0..278,
//   - the frame does not fit out_size bytes.
// Uses about 300 bytes of stack for the payload it assembles.
int auth_seal(const auth_key_t* key, const char* topic, int32_t topic_len, uint8_t cmd,
              uint8_t flags, uint32_t counter, const uint8_t* body, int32_t body_len, uint8_t* out,
              size_t out_size);

typedef enum auth_result_t {
    AUTH_OK = 0,        // genuine and fresh: the window advanced
    AUTH_BAD_ARGUMENT,  // a null pointer, a negative length, a topic over 255 bytes
    AUTH_NOT_A_FRAME,   // the len bytes are not one valid frame of at most 300 bytes
    AUTH_TOO_SHORT,     // a valid frame without room for a counter and a tag
    AUTH_BAD_TAG,       // not sealed with this key, for this topic, as it stands
    AUTH_REPLAY         // genuine, but its counter was accepted before or is too old
} auth_result_t;

// Opens the command in the len bytes at frame, received under topic. On
// AUTH_OK, *body and *body_len give the body inside frame, and the counter is
// recorded in replay. Any other result leaves *body, *body_len and replay
// untouched (the reasons are listed above). The tag is compared in constant
// time; no byte outside frame[0 .. len - 1] or topic[0 .. topic_len - 1] is read.
auth_result_t auth_open(const auth_key_t* key, const char* topic, int32_t topic_len,
                        const uint8_t* frame, int32_t len, auth_replay_t* replay,
                        const uint8_t** body, int32_t* body_len);

// A short English name of r ("accepted", "bad tag", ...), for logs.
const char* auth_result_name(auth_result_t r);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_AUTH_H
