// The modem's uplink engine (see mparse/uplink.h): one AT transaction at a
// time, its phases timed by the caller's clock, the acknowledgements' queue in
// the caller's storage.
#include "mparse/uplink.h"

#include <stdint.h>
#include <string.h>

#include "mparse/flash_tables.h"
#include "mparse/modem_at.h"
#include "mparse/stream.h"

namespace {

// The connection's steps, in order; kReady publishes.
enum : uint8_t { kClose, kRecvMode, kOpen, kConnect, kSubscribe, kReady };
// What the current transaction waits for. kIdle: no transaction; kPause: none
// until pause_ms after a failed one.
enum : uint8_t { kIdle, kPause, kPrompt, kReply, kNote };
// In flags: the modem reported the connection lost while a transaction was
// under way.
constexpr uint8_t kLost = 1;

constexpr uint16_t kWidestId = 65535;
constexpr int32_t kRefusedQos = 128;  // a subscription's granted QoS when the broker refused it

// A command line being composed into the caller's buffer; bad once anything
// did not fit or a text was refused.
struct Line {
    char* at;
    int32_t size;
    const uplink_config_t* cfg;
    int32_t len;
    bool bad;
};

void put(Line& l, char c)
{
    if (l.len < l.size) {
        l.at[l.len++] = c;
    } else {
        l.bad = true;
    }
}

// A text of the AT table, which on AVR lives in program memory.
void put_at_text(Line& l, const char* s)
{
    for (char c = static_cast<char>(MPARSE_FLASH_U8(s)); c != '\0';
         c = static_cast<char>(MPARSE_FLASH_U8(++s))) {
        put(l, c);
    }
}

// Decimal digits by subtraction (the Cortex-M0 has no divide instruction),
// after a comma unless it is the first field.
void put_num(Line& l, uint16_t v, bool comma = true)
{
    static constexpr uint16_t kTens[] = {10000, 1000, 100, 10};
    if (comma) {
        put(l, ',');
    }
    bool lead = false;
    for (const uint16_t ten : kTens) {
        char d = '0';
        while (v >= ten) {
            v = static_cast<uint16_t>(v - ten);
            ++d;
        }
        lead = lead || d != '0';
        if (lead) {
            put(l, d);
        }
    }
    put(l, static_cast<char>('0' + v));
}

// s between quotes, after a comma. Refused: null, empty, a quote or a control
// byte (a CR would end the command line inside it); for a topic also the
// wildcards.
void put_quoted(Line& l, const char* s, bool topic)
{
    put(l, ',');
    put(l, '"');
    if (s == nullptr || *s == '\0') {
        l.bad = true;
        return;
    }
    for (; *s != '\0'; ++s) {
        const auto c = static_cast<uint8_t>(*s);
        if (c < 0x20 || c == '"' || (topic && (c == '+' || c == '#'))) {
            l.bad = true;
        }
        put(l, *s);
    }
    put(l, '"');
}

// The command line of step (kSubscribe: on topic with message id id; kReady:
// the publish of len bytes on topic). Its length, or -1.
int32_t compose(Line& l, uint8_t step, const char* topic, uint16_t id, uint8_t len)
{
    static constexpr const char* modem_at_table_t::*kPrefix[] = {
        &modem_at_table_t::close,   &modem_at_table_t::recv_mode, &modem_at_table_t::open,
        &modem_at_table_t::connect, &modem_at_table_t::subscribe, &modem_at_table_t::publish};
    const modem_at_table_t& at = modem_at_default;
    const uplink_config_t* c = l.cfg;
    const uplink_settings_t& s = c->settings;
    put_at_text(l, at.*kPrefix[step]);
    put_num(l, s.client, false);
    if (step == kRecvMode) {
        put_at_text(l, at.recv_mode_tail);
    }
    if (step >= kSubscribe) {
        put_num(l, id);
    }
    if (step == kReady) {
        put_num(l, s.qos);
        put_num(l, 0);  // retain
    }
    if (step >= kOpen) {
        put_quoted(l,
                   step == kOpen      ? c->host
                   : step == kConnect ? c->client_id
                                      : topic,
                   step >= kSubscribe);
        if (step != kConnect) {
            put_num(l, step == kOpen ? c->port : step == kSubscribe ? s.sub_qos : len);
        }
    }
    put(l, '\r');
    return l.bad ? -1 : l.len;
}

Line line_of(const uplink_t* u) { return {u->line, u->line_size, u->cfg, 0, false}; }

void bump(uint16_t& count)
{
    if (count != 0xFFFF) {
        ++count;
    }
}

// Byte copies of the library's own: the C library's memcpy and memmove would
// come with the engine into every program (GCC would make this loop a call).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif
void copy(void* to, const void* from, int32_t n)
{
    auto* d = static_cast<uint8_t*>(to);
    const auto* s = static_cast<const uint8_t*>(from);
    for (int32_t i = 0; i < n; ++i) {
        d[i] = s[i];
    }
}

void remove_entry(uplink_t* u, uint8_t i)
{
    --u->queued;
    copy(&u->queue[i], &u->queue[i + 1],
         static_cast<int32_t>(u->queued - i) * static_cast<int32_t>(sizeof(uplink_entry_t)));
}

void begin(uplink_t* u, uint8_t phase)
{
    u->phase = phase;
    u->t0 = u->now;
}

void write(const uplink_t* u, const void* data, int32_t len)
{
    u->ops->write(u->ops->ctx, static_cast<const uint8_t*>(data), len);
}

void send_payload(uplink_t* u)
{
    const uplink_entry_t& e = u->queue[0];
    write(u, e.payload, e.len);
    begin(u, kReply);
}

// Ends the current transaction (or, after a lost connection, none): the next
// step or entry when it succeeded, else a pause and one more failed attempt.
void end(uplink_t* u, bool ok)
{
    const uplink_config_t* c = u->cfg;
    uint8_t step = u->step;
    const bool lost = u->flags != 0;
    u->flags = 0;
    u->phase = kIdle;
    uplink_notice_t told = UPLINK_NOTICE_LOST;
    bool tells = false;
    if (step == kReady && ok) {
        remove_entry(u, 0);
        bump(u->sent);
    } else if (ok || step == kClose) {  // closed, or never open: either will do
        u->tries = 0;
        if (step != kSubscribe || ++u->sub >= c->topic_count) {
            ++step;
            if (step == kSubscribe && c->topic_count == 0) {
                ++step;
            }
            told = UPLINK_NOTICE_READY;
            tells = step == kReady;
        }
    } else {
        begin(u, kPause);
        if (lost) {
            // The connection's fault, not the step's nor the entry's.
        } else if (step != kReady) {
            if (++u->tries >= c->settings.attempts) {
                u->tries = 0;
                u->sub = 0;
                step = kClose;
            }
        } else if (u->queued != 0 && ++u->queue[0].tries >= c->settings.attempts) {
            remove_entry(u, 0);
            bump(u->failed);
        }
    }
    if (lost && step > kOpen) {
        begin(u, kPause);  // also after a transaction that succeeded meanwhile
        told = UPLINK_NOTICE_LOST;
        tells = u->step == kReady;  // it was ready before this transaction
        u->tries = 0;
        u->sub = 0;
        step = kOpen;
    }
    u->step = step;
    if (tells && u->ops->notice != nullptr) {
        u->ops->notice(u->ops->ctx, told);
    }
}

// Writes the next command line, if there is one to write.
void start(uplink_t* u)
{
    const uint8_t step = u->step;
    const char* topic = nullptr;
    uint8_t len = 0;
    uint16_t id = 0;
    if (step == kReady) {
        if (u->queued == 0) {
            return;
        }
        topic = u->queue[0].topic;
        len = u->queue[0].len;
    } else if (step == kSubscribe) {
        topic = u->cfg->topics[u->sub];
    }
    if (step >= kSubscribe && (step == kSubscribe || u->cfg->settings.qos != 0)) {
        id = u->msgid = u->msgid == 0xFFFF ? 1 : static_cast<uint16_t>(u->msgid + 1);
    }
    u->await = id;
    Line l = line_of(u);
    const int32_t n = compose(l, step, topic, id, len);
    if (n < 0) {
        end(u, false);  // the caller changed the configuration under the engine
        return;
    }
    write(u, u->line, n);
    begin(u, step == kReady ? kPrompt : kReply);
}

// The offset of the bytes after prefix s at the start of the n bytes at t, or
// -1 when they do not begin with it.
int32_t after(const char* t, int32_t n, const char* s)
{
    int32_t i = 0;
    for (char c = static_cast<char>(MPARSE_FLASH_U8(s)); c != '\0';
         c = static_cast<char>(MPARSE_FLASH_U8(s + ++i))) {
        if (i >= n || t[i] != c) {
            return -1;
        }
    }
    return i;
}

// The comma-separated integers after tag in the n bytes at t, into f: their
// count (1..4), or -1 when the line is anything else.
int fields(const char* t, int32_t n, const char* tag, int32_t f[4])
{
    int32_t i = after(t, n, tag);
    if (i < 0) {
        return -1;
    }
    while (i < n && t[i] == ' ') {
        ++i;
    }
    for (int k = 0; k < 4;) {
        const bool minus = i < n && t[i] == '-';
        i += minus ? 1 : 0;
        int32_t v = 0;
        const int32_t first = i;
        for (; i < n && t[i] >= '0' && t[i] <= '9'; ++i) {
            if (v < 100000) {  // larger matches nothing the engine awaits
                v = v * 10 + (t[i] - '0');
            }
        }
        if (i == first) {
            return -1;
        }
        f[k++] = minus ? -v : v;
        if (i == n) {
            return k;
        }
        if (t[i++] != ',') {
            return -1;
        }
    }
    return -1;
}

}  // namespace

