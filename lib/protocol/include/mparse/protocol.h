// Binary command frame: 8-byte header, payload, CRC-16/MODBUS.
//
//   offset 0  HEAD   2 bytes  0xAA55, little-endian (0x55 first)
//   offset 2  VER    1 byte   0x01
//   offset 3  LEN    2 bytes  total frame length, little-endian
//   offset 5  CMD    1 byte   opaque
//   offset 6  FLAGS  1 byte   opaque
//   offset 7  SEQ    1 byte   sender's sequence number
//   offset 8  payload, LEN - 10 bytes of any value
//   LEN - 2   CRC    2 bytes  CRC-16/MODBUS of bytes 0 .. LEN - 3, low byte first
//
// Every multi-byte field is read and written byte by byte: LEN sits at an odd
// offset, and the code runs on cores that fault on unaligned halfword loads
// and on big-endian hosts.
//
// The header is valid C11 and C++17; the functions have C linkage.
//
// Concurrency: protocol_crc16, protocol_verify and build_frame_r keep no state
// of their own and are re-entrant (any thread, any interrupt handler, on
// separate buffers and separate sequence counters). build_frame advances one
// plain process-wide byte, the sequence counter, without a lock: call it from
// one context only, never from both an interrupt handler and the code it
// interrupts, nor from two threads.
#ifndef MPARSE_PROTOCOL_H
#define MPARSE_PROTOCOL_H

// C headers only, so that compilers without a C++ library (avr-g++) build it.
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
constexpr uint16_t PROTOCOL_HEAD = 0xAA55;
constexpr uint8_t PROTOCOL_VERSION = 0x01;
constexpr uint16_t PROTOCOL_HEADER_SIZE = 8;
constexpr uint16_t PROTOCOL_MIN_FRAME_LEN = 10;
constexpr uint16_t PROTOCOL_MAX_FRAME_LEN = 300;
#define MPARSE_STATIC_ASSERT static_assert
#define MPARSE_ALIGNOF alignof
#else
// Integer constant expressions, so that C can size arrays with them.
#define PROTOCOL_HEAD ((uint16_t)0xAA55u)
#define PROTOCOL_VERSION ((uint8_t)0x01u)
#define PROTOCOL_HEADER_SIZE ((uint16_t)8u)
#define PROTOCOL_MIN_FRAME_LEN ((uint16_t)10u)
#define PROTOCOL_MAX_FRAME_LEN ((uint16_t)300u)
#define MPARSE_STATIC_ASSERT _Static_assert
#define MPARSE_ALIGNOF _Alignof
#endif

// Marks a function whose result must be looked at: a refusal that nobody reads
// is a command lost without a word. C++17 has an attribute for it; GNU C and
// older C++ dialects (the Arduino core's gnu++11) have GCC's. In GNU C a
// (void) cast does not silence it: use the result.
#if defined(__cplusplus) && __cplusplus >= 201703L
#define MPARSE_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define MPARSE_NODISCARD __attribute__((warn_unused_result))
#else
#define MPARSE_NODISCARD
#endif

// The header as it lies on the wire. The 16-bit fields are byte pairs, so the
// record has alignment 1, no padding, and no way to be read by an aligned load.
typedef struct protocol_header_t {
    uint8_t head[2];  // 0x55, 0xAA
    uint8_t ver;
    uint8_t len[2];  // little-endian total frame length
    uint8_t cmd;
    uint8_t flags;
    uint8_t seq;
} protocol_header_t;

MPARSE_STATIC_ASSERT(sizeof(protocol_header_t) == PROTOCOL_HEADER_SIZE,
                     "header must be 8 packed bytes");
MPARSE_STATIC_ASSERT(MPARSE_ALIGNOF(protocol_header_t) == 1,
                     "header must be readable at any address");
MPARSE_STATIC_ASSERT(offsetof(protocol_header_t, ver) == 2, "VER at offset 2");
MPARSE_STATIC_ASSERT(offsetof(protocol_header_t, len) == 3, "LEN at offset 3");
MPARSE_STATIC_ASSERT(offsetof(protocol_header_t, cmd) == 5, "CMD at offset 5");
MPARSE_STATIC_ASSERT(offsetof(protocol_header_t, flags) == 6, "FLAGS at offset 6");
MPARSE_STATIC_ASSERT(offsetof(protocol_header_t, seq) == 7, "SEQ at offset 7");

#ifdef __cplusplus
// Reads the little-endian 16-bit value at p[0], p[1]. p needs no alignment.
constexpr uint16_t protocol_get_le16(const uint8_t* p)
{
    // Widened to unsigned before the shift: where int has 16 bits, a promoted
    // 0xFF shifted by 8 would overflow it.
    return static_cast<uint16_t>(p[0] | (static_cast<unsigned>(p[1]) << 8));
}

