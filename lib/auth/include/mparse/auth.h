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
// it accepted and a window of 64 counters, the highest and the 63 below it
// (auth_replay_t), so a captured command, a QoS 1 redelivery or a duplicate is
// refused. The window also keeps its floor, the counter it was started or
// resumed at: nothing at or below the floor was seen by this window, so such a
// counter is "too old to judge" (it may never have arrived), never "accepted
// before". Persisting the window across reboots is the caller's: store the
// highest counter every N accepted commands, and after a reboot call
// auth_replay_resume with the stored value and N, so that no counter accepted
// before the reboot is fresh again; commands in flight at the reboot come back
// too old. A key whose highest counter reaches AUTH_COUNTER_SPENT is spent:
// fewer than 64 counters are left above it, and the sender must move to a new
// key before they run out.
//
// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104) are written here: its tables
// are the 64 round constants and the 8 initial hash words, the message
// schedule is 16 words on the stack, no heap, input at any alignment. The
// compression is portable C, and Thumb-1 assembly on ARMv6-M (Cortex-M0/M0+);
// each wipes its schedule and working variables before it returns.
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
// From this highest counter on a key is spent (2^32 - 64).
#define AUTH_COUNTER_SPENT 0xFFFFFFC0u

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
MPARSE_NODISCARD int auth_key_init(auth_key_t* k, const uint8_t* secret, size_t len);

// Clears k in a way the compiler cannot drop. k may be null.
void auth_key_wipe(auth_key_t* k);

// The receiver's replay state. Fields are private.
typedef struct auth_replay_t {
    uint64_t seen;     // bit i: highest - i was accepted (or lies at or below floor)
    uint32_t highest;  // the highest counter accepted, or the floor
    uint32_t floor;    // the counter the window was started or resumed at
} auth_replay_t;

// Starts r with last_counter as its floor and highest: every counter up to it
// counts as used. A new device starts with 0, so the first counter is 1.
void auth_replay_init(auth_replay_t* r, uint32_t last_counter);

// Starts r after a reboot from the highest counter stored before it and the
// number of commands that may have been accepted since that store (N of the
// "store every N" scheme): the floor is stored + margin, held at 0xFFFFFFFF
// instead of wrapping to a small counter that would make old commands fresh.
void auth_replay_resume(auth_replay_t* r, uint32_t stored, uint32_t margin);

// The highest counter accepted (or the floor), for the caller to persist.
uint32_t auth_replay_highest(const auth_replay_t* r);

// Non-zero when the key is spent: the highest counter is AUTH_COUNTER_SPENT
// or above.
int auth_replay_spent(const auth_replay_t* r);

// Re-indexes bits kept beside a window (bit i: the counter from_highest - i)
// to a window whose highest moved up to to_highest: bit i then stands for
// to_highest - i, and counters that fell out of the 64 are gone. A to_highest
// below from_highest returns bits unchanged (a window never moves down).
uint64_t auth_replay_shift(uint64_t bits, uint32_t from_highest, uint32_t to_highest);

// Builds an authenticated command into out with build_frame's rules (the next
// sequence number of the process-wide counter: one caller context only) and
// returns its length (AUTH_MIN_FRAME + body_len), or -1, nothing written and no
// sequence number used, when
//   - key or out is null, or topic is null with topic_len > 0,
//   - topic_len is outside 0..255,
//   - body is null with body_len > 0, or body_len is outside 0..278,
//   - the frame does not fit out_size bytes.
// Uses about 300 bytes of stack for the payload it assembles.
MPARSE_NODISCARD int auth_seal(const auth_key_t* key, const char* topic, int32_t topic_len,
                               uint8_t cmd, uint8_t flags, uint32_t counter, const uint8_t* body,
                               int32_t body_len, uint8_t* out, size_t out_size);

// auth_seal with the sequence counter the caller's (build_frame_r's rules):
// nothing is shared between callers, so threads, or a sender sealing for many
// devices, each pass their own. Returns as auth_seal does, and -1 also when
//   - seq is null.
MPARSE_NODISCARD int auth_seal_r(const auth_key_t* key, uint8_t* seq, const char* topic,
                                 int32_t topic_len, uint8_t cmd, uint8_t flags, uint32_t counter,
                                 const uint8_t* body, int32_t body_len, uint8_t* out,
                                 size_t out_size);

typedef enum auth_result_t {
    AUTH_OK = 0,        // genuine and fresh: the window advanced
    AUTH_BAD_ARGUMENT,  // a null pointer, a negative length, a topic over 255 bytes
    AUTH_NOT_A_FRAME,   // the len bytes are not one valid frame of at most 300 bytes
    AUTH_TOO_SHORT,     // a valid frame without room for a counter and a tag
    AUTH_BAD_TAG,       // not sealed with this key, for this topic, as it stands
    AUTH_DUPLICATE,     // genuine, and its counter was accepted before (inside the window)
    AUTH_TOO_OLD,       // genuine, its counter at or below the floor or below the window
    AUTH_KEY_SPENT,     // genuine, not fresh, and the key is spent (see AUTH_COUNTER_SPENT)
    AUTH_MALFORMED      // auth_ack_open: genuine, but not an acknowledgement's CMD, FLAGS or body
} auth_result_t;

