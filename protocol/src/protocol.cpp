#include "mparse/protocol.h"

#include <limits.h>
#include <string.h>

#include "crc16_portable.h"

namespace {

// Sequence number stamped into the next frame; wraps from 255 to 0.
uint8_t seq = 0;

constexpr size_t kCrcSize = 2;
constexpr uint32_t kMaxFrameLen = 0xFFFFu;  // LEN is a 16-bit field

}  // namespace

#if defined(__thumb__) && defined(__ARM_ARCH_ISA_THUMB) && !defined(MPARSE_CRC16_PORTABLE)
// The same eight steps a byte in Thumb code: `lsrs` shifts the CRC right and
// leaves the bit shifted out in the carry flag, which decides whether the
// polynomial goes in. The compilers' code for the portable form needs five to
// seven instructions a step on these cores; this needs three. Registers: r0
// data, r1 len (zero-extended by the caller, as the procedure call standard
// has it), r2 crc, r3 0xA001, r4 the byte.
#if __ARM_ARCH_ISA_THUMB == 1
// Cortex-M0/M0+ (Thumb-1): a branch over the XOR, 3.5 cycles a step on average.
extern "C" __attribute__((naked)) uint16_t protocol_crc16(const uint8_t* /*data*/, uint16_t /*len*/)
{
    __asm__ volatile(
        ".syntax unified\n"
        "    push  {r4, lr}\n"
        "    adds  r1, r0, r1\n"  // r1: the end
        "    movs  r2, #0\n"
        "    mvns  r2, r2\n"
        "    lsrs  r2, r2, #16\n"  // crc = 0xFFFF
        "    movs  r3, #0xA0\n"
        "    lsls  r3, r3, #8\n"
        "    adds  r3, r3, #1\n"  // 0xA001
        "    cmp   r0, r1\n"
        "    beq   2f\n"
        "1:  ldrb  r4, [r0]\n"
        "    adds  r0, r0, #1\n"
        "    eors  r2, r4\n"
        "    .rept 8\n"
        "    lsrs  r2, r2, #1\n"
        "    bcc   3f\n"
        "    eors  r2, r3\n"
        "3:\n"
        "    .endr\n"
        "    cmp   r0, r1\n"
        "    bne   1b\n"
        "2:  movs  r0, r2\n"
        "    pop   {r4, pc}\n");
}
#else
// Cortex-M3/M4 (Thumb-2): a conditional XOR in an IT block, 3 cycles a step,
// two bytes a loop turn to halve the loop's cost.
extern "C" __attribute__((naked)) uint16_t protocol_crc16(const uint8_t* /*data*/, uint16_t /*len*/)
{
    __asm__ volatile(
        ".syntax unified\n"
        ".macro mparse_crc16_byte\n"
        "    ldrb  r4, [r0], #1\n"
        "    eors  r2, r4\n"
        "    .rept 8\n"
        "    lsrs  r2, r2, #1\n"
        "    it    cs\n"
        "    eorcs r2, r3\n"
        "    .endr\n"
        ".endm\n"
        "    push  {r4, lr}\n"
        "    movw  r2, #0xFFFF\n"
        "    movw  r3, #0xA001\n"
        "    lsrs  r1, r1, #1\n"  // r1: byte pairs; carry: one byte more
        "    bcc   1f\n"
        "    mparse_crc16_byte\n"
        "1:  cbz   r1, 3f\n"
        "2:  mparse_crc16_byte\n"
        "    mparse_crc16_byte\n"
        "    subs  r1, r1, #1\n"
        "    bne   2b\n"
        "3:  mov   r0, r2\n"
        "    pop   {r4, pc}\n"
        ".purgem mparse_crc16_byte\n");
}
#endif
#else
uint16_t protocol_crc16(const uint8_t* data, uint16_t len)
{
    return mparse_detail::crc16_portable(data, len);
}
#endif

int build_frame(uint8_t cmd, uint8_t flags, const uint8_t* payload, uint16_t payload_len,
                uint8_t* out, size_t out_size)
{
    return build_frame_r(&seq, cmd, flags, payload, payload_len, out, out_size);
}

int build_frame_r(uint8_t* seq_state, uint8_t cmd, uint8_t flags, const uint8_t* payload,
                  uint16_t payload_len, uint8_t* out, size_t out_size)
{
    const uint32_t total = uint32_t{payload_len} + PROTOCOL_MIN_FRAME_LEN;
    // A wrapped LEN would describe a different frame than the one written, a
    // null payload with a length would send whatever stale bytes out holds, and
    // where int has 16 bits a frame above 32767 bytes has no int length.
    if (seq_state == nullptr || out == nullptr || total > kMaxFrameLen ||
        total > static_cast<uint32_t>(INT_MAX) || (payload == nullptr && payload_len != 0) ||
        out_size < total) {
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

    if (payload != nullptr && payload_len != 0) {
        memcpy(out + PROTOCOL_HEADER_SIZE, payload, payload_len);
    }

    const auto crc_offset = static_cast<uint16_t>(frame_len - kCrcSize);
    protocol_put_le16(out + crc_offset, protocol_crc16(out, crc_offset));
    return static_cast<int>(frame_len);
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
