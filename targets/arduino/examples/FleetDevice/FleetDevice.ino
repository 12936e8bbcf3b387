// The device of a fleet on an Arduino Uno: commanded through a cellular
// modem on Serial, it runs mparse's device library over the ATmega328P's
// EEPROM and publishes each acknowledgement through the uplink engine, so
// that a command runs at most once and the sender always hears what became
// of it.
//
// EEPROM (1 KiB; one byte is the write unit, "erase" writes 0xFF over a
// unit; bytes already 0xFF, or already holding the value, are not written
// again, which spares the cells):
//   0 .. 159     the key unit: the device library's two key entries of 68
//                bytes (current and next), erased as one unit
//   160 .. 511   the provisioning area (mparse/provision.h): device id,
//                topics, broker, client id, first record; written at the
//                factory, only read here
//   512 .. 1023  the record: a page log of two 256-byte pages, five slots of
//                43 bytes each (record image and commit word): a command
//                writes one slot (43 bytes), a page is erased once per five
//                writes, and each cell sees one write in ten commands
// The identity lives in EEPROM, not in a constant of the sketch: the same
// sketch then serves every device, and the factory writes one EEPROM image per
// device (keys and identity) with avrdude's -U eeprom:w:FILE:r. A bad or
// missing area, or no key, fails closed with a line that says why. A record
// storage never written (every byte 0xFF) gets the area's first record.
//
// Serial is the modem's UART (115200 baud, the modem's default): the AT
// commands go out with Serial.write and nothing else is written to it, for
// the modem would take any other line as a command. The log goes to `Log`,
// which writes each byte to GPIOR1, a register with no effect on the chip
// (the simulator the tests run the sketch in reads it). On a board, make Log
// a SoftwareSerial on two spare pins to watch it.
//
// RAM is what bounds this sketch (2 KiB): topics, host and client id of up to
// 40 bytes, a queue of two acknowledgements, the assembler's buffer for a
// 40-byte topic and commands of up to MAX_COMMAND bytes (a longer one is read
// as lines: keep longer payloads from this device's topic, e.g. with the
// broker's maximum packet size). The stack is painted at start-up and its
// never-used bytes are logged ("STACK n bytes never used") after each event
// the sketch acts on: the headroom.
//
// Build: with "-mcall-prologues -mrelax -fno-inline-small-functions" in both
// compiler.cpp.extra_flags and compiler.c.elf.extra_flags (arduino-builder
// -prefs, or the core's platform.local.txt): shared prologues, short calls and
// jumps, and no inlined copies of small functions take the sketch to 32,202
// of the Uno's 32,256 bytes of flash (without them it is about 2 KB over).
//
// RAM on the Uno: 1,188 bytes of static data leave 860 for the stack, which
// goes 796 bytes deep at the most (measured on the ATmega2560, where the test
// runs the same sketch: an answer to a copy, sealing its acknowledgement),
// 64 bytes of headroom.
//
// Acting on a command here is logging it ("RUN ..."), or "APP_REFUSED ..."
// for CMD 0x7F, the command this application refuses.
//
// While the EEPROM is written (about 3.4 ms a byte, 150 ms a command) the
// Uno's 64-byte receive buffer holds what the modem sends; a notification
// that overflows it is cut (the idle reset discards it) and the sender's
// next copy of the command brings it again.
#include <avr/eeprom.h>
#include <avr/io.h>
#include <mparse.h>

#define MAX_TOPIC 40
// The longest command frame the assembler keeps (a longer one is dropped):
// a body of up to 42 bytes besides the frame's 10 and the seal's 12.
#define MAX_COMMAND 64
#define QUEUE_SIZE 2
#define REFUSED_CMD 0x7F

static const unsigned long kBaud = 115200;
static const uint16_t kEepromSize = 1024;
static const uint16_t kKeyAddr = 0;
static const uint16_t kKeyUnit = 160;
static const uint16_t kAreaAddr = 160;
static const uint16_t kAreaSize = 352;
static const uint16_t kRecordAddr = 512;
static const uint16_t kPageSize = 256;
static const unsigned long kIdleResetMs = 20;

// The log, apart from the modem's UART: texts from flash and numbers, a byte
// at a time into GPIOR1 (no Print class: its formatting costs flash that the
// Uno does not have to spare next to the device library).
static void log_char(char c) { GPIOR1 = (uint8_t)c; }

