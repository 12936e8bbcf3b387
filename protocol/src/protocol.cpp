#include "mparse/protocol.h"

#include <cstring>

namespace {

// Sequence number stamped into the next frame; wraps from 255 to 0.
std::uint8_t seq = 0;

constexpr std::size_t kCrcSize = 2;
constexpr std::uint32_t kMaxFrameLen = 0xFFFFu;  // LEN is a 16-bit field

}  // namespace

// One shift step per bit, eight per byte, no table. Each step's result feeds
// the next, so the step's dependency chain sets the speed. Written as "shift,
// then pick the shifted value with or without the polynomial", g++ and clang
// both emit shr -> xor -> cmov on x86-64: three single-cycle operations, with
// the low-bit test off the chain. The forms that build a mask from the low bit
// (negate or multiply) add one or two operations to the chain, and a plain
// if/else becomes a mispredicted branch on some compilers. The 32-bit working
// value avoids 16-bit partial-register operations.
std::uint16_t protocol_crc16(const std::uint8_t* data, std::uint16_t len)
{
    std::uint32_t crc = 0xFFFFu;
    for (std::uint16_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint32_t shifted = crc >> 1u;
            crc = (crc & 1u) != 0 ? shifted ^ 0xA001u : shifted;
        }
    }
    return static_cast<std::uint16_t>(crc);
}

int build_frame(std::uint8_t cmd, std::uint8_t flags, const std::uint8_t* payload,
                std::uint16_t payload_len, std::uint8_t* out, std::size_t out_size)
{
    const std::uint32_t total = std::uint32_t{payload_len} + PROTOCOL_MIN_FRAME_LEN;
    // A wrapped LEN would describe a different frame than the one written, and a
    // null payload with a length would send whatever stale bytes out holds.
    if (out == nullptr || total > kMaxFrameLen || (payload == nullptr && payload_len != 0) ||
        out_size < total) {
        return -1;
    }

    const auto frame_len = static_cast<std::uint16_t>(total);
    protocol_put_le16(out, PROTOCOL_HEAD);
    out[offsetof(protocol_header_t, ver)] = PROTOCOL_VERSION;
    protocol_put_le16(out + offsetof(protocol_header_t, len), frame_len);
    out[offsetof(protocol_header_t, cmd)] = cmd;
    out[offsetof(protocol_header_t, flags)] = flags;
    out[offsetof(protocol_header_t, seq)] = seq;
    seq = static_cast<std::uint8_t>(seq + 1u);

    if (payload != nullptr && payload_len != 0) {
        std::memcpy(out + PROTOCOL_HEADER_SIZE, payload, payload_len);
    }

    const auto crc_offset = static_cast<std::uint16_t>(frame_len - kCrcSize);
    protocol_put_le16(out + crc_offset, protocol_crc16(out, crc_offset));
    return static_cast<int>(frame_len);
}

bool protocol_verify(const std::uint8_t* frame, std::uint16_t len)
{
    if (frame == nullptr || len < PROTOCOL_MIN_FRAME_LEN) {
        return false;
    }
    if (protocol_get_le16(frame) != PROTOCOL_HEAD ||
        frame[offsetof(protocol_header_t, ver)] != PROTOCOL_VERSION) {
        return false;
    }
    // LEN must match the bytes held: a cut frame or trailing bytes fail here,
    // before any CRC is computed.
    if (protocol_get_le16(frame + offsetof(protocol_header_t, len)) != len) {
        return false;
    }
    const auto crc_offset = static_cast<std::uint16_t>(len - kCrcSize);
    return protocol_get_le16(frame + crc_offset) == protocol_crc16(frame, crc_offset);
}
