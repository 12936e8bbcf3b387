/* The device's receive path on the Cortex-M0 board (QEMU microbit, nRF51):
 * the UART's receive interrupt puts each byte into a lock-free
 * single-producer/single-consumer ring; the main loop drains the ring into
 * the stream assembler, verifies each notification's frame and prints one
 * line per frame through semihosting. A message on the topic "mparse/end"
 * ends the run with a summary, the ring's high-water mark included.
 *
 * After a quiet line the main loop resets the assembler: the modem writes a
 * notification without pauses, so a line still unfinished after IDLE_RESET_US
 * of silence will not be completed (a byte was lost, or a forged count is
 * waiting for bytes that never come). The silence is counted only while the
 * ring is empty and reception is not paused by the ring's own flow control, so
 * a main loop that falls behind never mistakes its own backlog for a quiet
 * line. TIMER0 (1 MHz, 32 bits) is the time base.
 *
 * A message on "mparse/busy" keeps the main loop busy for the number of
 * milliseconds its payload gives in decimal, as a slow command handler
 * (writing flash, say) would: the tests use it to fill the ring.
 *
 * The modem is expected in the length-field form (AT+QMTCFG="recv/mode",0,0,1),
 * on topics of up to 255 bytes (the longest an authenticated command takes),
 * and the buffer is sized for that: the count then covers every payload, so no
 * payload can forge a notification. The modem is to be subscribed to exact
 * topics only, one AT+QMTSUB=0,<id>,"<topic>",1 for each topic the device
 * takes (its command topic, "mparse/end" and "mparse/busy"), never to a
 * wildcard: MQTT allows a quote in a topic and the modem prints it raw, so a
 * publisher under a wildcard could bring a topic holding a quote and a length
 * field of its own, which this setting would follow past the notifications
 * after it; an exact filter holds no quote. MPARSE_FIRMWARE_MAX_PAYLOAD, where
 * a wildcard cannot be avoided, sets the payload bound instead
 * (urc_stream_init_bounded: a longer count is an ordinary line). The idle
 * reset below is for faults on the line: a publisher who sends a short message
 * every few milliseconds keeps the line from falling idle. MPARSE_FIRMWARE_FORM
 * builds it for another setting (the tests build the plain and the either one
 * too). It says its setting in its first line.
 *
 * Built with MPARSE_FIRMWARE_AUTH (target mparse_uart_receiver_auth) the
 * device demands authenticated commands: each message is opened with a key
 * compiled in for the end-to-end test only, a test key named as such, and
 * accepted or refused with the reason. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "nrf51.h"

#include "mparse/protocol.h"
#include "mparse/stream.h"
#ifdef MPARSE_FIRMWARE_AUTH
#include "mparse/auth.h"

/* A test key, never a device's: the end-to-end test seals with the same. */
static const uint8_t kTestKeyOnly[] = "TEST KEY ONLY - not for devices!!";
static auth_key_t device_key;
static auth_replay_t device_replay; /* a device would start above its stored counter */
#endif

/* The modem's line: 115200 baud, 8N1, ten bit times a character. The idle
 * reset comes after max(20 ms, 20 character times) without a byte. */
#define CHAR_TIMES_US(n) (((n)*10u * 1000000u + NRF51_UART_BAUD - 1u) / NRF51_UART_BAUD)
#define IDLE_RESET_US (CHAR_TIMES_US(20u) > 20000u ? CHAR_TIMES_US(20u) : 20000u)

#ifndef MPARSE_FIRMWARE_FORM
#define MPARSE_FIRMWARE_FORM URC_FORM_LENGTH
#endif
#define MAX_TOPIC 255

static const char kEndTopic[] = "mparse/end";
static const char kBusyTopic[] = "mparse/busy";

/* The quiet line's clock: it runs only while the ring is empty and reception
 * is not paused, from the moment the main loop finds it so. */
struct idle {
    int counting; /* the ring has been empty since `since` */
    int done;     /* this quiet stretch has had its reset */
    uint32_t since;
};

/* Keeps the main loop busy for ms milliseconds, bytes arriving meanwhile. */
static void stay_busy(const uint8_t* digits, int32_t len)
{
    uint32_t ms = 0;
    for (int32_t i = 0; i < len && i < 4 && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        ms = ms * 10u + (uint32_t)(digits[i] - '0');
    }
    const uint32_t start = nrf51_now_us();
    while (nrf51_now_us() - start < ms * 1000u) {
    }
}

