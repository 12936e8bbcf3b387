/* The device library from C: provisioned over a RAM "flash", booted, handed
 * one sealed command (acted on once, acknowledged), then its copy (answered
 * as a duplicate, not acted on). Exits 0 when that is what happened. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "mparse/device.h"

/* Runs the device library against a board kept in RAM. cfg carries the address of one board_t and
   five callbacks, and the library hands that address back to them as c. Reads, programs and erases
   work on flash, while publishing notes the kind of each acknowledgement in acks. main's exit
   status then rests on the order of those kinds and on how often a command was acted on. */
typedef struct board_t {
    uint8_t flash[3 * 256];
    int acks[8];
    int n_acks;
} board_t;

static int board_read(void* c, uint32_t addr, uint8_t* out, uint16_t len)
{
    memcpy(out, ((board_t*)c)->flash + addr, len);
    return 0;
}

/* Programming ANDs into the old byte, so it can only clear bits: 0x0F over 0xF0 leaves 0x00. Only
   a byte erased to 0xFF is sure to take the new value. */
static int board_program(void* c, uint32_t addr, const uint8_t* data, uint16_t len)
{
    uint16_t i;
    for (i = 0; i < len; ++i) {
        ((board_t*)c)->flash[addr + i] &= data[i];
    }
    return 0;
}

static int board_erase(void* c, uint32_t addr)
{
    memset(((board_t*)c)->flash + addr, 0xFF, 256);
    return 0;
}

/* The clock stands still, so no interval can elapse between two calls. */
static uint32_t board_now(void* c)
{
    (void)c;
    return 1000;
}

static void board_publish(void* c, const char* topic, int32_t topic_len, const uint8_t* frame,
                          int32_t len, uint8_t kind)
{
    board_t* b = (board_t*)c;
    (void)topic;
    (void)topic_len;
    (void)frame;
    /* Frames of another length are ignored, and kinds after the eighth are dropped. */
    if (len == AUTH_ACK_FRAME && b->n_acks < 8) {
        b->acks[b->n_acks++] = kind;
    }
}

int main(void)
{
    static const uint8_t secret[] = "TEST KEY ONLY, never on a device";
    static const char cmd_topic[] = "dev/cmd";
    static const char ack_topic[] = "dev/ack";
    static const uint8_t body[] = {0x01, 0x22};
    static board_t board;
    device_config_t cfg;
    device_answer_t answers[DEVICE_ANSWERS];
    device_t dev;
    device_command_t cmd;
    auth_key_t key;
    uint8_t seq = 0;
    uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    int len;
    int acted = 0;
    /* Must precede provisioning: the static array starts as zeros, and programming cannot set a
       bit. */
    memset(board.flash, 0xFF, sizeof board.flash);
    memset(&cfg, 0, sizeof cfg);
    cfg.context = &board;
    cfg.read = board_read;
    cfg.program = board_program;
    cfg.erase = board_erase;
    cfg.now_ms = board_now;
    cfg.publish = board_publish;
    cfg.cmd_topic = cmd_topic;
    cfg.cmd_topic_len = 7;
    cfg.ack_topic = ack_topic;
    cfg.ack_topic_len = 7;
    cfg.layout = DEVICE_LAYOUT_PAGE_LOG;
    cfg.prog_size = 4;
    cfg.page_size = 256;
    cfg.record_addr = 256;
    cfg.key_addr = 0;
    cfg.answer_interval_ms = 60000;
    /* The order matters: provisioning needs the key, and boot needs the flash that provisioning
       wrote. */
    if (auth_key_init(&key, secret, sizeof secret - 1) != 0 ||
        device_provision(&cfg, &key, 1, NULL) != DEVICE_OK ||
        device_boot(&dev, &cfg, answers) != DEVICE_OK) {
        return 1;
    }
    len = auth_seal_r(&key, &seq, cmd_topic, 7, 0x10, 0, 1, body, (int32_t)sizeof body, frame,
                      sizeof frame);
    /* Wiped before len is checked, so the failing path leaves no key here either. */
    auth_key_wipe(&key);
    if (len < 0) {
        return 1;
    }
    if (device_receive(&dev, cmd_topic, 7, frame, len, &cmd) == DEVICE_ACT && cmd.counter == 1 &&
        cmd.body_len == 2 && cmd.body[1] == 0x22) {
        ++acted;
        if (device_done(&dev, DEVICE_RUN) != DEVICE_OK) {
            return 1;
        }
    }
    /* The same bytes again: a second DEVICE_ACT would make acted 2 and fail the run. */
    if (device_receive(&dev, cmd_topic, 7, frame, len, &cmd) == DEVICE_ACT) {
        ++acted;
    }
    printf("acted %d; acknowledgements:", acted);
    for (len = 0; len < board.n_acks; ++len) {
        printf(" %d", board.acks[len]);
    }
    printf("\n");
    return acted == 1 && board.n_acks == 3 && board.acks[0] == AUTH_ACK_BOOT &&
                   board.acks[1] == AUTH_ACK_RUN && board.acks[2] == AUTH_ACK_DUPLICATE
               ? 0
               : 1;
}