static void log_text(const __FlashStringHelper* text)
{
    const char* p = (const char*)text;
    for (char c = (char)pgm_read_byte(p); c != '\0'; c = (char)pgm_read_byte(++p)) {
        log_char(c);
    }
}

static void log_number(uint32_t n)
{
    char digits[10];
    uint8_t k = 0;
    do {
        digits[k++] = (char)('0' + n % 10u);
        n /= 10u;
    } while (n != 0u);
    while (k > 0) {
        log_char(digits[--k]);
    }
}

static void log_end() { log_char('\n'); }

static void log_hex(const uint8_t* p, int32_t n)
{
    static const char kDigits[] PROGMEM = "0123456789abcdef";
    for (int32_t i = 0; i < n; ++i) {
        log_char((char)pgm_read_byte(&kDigits[p[i] >> 4]));
        log_char((char)pgm_read_byte(&kDigits[p[i] & 0x0F]));
    }
}

// Stack painting: from the end of the static data to the top of RAM, before
// any constructor runs; what is still painted later was never used.
extern uint8_t _end;
extern uint8_t __stack;
static const uint8_t kPaint = 0xC5;
extern "C" void __attribute__((naked, used, section(".init3"))) paint_stack()
{
    for (uint8_t* p = &_end; p <= &__stack; ++p) {
        *p = kPaint;
    }
}

static uint16_t stack_never_used()
{
    uint16_t n = 0;
    for (const uint8_t* p = &_end; p <= &__stack && *p == kPaint; ++p) {
        ++n;
    }
    return n;
}

static void log_stack()
{
    log_text(F("STACK "));
    log_number(stack_never_used());
    log_text(F(" bytes never used"));
    log_end();
}

// The identity's texts, NUL-terminated, packed one after the other.
static char texts[4 * (MAX_TOPIC + 1)];
static const char* cmd_topic;
static const char* ack_topic;

static char buffer[URC_STREAM_BUF_SIZE_BOUNDED(MAX_TOPIC, MAX_COMMAND)];
static urc_stream_t rx;
static uplink_t up;
static device_t dev;
static device_answer_t answers[DEVICE_ANSWERS];
static device_config_t config;
static uplink_config_t ucfg = {UPLINK_SETTINGS_DEFAULT, 1u, 0u, NULL, NULL, NULL};
static char line[UPLINK_LINE_SIZE(MAX_TOPIC)];
static uplink_entry_t queue[QUEUE_SIZE];
static const char* topics[1];

static bool in_eeprom(uint32_t addr, uint16_t len)
{
    return addr <= kEepromSize && len <= kEepromSize - addr;
}

static int ee_read(void*, uint32_t addr, uint8_t* out, uint16_t len)
{
    if (!in_eeprom(addr, len)) {
        return -1;
    }
    eeprom_read_block(out, (const void*)(uint16_t)addr, len);
    return 0;
}

static int ee_program(void*, uint32_t addr, const uint8_t* data, uint16_t len)
{
    if (!in_eeprom(addr, len)) {
        return -1;
    }
    for (uint16_t i = 0; i < len; ++i) {
        eeprom_update_byte((uint8_t*)(uint16_t)(addr + i), data[i]);
    }
    return 0;
}

static int ee_erase(void*, uint32_t addr)
{
    uint16_t unit = 0;
    if (addr == kKeyAddr) {
        unit = kKeyUnit;
    } else if (addr == kRecordAddr || addr == kRecordAddr + kPageSize) {
        unit = kPageSize;
    } else {
        return -1;
    }
    for (uint16_t i = 0; i < unit; ++i) {
        eeprom_update_byte((uint8_t*)(uint16_t)(addr + i), 0xFF);
    }
    return 0;
}

static uint32_t now_ms(void*) { return millis(); }

// Answers to copies give way first when the queue is full, then the boot
// acknowledgement; a verdict last.
static void publish(void*, const char*, int32_t, const uint8_t* frame, int32_t len, uint8_t kind)
{
    const uplink_kind_t k = kind == AUTH_ACK_RUN || kind == AUTH_ACK_REFUSED ? UPLINK_KIND_VERDICT
                            : kind == AUTH_ACK_BOOT                          ? UPLINK_KIND_BOOT
                                                                             : UPLINK_KIND_COPY;
    const int queued = uplink_publish(&up, k, ack_topic, frame, len);
    log_text(F("ACK result="));
    log_number(kind);
    log_text(F(" queued="));
    log_number(queued);
    log_end();
}

