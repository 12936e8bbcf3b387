// Reads the modem's UART output from Serial one byte at a time, cuts out each
// +QMTRECV: notification, and acts on the ones whose payload verifies as a
// command frame (here: prints it). On an Uno the modem shares Serial with the
// USB port; on a board with a second UART, read that one instead.
//
// The modem is expected in the length-field form (AT+QMTCFG="recv/mode",0,0,1):
// its count covers every payload, so no payload can forge a notification, and
// a notification in the other form is an ordinary line. For a modem without
// the length field, make kForm URC_FORM_PLAIN.
#include <mparse.h>

static const unsigned long kBaud = 115200;
static const urc_form_t kForm = URC_FORM_LENGTH;
// Topics of up to 255 bytes (the longest an authenticated command takes): the
// buffer holds the longest notification of such a topic, 588 bytes.
#define MAX_TOPIC 255
static char line[URC_STREAM_BUF_SIZE(MAX_TOPIC)];
static urc_stream_t rx;

// The modem writes a notification without pauses: a line quiet for max(20 ms,
// 20 character times of ten bits) will not be completed, so whatever is half
// read is dropped. The quiet time is counted from the moment the receive
// buffer is found empty, so a sketch busy elsewhere never mistakes its own
// backlog for a quiet line.
static const unsigned long kCharTimesMs = (20UL * 10UL * 1000UL + kBaud - 1) / kBaud;
static const unsigned long kIdleResetMs = kCharTimesMs > 20 ? kCharTimesMs : 20;
static unsigned long empty_since_ms;
static bool idle_checked;  // this quiet stretch has had its reset
static unsigned long idle_resets;

static void act_on(const urc_event_t* ev)
{
    if (ev->kind != URC_EVENT_MESSAGE) {
        return;
    }
    const urc_recv_t* m = &ev->message;
    if (!protocol_verify_received(m->payload, m->payload_len)) {
        Serial.println(F("refused: not a valid frame"));
        return;
    }
    Serial.print(F("command 0x"));
    Serial.print(protocol_frame_cmd(m->payload), HEX);
    Serial.print(F(" seq "));
    Serial.print(protocol_frame_seq(m->payload));
    Serial.print(F(" payload "));
    Serial.println((long)(m->payload_len - PROTOCOL_MIN_FRAME_LEN));
}

// Called while the receive buffer is empty; a reset at a line boundary
// discards nothing and is not counted.
static void reset_when_idle()
{
    if (idle_checked || millis() - empty_since_ms < kIdleResetMs) {
        return;
    }
    idle_checked = true;
    const int32_t discarded = urc_stream_reset(&rx);
    if (discarded > 0) {
        ++idle_resets;
        Serial.print(F("idle reset "));
        Serial.print(idle_resets);
        Serial.print(F(": "));
        Serial.print((long)discarded);
        Serial.println(F(" bytes discarded"));
    }
}

void setup()
{
    Serial.begin(kBaud);
    if (urc_stream_init_form(&rx, line, sizeof line, kForm, MAX_TOPIC) != 0) {
        Serial.println(F("mparse: the assembler refused its setting"));
        for (;;) {
        }
    }
    Serial.println(F("mparse " MPARSE_VERSION_STRING " ready"));
}

void loop()
{
    if (Serial.available() == 0) {
        reset_when_idle();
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
            act_on(&ev);
        } while (urc_stream_next(&rx, &none, &zero, &ev));
    }
    empty_since_ms = millis();  // found empty just now
    idle_checked = false;
}