// Opens the command in the len bytes at frame, received under topic. On
// AUTH_OK, *body and *body_len give the body inside frame, and the counter is
// recorded in replay. Any other result leaves *body, *body_len and replay
// untouched (the reasons are listed above). A genuine counter above the highest
// is fresh, also once the key is spent; one that is not fresh is a duplicate
// when the window recorded it, else spent when the key is, else too old. The
// tag is compared in constant time; no byte outside frame[0 .. len - 1] or
// topic[0 .. topic_len - 1] is read.
MPARSE_NODISCARD auth_result_t auth_open(const auth_key_t* key, const char* topic,
                                         int32_t topic_len, const uint8_t* frame, int32_t len,
                                         auth_replay_t* replay, const uint8_t** body,
                                         int32_t* body_len);

// auth_open, and the command's counter in *counter whenever the tag proved it
// genuine (AUTH_OK, AUTH_DUPLICATE, AUTH_TOO_OLD, AUTH_KEY_SPENT), so that an
// answer to a copy can name it; *counter is untouched on any other result.
// AUTH_BAD_ARGUMENT also when
//   - counter is null.
MPARSE_NODISCARD auth_result_t auth_open_counted(const auth_key_t* key, const char* topic,
                                                 int32_t topic_len, const uint8_t* frame,
                                                 int32_t len, auth_replay_t* replay,
                                                 const uint8_t** body, int32_t* body_len,
                                                 uint32_t* counter);

// A short English name of r ("accepted", "bad tag", ...), for logs.
const char* auth_result_name(auth_result_t r);

// HKDF-SHA256 (RFC 5869): extract with salt, expand with info, out_len bytes
// into out. salt, ikm and info may be null with length 0 (an empty salt is 32
// zero bytes, as the RFC has it). Returns 0, or -1 (out untouched) when
//   - out is null or out_len is 0 or over 8160 (255 blocks),
//   - salt, ikm or info is null with a length above 0.
MPARSE_NODISCARD int auth_hkdf_sha256(const uint8_t* salt, size_t salt_len, const uint8_t* ikm,
                                      size_t ikm_len, const uint8_t* info, size_t info_len,
                                      uint8_t* out, size_t out_len);

// Acknowledgements: the device's answer to each command it opens, sealed like
// a command (body || counter || tag, the frame's CRC last) with three
// differences: the tag's domain is "mparse-ack-1" in place of "mparse-auth-1",
// so that a command never opens as an acknowledgement nor an acknowledgement
// as a command; the topic bound is the acknowledgement topic the device
// publishes on; the counter is the device's own uplink counter. CMD is
// AUTH_ACK_CMD, FLAGS 0, SEQ any value (covered by the tag, not read). The
// 29-byte body, little-endian:
//   offset 0   command   u32  the command's counter (0 in a boot acknowledgement)
//   offset 4   result    u8   an auth_ack_result_t
//   offset 5   highest   u32  the device's highest accepted command counter
//   offset 9   floor     u32  its window's floor
//   offset 13  accepted  u64  bit i: counter highest - i was accepted (the
//                             window's bits; every counter at or below the
//                             floor has its bit set and proves nothing)
//   offset 21  refused   u64  bit i: counter highest - i was accepted and
//                             refused by the application (a subset of accepted)
// A bit above the floor proves that its counter was accepted, and its refused
// bit whether it ran. The key is the one that opened the command (for a boot
// acknowledgement, the current one).
#define AUTH_ACK_CMD 0xFE
#define AUTH_ACK_BODY 29
#define AUTH_ACK_FRAME (AUTH_MIN_FRAME + AUTH_ACK_BODY)

typedef enum auth_ack_result_t {
    AUTH_ACK_RUN = 0,        // opened and acted on
    AUTH_ACK_DUPLICATE = 1,  // accepted before (AUTH_DUPLICATE)
    AUTH_ACK_UNKNOWN = 2,    // too old to judge, or the device restarted while acting on it
    AUTH_ACK_REFUSED = 3,    // opened, and refused by the application
    AUTH_ACK_BOOT = 4,       // the device has just started
    AUTH_ACK_KEY_SPENT = 5   // the key is spent (AUTH_KEY_SPENT)
} auth_ack_result_t;

