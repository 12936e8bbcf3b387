/* The device's receive path in C: bytes arrive as a UART would deliver them
 * (chunks of uneven size, mixed with other modem output), the stream
 * assembler cuts out each notification, and the frame is verified before its
 * fields are used. Exits 0 when both commands arrived verified. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "mparse/protocol.h"
#include "mparse/stream.h"
#include "mparse/urc.h"
#include "mparse/version.h"

/* What the modem sent: a result code, then two commands whose frames hold a
 * quote followed by CR LF, then another result code. */
static int make_uart_bytes(uint8_t* out, int size)
{
    static const uint8_t payloads[2][6] = {{0x01, 0x22, 0x0D, 0x0A, 0x00, 0x3C},
                                           {0x02, 0x0A, 0x0A, 0x22, 0x22, 0x00}};
    int len = 0;
    memcpy(out, "OK\r\n", 4);
    len += 4;
    for (int i = 0; i < 2; ++i) {
        uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
        const int flen =
            build_frame((uint8_t)(0x10 + i), 0x80, payloads[i], 6, frame, sizeof frame);
        const int ulen = build_urc("dev/cmd", frame, flen, (char*)out + len, size - len - 2);
        if (flen < 0 || ulen < 0) {
            return -1;
        }
        len += ulen;
        out[len++] = '\r';
        out[len++] = '\n';
    }
    memcpy(out + len, "OK\r\n", 4);
    return len + 4;
}

/* Prints one event; returns 1 for a verified command. */
static int handle(const urc_event_t* ev)
{
    if (ev->kind == URC_EVENT_LINE) {
        printf("line: %s\n", ev->text);
        return 0;
    }
    if (ev->kind != URC_EVENT_MESSAGE) {
        return 0;
    }
    const urc_recv_t* m = &ev->message;
    const int ok = protocol_verify_received(m->payload, m->payload_len);
    printf("message on %.*s: %ld bytes, %s", (int)m->topic_len, m->topic, (long)m->payload_len,
           ok ? "verified" : "refused");
    if (ok) {
        printf(", cmd=0x%02X seq=%d", protocol_frame_cmd(m->payload),
               protocol_frame_seq(m->payload));
    }
    printf("\n");
    return ok ? 1 : 0;
}

int main(void)
{
    uint8_t uart[512];
    const int total = make_uart_bytes(uart, (int)sizeof uart);
    /* The modem here writes the form without a length field (build_urc's);
     * one configured for the length field takes URC_FORM_LENGTH, which reads
     * no payload as lines. The device subscribes to its exact command topic
     * (AT+QMTSUB=0,1,"dev/cmd",1), no wildcard: under a wildcard any
     * publisher could bring a topic holding a quote, and with it a length
     * field of its own, which the length-field setting would follow past the
     * notifications after it (urc_stream_init_bounded bounds it where a
     * wildcard is needed). The buffer holds topics of up to 255 bytes, the
     * longest a sealed command takes. */
    static char line[URC_STREAM_BUF_SIZE(255)];
    urc_stream_t rx;
    if (total < 0 ||
        urc_stream_init_form(&rx, line, (int32_t)sizeof line, URC_FORM_PLAIN, 255) != 0) {
        return 1;
    }
    printf("mparse %s\n", MPARSE_VERSION_STRING);
    int verified = 0;
    for (int at = 0, chunk = 1; at < total; at += chunk, chunk = chunk % 7 + 3) {
        const uint8_t* data = uart + at; /* one UART chunk */
        int32_t left = at + chunk <= total ? chunk : total - at;
        urc_event_t ev;
        /* Until the chunk is used up and the assembler has no event left. */
        while (urc_stream_next(&rx, &data, &left, &ev)) {
            verified += handle(&ev);
        }
    }
    return verified == 2 ? 0 : 1;
}
