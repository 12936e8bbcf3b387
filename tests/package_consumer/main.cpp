// Builds a frame holding a quote byte, wraps it as the modem would and takes it
// back by length: exit status 0 when the round trip holds.
#include <cstdint>
#include <mparse/protocol.h>
#include <mparse/urc.h>

int main()
{
    const std::uint8_t payload[] = {0x01, 0x22, 0x00};
    std::uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    const int flen = build_frame(0x01, 0x80, payload, sizeof payload, frame, sizeof frame);
    char urc[512];
    const int ulen = build_urc("dev/cmd", frame, flen, urc, sizeof urc);
    std::uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    int out_len = 0;
    char topic[32];
    const bool ok = new_parse(urc, ulen, out, &out_len, topic, sizeof topic) == 0 &&
                    out_len == flen && protocol_verify(out, static_cast<std::uint16_t>(out_len));
    return ok ? 0 : 1;
}