extern "C" {

int uplink_init(uplink_t* u, const uplink_config_t* cfg, const uplink_ops_t* ops, char* line,
                int32_t line_size, uplink_entry_t* queue, uint8_t queue_size)
{
    if (u == nullptr || cfg == nullptr || ops == nullptr || ops->write == nullptr ||
        line == nullptr || queue == nullptr || queue_size == 0) {
        return -1;
    }
    const uplink_settings_t& s = cfg->settings;
    if (s.attempts == 0 || s.client > 5 || s.qos > 2 || s.sub_qos > 2 ||
        (cfg->topics == nullptr && cfg->topic_count != 0)) {
        return -1;
    }
    for (uint8_t i = 0; i < kSubscribe + cfg->topic_count; ++i) {
        Line l;
        l.at = line;
        l.size = line_size;
        l.cfg = cfg;
        l.len = 0;
        l.bad = false;
        if (i < kSubscribe
                ? compose(l, i, nullptr, 0, 0) < 0
                : compose(l, kSubscribe, cfg->topics[i - kSubscribe], kWidestId, 0) < 0) {
            return -1;
        }
    }
    u->cfg = cfg;
    u->ops = ops;
    u->line = line;
    u->line_size = line_size;
    u->queue = queue;
    u->queue_size = queue_size;
    u->now = 0;
    u->t0 = 0;
    u->msgid = 0;
    u->await = 0;
    u->dropped = 0;
    u->failed = 0;
    u->sent = 0;
    u->queued = 0;
    u->step = kClose;
    u->sub = 0;
    u->phase = kIdle;
    u->tries = 0;
    u->flags = 0;
    return 0;
}

int uplink_publish(uplink_t* u, uplink_kind_t kind, const char* topic, const uint8_t* payload,
                   int32_t len)
{
    if (u == nullptr || topic == nullptr || payload == nullptr || kind < UPLINK_KIND_COPY ||
        kind > UPLINK_KIND_VERDICT || len < 1 || len > UPLINK_PAYLOAD_MAX) {
        return -1;
    }
    Line l = line_of(u);
    if (compose(l, kReady, topic, kWidestId, static_cast<uint8_t>(len)) < 0) {
        return -1;
    }
    uplink_entry_t* q = u->queue;
    if (u->queued == u->queue_size) {
        // The lowest kind, the oldest of it, the new entry the newest; never
        // the entry under way.
        int victim = -1;
        int low = kind;
        for (uint8_t i = u->step == kReady && u->phase >= kPrompt ? 1 : 0; i < u->queued; ++i) {
            if (q[i].kind < low || (victim < 0 && q[i].kind == low)) {
                victim = i;
                low = q[i].kind;
            }
        }
        bump(u->dropped);
        if (victim < 0) {
            return 1;
        }
        remove_entry(u, static_cast<uint8_t>(victim));
    }
    uplink_entry_t& e = q[u->queued++];
    e.topic = topic;
    e.kind = static_cast<uint8_t>(kind);
    e.len = static_cast<uint8_t>(len);
    e.tries = 0;
    copy(e.payload, payload, len);
    return 0;
}

bool uplink_on_event(uplink_t* u, const urc_event_t* ev)
{
    if (u == nullptr || ev == nullptr) {
        return false;
    }
    const uint8_t phase = u->phase;
    const bool replying = phase == kPrompt || phase == kReply;
    if (ev->kind == URC_EVENT_PROMPT) {
        if (phase != kPrompt) {
            return false;
        }
        send_payload(u);
        return true;
    }
    if (ev->kind != URC_EVENT_LINE || ev->text == nullptr) {
        return false;
    }
    const modem_at_table_t& at = modem_at_default;
    const char* t = ev->text;
    const int32_t n = ev->len;
    const uint8_t step = u->step;
    const int32_t client = u->cfg->settings.client;
    int32_t f[4];
    if (after(t, n, at.ok) == n) {
        if (phase != kReply) {
            return false;
        }
        if (step != kRecvMode && u->flags == 0) {
            begin(u, kNote);
        } else {
            end(u, step == kRecvMode);  // a lost connection awaits nothing more
        }
        return true;
    }
    if (after(t, n, at.error) == n) {
        if (!replying) {
            return false;
        }
        end(u, false);
        return true;
    }
    if (fields(t, n, at.lost, f) == 2) {
        if (f[0] != client) {
            return false;
        }
        u->flags = kLost;
        if (!replying) {
            end(u, false);  // the modem awaits nothing from the host now
        }
        return true;
    }
    // The outcome: after OK, or in its place when the OK was lost.
    static constexpr const char* modem_at_table_t::*kDone[] = {
        &modem_at_table_t::close_done,     nullptr,  // the receive form has none
        &modem_at_table_t::open_done,      &modem_at_table_t::connect_done,
        &modem_at_table_t::subscribe_done, &modem_at_table_t::publish_done};
    if (phase < kReply || step == kRecvMode) {
        return false;
    }
    const int k = fields(t, n, at.*kDone[step], f);
    const bool with_id = step >= kSubscribe;
    const int at_result = with_id ? 2 : 1;
    if (k <= at_result || f[0] != client || (with_id && f[1] != u->await)) {
        return false;
    }
    const int32_t r = f[at_result];
    bool ok = r == 0 || (with_id && r == 1);  // 1: sent after retransmission
    if (step == kConnect) {
        ok = ok && (k == 2 || f[2] == 0);  // <code> 0: the broker accepted
    } else if (step == kSubscribe) {
        ok = ok && (k == 3 || f[3] != kRefusedQos);
    }
    end(u, ok);
    return true;
}

void uplink_poll(uplink_t* u, uint32_t now_ms)
{
    if (u == nullptr) {
        return;
    }
    u->now = now_ms;
    const uplink_settings_t& s = u->cfg->settings;
    const uint32_t waited = now_ms - u->t0;  // wrap-safe
    uint8_t phase = u->phase;
    if (phase == kPause && waited >= s.pause_ms) {
        phase = u->phase = kIdle;
    }
    if (phase == kIdle) {
        start(u);
    } else if (phase == kPrompt) {
        if (waited >= s.prompt_ms) {
            send_payload(u);  // the modem may be waiting for it (see the header)
        }
    } else if (phase != kPause &&
               waited >= (phase == kReply || u->step == kClose ? s.reply_ms : s.notify_ms)) {
        end(u, false);
    }
}

bool uplink_ready(const uplink_t* u) { return u != nullptr && u->step == kReady && u->flags == 0; }

int32_t uplink_queued(const uplink_t* u) { return u == nullptr ? 0 : u->queued; }

}  // extern "C"
