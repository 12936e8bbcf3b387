/* The uplink engine from C: connected against answers written here, then one
 * acknowledgement published. Exits 0 when every line the engine writes is the
 * expected one and the acknowledgement is counted sent. */
#include "mparse/uplink.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Plays the modem's side of a scripted dialogue with the uplink engine. What the engine writes
   gathers in out; main calls uplink_poll to let it move on, compares the gathered bytes through
   wrote, which empties the buffer, and feeds the modem's reply through answer. The steps depend on
   each other, from close through open, connect and subscribe to publish, and ok collects the
   result of each. */
struct uart {
    char out[256];
    size_t len;
    int ready;
};

/* A write that would fill or overrun out is dropped whole, which wrote then reports as a mismatch.
   Testing len > 0 first keeps a negative length out of the cast to size_t. */
static void uart_write(void* ctx, const uint8_t* data, int32_t len)
{
    struct uart* u = (struct uart*)ctx;
    if (len > 0 && u->len + (size_t)len < sizeof u->out) {
        memcpy(u->out + u->len, data, (size_t)len);
        u->len += (size_t)len;
    }
}

static void uart_notice(void* ctx, uplink_notice_t notice)
{
    if (notice == UPLINK_NOTICE_READY) {
        ((struct uart*)ctx)->ready = 1;
    }
}

/* The engine wrote exactly want since the last look. */
static int wrote(struct uart* u, const char* want, size_t want_len)
{
    const int same = u->len == want_len && memcmp(u->out, want, want_len) == 0;
    if (!same) {
        printf("wrote %.*s, expected %.*s\n", (int)u->len, u->out, (int)want_len, want);
    }
    /* Emptied after a mismatch too, so the next step is compared with its own output only. */
    u->len = 0;
    return same;
}

static int answer(uplink_t* up, urc_event_kind_t kind, const char* text)
{
    urc_event_t ev;
    memset(&ev, 0, sizeof ev);
    ev.kind = kind;
    ev.text = text;
    ev.len = (int32_t)strlen(text);
    return uplink_on_event(up, &ev) ? 1 : 0;
}

/* s must be a string literal or array: sizeof counts its bytes, and the 1 taken off is the final
   NUL. */
#define WROTE(u, s) wrote((u), (s), sizeof(s) - 1)

int main(void)
{
    static const char* const topics[] = {"dev/1/cmd"};
    static const uplink_config_t cfg = {UPLINK_SETTINGS_DEFAULT, 1,       1884,
                                        "broker.test",           "dev-1", topics};
    static const uint8_t ack[] = {0x55, 0xAA, 0x01, 0x22, 0x0D, 0x0A};
    struct uart uart;
    memset(&uart, 0, sizeof uart);
    const uplink_ops_t ops = {&uart, uart_write, uart_notice};
    char line[UPLINK_LINE_SIZE(16)];
    uplink_entry_t queue[2];
    uplink_t up;
    if (uplink_init(&up, &cfg, &ops, line, (int32_t)sizeof line, queue, 2) != 0) {
        return 1;
    }
    /* Queued before any connection exists; its command is expected only after the subscription. */
    int ok = uplink_publish(&up, UPLINK_KIND_BOOT, "dev/1/ack", ack, (int32_t)sizeof ack) == 0;
    uint32_t now = 0;
    uplink_poll(&up, now++);
    /* An ERROR to the close does not end the sequence. The & operator, unlike &&, evaluates both
       sides, so the reply is delivered even when the line differs. */
    ok &= WROTE(&uart, "AT+QMTCLOSE=0\r") & answer(&up, URC_EVENT_LINE, "ERROR");
    uplink_poll(&up, now++);
    ok &= WROTE(&uart, "AT+QMTCFG=\"recv/mode\",0,0,1\r") & answer(&up, URC_EVENT_LINE, "OK");
    uplink_poll(&up, now++);
    ok &= WROTE(&uart, "AT+QMTOPEN=0,\"broker.test\",1884\r") & answer(&up, URC_EVENT_LINE, "OK") &
          answer(&up, URC_EVENT_LINE, "+QMTOPEN: 0,0");
    uplink_poll(&up, now++);
    ok &= WROTE(&uart, "AT+QMTCONN=0,\"dev-1\"\r") & answer(&up, URC_EVENT_LINE, "OK") &
          answer(&up, URC_EVENT_LINE, "+QMTCONN: 0,0,0");
    uplink_poll(&up, now++);
    ok &= WROTE(&uart, "AT+QMTSUB=0,1,\"dev/1/cmd\",1\r") & answer(&up, URC_EVENT_LINE, "OK") &
          answer(&up, URC_EVENT_LINE, "+QMTSUB: 0,1,0,1");
    ok &= uart.ready & uplink_ready(&up);
    uplink_poll(&up, now++);
    /* The 6 is sizeof ack: the length is announced first, and the raw bytes follow the prompt. */
    ok &=
        WROTE(&uart, "AT+QMTPUBEX=0,2,1,0,\"dev/1/ack\",6\r") & answer(&up, URC_EVENT_PROMPT, "> ");
    /* No poll comes in between, so the prompt event itself must trigger this write. WROTE would
       not do here, as it would compare only 5 of the 6 bytes. */
    ok &= wrote(&uart, (const char*)ack, sizeof ack) & answer(&up, URC_EVENT_LINE, "OK") &
          answer(&up, URC_EVENT_LINE, "+QMTPUBEX: 0,2,0");
    ok &= up.sent == 1 && uplink_queued(&up) == 0;
    printf("uplink from C: %s\n", ok ? "connected and published" : "FAILED");
    return ok ? 0 : 1;
}
