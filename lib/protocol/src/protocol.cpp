#include "mparse/protocol.h"

#include <limits.h>
#include <string.h>

namespace {

// Sequence number stamped into the next frame; wraps from 255 to 0.
uint8_t seq = 0;

constexpr size_t kCrcSize = 2;
constexpr uint32_t kMaxFrameLen = 0xFFFFu;  // LEN is a 16-bit field

}  // namespace

// One byte a step, no table. The eight shift steps of a byte are linear in
// the CRC register: the high byte just moves down eight places, and the low
// byte, x = (crc ^ byte) & 0xFF, leaves T(x), the eight steps applied to x
// alone. T is linear in x, and on each single bit 1 << k (k = 0..7) the steps
// give 0xC0C1, 0xC181, 0xC301, 0xC601, 0xCC01, 0xD801, 0xF001, 0xA001, which is
// (1 << k) << 6 ^ (1 << k) << 7 ^ 0xC001; summed over the bits of x:
//     T(x) = x << 6 ^ x << 7 ^ (parity(x) ? 0xC001 : 0).
// The parity is folded upwards (bit 7 of p ends as the XOR of x's eight bits)
// and spread into a mask by shifting it to the top and back. GCC -Os makes
// this 21 instructions a byte on the Cortex-M0 with its loop, 24 cycles, and
// every target runs the same code; no multiply, which some Cortex-M0 parts
// take 32 cycles for.
uint16_t protocol_crc16(const uint8_t* data, uint16_t len)
{
    uint32_t crc = 0xFFFFu;
    if (len != 0) {
        const uint8_t* const end = data + len;
        do {
            const uint32_t x = static_cast<uint8_t>(crc ^ *data++);
            uint32_t p = x ^ (x << 4u);
            p ^= p << 2u;
            p ^= p << 1u;
            const uint32_t mask = 0u - ((p << 24u) >> 31u);  // all ones when parity(x)
            crc = (crc >> 8u) ^ (x << 6u) ^ (x << 7u) ^ (mask & 0xC001u);
        } while (data != end);
    }
    return static_cast<uint16_t>(crc);
}

int build_frame(uint8_t cmd, uint8_t flags, const uint8_t* payload, uint16_t payload_len,
                uint8_t* out, size_t out_size)
{
    return build_frame_r(&seq, cmd, flags, payload, payload_len, out, out_size);
}

int build_frame_r(uint8_t* seq_state, uint8_t cmd, uint8_t flags, const uint8_t* payload,
                  uint16_t payload_len, uint8_t* out, size_t out_size)
{
    // A null payload with a length would send whatever stale bytes out holds.
    if (payload == nullptr && payload_len != 0) {
        return -1;
    }
    const uint32_t total = uint32_t{payload_len} + PROTOCOL_MIN_FRAME_LEN;
    if (seq_state == nullptr || out == nullptr || total > kMaxFrameLen ||
        total > static_cast<uint32_t>(INT_MAX) || out_size < total) {
        return -1;  // refused before anything is copied, as build_frame_in_place_r would
    }
    if (payload_len != 0) {
        memcpy(out + PROTOCOL_HEADER_SIZE, payload, payload_len);
    }
    return build_frame_in_place_r(seq_state, cmd, flags, payload_len, out, out_size);
}

int build_frame_in_place_r(uint8_t* seq_state, uint8_t cmd, uint8_t flags, uint16_t payload_len,
                           uint8_t* out, size_t out_size)
{
    const uint32_t total = uint32_t{payload_len} + PROTOCOL_MIN_FRAME_LEN;
    // A wrapped LEN would describe a different frame than the one written, and
    // where int has 16 bits a frame above 32767 bytes has no int length.
    if (seq_state == nullptr || out == nullptr || total > kMaxFrameLen ||
        total > static_cast<uint32_t>(INT_MAX) || out_size < total) {
        return -1;
    }

    const auto frame_len = static_cast<uint16_t>(total);
    protocol_put_le16(out, PROTOCOL_HEAD);
    out[offsetof(protocol_header_t, ver)] = PROTOCOL_VERSION;
    protocol_put_le16(out + offsetof(protocol_header_t, len), frame_len);
    out[offsetof(protocol_header_t, cmd)] = cmd;
    out[offsetof(protocol_header_t, flags)] = flags;
    out[offsetof(protocol_header_t, seq)] = *seq_state;
    *seq_state = static_cast<uint8_t>(*seq_state + 1u);

    const auto crc_offset = static_cast<uint16_t>(frame_len - kCrcSize);
    protocol_put_le16(out + crc_offset, protocol_crc16(out, crc_offset));
    return static_cast<int>(frame_len);
}

int build_frame_in_place(uint8_t cmd, uint8_t flags, uint16_t payload_len, uint8_t* out,
                         size_t out_size)
{
    return build_frame_in_place_r(&seq, cmd, flags, payload_len, out, out_size);
}

bool protocol_verify(const uint8_t* frame, uint16_t len)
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
    const auto crc_offset = static_cast<uint16_t>(len - kCrcSize);
    return protocol_get_le16(frame + crc_offset) == protocol_crc16(frame, crc_offset);
}

bool protocol_verify_received(const uint8_t* frame, int32_t len)
{
    return len >= PROTOCOL_MIN_FRAME_LEN && len <= PROTOCOL_MAX_FRAME_LEN &&
           protocol_verify(frame, static_cast<uint16_t>(len));
}