struct tally {
    int verified;
    int refused;
    int lines;
    int dropped;
    int resets;      /* after a UART error */
    int idle_resets; /* after a quiet line, with bytes discarded */
    long idle_bytes; /* the bytes those discarded */
};

#ifndef MPARSE_FIRMWARE_AUTH
static void print_frame(const urc_recv_t* m, int ok)
{
    static const char kDigits[] = "0123456789abcdef";
    static char line[64 + 2 * 300 + 1];
    int n = snprintf(line, 64, "%s topic=%.*s bytes=%ld", ok ? "FRAME" : "REFUSED",
                     m->topic_len > 24 ? 24 : (int)m->topic_len, m->topic, (long)m->payload_len);
    if (ok && n > 0) {
        n += snprintf(line + n, 24, " seq=%u hex=", protocol_frame_seq(m->payload));
        for (int i = 0; i < m->payload_len && i < 300; ++i) {
            line[n++] = kDigits[m->payload[i] >> 4];
            line[n++] = kDigits[m->payload[i] & 0x0Fu];
        }
        line[n] = '\0';
    }
    puts(line);
}

#endif

/* Returns 1 when the end message arrived. */
static int handle(const urc_event_t* e, struct tally* t)
{
    if (e->kind == URC_EVENT_LINE) {
        ++t->lines;
    } else if (e->kind == URC_EVENT_DROPPED) {
        ++t->dropped;
        printf("DROPPED %ld bytes\n", (long)e->len);
    } else if (e->kind == URC_EVENT_MESSAGE) {
        const urc_recv_t* m = &e->message;
        if (m->topic_len == (int32_t)sizeof kEndTopic - 1 &&
            memcmp(m->topic, kEndTopic, sizeof kEndTopic - 1) == 0) {
            return 1;
        }
        if (m->topic_len == (int32_t)sizeof kBusyTopic - 1 &&
            memcmp(m->topic, kBusyTopic, sizeof kBusyTopic - 1) == 0) {
            stay_busy(m->payload, m->payload_len);
            return 0;
        }
#ifdef MPARSE_FIRMWARE_AUTH
        const uint8_t* body = NULL;
        int32_t body_len = 0;
        const int32_t topic_len = m->topic_len <= AUTH_MAX_TOPIC ? m->topic_len : -1;
        const auth_result_t r = auth_open(&device_key, m->topic, topic_len, m->payload,
                                          m->payload_len, &device_replay, &body, &body_len);
        r == AUTH_OK ? ++t->verified : ++t->refused;
        /* The counter follows the body, little-endian; shown for an accepted command. */
        const uint8_t* at = body + body_len;
        const unsigned long counter =
            r == AUTH_OK ? protocol_get_le16(at) + 65536ul * protocol_get_le16(at + 2) : 0ul;
        printf("%s topic=%.*s body=%ld counter=%lu reason=%s\n",
               r == AUTH_OK ? "ACCEPTED" : "REFUSED", m->topic_len > 24 ? 24 : (int)m->topic_len,
               m->topic, (long)body_len, counter, auth_result_name(r));
#else
        const int ok = protocol_verify_received(m->payload, m->payload_len);
        ok ? ++t->verified : ++t->refused;
        print_frame(m, ok);
#endif
    }
    return 0;
}

/* Called with the ring empty: starts the quiet line's clock, or resets the
 * assembler once the line has been quiet for IDLE_RESET_US. A reset at a line
 * boundary discards nothing and is not counted. */
static void idle_check(struct idle* idle, urc_stream_t* rx, struct tally* t)
{
    if (nrf51_rx_paused()) {
        idle->counting = 0;
        return;
    }
    if (!idle->counting) {
        idle->counting = 1;
        idle->done = 0;
        idle->since = nrf51_now_us();
    } else if (!idle->done && nrf51_now_us() - idle->since >= IDLE_RESET_US) {
        idle->done = 1;
        const int32_t discarded = urc_stream_reset(rx);
        if (discarded > 0) {
            ++t->idle_resets;
            t->idle_bytes += (long)discarded;
            printf("RESET after an idle line: %ld bytes discarded\n", (long)discarded);
        }
    }
}

