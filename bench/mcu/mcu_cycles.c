/* Workloads for the cycle meter (scripts/mcu_cycles.py). Each runs once between
 * mcu_begin(id) and mcu_end(id); the meter cuts QEMU's instruction trace at
 * those two functions and prices every executed instruction with the core's
 * cycle table. The inputs are built before mcu_begin, and each result is
 * checked after mcu_end, so that a wrong answer fails the run. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "hostile_streams.h"

#include "mparse/auth.h"
#include "mparse/device.h"
#include "mparse/protocol.h"
#include "mparse/stream.h"
#include "mparse/urc.h"

/* Region ids, as the meter names them. */
enum {
    KNOWN_LOOP = 1,
    CRC_10 = 10,
    CRC_74 = 74,
    CRC_300 = 300,
    RECEIVE_64 = 1064,
    RECEIVE_128 = 1128,
    RECEIVE_354 = 1354,
    STREAM_354 = 2354,
    STREAM_354_CHUNKS_16 = 3354,
    STREAM_354_CHUNKS_64 = 4354,
    STREAM_354_CHUNKS_16_UNALIGNED = 4355,
    /* the same notification with its length field, the length-field setting */
    LENGTH_358 = 6358,
    LENGTH_358_CHUNKS_16 = 7358,
    LENGTH_358_CHUNKS_64 = 8358,
    AUTH_OPEN_300 = 5300,
    /* one command through the device library, and the parts of it that are
     * auth's (its open and the acknowledgement's seal) measured alone */
    DEVICE_COMMAND = 5400,
    DEVICE_AUTH_OPEN = 5401,
    DEVICE_ACK_SEAL = 5402,
    /* + family * 1000 + setting * 100 + buffer size's index * 10 + entry */
    HOSTILE = 10000,
};

/* Markers: out of line and with a side effect the compiler must keep. */
volatile int mcu_region;
__attribute__((noinline)) void mcu_begin(int id) { mcu_region = id; }
__attribute__((noinline)) void mcu_end(int id) { mcu_region = -id; }

/* The meter's own check: exactly 1 + 2 * 100 + 1 instructions, whose cycles
 * follow from the cycle table by hand (see scripts/mcu_cycles.py). */
__attribute__((naked, noinline)) void mcu_known_loop(void)
{
    __asm__ volatile(
        ".syntax unified\n"
        "movs r0, #100\n"
        "1: subs r0, #1\n"
        "bne 1b\n"
        "bx lr\n");
}

/* Word-aligned, as firmware buffers usually are, so that library copies
 * measure the same whatever else the program holds. */
static uint8_t frame[PROTOCOL_MAX_FRAME_LEN] __attribute__((aligned(4)));
static char urc[512] __attribute__((aligned(4)));
static int failures;

