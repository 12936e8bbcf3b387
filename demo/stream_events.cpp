// mparse_stream_events: feeds a fixed stream of modem output (echoes, result
// codes, both notification forms, frames holding CR, LF, 0x22 and NUL, a line
// too long for the buffer, a frame with a flipped byte) through the stream
// assembler one byte at a time, as a UART receive interrupt would deliver it,
// and prints one line per event.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "mparse/protocol.h"
#include "mparse/stream.h"

namespace {

constexpr int kBufSize = 128;
constexpr int kLongLine = 150;

// The stream is assembled into one static buffer, piece by piece.
uint8_t g_stream[1024];
int g_stream_len = 0;

void put(const void* bytes, int len)
{
    memcpy(g_stream + g_stream_len, bytes, static_cast<size_t>(len));
    g_stream_len += len;
}

void put_text(const char* text) { put(text, static_cast<int>(strlen(text))); }

// Appends a frame built from payload; returns its length.
int put_frame(uint8_t cmd, const uint8_t* payload, uint16_t len)
{
    uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    const int n = build_frame(cmd, 0x80, payload, len, frame, sizeof frame);
    put(frame, n);
    return n;
}

void build_stream()
{
    static const uint8_t kQuoteFrame[] = {0x55, 0xAA, 0x01, 0x0E, 0x00, 0x03, 0x80,
                                          0x01, 0x22, 0x22, 0x22, 0x22, 0xB5, 0x7A};
    // The 15-byte frame of the frame format's example with its last payload
    // byte flipped from 0x66 to 0x67: the CRC no longer matches.
    static const uint8_t kFlipped[] = {0x55, 0xAA, 0x01, 0x0F, 0x00, 0x03, 0x80, 0x00,
                                       0x11, 0x33, 0x44, 0x55, 0x67, 0xAD, 0x5E};
    static const uint8_t kCrLfQuote[] = {0x22, 0x0D, 0x0A, 0x0A, 0x00};
    static const uint8_t kLfNul[] = {0x0A, 0x00, 0x22, 0x0A, 0x0D};

    put_text("AT+QMTSUB=0,1,\"cmd/#\",1\r\r\n");
    put_text("OK\r\n");
    put_text("\r\n");
    put_text("+QMTRECV: 0,1\r\n");
    put_text("+QMTRECV: 1,0,\"dev/cmd\",\"");
    put(kQuoteFrame, sizeof kQuoteFrame);
    put_text("\"\r\n");
    put_text("+QMTRECV: 1,0,\"dev/cmd\",\"");
    put_frame(0x10, kCrLfQuote, sizeof kCrLfQuote);
    put_text("\"\r\n");
    put_text("+QMTRECV: 0,0,\"topic/example\",36,\"This is the payload related to topic\"\r\n");
    put_text("+QMTRECV: 0,0,\"t\",3,\"abcdef\"\r\n");
    for (int i = 0; i < kLongLine; ++i) {
        put_text("x");
    }
    put_text("\n");
    put_text("+QMTRECV: 0,0,\"bin\",15,\"");
    put_frame(0x11, kLfNul, sizeof kLfNul);
    put_text("\"\n");
    put_text("+QMTRECV: 1,0,\"dev/cmd\",\"");
    put(kFlipped, sizeof kFlipped);
    put_text("\"\r\n");
    put_text("ERROR\r\n");
    put_text("+QMTRECV: 1,0,\"t\",\"\x55\xAA");  // cut off: the reset below discards it
}

void print_text(const char* text, int32_t len)
{
    for (int32_t i = 0; i < len; ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            printf("%c", b);
        } else {
            printf("\\x%02X", b);
        }
    }
}

void print_event(const urc_event_t& e)
{
    if (e.kind == URC_EVENT_DROPPED) {
        printf("DROPPED %ld\n", static_cast<long>(e.len));
        return;
    }
    if (e.kind == URC_EVENT_LINE) {
        printf("LINE %ld \"", static_cast<long>(e.len));
        print_text(e.text, e.len);
        printf("\"\n");
        return;
    }
    const urc_recv_t& m = e.message;
    const bool ok = protocol_verify(m.payload, static_cast<uint16_t>(m.payload_len));
    printf("MESSAGE topic=\"");
    print_text(m.topic, m.topic_len);
    printf("\" payload=%ld length_field=%ld verify=%s", static_cast<long>(m.payload_len),
           static_cast<long>(m.length_field), ok ? "PASS" : "FAIL");
    if (ok) {
        printf(" cmd=0x%02X seq=%d", protocol_frame_cmd(m.payload), protocol_frame_seq(m.payload));
    }
    printf("\n");
}

}  // namespace

int main()
{
    build_stream();
    static char buf[kBufSize];
    urc_stream_t stream;
    if (urc_stream_init(&stream, buf, kBufSize) != 0) {
        return 1;
    }
    int events = 0;
    for (int i = 0; i < g_stream_len; ++i) {
        urc_event_t e;
        if (urc_stream_put(&stream, g_stream[i], &e) == URC_EVENT_NONE) {
            continue;
        }
        const uint8_t* none = nullptr;
        int32_t zero = 0;
        do {
            print_event(e);
            ++events;
        } while (urc_stream_next(&stream, &none, &zero, &e) != 0);
    }
    printf("reset: %ld bytes discarded\n", static_cast<long>(urc_stream_reset(&stream)));
    printf("%d events from %d bytes\n", events, g_stream_len);
    return 0;
}