// Writes value to p[0], p[1], low byte first. p needs no alignment. (Not
// constexpr: a void constexpr function needs C++14, and the Arduino core
// builds C++ as gnu++11.)
inline void protocol_put_le16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value & 0xFFu);
    p[1] = static_cast<uint8_t>(value >> 8);
}
#else
// The same two helpers for C callers.
static inline uint16_t protocol_get_le16(const uint8_t* p)
{
    return (uint16_t)(p[0] | ((unsigned)p[1] << 8));
}

static inline void protocol_put_le16(uint8_t* p, uint16_t value)
{
    p[0] = (uint8_t)(value & 0xFFu);
    p[1] = (uint8_t)(value >> 8);
}
#endif

// The header fields of a frame at p (at least 8 bytes readable), by name
// rather than by offset.
static inline uint8_t protocol_frame_cmd(const uint8_t* p)
{
    return p[offsetof(protocol_header_t, cmd)];
}
static inline uint8_t protocol_frame_flags(const uint8_t* p)
{
    return p[offsetof(protocol_header_t, flags)];
}
static inline uint8_t protocol_frame_seq(const uint8_t* p)
{
    return p[offsetof(protocol_header_t, seq)];
}

#ifdef __cplusplus
extern "C" {
#endif

// CRC-16/MODBUS (reflected polynomial 0x8005, init 0xFFFF, no final XOR) of
// the len bytes at data, computed a byte at a time without a table.
// "123456789" gives 0x4B37; len 0 gives 0xFFFF. data may be null only when len is 0.
MPARSE_NODISCARD uint16_t protocol_crc16(const uint8_t* data, uint16_t len);

// Builds one frame into out: header with the next sequence number, payload,
// CRC. Returns the frame length payload_len + 10, or -1 when
//   - out is null,
//   - out_size is below the frame length,
//   - payload is null with payload_len > 0,
//   - the frame would exceed 65535 bytes (LEN is 16 bits), or INT_MAX bytes
//     (32767 where int has 16 bits).
// On -1 nothing is written and the sequence number is not consumed. payload
// may be null when payload_len is 0. One caller context only (see above): it
// is build_frame_r over the process-wide sequence counter.
MPARSE_NODISCARD int build_frame(uint8_t cmd, uint8_t flags, const uint8_t* payload,
                                 uint16_t payload_len, uint8_t* out, size_t out_size);

// build_frame with the sequence counter the caller's: stamps *seq into SEQ and
// advances it by one (255 wraps to 0). Each sender (a thread, a device it
// seals for) keeps its own. Returns as build_frame does, and -1 also when
//   - seq is null.
// On -1 nothing is written and *seq is unchanged.
MPARSE_NODISCARD int build_frame_r(uint8_t* seq, uint8_t cmd, uint8_t flags, const uint8_t* payload,
                                   uint16_t payload_len, uint8_t* out, size_t out_size);

// build_frame_r for a payload the caller has already written at
// out + PROTOCOL_HEADER_SIZE: writes the header (with *seq, then advanced) and
// the CRC around those payload_len bytes, so that no second copy of the
// payload is needed. Returns as build_frame_r does, -1 when
//   - seq or out is null,
//   - out_size is below the frame length payload_len + 10,
//   - the frame would exceed 65535 bytes, or INT_MAX bytes.
// On -1 nothing is written and *seq is unchanged. build_frame_in_place does
// the same with the process-wide sequence counter (one caller context only).
MPARSE_NODISCARD int build_frame_in_place_r(uint8_t* seq, uint8_t cmd, uint8_t flags,
                                            uint16_t payload_len, uint8_t* out, size_t out_size);
MPARSE_NODISCARD int build_frame_in_place(uint8_t cmd, uint8_t flags, uint16_t payload_len,
                                          uint8_t* out, size_t out_size);

// True when the len bytes at frame are exactly one valid frame: right marker
// and version, LEN equal to len, and a matching CRC. False when
//   - frame is null or len is below 10,
//   - the marker is not 55 AA or VER is not 0x01,
//   - LEN differs from len,
//   - the CRC does not match.
// The caller guarantees that len bytes are readable.
MPARSE_NODISCARD bool protocol_verify(const uint8_t* frame, uint16_t len);

// The receive side's check of a payload: protocol_verify's, on a length that
// is never cut to 16 bits, and no frame over PROTOCOL_MAX_FRAME_LEN bytes,
// however valid its LEN and CRC. False when
//   - frame is null, or len is outside 10..300,
//   - protocol_verify refuses the len bytes.
// The caller guarantees that len bytes are readable.
MPARSE_NODISCARD bool protocol_verify_received(const uint8_t* frame, int32_t len);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_PROTOCOL_H
