// The modem's uplink: a non-blocking engine that drives the modem's MQTT client
// over the UART the stream assembler reads, one AT transaction at a time, and
// publishes the device's acknowledgements from a queue in the caller's storage.
//
// The caller's loop: every event the assembler yields goes to uplink_on_event
// first (MESSAGE events are always the caller's; anything the engine does not
// take, it leaves alone), and uplink_poll runs often (each pass of the main
// loop) with the time:
//
//     if (!uplink_on_event(&up, &ev)) handle(&ev);
//     ...
//     uplink_poll(&up, millis());
//
// A transaction: the command line (composed into the caller's line buffer and
// written with one call of ops->write), for a publish the modem's prompt and
// then exactly the announced payload bytes, the final OK or ERROR, and for
// close, open, connect, subscribe and publish the notification that tells the
// outcome, matched by client index (and message id where it carries one); that
// notification also ends the transaction in place of an OK that was lost. The
// next transaction starts only after the current one has ended: never two in
// flight. The texts are those of mparse/modem_at.h. Outcomes that succeed:
// +QMTOPEN result 0; +QMTCONN result 0 with return code 0 (or none);
// +QMTSUB result 0 or 1 with a granted QoS other than 128; +QMTPUBEX result 0
// or 1. The engine sends no ATE0: a command line the modem echoes is a line
// the engine does not know, left to the caller like any other.
//
// The connection: close (so that a device restarted under a modem that kept
// its session starts clean; any answer, or none, will do), the receive form
// with the length field, open, connect, one subscription per exact topic, then
// ready (UPLINK_NOTICE_READY). A step that fails (ERROR, a refusing result, a
// timeout) is tried again after pause_ms, up to attempts times; then the
// sequence starts again from close. `+QMTSTAT: <client>,<error>` means the
// connection is lost: UPLINK_NOTICE_LOST when it was ready, and after pause_ms
// open, connect and subscribe again. A transaction under way when that
// notification comes ends at its next point where the modem waits for nothing
// from the host: at once when only a notification is awaited, else at its OK,
// ERROR or timeout.
//
// Acknowledgements are published with uplink_publish, oldest first, while the
// connection is ready: AT+QMTPUBEX=<client>,<msgid>,<qos>,0,"<topic>",<length>,
// the prompt, the payload, OK, then +QMTPUBEX: <client>,<msgid>,<result>.
// Results 0 (sent) and 1 (sent after retransmission) remove the entry (counted
// in sent); result 2 (failed), ERROR or a timeout count one attempt of the
// entry, which is tried again after pause_ms with a new message id; after
// attempts failed attempts it is given up (counted in failed). An attempt cut
// short by a lost connection does not count. Message ids (subscriptions and
// publishes share them) run 1..65535 and wrap to 1; with QoS 0 a publish
// carries 0, where the modem takes no id.
//
// The queue when full: the entry that makes room is, among the queued entries
// and the new one, the lowest kind (an answer to a copy, then a boot
// acknowledgement, then a run or refused one), the oldest of that kind; never
// the entry whose publish is under way. Each such drop is counted in dropped.
//
// After a prompt timeout the modem may still wait for the announced bytes and
// would take the next command line as payload. The engine therefore writes the
// payload anyway, exactly the announced length, and then waits for OK or ERROR
// (and the publish result) as after a prompt in time: when the modem was
// waiting it publishes the real acknowledgement; when it was not (the command
// line was lost or refused without a word), the bytes form no command (the
// modem acts only on lines that begin with AT, an acknowledgement begins with
// 55 AA) and end in ERROR or silence, which the reply timeout bounds. No
// command line is written before that wait ends. A prompt that comes after
// the payload was written is left to the caller.
//
// Notifications that arrive while a transaction waits (a received message, a
// line the engine does not know) are the caller's as always, also between the
// prompt and the payload: the engine writes the payload from uplink_on_event
// when the prompt comes, and the assembler goes on cutting the lines after it.
//
// Forgery: with the assembler in the plain or the either setting a received
// payload can forge an OK, an ERROR, a prompt, a publish result or a lost
// connection. A forged result with the current message id makes one
// acknowledgement count as sent when the modem failed it: at most one lost
// acknowledgement. A forged ERROR costs an attempt (the acknowledgement may
// then go out twice, which its receiver takes as a copy). A forged prompt
// makes the payload go out before the modem asked for it; should the modem
// drop those bytes and wait for its payload, it takes the next command line as
// one, and that attempt and the next end by ERROR or their timeouts. A forged
// +QMTSTAT costs a reconnection, no attempt. In the length-field setting (the
// form the engine configures the modem for) no payload forges a line.
//
// Times: now_ms is a wrapping 32-bit millisecond count; elapsed times are
// computed as unsigned differences, so the wrap at 2^32 is harmless for waits
// below 2^31 ms. Each wait is timed from the last uplink_poll before it
// began: one that begins inside uplink_on_event from the poll before that
// event, so poll at least as often as the waits' precision asks.
//
// Resources: no heap, no writable globals (the texts' table and the engine's
// own small tables are const); the engine state, the configuration, the line
// buffer and the queue are the caller's and must outlive the engine, and the
// configuration must not change while it runs. The write
// callback must take all the bytes it is given (blocking or buffering); it and
// notice are called only from uplink_on_event and uplink_poll. Lengths are
// 32-bit, also where int has 16 bits.
//
// Concurrency: one engine serves one modem from one context (the main loop);
// uplink_publish may also be called from a notice callback.
//
// The header is valid C11 and C++17; the functions have C linkage.
#ifndef MPARSE_UPLINK_H
#define MPARSE_UPLINK_H

