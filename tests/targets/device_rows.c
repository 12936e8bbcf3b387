/* The device library's rows that matter where int has 16 bits (8-bit AVR),
 * run on every target: storage addresses above 64 KiB, command counters above
 * 2^16 and 2^31, the millisecond clock's wrap, a page log that wraps its pages.
 * Plain C with no test framework, so that it runs on the boards; prints one
 * line a row and "N passed, N failed". */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "mparse/device.h"

/* The board: a small flash at 0x1F000 (the two key entries) and after it two
 * pages of two record slots, written a byte at a time. */
#define FLASH_BASE 0x1F000UL
#define KEY_UNIT (2U * DEVICE_KEY_ENTRY_SIZE)
#define PAGE 86U /* two slots of 43 bytes */
#define FLASH_SIZE (KEY_UNIT + 2U * PAGE)

static uint8_t flash[FLASH_SIZE];
static uint32_t now_ms = 0xFFFFF000UL; /* the clock wraps during the rows */
static uint8_t last_kind = 0xFF;
static int published;

static int passed;
static int failed;

static void row(int ok, const char* what)
{
    printf("%s %s\n", ok ? "ok" : "FAIL", what);
    ok ? ++passed : ++failed;
}

static int in_flash(uint32_t addr, uint16_t len)
{
    return addr >= FLASH_BASE && addr - FLASH_BASE + len <= FLASH_SIZE;
}

static int board_read(void* c, uint32_t addr, uint8_t* out, uint16_t len)
{
    (void)c;
    if (!in_flash(addr, len)) {
        return -1;
    }
    memcpy(out, flash + (addr - FLASH_BASE), len);
    return 0;
}

static int board_program(void* c, uint32_t addr, const uint8_t* data, uint16_t len)
{
    uint16_t i;
    (void)c;
    if (!in_flash(addr, len)) {
        return -1;
    }
    for (i = 0; i < len; ++i) {
        flash[addr - FLASH_BASE + i] &= data[i];
    }
    return 0;
}

static int board_erase(void* c, uint32_t addr)
{
    const uint16_t unit = addr < FLASH_BASE + KEY_UNIT ? KEY_UNIT : PAGE;
    (void)c;
    if (!in_flash(addr, unit)) {
        return -1;
    }
    memset(flash + (addr - FLASH_BASE), 0xFF, unit);
    return 0;
}

static uint32_t board_now(void* c)
{
    (void)c;
    return now_ms;
}

static void board_publish(void* c, const char* topic, int32_t topic_len, const uint8_t* frame,
                          int32_t len, uint8_t kind)
{
    (void)c;
    (void)topic;
    (void)topic_len;
    (void)frame;
    if (len == AUTH_ACK_FRAME) {
        last_kind = kind;
        ++published;
    }
}

static const char kCmdTopic[] = "d/cmd";
static auth_key_t key;
static uint8_t seq;
static uint8_t frame[AUTH_MIN_FRAME + 2];
static int frame_len;

static void seal(uint32_t counter)
{
    static const uint8_t body[] = {0x5A, 0xA5};
    frame_len =
        auth_seal_r(&key, &seq, kCmdTopic, 5, 0x10, 0, counter, body, 2, frame, sizeof frame);
}

int main(void)
{
    /* A test key, named as such. */
    static const uint8_t kTestKey[] = "TEST KEY ONLY - device rows";
    static device_config_t cfg;
    static device_answer_t answers[DEVICE_ANSWERS];
    static device_t dev;
    device_command_t cmd;
    uint32_t c;
    int ok;
    memset(flash, 0xFF, sizeof flash);
    cfg.read = board_read;
    cfg.program = board_program;
    cfg.erase = board_erase;
    cfg.now_ms = board_now;
    cfg.publish = board_publish;
    cfg.cmd_topic = kCmdTopic;
    cfg.cmd_topic_len = 5;
    cfg.ack_topic = "d/ack";
    cfg.ack_topic_len = 5;
    cfg.layout = DEVICE_LAYOUT_PAGE_LOG;
    cfg.prog_size = 1;
    cfg.page_size = PAGE;
    cfg.key_addr = FLASH_BASE;
    cfg.record_addr = FLASH_BASE + KEY_UNIT;
    cfg.answer_interval_ms = 60000UL;
    row(auth_key_init(&key, kTestKey, sizeof kTestKey - 1) == 0, "key");
    row(device_provision(&cfg, &key, 1, NULL) == DEVICE_OK, "provisioned above 64 KiB");
    row(device_boot(&dev, &cfg, answers) == DEVICE_OK && last_kind == AUTH_ACK_BOOT,
        "booted, boot ack");

    seal(0x12345UL);
    ok = device_receive(&dev, kCmdTopic, 5, frame, frame_len, &cmd) == DEVICE_ACT &&
         cmd.counter == 0x12345UL && cmd.body_len == 2 && cmd.body[1] == 0xA5;
    ok = ok && device_done(&dev, DEVICE_RUN) == DEVICE_OK && last_kind == AUTH_ACK_RUN;
    row(ok, "0x12345 run, ack");
    ok = device_receive(&dev, kCmdTopic, 5, frame, frame_len, &cmd) == DEVICE_COPY &&
         cmd.opened == AUTH_DUPLICATE && cmd.answered && last_kind == AUTH_ACK_DUPLICATE;
    row(ok, "copy: duplicate");
    now_ms += 0x2000UL; /* wrapped, still within the interval */
    ok = device_receive(&dev, kCmdTopic, 5, frame, frame_len, &cmd) == DEVICE_COPY && !cmd.answered;
    row(ok, "clock wrapped, within interval: silent");
    now_ms += 60000UL;
    ok = device_receive(&dev, kCmdTopic, 5, frame, frame_len, &cmd) == DEVICE_COPY && cmd.answered;
    row(ok, "an interval on: answered");

    seal(0x80000001UL);
    ok = device_receive(&dev, kCmdTopic, 5, frame, frame_len, &cmd) == DEVICE_ACT &&
         cmd.counter == 0x80000001UL && device_done(&dev, DEVICE_REFUSED) == DEVICE_OK &&
         last_kind == AUTH_ACK_REFUSED;
    row(ok, "0x80000001 refused");

    /* Ten more commands: the log moves across both pages several times. */
    ok = 1;
    for (c = 0x80000002UL; c < 0x8000000CUL; ++c) {
        seal(c);
        ok = ok && device_receive(&dev, kCmdTopic, 5, frame, frame_len, &cmd) == DEVICE_ACT &&
             device_done(&dev, DEVICE_RUN) == DEVICE_OK;
    }
    row(ok, "10 across the pages");
    ok = device_boot(&dev, &cfg, answers) == DEVICE_OK && device_highest(&dev) == 0x8000000BUL &&
         device_pending(&dev) == 0x8000000BUL && last_kind == AUTH_ACK_UNKNOWN;
    row(ok, "reboot: newest, pending unknown");
    seal(0x8000000BUL);
    row(device_receive(&dev, kCmdTopic, 5, frame, frame_len, &cmd) == DEVICE_COPY &&
            cmd.opened == AUTH_TOO_OLD,
        "copy: too old");
    auth_key_wipe(&key);
    printf("device rows: %d passed, %d failed (%d acks)\n", passed, failed, published);
    return failed == 0 ? 0 : 1;
}
