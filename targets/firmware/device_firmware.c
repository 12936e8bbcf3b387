/* The device on the Cortex-M0 board (QEMU microbit, nRF51): commanded by the
 * fleet through the modem on UART0, it runs the device library over its
 * flash and publishes its acknowledgements through the uplink engine.
 *
 * Flash (1 KiB pages):
 *   RECORD_ADDR    two pages: the record's page log, outside the program
 *                  image, so that the record survives a reset
 *   IMAGE_ADDR     what `mparse_send export-key --image` writes, loaded by
 *                  the tests with QEMU's -device loader:
 *     KEY_ADDR       the device library's key entries (the current key and
 *                    the next)
 *     IDENTITY_ADDR  the provisioning area: id, topics, broker, client id,
 *                    the first record (mparse/provision.h)
 * A bad or missing provisioning area, or no key, means fail closed with a
 * line that says why. A record storage never written (every byte erased, or
 * every byte zero as QEMU starts its flash; no write of the library leaves
 * either) gets the area's first record; any other record storage without a
 * committed record fails closed.
 *
 * At boot the uplink engine configures the receive form with the length
 * field, opens, connects and subscribes to the command topic (an exact
 * topic, never a wildcard); the boot acknowledgement waits in its queue.
 * Each genuine fresh command is recorded before it is acted on: acting here
 * is printing it ("RUN ...", or "APP_REFUSED ..." for CMD 0x7F, the command
 * this application refuses), then the verdict goes back as an
 * acknowledgement. Output goes through semihosting, one line per event. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "nrf51.h"

#include "mparse/device.h"
#include "mparse/provision.h"
#include "mparse/stream.h"
#include "mparse/uplink.h"

#define RECORD_ADDR 0x3C000u
#define IMAGE_ADDR 0x3F000u
#define KEY_ADDR IMAGE_ADDR
#define IDENTITY_ADDR (IMAGE_ADDR + NRF51_PAGE_SIZE)
#define REFUSED_CMD 0x7Fu
#define MAX_TOPIC 255
#define QUEUE_SIZE 4u
/* The idle reset: after max(20 ms, 20 character times) of silence inside a
 * line, the line will not be completed (a byte was lost). */
#define IDLE_RESET_US 20000u

_Static_assert(AUTH_ACK_FRAME <= UPLINK_PAYLOAD_MAX, "an acknowledgement fits a queue entry");

/* The identity, copied out of flash with NULs for the uplink engine. */
static char cmd_topic[MAX_TOPIC + 1];
static char ack_topic[MAX_TOPIC + 1];
static char broker_host[MAX_TOPIC + 1];
static char client_id[PROVISION_MAX_ID + 1];

static uint32_t clock_ms;
static uint32_t clock_last_us;
static uint32_t clock_rest_us;

/* A wrapping millisecond clock from the microsecond timer, whose own wrap
 * (every 71 minutes) is no jump here. */
static uint32_t tick_ms(void)
{
    const uint32_t now = nrf51_now_us();
    clock_rest_us += now - clock_last_us;
    clock_last_us = now;
    clock_ms += clock_rest_us / 1000u;
    clock_rest_us %= 1000u;
    return clock_ms;
}

static uplink_t up;

static int flash_read(void* ctx, uint32_t addr, uint8_t* out, uint16_t len)
{
    (void)ctx;
    nrf51_flash_read(addr, out, len);
    return 0;
}

static int flash_program(void* ctx, uint32_t addr, const uint8_t* data, uint16_t len)
{
    (void)ctx;
    return nrf51_flash_program(addr, data, len);
}

static int flash_erase(void* ctx, uint32_t addr)
{
    (void)ctx;
    return nrf51_flash_erase(addr);
}

static uint32_t device_now(void* ctx)
{
    (void)ctx;
    return tick_ms();
}

/* Answers to copies give way first when the queue is full, then the boot
 * acknowledgement; a verdict last. */