static void check(int ok, const char* what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

/* A frame of frame_len bytes whose payload holds 0x22, CR, LF and NUL. */
static int make_frame(int frame_len)
{
    uint8_t payload[PROTOCOL_MAX_FRAME_LEN];
    for (int i = 0; i < frame_len - PROTOCOL_MIN_FRAME_LEN; ++i) {
        static const uint8_t kinds[] = {0x22, 0x0D, 0x0A, 0x00, 0x55, 0xAA, 0x41};
        payload[i] = (uint8_t)(kinds[i % 7] + (i / 7));
    }
    return build_frame(0x42, 0x80, payload, (uint16_t)(frame_len - PROTOCOL_MIN_FRAME_LEN), frame,
                       sizeof frame);
}

/* The CRC over a whole valid frame, its own CRC included, is 0. */
static void crc_region(int id, int len)
{
    make_frame(len);
    mcu_begin(id);
    const uint16_t crc = protocol_crc16(frame, (uint16_t)len);
    mcu_end(id);
    check(crc == 0, "crc over a whole frame");
}

static void receive_region(int id, int frame_len)
{
    const int flen = make_frame(frame_len);
    const int ulen = build_urc("agri/valve/123456789012345/cmd/down", frame, flen, urc, sizeof urc);
    uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    int out_len = 0;
    char topic[128];
    mcu_begin(id);
    const int ok = new_parse(urc, ulen, out, &out_len, topic, sizeof topic) == 0 &&
                   protocol_verify(out, (uint16_t)out_len);
    mcu_end(id);
    check(ok && out_len == flen && ulen == frame_len + 54, "receive path");
}

static int verified_in(const urc_event_t* e)
{
    return e->kind == URC_EVENT_MESSAGE &&
           protocol_verify(e->message.payload, (uint16_t)e->message.payload_len);
}

/* The longest topic the length-field setting takes over a 400-byte line. */
static int32_t t_max(void) { return 400 - URC_STREAM_BUF_SIZE(0); }

/* chunk: bytes a feed call gets, 16 or 64 as from a ring drained by the main
 * loop; 0 puts one byte at a time, as from a receive interrupt. offset: where
 * the stream starts in a word-aligned buffer; at 1 the chunks and the line
 * buffer are never equally aligned, as with a ring that a UART fills byte by
 * byte. */
/* counted: the notification with its length field (as the modem writes it in
 * the length-field form), read in the length-field setting; else without one,
 * through urc_stream_init. */
static void stream_region(int id, int chunk, int offset, int counted)
{
    static const char topic[] = "agri/valve/123456789012345/cmd/down";
    static char source[sizeof urc + 4] __attribute__((aligned(4)));
    const int flen = make_frame(PROTOCOL_MAX_FRAME_LEN);
    int ulen = build_urc(topic, frame, flen, urc, sizeof urc);
    if (counted) {
        /* "+QMTRECV: 0,0,"<topic>",300,"<frame>"": the length field after the topic */
        static const char head[] = "+QMTRECV: 0,0,\"";
        const int h = (int)(sizeof head - 1);
        const int t = (int)(sizeof topic - 1);
        memcpy(urc, head, (size_t)h);
        memcpy(urc + h, topic, (size_t)t);
        memcpy(urc + h + t, "\",300,\"", 7);
        memcpy(urc + h + t + 7, frame, (size_t)flen);
        urc[h + t + 7 + flen] = '"';
        ulen = h + t + 7 + flen + 1;
    }
    urc[ulen] = '\r';
    urc[ulen + 1] = '\n';
    const int total = ulen + 2;
    memcpy(source + offset, urc, (size_t)total);
    const char* stream = source + offset;
    static char line[400] __attribute__((aligned(4)));
    static urc_stream_t s; /* as firmware keeps it: a static, not on the stack */
    check((counted ? urc_stream_init_form(&s, line, sizeof line, URC_FORM_LENGTH, t_max())
                   : urc_stream_init(&s, line, sizeof line)) == 0,
          "the assembler's preparation");
    int verified = 0;
    urc_event_t e;
    mcu_begin(id);
    if (chunk == 0) {
        const uint8_t* end = (const uint8_t*)stream + total;
        for (const uint8_t* p = (const uint8_t*)stream; p != end; ++p) {
            if (urc_stream_put(&s, *p, &e) != URC_EVENT_NONE) {
                const uint8_t* none = NULL;
                int32_t zero = 0;
                do {
                    verified += verified_in(&e);
                } while (urc_stream_next(&s, &none, &zero, &e));
            }
        }
    } else {
        for (int at = 0; at < total; at += chunk) {
            const uint8_t* data = (const uint8_t*)stream + at;
            int32_t left = total - at < chunk ? total - at : chunk;
            while (urc_stream_next(&s, &data, &left, &e)) {
                verified += verified_in(&e);
            }
        }
    }
    mcu_end(id);
    check(verified == 1 && ulen == (counted ? 358 : 354), "stream receive path");
}

/* auth_open on a 300-byte command with a prepared key: the CRC, then the
 * HMAC over the domain, the topic and 290 frame bytes. */
static void auth_region(int id)
{
    /* A test key, named as such. */
    static const uint8_t test_key[] = "TEST KEY ONLY - cycle meter workload";
    static const char topic[] = "agri/valve/7/cmd";
    static uint8_t body[AUTH_MAX_BODY];
    static uint8_t command[PROTOCOL_MAX_FRAME_LEN];
    for (int i = 0; i < AUTH_MAX_BODY; ++i) {
        body[i] = (uint8_t)(i * 7);
    }
    auth_key_t key;
    auth_replay_t replay;
    const int key_ready = auth_key_init(&key, test_key, sizeof test_key - 1) == 0;
    auth_replay_init(&replay, 0);
    const int n = auth_seal(&key, topic, (int32_t)(sizeof topic - 1), 0x21, 0x80, 1, body,
                            AUTH_MAX_BODY, command, sizeof command);
    const uint8_t* got = NULL;
    int32_t got_len = 0;
    mcu_begin(id);
    const auth_result_t r =
        auth_open(&key, topic, (int32_t)(sizeof topic - 1), command, n, &replay, &got, &got_len);
    mcu_end(id);
    auth_key_wipe(&key);
    check(key_ready && n == PROTOCOL_MAX_FRAME_LEN && r == AUTH_OK && got_len == AUTH_MAX_BODY,
          "auth_open");
}

/* The device library over a flash held in RAM (the nRF51's geometry: 1 KiB
 * pages written a word at a time, the page log), so that no flash wait enters
 * the figure: the key unit at 0, the record's two pages at 1 KiB. */
static uint8_t device_flash[3 * 1024] __attribute__((aligned(4)));
static int device_acks;

static int flash_read(void* ctx, uint32_t addr, uint8_t* out, uint16_t len)
{
    (void)ctx;
    memcpy(out, device_flash + addr, len);
    return 0;
}

static int flash_program(void* ctx, uint32_t addr, const uint8_t* data, uint16_t len)
{
    (void)ctx;
    for (uint16_t i = 0; i < len; ++i) {
        device_flash[addr + i] &= data[i];
    }
    return 0;
}

static int flash_erase(void* ctx, uint32_t addr)
{
    (void)ctx;
    memset(device_flash + addr, 0xFF, 1024);
    return 0;
}

static uint32_t device_now(void* ctx)
{
    (void)ctx;
    return 0;
}

static void device_publish(void* ctx, const char* topic, int32_t topic_len, const uint8_t* frame,
                           int32_t len, uint8_t kind)
{
    (void)ctx;
    (void)topic;
    (void)topic_len;
    (void)kind;
    device_acks += protocol_verify(frame, (uint16_t)len) && len == AUTH_ACK_FRAME;
}

/* One fresh command (a 4-byte body) through device_receive and device_done:
 * opened, its record written and read back before the caller acts, the
 * acknowledgement sealed. Then auth_open of the same command and auth_ack_seal
 * of the same acknowledgement alone, to tell the library's own share. */
static void device_regions(void)
{
    /* A test key, named as such. */
    static const uint8_t test_key[] = "TEST KEY ONLY - cycle meter device";
    static const char cmd_topic[] = "agri/valve/7/cmd";
    static const char ack_topic[] = "agri/valve/7/ack";
    static const uint8_t body[4] = {1, 0, 0x22, 0x64};
    static uint8_t command[AUTH_MIN_FRAME + sizeof body];
    static device_config_t config;
    static device_t dev;
    static device_answer_t answers[DEVICE_ANSWERS];
    config.read = flash_read;
    config.program = flash_program;
    config.erase = flash_erase;
    config.now_ms = device_now;
    config.publish = device_publish;
    config.cmd_topic = cmd_topic;
    config.ack_topic = ack_topic;
    config.cmd_topic_len = (uint8_t)(sizeof cmd_topic - 1);
    config.ack_topic_len = (uint8_t)(sizeof ack_topic - 1);
    config.layout = DEVICE_LAYOUT_PAGE_LOG;
    config.prog_size = 4u;
    config.page_size = 1024u;
    config.record_addr = 1024u;
    config.key_addr = 0u;
    config.answer_interval_ms = 60000u;
    auth_key_t key;
    const int key_ready = auth_key_init(&key, test_key, sizeof test_key - 1) == 0;
    const int provisioned = device_provision(&config, &key, 1, NULL) == DEVICE_OK;
    const int booted = device_boot(&dev, &config, answers) == DEVICE_OK;
    const int n = auth_seal(&key, cmd_topic, (int32_t)(sizeof cmd_topic - 1), 0x21, 0x80, 1, body,
                            (int32_t)sizeof body, command, sizeof command);
    device_acks = 0;
    device_command_t c;
    mcu_begin(DEVICE_COMMAND);
    const device_status_t received =
        device_receive(&dev, cmd_topic, (int32_t)(sizeof cmd_topic - 1), command, n, &c);
    const device_status_t done = device_done(&dev, DEVICE_RUN);
    mcu_end(DEVICE_COMMAND);
    check(key_ready && provisioned && booted && received == DEVICE_ACT && done == DEVICE_OK &&
              c.counter == 1 && c.body_len == (int32_t)sizeof body && device_acks == 1,
          "device command");

    auth_replay_t replay;
    auth_replay_init(&replay, 0);
    const uint8_t* got = NULL;
    int32_t got_len = 0;
    mcu_begin(DEVICE_AUTH_OPEN);
    const auth_result_t r = auth_open(&key, cmd_topic, (int32_t)(sizeof cmd_topic - 1), command, n,
                                      &replay, &got, &got_len);
    mcu_end(DEVICE_AUTH_OPEN);
    check(r == AUTH_OK, "auth_open of the device's command");

    auth_ack_t ack;
    memset(&ack, 0, sizeof ack);
    ack.uplink = 18;
    ack.command = 1;
    ack.highest = 1;
    ack.accepted = ~(uint64_t)0;
    uint8_t seq = 0;
    uint8_t ack_frame[AUTH_ACK_FRAME];
    mcu_begin(DEVICE_ACK_SEAL);
    const int sealed = auth_ack_seal(&key, &seq, ack_topic, (int32_t)(sizeof ack_topic - 1), &ack,
                                     ack_frame, sizeof ack_frame);
    mcu_end(DEVICE_ACK_SEAL);
    check(sealed == AUTH_ACK_FRAME, "auth_ack_seal");
    auth_key_wipe(&key);
}

/* The hostile streams (tests/hostile_streams.h) in each setting and at each
 * buffer size, in 64-byte chunks and through urc_stream_put. The two entries
 * must hand out the same events. */
static char hostile[HOSTILE_STREAM_LEN] __attribute__((aligned(4)));
static char hostile_line[4096] __attribute__((aligned(4)));

/* SETTING_LENGTH_UNWRAPPED: the status notification without a length field,
 * an ordinary line in the length-field setting, so that the headers after it
 * are read, and their counts miss (rule 3e). */
enum { SETTING_INIT, SETTING_PLAIN, SETTING_LENGTH, SETTING_LENGTH_UNWRAPPED, SETTINGS };

static void prepare(urc_stream_t* s, int setting, int32_t buf_size)
{
    const int r =
        setting == SETTING_INIT
            ? urc_stream_init(s, hostile_line, buf_size)
            : urc_stream_init_form(s, hostile_line, buf_size,
                                   setting == SETTING_PLAIN ? URC_FORM_PLAIN : URC_FORM_LENGTH,
                                   buf_size - URC_STREAM_BUF_SIZE(0));
    check(r == 0, "the setting takes the buffer");
}

/* Folds an event into a digest of the run's events. */
static uint32_t digest(uint32_t d, const urc_event_t* e)
{
    return e->kind == URC_EVENT_NONE ? d
                                     : d * 31u + (uint32_t)e->kind * 1000003u + (uint32_t)e->len;
}

static uint32_t feed_hostile(urc_stream_t* s, int chunk)
{
    const uint8_t* p = (const uint8_t*)hostile;
    uint32_t d = 1;
    urc_event_t e;
    if (chunk == 0) {
        for (int32_t i = 0; i < HOSTILE_STREAM_LEN; ++i) {
            if (urc_stream_put(s, p[i], &e) != URC_EVENT_NONE) {
                const uint8_t* none = NULL;
                int32_t zero = 0;
                do {
                    d = digest(d, &e);
                } while (urc_stream_next(s, &none, &zero, &e));
            }
        }
        return d;
    }
    for (int32_t at = 0; at < HOSTILE_STREAM_LEN; at += chunk) {
        const uint8_t* data = p + at;
        int32_t left = HOSTILE_STREAM_LEN - at < chunk ? HOSTILE_STREAM_LEN - at : chunk;
        while (urc_stream_next(s, &data, &left, &e)) {
            d = digest(d, &e);
        }
    }
    return d;
}

static void hostile_regions(void)
{
    static const int32_t sizes[] = {64, 400, 512, 1024, 4096};
    static urc_stream_t s;
    for (int family = 0; family < HOSTILE_FAMILIES; ++family) {
        for (int setting = 0; setting < SETTINGS; ++setting) {
            const int32_t n = hostile_stream((hostile_family_t)family, setting != SETTING_PLAIN,
                                             setting == SETTING_LENGTH, hostile, sizeof hostile);
            for (int size = 0; size < 5; ++size) {
                if (setting != SETTING_INIT && sizes[size] < URC_STREAM_BUF_SIZE(0)) {
                    continue;
                }
                uint32_t d[2];
                for (int entry = 0; entry < 2; ++entry) {
                    const int id = HOSTILE + family * 1000 + setting * 100 + size * 10 + entry;
                    prepare(&s, setting, sizes[size]);
                    mcu_begin(id);
                    d[entry] = feed_hostile(&s, entry == 0 ? 64 : 0);
                    mcu_end(id);
                }
                check(n == HOSTILE_STREAM_LEN && d[0] == d[1] && d[0] != 1,
                      "hostile stream: the same events in chunks and byte by byte");
            }
        }
    }
}

int main(void)
{
    mcu_begin(KNOWN_LOOP);
    mcu_known_loop();
    mcu_end(KNOWN_LOOP);
    crc_region(CRC_10, 10);
    crc_region(CRC_74, 74);
    crc_region(CRC_300, 300);
    receive_region(RECEIVE_64, 10);
    receive_region(RECEIVE_128, 74);
    receive_region(RECEIVE_354, 300);
    stream_region(STREAM_354, 0, 0, 0);
    stream_region(STREAM_354_CHUNKS_16, 16, 0, 0);
    stream_region(STREAM_354_CHUNKS_64, 64, 0, 0);
    stream_region(STREAM_354_CHUNKS_16_UNALIGNED, 16, 1, 0);
    stream_region(LENGTH_358, 0, 0, 1);
    stream_region(LENGTH_358_CHUNKS_16, 16, 0, 1);
    stream_region(LENGTH_358_CHUNKS_64, 64, 0, 1);
    auth_region(AUTH_OPEN_300);
    device_regions();
    hostile_regions();
    printf("%s\n", failures == 0 ? "mcu workloads: results checked" : "mcu workloads: FAILED");
    return failures == 0 ? 0 : 1;
}
