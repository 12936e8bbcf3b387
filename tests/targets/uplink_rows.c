/* The uplink engine's rows that matter where int has 16 bits (8-bit AVR), run
 * on every target: the port 65535 in the open line, a message id that a 16-bit
 * count would take for the awaited one (65538), the longest payload's length,
 * and every wait across the wrap of the 32-bit millisecond count. Plain C with
 * no test framework; prints one line a row and "N passed, N failed". */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "mparse/uplink.h"

static int passed;
static int failed;

static void row(int ok, const char* what)
{
    printf("%s %s\n", ok ? "ok" : "FAIL", what);
    ok ? ++passed : ++failed;
}

static char uart[96];
static int32_t uart_len;
static int ready;

static void uart_write(void* ctx, const uint8_t* data, int32_t len)
{
    (void)ctx;
    if (len > 0 && uart_len + len <= (int32_t)sizeof uart) {
        memcpy(uart + uart_len, data, (size_t)len);
        uart_len += len;
    }
}

static void uart_notice(void* ctx, uplink_notice_t notice)
{
    (void)ctx;
    ready = notice == UPLINK_NOTICE_READY;
}

/* The engine wrote exactly want (want_len bytes) since the last look. */
static int wrote(const char* want, int32_t want_len)
{
    const int same = uart_len == want_len && memcmp(uart, want, (size_t)want_len) == 0;
    uart_len = 0;
    return same;
}
#define WROTE(s) wrote((s), (int32_t)sizeof(s) - 1)

static int line(uplink_t* up, urc_event_kind_t kind, const char* text)
{
    urc_event_t ev;
    memset(&ev, 0, sizeof ev);
    ev.kind = kind;
    ev.text = text;
    ev.len = (int32_t)strlen(text);
    return uplink_on_event(up, &ev) ? 1 : 0;
}

int main(void)
{
    static const char* const topics[] = {"d/c"};
    static const uplink_config_t cfg = {UPLINK_SETTINGS_DEFAULT, 1, 65535, "h", "i", topics};
    static const uplink_ops_t ops = {NULL, uart_write, uart_notice};
    static char buf[UPLINK_LINE_SIZE(8)];
    static uplink_entry_t queue[2];
    static uplink_t up;
    uint8_t payload[UPLINK_PAYLOAD_MAX];
    memset(payload, 0xA5, sizeof payload);
    row(uplink_init(&up, &cfg, &ops, buf, (int32_t)sizeof buf, queue, 2) == 0, "init");
    /* The clock starts 3 ms before its wrap: every wait below spans it. */
    uint32_t now = 0xFFFFFFFDu;
    uplink_poll(&up, now);
    row(WROTE("AT+QMTCLOSE=0\r") && line(&up, URC_EVENT_LINE, "ERROR"), "close");
    uplink_poll(&up, ++now);
    row(WROTE("AT+QMTCFG=\"recv/mode\",0,0,1\r"), "the receive form");
    uplink_poll(&up, now + 4999u);
    const int quiet = uart_len == 0;
    uplink_poll(&up, now + 5000u); /* the reply wait ends across the wrap */
    uplink_poll(&up, now + 6999u);
    const int paused = uart_len == 0;
    now += 7000u;
    uplink_poll(&up, now);
    row(quiet && paused && WROTE("AT+QMTCFG=\"recv/mode\",0,0,1\r"),
        "5000 ms reply wait and 2000 ms pause across the clock's wrap");
    line(&up, URC_EVENT_LINE, "OK");
    uplink_poll(&up, ++now);
    row(WROTE("AT+QMTOPEN=0,\"h\",65535\r"), "port 65535");
    line(&up, URC_EVENT_LINE, "OK");
    line(&up, URC_EVENT_LINE, "+QMTOPEN: 0,0");
    uplink_poll(&up, ++now);
    line(&up, URC_EVENT_LINE, "OK");
    line(&up, URC_EVENT_LINE, "+QMTCONN: 0,0,0");
    uart_len = 0;
    uplink_poll(&up, ++now);
    row(WROTE("AT+QMTSUB=0,1,\"d/c\",1\r") && line(&up, URC_EVENT_LINE, "OK") &&
            line(&up, URC_EVENT_LINE, "+QMTSUB: 0,1,0,1") && ready && uplink_ready(&up),
        "subscribed, ready");
    row(uplink_publish(&up, UPLINK_KIND_VERDICT, "d/a", payload, UPLINK_PAYLOAD_MAX) == 0,
        "a 56-byte payload queued");
    uplink_poll(&up, ++now);
    row(WROTE("AT+QMTPUBEX=0,2,1,0,\"d/a\",56\r"), "publish line, length 56");
    row(line(&up, URC_EVENT_PROMPT, "> ") && wrote((const char*)payload, UPLINK_PAYLOAD_MAX) &&
            line(&up, URC_EVENT_LINE, "OK"),
        "the payload after the prompt, then OK");
    row(!line(&up, URC_EVENT_LINE, "+QMTPUBEX: 0,65538,0") &&
            !line(&up, URC_EVENT_LINE, "+QMTPUBEX: 0,131074,0") && uplink_queued(&up) == 1,
        "message ids 65538 and 131074 are not 2");
    row(line(&up, URC_EVENT_LINE, "+QMTPUBEX: 0,2,0") && uplink_queued(&up) == 0 && up.sent == 1,
        "message id 2 is");
    printf("uplink rows: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