static void publish(void* ctx, const char* topic, int32_t topic_len, const uint8_t* frame,
                    int32_t len, uint8_t kind)
{
    (void)ctx;
    (void)topic;
    (void)topic_len;
    const uplink_kind_t k = kind == AUTH_ACK_RUN || kind == AUTH_ACK_REFUSED ? UPLINK_KIND_VERDICT
                            : kind == AUTH_ACK_BOOT                          ? UPLINK_KIND_BOOT
                                                                             : UPLINK_KIND_COPY;
    const int queued = uplink_publish(&up, k, ack_topic, frame, len);
    printf("ACK result=%u queued=%d\n", (unsigned)kind, queued);
}

static void write_uart(void* ctx, const uint8_t* data, int32_t len)
{
    (void)ctx;
    nrf51_uart_write(data, len);
}

static void notice(void* ctx, uplink_notice_t n)
{
    (void)ctx;
    printf("%s\n", n == UPLINK_NOTICE_READY ? "UPLINK ready" : "UPLINK lost");
}

static void copy_text(char* out, provision_text_t t)
{
    memcpy(out, t.text, (size_t)t.len);
    out[t.len] = '\0';
}

/* True when no byte of the record's two pages was ever written. */
static int record_never_written(void)
{
    const uint8_t* p = (const uint8_t*)(uintptr_t)RECORD_ADDR;
    const uint8_t first = p[0];
    if (first != 0x00u && first != 0xFFu) {
        return 0;
    }
    for (uint32_t i = 1; i < 2u * NRF51_PAGE_SIZE; ++i) {
        if (p[i] != first) {
            return 0;
        }
    }
    return 1;
}

static void print_hex(const uint8_t* p, int32_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    for (int32_t i = 0; i < n; ++i) {
        putchar(kDigits[p[i] >> 4]);
        putchar(kDigits[p[i] & 0x0Fu]);
    }
}

static void handle_message(device_t* dev, const urc_recv_t* m)
{
    device_command_t c;
    const device_status_t s =
        device_receive(dev, m->topic, m->topic_len, m->payload, m->payload_len, &c);
    if (s == DEVICE_ACT) {
        const int refused = c.cmd == REFUSED_CMD;
        printf("%s v=%u c=%lu cmd=%u flags=%u body=", refused ? "APP_REFUSED" : "RUN",
               (unsigned)c.key_version, (unsigned long)c.counter, (unsigned)c.cmd,
               (unsigned)c.flags);
        print_hex(c.body, c.body_len);
        putchar('\n');
        if (c.retired_version != 0u) {
            printf("KEY switched to %u, key %u erased\n", (unsigned)c.key_version,
                   (unsigned)c.retired_version);
        }
        const device_status_t done = device_done(dev, refused ? DEVICE_REFUSED : DEVICE_RUN);
        if (done != DEVICE_OK) {
            printf("DONE failed %d\n", (int)done);
        }
    } else if (s == DEVICE_COPY) {
        printf("COPY c=%lu %s answered=%u\n", (unsigned long)c.counter, auth_result_name(c.opened),
               (unsigned)c.answered);
    } else {
        printf("NOT RUN status=%d\n", (int)s);
    }
}