#ifdef MPARSE_FIRMWARE_MAX_PAYLOAD
/* The bounded buffer, never below the unbounded one (a frame's LEN counts up
 * to 300 in the either setting). */
#define FIRMWARE_BUF_SIZE                                                      \
    (URC_STREAM_BUF_SIZE_BOUNDED(MAX_TOPIC, MPARSE_FIRMWARE_MAX_PAYLOAD) >     \
             URC_STREAM_BUF_SIZE(MAX_TOPIC)                                    \
         ? URC_STREAM_BUF_SIZE_BOUNDED(MAX_TOPIC, MPARSE_FIRMWARE_MAX_PAYLOAD) \
         : URC_STREAM_BUF_SIZE(MAX_TOPIC))
#else
#define FIRMWARE_BUF_SIZE URC_STREAM_BUF_SIZE(MAX_TOPIC)
#endif

int main(void)
{
    static char buffer[FIRMWARE_BUF_SIZE];
    urc_stream_t rx;
#ifdef MPARSE_FIRMWARE_MAX_PAYLOAD
    const int prepared =
        urc_stream_init_bounded(&rx, buffer, (int32_t)sizeof buffer, MPARSE_FIRMWARE_FORM,
                                MAX_TOPIC, MPARSE_FIRMWARE_MAX_PAYLOAD);
    printf("payload bound %ld bytes\n", (long)MPARSE_FIRMWARE_MAX_PAYLOAD);
#else
    const int prepared =
        urc_stream_init_form(&rx, buffer, (int32_t)sizeof buffer, MPARSE_FIRMWARE_FORM, MAX_TOPIC);
#endif
    if (prepared != 0) {
        printf("END the assembler refused its setting\n");
        return 1;
    }
    printf("READY form %s, topics of up to %d bytes, buffer %d bytes, idle reset after %lu us\n",
           MPARSE_FIRMWARE_FORM == URC_FORM_LENGTH  ? "length"
           : MPARSE_FIRMWARE_FORM == URC_FORM_PLAIN ? "plain"
                                                    : "either",
           MAX_TOPIC, (int)sizeof buffer, (unsigned long)IDLE_RESET_US);
    struct tally t = {0, 0, 0, 0, 0, 0, 0};
    struct idle idle = {0, 0, 0u};
#ifdef MPARSE_FIRMWARE_AUTH
    if (auth_key_init(&device_key, kTestKeyOnly, sizeof kTestKeyOnly - 1) != 0) {
        printf("END no key: every command would be refused\n");
        return 1;
    }
    auth_replay_init(&device_replay, 0);
#endif
    unsigned errors_seen = 0;
    nrf51_timer_start();
    nrf51_uart_start();
    for (int done = 0; !done;) {
        /* A byte lost on the line means the current line is not whole. */
        const unsigned errors = nrf51_uart_errors();
        if (errors != errors_seen) {
            errors_seen = errors;
            ++t.resets;
            printf("RESET after a UART error: %ld bytes discarded\n", (long)urc_stream_reset(&rx));
        }
        const uint8_t* data = NULL;
        const uint32_t run = nrf51_rx_peek(&data);
        if (run == 0u) {
            idle_check(&idle, &rx, &t);
            nrf51_wait(idle.counting && !idle.done, idle.since, IDLE_RESET_US);
            continue;
        }
        idle.counting = 0;
        /* The run up to the ring's end in one piece: the assembler copies and
         * scans it in runs, cheaper per byte than one call a byte. Until the
         * run is used up and no event is left (bytes read again can complete
         * more). */
        int32_t left = (int32_t)run;
        urc_event_t e;
        while (!done && urc_stream_next(&rx, &data, &left, &e)) {
            done = handle(&e, &t);
        }
        nrf51_rx_release(run);
    }
    printf(
        "summary: %d frames verified, %d refused, %d lines, %d dropped, %d resets after a UART "
        "error, %d idle resets (%ld bytes, after %lu us quiet), ring high-water %u of %u bytes, "
        "receive paused %u times with the ring full\n",
        t.verified, t.refused, t.lines, t.dropped, t.resets, t.idle_resets, t.idle_bytes,
        (unsigned long)IDLE_RESET_US, nrf51_rx_high_water(), NRF51_RING_SIZE, nrf51_rx_pauses());
    return 0;
}