static void write_uart(void*, const uint8_t* data, int32_t len)
{
    while (len > 0) {
        const size_t n = len > 64 ? 64 : (size_t)len;
        Serial.write(data, n);
        data += n;
        len -= (int32_t)n;
    }
}

static void notice(void*, uplink_notice_t n)
{
    log_text(n == UPLINK_NOTICE_READY ? F("UPLINK ready") : F("UPLINK lost"));
    log_end();
    log_stack();
}

static const uplink_ops_t uops = {NULL, write_uart, notice};

// Logs why and detail, and stops: no command is judged, nothing is sent.
static void fail_closed(const __FlashStringHelper* why, uint32_t detail)
{
    log_text(why);
    log_number(detail);
    log_end();
    for (;;) {
    }
}

// Copies t into texts at *at with a NUL; NULL when it does not fit.
static const char* keep_text(provision_text_t t, uint16_t* at)
{
    if (t.len > MAX_TOPIC || *at + (uint16_t)t.len + 1u > sizeof texts) {
        return NULL;
    }
    char* out = texts + *at;
    memcpy(out, t.text, (size_t)t.len);
    out[t.len] = '\0';
    *at += (uint16_t)t.len + 1u;
    return out;
}

static bool record_never_written()
{
    for (uint16_t a = kRecordAddr; a < kRecordAddr + 2u * kPageSize; ++a) {
        if (eeprom_read_byte((const uint8_t*)a) != 0xFF) {
            return false;
        }
    }
    return true;
}

// Each library call that keeps large locals (device_format and device_boot
// hold a device_t and record images, device_receive a key and the
// acknowledgement) is made from a function of its own that the compiler may
// not inline: their frames then follow one another on the stack instead of
// adding up in the caller's.
static device_status_t __attribute__((noinline)) format_record(const auth_record_t* first)
{
    return device_format(&config, first);
}

static device_status_t __attribute__((noinline)) boot_device()
{
    return device_boot(&dev, &config, answers);
}

static int __attribute__((noinline)) start_uplink()
{
    return uplink_init(&up, &ucfg, &uops, line, (int32_t)sizeof line, queue, QUEUE_SIZE);
}

static device_status_t __attribute__((noinline)) receive(const urc_recv_t* m, device_command_t* c)
{
    return device_receive(&dev, m->topic, m->topic_len, m->payload, m->payload_len, c);
}

static device_status_t __attribute__((noinline)) finish(bool refused)
{
    return device_done(&dev, refused ? DEVICE_REFUSED : DEVICE_RUN);
}

static void handle_message(const urc_recv_t* m)
{
    device_command_t c;
    const device_status_t s = receive(m, &c);
    if (s == DEVICE_ACT) {
        const bool refused = c.cmd == REFUSED_CMD;
        log_text(refused ? F("APP_REFUSED v=") : F("RUN v="));
        log_number(c.key_version);
        log_text(F(" c="));
        log_number(c.counter);
        log_text(F(" cmd="));
        log_number(c.cmd);
        log_text(F(" body="));
        log_hex(c.body, c.body_len);
        log_end();
        if (c.retired_version != 0) {
            log_text(F("KEY switched to "));
            log_number(c.key_version);
            log_text(F(", key "));
            log_number(c.retired_version);
            log_text(F(" erased"));
            log_end();
        }
        const device_status_t done = finish(refused);
        if (done != DEVICE_OK) {
            log_text(F("DONE failed "));
            log_number((uint32_t)done);
            log_end();
        }
    } else if (s == DEVICE_COPY) {
        log_text(F("COPY c="));
        log_number(c.counter);
        log_text(F(" opened="));
        log_number((uint32_t)c.opened);
        log_text(F(" answered="));
        log_number(c.answered);
        log_end();
    } else {
        log_text(F("NOT RUN "));
        log_number((uint32_t)s);
        log_end();
    }
    log_stack();
}

static void on_event(const urc_event_t* ev)
{
    if (uplink_on_event(&up, ev)) {
        return;
    }
    if (ev->kind == URC_EVENT_MESSAGE && device_state(&dev) == DEVICE_OK) {
        handle_message(&ev->message);
    } else if (ev->kind == URC_EVENT_DROPPED) {
        log_text(F("DROPPED "));
        log_number((uint32_t)ev->len);
        log_end();
    }
}