int main(void)
{
    provision_t id;
    provision_kind_t at_fault = PROVISION_END;
    const provision_result_t p = provision_read((const uint8_t*)(uintptr_t)IDENTITY_ADDR,
                                                (int32_t)NRF51_PAGE_SIZE, &id, &at_fault);
    if (p != PROVISION_OK) {
        printf("FAIL CLOSED provisioning area: %s (entry %d)\n", provision_result_name(p),
               (int)at_fault);
        for (;;) {
            __asm__ volatile("wfi");
        }
    }
    copy_text(cmd_topic, id.cmd_topic);
    copy_text(ack_topic, id.ack_topic);
    copy_text(broker_host, id.broker_host);
    copy_text(client_id, id.client_id);
    nrf51_timer_start();
    clock_last_us = nrf51_now_us();

    static device_config_t config;
    config.context = NULL;
    config.read = flash_read;
    config.program = flash_program;
    config.erase = flash_erase;
    config.now_ms = device_now;
    config.publish = publish;
    config.cmd_topic = cmd_topic;
    config.ack_topic = ack_topic;
    config.cmd_topic_len = (uint8_t)id.cmd_topic.len;
    config.ack_topic_len = (uint8_t)id.ack_topic.len;
    config.layout = DEVICE_LAYOUT_PAGE_LOG;
    config.prog_size = 4u;
    config.every_n = 0u;
    config.page_size = NRF51_PAGE_SIZE;
    config.record_addr = RECORD_ADDR;
    config.key_addr = KEY_ADDR;
    config.answer_interval_ms = 60000u;

    static const char* topics[1];
    topics[0] = cmd_topic;
    static uplink_config_t ucfg = {UPLINK_SETTINGS_DEFAULT, 1u, 0u, NULL, NULL, NULL};
    ucfg.port = id.broker_port;
    ucfg.host = broker_host;
    ucfg.client_id = client_id;
    ucfg.topics = topics;
    static const uplink_ops_t uops = {NULL, write_uart, notice};
    static char line[UPLINK_LINE_SIZE(MAX_TOPIC)];
    static uplink_entry_t queue[QUEUE_SIZE];
    if (uplink_init(&up, &ucfg, &uops, line, (int32_t)sizeof line, queue, QUEUE_SIZE) != 0) {
        printf("FAIL CLOSED the uplink refused its configuration\n");
        return 1;
    }
    static char buffer[URC_STREAM_BUF_SIZE(MAX_TOPIC)];
    urc_stream_t rx;
    if (urc_stream_init_form(&rx, buffer, (int32_t)sizeof buffer, URC_FORM_LENGTH, MAX_TOPIC) !=
        0) {
        printf("FAIL CLOSED the assembler refused its setting\n");
        return 1;
    }

    if (record_never_written()) {
        const device_status_t f = device_format(&config, &id.record);
        printf("FORMAT record storage: %d\n", (int)f);
    }
    static device_t dev;
    static device_answer_t answers[DEVICE_ANSWERS];
    const device_status_t boot = device_boot(&dev, &config, answers);
    printf("BOOT %s status=%d v=%u highest=%lu\n", boot == DEVICE_OK ? "ok" : "FAIL CLOSED",
           (int)boot, (unsigned)device_key_version(&dev), (unsigned long)device_highest(&dev));

    nrf51_uart_start();
    unsigned errors_seen = 0;
    uint32_t idle_since = 0;
    int idle_counting = 0;
    for (;;) {
        const unsigned errors = nrf51_uart_errors();
        if (errors != errors_seen) {
            errors_seen = errors;
            printf("RESET after a UART error: %ld bytes discarded\n", (long)urc_stream_reset(&rx));
        }
        const uint8_t* data = NULL;
        const uint32_t run = nrf51_rx_peek(&data);
        if (run == 0u) {
            if (!idle_counting) {
                idle_counting = 1;
                idle_since = nrf51_now_us();
            } else if (nrf51_now_us() - idle_since >= IDLE_RESET_US) {
                const int32_t discarded = urc_stream_reset(&rx);
                if (discarded > 0) {
                    printf("RESET after an idle line: %ld bytes discarded\n", (long)discarded);
                }
                idle_since = nrf51_now_us();
            }
            uplink_poll(&up, tick_ms());
            nrf51_wait(1, nrf51_now_us(), 5000u);
            continue;
        }
        idle_counting = 0;
        int32_t left = (int32_t)run;
        urc_event_t ev;
        while (urc_stream_next(&rx, &data, &left, &ev)) {
            if (uplink_on_event(&up, &ev)) {
                continue;
            }
            if (ev.kind == URC_EVENT_MESSAGE && device_state(&dev) == DEVICE_OK) {
                handle_message(&dev, &ev.message);
            } else if (ev.kind == URC_EVENT_DROPPED) {
                printf("DROPPED %ld bytes\n", (long)ev.len);
            }
        }
        nrf51_rx_release(run);
        uplink_poll(&up, tick_ms());
    }
}
