// The device's receive path in C++: the same loop as receive_loop.c, with the
// UART's chunks taken from a fixed capture of modem output. Exits 0 when the
// command arrived verified.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "mparse/protocol.h"
#include "mparse/stream.h"
#include "mparse/urc.h"

int main()
{
    // A command whose payload holds 0x0A and a quote before CR LF.
    const std::uint8_t payload[] = {0x0A, 0x22, 0x0D, 0x0A};
    std::uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    const int flen = build_frame(0x21, 0x00, payload, sizeof payload, frame, sizeof frame);
    char urc[512];
    const int ulen = build_urc("dev/cmd", frame, flen, urc, sizeof urc);
    if (flen < 0 || ulen < 0) {
        return 1;
    }
    // The device subscribes to its exact command topic, not a wildcard: a
    // publisher under a wildcard could bring a topic holding a quote, and with
    // it a length field of its own (which the length-field setting would
    // follow), or, in this plain setting, end a line early.
    const std::string uart = "AT+QMTSUB=0,1,\"dev/cmd\",1\r\r\nOK\r\n" +
                             std::string(urc, static_cast<std::size_t>(ulen)) + "\r\n";

    // The form without a length field, as build_urc writes it; topics of up
    // to 255 bytes.
    char line[URC_STREAM_BUF_SIZE(255)];
    urc_stream_t rx;
    if (urc_stream_init_form(&rx, line, sizeof line, URC_FORM_PLAIN, 255) != 0) {
        return 1;
    }
    int verified = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(uart.data());
    const int total = static_cast<int>(uart.size());
    for (int at = 0; at < total; at += 16) {  // 16-byte DMA half-buffers
        const std::uint8_t* data = bytes + at;
        std::int32_t left = total - at < 16 ? total - at : 16;
        urc_event_t ev;
        while (urc_stream_next(&rx, &data, &left, &ev) != 0) {  // until used up, no event left
            if (ev.kind == URC_EVENT_MESSAGE &&
                protocol_verify_received(ev.message.payload, ev.message.payload_len)) {
                std::printf("command 0x%02X, %ld payload bytes\n",
                            protocol_frame_cmd(ev.message.payload),
                            static_cast<long>(ev.message.payload_len - PROTOCOL_MIN_FRAME_LEN));
                ++verified;
            }
        }
    }
    return verified == 1 ? 0 : 1;
}
