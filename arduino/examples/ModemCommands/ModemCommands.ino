// Reads the modem's UART output from Serial one byte at a time, cuts out each
// +QMTRECV: notification, and acts on the ones whose payload verifies as a
// command frame (here: prints it). On an Uno the modem shares Serial with the
// USB port; on a board with a second UART, read that one instead.
#include <mparse.h>

static char line[400];  // the longest notification kept: a 300-byte frame and its header
static urc_stream_t rx;
static unsigned long last_byte_ms;
// The modem writes a notification without pauses: a quiet line means that
// whatever is half read will not be completed, so it is dropped.
static const unsigned long kIdleResetMs = 20;

static void act_on(const urc_event_t* ev)
{
    if (ev->kind != URC_EVENT_MESSAGE) {
        return;
    }
    const urc_recv_t* m = &ev->message;
    if (m->payload_len > PROTOCOL_MAX_FRAME_LEN ||
        !protocol_verify(m->payload, (uint16_t)m->payload_len)) {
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

void setup()
{
    Serial.begin(115200);
    urc_stream_init(&rx, line, sizeof line);
    Serial.println(F("mparse " MPARSE_VERSION_STRING " ready"));
}

void loop()
{
    if (Serial.available() == 0 && millis() - last_byte_ms > kIdleResetMs) {
        urc_stream_reset(&rx);
    }
    while (Serial.available() > 0) {
        last_byte_ms = millis();
        urc_event_t ev;
        if (urc_stream_put(&rx, (uint8_t)Serial.read(), &ev) == URC_EVENT_NONE) {
            continue;
        }
        // Bytes read again can complete more events: ask until none is left.
        do {
            act_on(&ev);
            urc_stream_feed(&rx, NULL, 0, &ev);
        } while (ev.kind != URC_EVENT_NONE);
    }
}