#include <stdbool.h>
#include <stdint.h>

#include "mparse/modem_at.h"
#include "mparse/stream.h"

// The longest payload an entry holds: an acknowledgement frame
// (AUTH_ACK_FRAME, 51 bytes) with room to spare.
#define UPLINK_PAYLOAD_MAX 56

// With the default table, the line buffer that holds every command line for
// texts (topic, host, client id) of up to max_text bytes: the publish line's 30
// bytes besides its topic (the prefix, its numbers at their longest, commas,
// quotes and CR) and the text; every other line is shorter.
#define UPLINK_LINE_SIZE(max_text) ((max_text) + 30)

#ifdef __cplusplus
extern "C" {
#endif

// The waits, attempts and the modem's client settings.
typedef struct uplink_settings_t {
    uint32_t reply_ms;   // OK or ERROR after a command line or a payload
    uint32_t prompt_ms;  // the prompt after a publish's command line
    uint32_t notify_ms;  // the outcome notification after OK (the modem retries itself first)
    uint32_t pause_ms;   // after a failed transaction, before the next one
    uint8_t attempts;    // tries of one connection step or one acknowledgement, 1..255
    uint8_t client;      // the modem's MQTT client index, 0..5
    uint8_t qos;         // acknowledgements' QoS, 0..2
    uint8_t sub_qos;     // subscriptions' QoS, 0..2
} uplink_settings_t;

// The defaults, as an initializer: 5 s for a reply and for the prompt, 30 s
// for a notification (the modem's own packet timeout and retries lie inside),
// 2 s pause, 3 attempts, client 0, QoS 1 both ways.
#define UPLINK_SETTINGS_DEFAULT                     \
    {                                               \
        5000u, 5000u, 30000u, 2000u, 3u, 0u, 1u, 1u \
    }

// What the engine connects with. host, client_id and each topic are
// NUL-terminated, non-empty and hold no `"` and no byte below 0x20; a topic
// also holds no `+` or `#`: subscriptions are to exact topics only (a wildcard
// would let a publisher under it bring a topic that holds a quote).
typedef struct uplink_config_t {
    uplink_settings_t settings;
    uint8_t topic_count;        // 0..255
    uint16_t port;              // the broker's port
    const char* host;           // the broker's host name or address
    const char* client_id;      // the MQTT client id
    const char* const* topics;  // the exact topics to subscribe to, topic_count of them
} uplink_config_t;

// What the engine tells the caller.
typedef enum uplink_notice_t {
    UPLINK_NOTICE_READY = 1,  // connected and subscribed: acknowledgements go out
    UPLINK_NOTICE_LOST = 2    // the ready connection was lost; the engine reconnects
} uplink_notice_t;

// The board's side, with the caller's context pointer.
typedef struct uplink_ops_t {
    void* ctx;
    // Writes len (1..2147483647) bytes to the modem's UART, all of them.
    void (*write)(void* ctx, const uint8_t* data, int32_t len);
    // Called on each notice; may be null.
    void (*notice)(void* ctx, uplink_notice_t notice);
} uplink_ops_t;

// An acknowledgement's kind, in the order the queue gives them up when full.
typedef enum uplink_kind_t {
    UPLINK_KIND_COPY = 1,    // an answer to a copy (duplicate, too old, key spent)
    UPLINK_KIND_BOOT = 2,    // the boot acknowledgement
    UPLINK_KIND_VERDICT = 3  // a command run, or refused by the application
} uplink_kind_t;

// One queued acknowledgement; fields are private.
typedef struct uplink_entry_t {
    const char* topic;
    uint8_t kind;
    uint8_t len;
    uint8_t tries;
    uint8_t payload[UPLINK_PAYLOAD_MAX];
} uplink_entry_t;

// The engine's state; the caller owns it. Fields are private, except that
// dropped, failed and sent may be read (each saturates at 65535).
typedef struct uplink_t {
    // The bytes first: small offsets load in one instruction on Thumb-1.
    uint8_t step;   // the connection step, or ready
    uint8_t phase;  // what the current transaction waits for
    uint8_t flags;
    uint8_t tries;  // failed attempts of the current connection step
    uint8_t sub;    // the subscription in progress
    uint8_t queued;
    uint8_t queue_size;
    uint16_t msgid;    // the last message id used
    uint16_t await;    // the message id the awaited notification carries
    uint16_t dropped;  // acknowledgements dropped for room in the queue
    uint16_t failed;   // acknowledgements given up after their attempts
    uint16_t sent;     // acknowledgements published
    const uplink_config_t* cfg;
    const uplink_ops_t* ops;
    char* line;
    int32_t line_size;
    uplink_entry_t* queue;
    uint32_t now;  // the time of the last poll
    uint32_t t0;   // when the current phase began
} uplink_t;

// Prepares u; the first uplink_poll starts the connection. Returns 0, or -1
// (u untouched) when
//   - u, cfg, ops, ops->write, line or queue is null, or queue_size is 0,
//   - the settings are out of range (attempts 0, client above 5, a QoS above 2),
//   - host, client_id or a topic is null, empty or holds a byte refused above,
//     or topics is null with topic_count > 0,
//   - a connection command line does not fit line_size bytes.
MPARSE_NODISCARD int uplink_init(uplink_t* u, const uplink_config_t* cfg, const uplink_ops_t* ops,
                                 char* line, int32_t line_size, uplink_entry_t* queue,
                                 uint8_t queue_size);

// Queues an acknowledgement of kind on topic (NUL-terminated, kept by pointer:
// it must outlive the entry) with the len bytes at payload, copied. Returns 0
// when it is queued (another entry may have been dropped for it), 1 when it is
// itself the entry dropped for room (counted), or -1, nothing changed, when
//   - u, topic or payload is null,
//   - kind is not an uplink_kind_t,
//   - len is below 1 or above UPLINK_PAYLOAD_MAX,
//   - topic is empty or holds `"`, `+`, `#` or a byte below 0x20,
//   - its publish command line does not fit the line buffer.
MPARSE_NODISCARD int uplink_publish(uplink_t* u, uplink_kind_t kind, const char* topic,
                                    const uint8_t* payload, int32_t len);

// Offers the engine one event of the stream assembler. Returns true when the
// engine took it (the awaited prompt, reply or notification, or +QMTSTAT for
// its client); false for everything else (every MESSAGE and DROPPED event,
// lines it does not await or know, a null u or ev), which stays the caller's.
bool uplink_on_event(uplink_t* u, const urc_event_t* ev);

// Runs the engine at time now_ms: starts the next transaction, writes a late
// payload, ends a wait that timed out. Does nothing when u is null.
void uplink_poll(uplink_t* u, uint32_t now_ms);

// True while connected and subscribed (false for a null u).
bool uplink_ready(const uplink_t* u);

// The number of queued acknowledgements (0 for a null u).
int32_t uplink_queued(const uplink_t* u);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MPARSE_UPLINK_H