// Reads the provisioning area into a buffer on the stack (released when
// setup goes on: only the texts are kept) and keeps its texts; fails closed
// on a bad area or a text longer than the sketch takes.
static void __attribute__((noinline)) read_identity(provision_t* id)
{
    uint8_t area[kAreaSize];
    eeprom_read_block(area, (const void*)kAreaAddr, kAreaSize);
    provision_kind_t at_fault = PROVISION_END;
    const provision_result_t p = provision_read(area, (int32_t)kAreaSize, id, &at_fault);
    if (p != PROVISION_OK) {
        log_text(F("FAIL CLOSED area "));
        log_number((uint32_t)p);
        fail_closed(F(", entry "), (uint32_t)at_fault);
    }
    uint16_t at = 0;
    cmd_topic = keep_text(id->cmd_topic, &at);
    ack_topic = keep_text(id->ack_topic, &at);
    if (cmd_topic == NULL || ack_topic == NULL || keep_text(id->broker_host, &at) == NULL ||
        keep_text(id->client_id, &at) == NULL) {
        fail_closed(F("FAIL CLOSED text over "), MAX_TOPIC);
    }
    // The texts now point into texts, not into the area.
    id->device_id.text = NULL;
}

void setup()
{
    Serial.begin(kBaud);
    log_text(F("mparse " MPARSE_VERSION_STRING " FleetDevice"));
    log_end();

    provision_t id;
    read_identity(&id);
    const char* host = cmd_topic + id.cmd_topic.len + 1 + id.ack_topic.len + 1;
    const char* client_id = host + id.broker_host.len + 1;

    config.context = NULL;
    config.read = ee_read;
    config.program = ee_program;
    config.erase = ee_erase;
    config.now_ms = now_ms;
    config.publish = publish;
    config.cmd_topic = cmd_topic;
    config.ack_topic = ack_topic;
    config.cmd_topic_len = (uint8_t)id.cmd_topic.len;
    config.ack_topic_len = (uint8_t)id.ack_topic.len;
    config.layout = DEVICE_LAYOUT_PAGE_LOG;
    config.prog_size = 1;
    config.every_n = 0;
    config.page_size = kPageSize;
    config.record_addr = kRecordAddr;
    config.key_addr = kKeyAddr;
    config.answer_interval_ms = 60000UL;

    topics[0] = cmd_topic;
    ucfg.port = id.broker_port;
    ucfg.host = host;
    ucfg.client_id = client_id;
    ucfg.topics = topics;
    if (start_uplink() != 0) {
        fail_closed(F("FAIL CLOSED uplink "), 0);
    }

    if (record_never_written()) {
        const device_status_t f = format_record(&id.record);
        log_text(F("FORMAT "));
        log_number((uint32_t)f);
        log_end();
    }
    const device_status_t boot = boot_device();
    log_text(boot == DEVICE_OK ? F("BOOT ok status=") : F("BOOT FAIL CLOSED status="));
    log_number((uint32_t)boot);
    log_text(F(" v="));
    log_number(device_key_version(&dev));
    log_text(F(" highest="));
    log_number(device_highest(&dev));
    log_end();

    if (urc_stream_init_bounded(&rx, buffer, (int32_t)sizeof buffer, URC_FORM_LENGTH, MAX_TOPIC,
                                MAX_COMMAND) != 0) {
        fail_closed(F("FAIL CLOSED stream "), 0);
    }
    log_stack();
}

static unsigned long empty_since_ms;
static bool idle_checked;

void loop()
{
    if (Serial.available() == 0) {
        // A line quiet for 20 ms will not be completed (a byte was lost).
        if (!idle_checked && millis() - empty_since_ms >= kIdleResetMs) {
            idle_checked = true;
            const int32_t discarded = urc_stream_reset(&rx);
            if (discarded > 0) {
                log_text(F("RESET idle line "));
                log_number((uint32_t)discarded);
                log_text(F(" bytes discarded"));
                log_end();
            }
        }
        uplink_poll(&up, millis());
        return;
    }
    while (Serial.available() > 0) {
        urc_event_t ev;
        if (urc_stream_put(&rx, (uint8_t)Serial.read(), &ev) == URC_EVENT_NONE) {
            continue;
        }
        // Bytes read again can complete more events: drain them, no bytes given.
        const uint8_t* none = NULL;
        int32_t zero = 0;
        do {
            on_event(&ev);
        } while (urc_stream_next(&rx, &none, &zero, &ev));
    }
    empty_since_ms = millis();
    idle_checked = false;
    uplink_poll(&up, millis());
}
