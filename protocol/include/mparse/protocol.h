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
#ifndef MPARSE_PROTOCOL_H
#define MPARSE_PROTOCOL_H

#include <cstddef>
#include <cstdint>

constexpr std::uint16_t PROTOCOL_HEAD = 0xAA55;
constexpr std::uint8_t PROTOCOL_VERSION = 0x01;
constexpr std::uint16_t PROTOCOL_HEADER_SIZE = 8;
constexpr std::uint16_t PROTOCOL_MIN_FRAME_LEN = 10;
constexpr std::uint16_t PROTOCOL_MAX_FRAME_LEN = 300;

// The header as it lies on the wire. The 16-bit fields are byte pairs, so the
// record has alignment 1, no padding, and no way to be read by an aligned load.
struct protocol_header_t {
    std::uint8_t head[2];  // 0x55, 0xAA
    std::uint8_t ver;
    std::uint8_t len[2];  // little-endian total frame length
    std::uint8_t cmd;
    std::uint8_t flags;
    std::uint8_t seq;
};

static_assert(sizeof(protocol_header_t) == PROTOCOL_HEADER_SIZE, "header must be 8 packed bytes");
static_assert(alignof(protocol_header_t) == 1, "header must be readable at any address");
static_assert(offsetof(protocol_header_t, ver) == 2, "VER at offset 2");
static_assert(offsetof(protocol_header_t, len) == 3, "LEN at offset 3");
static_assert(offsetof(protocol_header_t, cmd) == 5, "CMD at offset 5");
static_assert(offsetof(protocol_header_t, flags) == 6, "FLAGS at offset 6");
static_assert(offsetof(protocol_header_t, seq) == 7, "SEQ at offset 7");

// Reads the little-endian 16-bit value at p[0], p[1]. p needs no alignment.
constexpr std::uint16_t protocol_get_le16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Writes value to p[0], p[1], low byte first. p needs no alignment.
constexpr void protocol_put_le16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value & 0xFFu);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

// CRC-16/MODBUS (reflected polynomial 0x8005, init 0xFFFF, no final XOR) of
// the len bytes at data, computed bit by bit without a table.
// "123456789" gives 0x4B37; len 0 gives 0xFFFF. data may be null only when len is 0.
std::uint16_t protocol_crc16(const std::uint8_t* data, std::uint16_t len);

// Builds one frame into out: header with the next sequence number, payload,
// CRC. Returns the frame length payload_len + 10, or -1 when out is null,
// out_size is below the frame length, payload is null with payload_len > 0,
// or the frame would exceed 65535 bytes. On -1 nothing is written and the
// sequence number is not consumed. payload may be null when payload_len is 0.
// Not thread-safe: the sequence counter is one plain process-wide byte.
int build_frame(std::uint8_t cmd, std::uint8_t flags, const std::uint8_t* payload,
                std::uint16_t payload_len, std::uint8_t* out, std::size_t out_size);

// True when the len bytes at frame are exactly one valid frame: right marker
// and version, LEN equal to len, and a matching CRC. False for a null frame
// or len below 10. The caller guarantees that len bytes are readable.
bool protocol_verify(const std::uint8_t* frame, std::uint16_t len);

#endif  // MPARSE_PROTOCOL_H