typedef struct auth_ack_t {
    uint32_t uplink;    // the device's uplink counter: the frame's counter
    uint32_t command;   // the command's counter; 0 in a boot acknowledgement
    uint32_t highest;   // the device's highest accepted command counter
    uint8_t result;     // an auth_ack_result_t
    uint32_t floor;     // the device's window floor (at most highest)
    uint64_t accepted;  // bit i: highest - i accepted, or at or below the floor
    uint64_t refused;   // bit i: highest - i accepted and refused (within accepted)
} auth_ack_t;

// Seals *ack into out with the sequence counter at seq (build_frame_r's rules)
// and returns its length, AUTH_ACK_FRAME, or -1, nothing written and *seq
// unchanged, when
//   - key, seq, ack or out is null, or topic is null with topic_len > 0,
//   - topic_len is outside 0..255,
//   - ack->result is above AUTH_ACK_KEY_SPENT,
//   - ack->floor is above ack->highest, or ack->refused has a bit that
//     ack->accepted lacks,
//   - out_size is below AUTH_ACK_FRAME.
MPARSE_NODISCARD int auth_ack_seal(const auth_key_t* key, uint8_t* seq, const char* topic,
                                   int32_t topic_len, const auth_ack_t* ack, uint8_t* out,
                                   size_t out_size);

// Opens the acknowledgement in the len bytes at frame, received under topic.
// AUTH_OK fills *ack; any other result leaves it untouched:
//   - AUTH_BAD_ARGUMENT: a null pointer, a negative length, a topic over 255 bytes,
//   - AUTH_NOT_A_FRAME, AUTH_TOO_SHORT: as auth_open,
//   - AUTH_BAD_TAG: not sealed as an acknowledgement with this key for this
//     topic (a command is one),
//   - AUTH_MALFORMED: genuine, but CMD is not AUTH_ACK_CMD, FLAGS not 0, the
//     body not 29 bytes, the result above AUTH_ACK_KEY_SPENT, the floor above
//     the highest, or a refused bit without its accepted bit.
// It keeps no window: the receiver accepts an uplink counter above the highest
// it has recorded for the device. Constant-time tag compare; no byte outside
// the given ranges is read.
MPARSE_NODISCARD auth_result_t auth_ack_open(const auth_key_t* key, const char* topic,
                                             int32_t topic_len, const uint8_t* frame, int32_t len,
                                             auth_ack_t* ack);

// The device's record, kept in two slots of non-volatile memory so that a
// write torn by a power cut leaves the other slot valid. A slot, byte by byte
// (AUTH_RECORD_SIZE bytes, little-endian): highest (u32), seen (u64), floor
// (u32), uplink counter (u32), key version (u8), pending command counter
// (u32, 0 when none), refused (u64, the window's refused bits), generation
// (u32), CRC-16/MODBUS of the bytes before it (u16). The device writes the
// record with the counter pending before it acts on a command, and clears it
// with the next write; with no valid slot it must refuse every command (fail
// closed), never restart its window at 0.
#define AUTH_RECORD_SIZE 39

typedef struct auth_record_t {
    auth_replay_t window;  // the command window: highest, seen, floor
    uint32_t uplink;       // the uplink counter stored (resume above it)
    uint32_t pending;      // the command being acted on; 0 when none
    uint32_t generation;   // counts the writes; the newer slot has the higher one
    uint8_t key_version;   // the key that opens commands now
    uint64_t refused;      // bit i: window highest - i refused by the application
} auth_record_t;

// Writes the slot image of *r, its CRC included, to out.
void auth_record_encode(const auth_record_t* r, uint8_t out[AUTH_RECORD_SIZE]);

// Reads a slot image into *r. Returns 0, or -1 (*r untouched) when
//   - the CRC does not match (a torn or erased slot),
//   - the window is one no device writes: floor above highest; a highest
//     above the floor without its own bit; a counter at or below the floor
//     without its bit (the window sets them all); a refused bit without its
//     seen bit.
MPARSE_NODISCARD int auth_record_decode(const uint8_t slot[AUTH_RECORD_SIZE], auth_record_t* r);

// Loads the newer valid slot of the two into *r and returns its index (0 or
// 1), or -1, *r untouched, when neither is valid: the device must then refuse
// every command. Newer: the generation ahead by serial-number arithmetic (so
// a wrap is harmless); equal generations in two valid slots: slot 0.
MPARSE_NODISCARD int auth_record_load(const uint8_t slot0[AUTH_RECORD_SIZE],
                                      const uint8_t slot1[AUTH_RECORD_SIZE], auth_record_t* r);

// Prepares the next write: advances r->generation by one (wrapping), encodes
// *r into out and returns the index of the slot to write it to, the
// one that does not hold the newest record (newest: the index load returned,
// or the last one written).
int auth_record_next(auth_record_t* r, int newest, uint8_t out[AUTH_RECORD_SIZE]);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_AUTH_H
