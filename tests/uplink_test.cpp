// The uplink engine against a scripted modem: the test double records every
// byte the engine writes and answers with the replies, prompts and
// notifications the script gives, at the times it gives them.
#include "mparse/uplink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "stream_model.h"
#include "test_names.h"

#include "mparse/modem_at.h"
#include "mparse/stream.h"

namespace {

using stream_model::printable;

// The expected command lines below spell the host, the port and the client id out again instead of
// building them from these constants, so a change here needs the same change in kOpen and
// kConnect. M() likewise repeats the command topic.
const char kHost[] = "127.0.0.1";
const char kClientId[] = "dev-1";
const char kCmdTopic[] = "dev/1/cmd";
const char kCfgTopic[] = "dev/1/cfg";
const char kAckTopic[] = "dev/1/ack";

// An acknowledgement-like payload holding the bytes that end lines and quotes.
const std::string kAck("\x55\xAA\x01\x0D\x0A\x22\x00\x3E\x20\x0D\x0A\x7F", 12);

// Byte 2 is overwritten with the mark i and the rest of kAck stays, so payloads differ in one byte
// and keep the length 12 that pubex announces by default. The queue tests tell by this mark which
// entries went out and in what order.
std::string ack_payload(int i)
{
    std::string p = kAck;
    p[2] = static_cast<char>(i);
    return p;
}

// The engine with a scripted modem on its UART.
struct Modem {
    // init copies these into cfg, so a test that wants other settings changes them before it calls
    // init; a later change here has no effect on the engine.
    uplink_settings_t settings = UPLINK_SETTINGS_DEFAULT;
    // cfg.topics points into this vector's storage. Replace or clear it before init; growing it
    // afterwards could move the storage and leave the engine with a dangling pointer.
    std::vector<const char*> topics{kCmdTopic};
    uplink_config_t cfg{};
    // init stores this object's own address in ctx, so a Modem must not be copied and then used in
    // place of the original: the callbacks would still record into the first one.
    uplink_ops_t ops{};
    std::string written;  // what the engine wrote since the last look
    std::vector<uplink_notice_t> notices;
    // Parentheses matter here: vector<char>{64} would hold one char of value 64.
    // PublishRefusesBadEntries computes its longest topic from these 64 bytes.
    std::vector<char> line = std::vector<char>(64);
    // Three entries: the rows of kQueueRows are written for a queue that is full after the third
    // publish.
    std::vector<uplink_entry_t> queue = std::vector<uplink_entry_t>(3);
    uplink_t u{};
    // The time of the last poll. An event carries no time of its own, so a wait that an event
    // starts counts from this moment.
    uint32_t now = 0;
    std::string event_text;  // the text of the event handed over, NUL-terminated

    // The engine passes back the ctx set in init, which leads to this Modem. Bytes are appended,
    // so a script sees one string however many calls the engine made, and an empty write is
    // reported as a failure.
    static void write(void* ctx, const uint8_t* data, int32_t len)
    {
        EXPECT_GT(len, 0);
        static_cast<Modem*>(ctx)->written.append(reinterpret_cast<const char*>(data),
                                                 static_cast<size_t>(len));
    }
    static void notice(void* ctx, uplink_notice_t n)
    {
        static_cast<Modem*>(ctx)->notices.push_back(n);
    }

    // Fills cfg and ops anew and returns uplink_init's result, 0 or -1. Since it overwrites host,
    // port, client id, topics and settings, a test that spoils one of them in cfg calls
    // uplink_init directly instead of calling this again.
    int init()
    {
        cfg.host = kHost;
        cfg.port = 18830;
        cfg.client_id = kClientId;
        cfg.topics = topics.data();
        // The count is narrowed to 8 bits, so topics may hold at most 255 entries; 256 would
        // arrive as 0.
        cfg.topic_count = static_cast<uint8_t>(topics.size());
        cfg.settings = settings;
        ops.ctx = this;
        ops.write = write;
        ops.notice = notice;
        return uplink_init(&u, &cfg, &ops, line.data(), static_cast<int32_t>(line.size()),
                           queue.data(), static_cast<uint8_t>(queue.size()));
    }

    // The swap returns the bytes and leaves written empty in one step, so each look covers just
    // what came after the one before it.
    std::string take()
    {
        std::string w;
        w.swap(written);
        return w;
    }
    // Works like take: looking at the notices also clears them, so a notice is matched once.
    std::vector<uplink_notice_t> take_notices()
    {
        std::vector<uplink_notice_t> n;
        n.swap(notices);
        return n;
    }
    // Sets the clock to an absolute time and polls once. Nothing is polled in between, so a jump
    // over several deadlines gives the engine a single chance to act.
    void at(uint32_t t)
    {
        now = t;
        uplink_poll(&u, now);
    }
    // The sum is unsigned and wraps: with now at 0xFFFFFFFF, after(1) polls at 0. The clock wrap
    // tests rest on this.
    void after(uint32_t ms) { at(now + ms); }

    // Hands one event to the engine and returns whether the engine took it; false means the caller
    // should deal with it. The length comes from the string's size and not from a NUL, so a row
    // can pass "OK" followed by a NUL as three bytes and see it left alone.
    bool event(urc_event_kind_t kind, const std::string& text)
    {
        // The text is copied into the Modem so that it is still valid after this call returns,
        // even when the caller passed a temporary.
        event_text = text;
        urc_event_t ev{};
        ev.kind = kind;
        ev.text = event_text.c_str();
        ev.len = static_cast<int32_t>(event_text.size());
        return uplink_on_event(&u, &ev);
    }
    bool line_in(const std::string& text) { return event(URC_EVENT_LINE, text); }
    bool prompt() { return event(URC_EVENT_PROMPT, "> "); }

    // Queues a payload and returns uplink_publish's result: 0 queued, 1 the new entry itself
    // dropped, -1 refused. Nothing is written here; the command line goes out at a later poll.
    int publish(uplink_kind_t kind, const std::string& payload, const char* topic = kAckTopic)
    {
        return uplink_publish(&u, kind, topic, reinterpret_cast<const uint8_t*>(payload.data()),
                              static_cast<int32_t>(payload.size()));
    }
};

// The publish line as the engine should write it: pubex(2) gives
// AT+QMTPUBEX=0,2,1,0,"dev/1/ack",12 and a carriage return. The default length is the size of
// kAck, so a test with another payload has to pass its own.
std::string pubex(int id, int len = 12, const char* topic = kAckTopic, int qos = 1)
{
    return "AT+QMTPUBEX=0," + std::to_string(id) + "," + std::to_string(qos) + ",0,\"" + topic +
           "\"," + std::to_string(len) + "\r";
}

// Commands end with a carriage return alone. The texts are written out here and not taken from the
// engine's table, so a wrong entry in the table shows up as a failed comparison.
const std::string kClose = "AT+QMTCLOSE=0\r";
const std::string kRecvMode = "AT+QMTCFG=\"recv/mode\",0,0,1\r";
const std::string kOpen = "AT+QMTOPEN=0,\"127.0.0.1\",18830\r";
const std::string kConnect = "AT+QMTCONN=0,\"dev-1\"\r";
// The message id is a parameter because subscriptions and publishes draw from one sequence: a
// resubscription after one publish carries 3, not 1.
std::string sub(int id, const char* topic = kCmdTopic)
{
    return "AT+QMTSUB=0," + std::to_string(id) + ",\"" + topic + "\",1\r";
}

// One step of a script: what the modem does, or what it expects to have seen.
using Step = std::function<void(Modem&)>;

// The engine wrote exactly these bytes since the last look.
Step W(const std::string& bytes)
{
    // Taking the bytes also clears them, so W("") claims silence since the previous W. The step
    // runs long after W has returned, hence the capture by value. printable is applied to both
    // sides to make control bytes readable in a failure.
    return [bytes](Modem& m) { EXPECT_EQ(printable(m.take()), printable(bytes)); };
}
// Time passes: ms later, the engine is polled.
Step T(uint32_t ms)
{
    // One jump and one poll. T(0) still polls, which is how a script starts the engine. T(4999),
    // W(""), T(1) brackets a 5000 ms wait: still silent one millisecond early, acting on the exact
    // millisecond.
    return [ms](Modem& m) { m.after(ms); };
}
// The modem writes a line the engine takes (L) or leaves to the caller (I).
Step L(const std::string& text)
{
    // A taken line moves the engine's state at once, but the following command waits for the next
    // poll; that is why scripts put a T between the last reply of one command and the W of the
    // next.
    return [text](Modem& m) { EXPECT_TRUE(m.line_in(text)) << printable(text); };
}
// The line is still handed to the engine, so the steps after it also show that a line left to the
// caller did not disturb the transaction under way.
Step I(const std::string& text)
{
    return [text](Modem& m) { EXPECT_FALSE(m.line_in(text)) << printable(text); };
}
// The modem's prompt, taken (P) or left (PI).
Step P()
{
    // The payload is written from inside the event call, with no poll needed: P() is followed
    // directly by W(kAck).
    return [](Modem& m) { EXPECT_TRUE(m.prompt()); };
}
Step PI()
{
    // Used where a prompt comes too late or unasked: after the payload went out without one, after
    // an ERROR, and when idle. A W("") after it checks that the payload is not written again.
    return [](Modem& m) { EXPECT_FALSE(m.prompt()); };
}
// A received message, always the caller's.
Step M()
{
    return [](Modem& m) {
        EXPECT_FALSE(m.event(URC_EVENT_MESSAGE, "+QMTRECV: 0,1,\"dev/1/cmd\",3,\"abc\""));
    };
}
// The notices told since the last look.
Step N(const std::vector<uplink_notice_t>& want)
{
    // Compares and clears, so N({}) claims that no notice came since the last N. A script that
    // ends without an N leaves its remaining notices unchecked.
    return [want](Modem& m) { EXPECT_EQ(m.take_notices(), want); };
}
Step Ready(bool ready)
{
    // Reads the state without consuming anything, so it can stand anywhere in a script. Ready
    // turns false as soon as the loss is reported, while the LOST notice may come later, when the
    // transaction under way has ended.
    return [ready](Modem& m) { EXPECT_EQ(uplink_ready(&m.u), ready); };
}
// The counters and the queue's length.
Step Counts(int sent, int failed, int dropped, int queued)
{
    // The counters are totals since init, not differences since the last look. An entry that is
    // being published or waits for a retry still counts as queued: after a failed attempt the
    // expected values are 0, 0, 0, 1.
    return [=](Modem& m) {
        EXPECT_EQ(m.u.sent, sent);
        EXPECT_EQ(m.u.failed, failed);
        EXPECT_EQ(m.u.dropped, dropped);
        EXPECT_EQ(uplink_queued(&m.u), queued);
    };
}
// The caller queues an acknowledgement.
Step Q(uplink_kind_t kind, const std::string& payload, int want = 0)
{
    // The entry goes to kAckTopic. Queueing does not poll, so the command line appears after the
    // next T.
    return [=](Modem& m) { EXPECT_EQ(m.publish(kind, payload), want); };
}

// The whole connection, answered at once: close, the receive form, open,
// connect, the subscription (message id 1), then ready.
std::vector<Step> connection()
{
    // Runs from the first poll to the READY notice. The W("") after the first OK shows that the
    // close needs its notification too before the sequence goes on, and the N({}) shows that an OK
    // alone does not complete the subscription. Afterwards the clock stands at 4 ms, the queue is
    // empty and message id 1 is used, which is why later publishes start at 2.
    return {T(0),
            W(kClose),
            L("OK"),
            W(""),
            L("+QMTCLOSE: 0,0"),
            T(1),
            W(kRecvMode),
            L("OK"),
            T(1),
            W(kOpen),
            L("OK"),
            L("+QMTOPEN: 0,0"),
            T(1),
            W(kConnect),
            L("OK"),
            L("+QMTCONN: 0,0,0"),
            T(1),
            W(sub(1)),
            L("OK"),
            N({}),
            L("+QMTSUB: 0,1,0,1"),
            N({UPLINK_NOTICE_READY}),
            Ready(true)};
}

// A publish of kAck with message id id, answered in time.
std::vector<Step> published(int id)
{
    // Starts with the poll that sends the command and ends with result 0, which removes the entry
    // and counts it as sent. The id must be the engine's next one, for it is checked in the
    // command and used again in the result.
    return {T(1),    W(pubex(id)), P(),
            W(kAck), L("OK"),      L("+QMTPUBEX: 0," + std::to_string(id) + ",0")};
}

// Lets a row be written as a common start plus its own steps. The left side is taken by value and
// extended, so the scripts being joined stay as they were and the order is left to right.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The name serves both as the failure text and, through test_name, as the test's name. The steps
// are stored as functions and do nothing until run calls them, so one row can be used with a fresh
// Modem.
struct ScriptRow {
    const char* name;
    std::vector<Step> steps;
};

// Without this GoogleTest would print the bytes of the string pointer and the vector, since it
// cannot show functions.
void PrintTo(const ScriptRow& row, std::ostream* os) { *os << row.name; }

// Rows that start ready, with one verdict queued (message id 2 is next).
std::vector<Step> ready_with_ack()
{
    // The verdict is queued after the last poll, so its command goes out at the row's first T and
    // carries message id 2.
    return connection() + std::vector<Step>{Q(UPLINK_KIND_VERDICT, kAck)};
}

// The times follow from the default settings: 5000 ms for the prompt and again for the reply,
// 30000 ms for the result, 2000 ms of pause, three attempts. In the row without a prompt the
// payload goes out 5000 ms after the command, the reply wait ends at 10000 ms and the retry
// follows at 12000 ms with id 3. Each attempt takes a new message id, so a late result of id 2
// cannot settle the publish of id 3. A lost connection uses up no attempt: after three losses the
// entry is still queued.
const ScriptRow kPublishRows[] = {
    {"in time",
     ready_with_ack() + published(2) + std::vector<Step>{Counts(1, 0, 0, 0), T(100), W("")}},
    {"prompt late, inside the wait",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), T(4999), W(""), P(), W(kAck), L("OK"),
                                          L("+QMTPUBEX: 0,2,0"), Counts(1, 0, 0, 0)}},
    {"prompt never: the payload anyway, then the reply wait, then a retry",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), T(4999), W(""), T(1), W(kAck), T(4999),
                                          W(""), T(1), W(""), Counts(0, 0, 0, 1), T(1999), W(""),
                                          T(1), W(pubex(3))}},
    {"prompt never, yet the modem took the late payload",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), T(5000), W(kAck), L("OK"),
                                          L("+QMTPUBEX: 0,2,0"), Counts(1, 0, 0, 0)}},
    {"a prompt after the late payload is left alone",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), T(5000), W(kAck), PI(), W(""), L("OK"),
                                          L("+QMTPUBEX: 0,2,1"), Counts(1, 0, 0, 0)}},
    {"ERROR in place of the prompt: no payload, a retry after the pause",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), L("ERROR"), W(""), PI(), W(""),
                                          T(1999), W(""), T(1), W(pubex(3)), P(), W(kAck)}},
    {"ERROR after the payload",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), P(), W(kAck), L("ERROR"),
                                          Counts(0, 0, 0, 1), T(2000), W(pubex(3))}},
    {"notifications between the command and the prompt stay the caller's",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), M(), I("+QMTPING: 0,1"), I("OK"),
                                          I("+QMTPUBEX: 0,2,0"), W(""), P(), W(kAck), L("OK"),
                                          L("+QMTPUBEX: 0,2,0"), Counts(1, 0, 0, 0)}},
    {"notifications between the prompt and the end of the payload stay the caller's",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), P(), M(), M(), I("+QMTRECV: junk"),
                                          W(kAck), L("OK"), M(), L("+QMTPUBEX: 0,2,0"),
                                          Counts(1, 0, 0, 0)}},
    {"result 2: tried again later with a new message id, then sent (result 1)",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), P(), W(kAck), L("OK"),
                                          L("+QMTPUBEX: 0,2,2"), Counts(0, 0, 0, 1), T(1999), W(""),
                                          T(1), W(pubex(3)), P(), W(kAck), L("OK"),
                                          L("+QMTPUBEX: 0,3,1"), Counts(1, 0, 0, 0)}},
    {"result 2 at every attempt: given up after three",
     ready_with_ack() + std::vector<Step>{T(1),
                                          W(pubex(2)),
                                          P(),
                                          W(kAck),
                                          L("OK"),
                                          L("+QMTPUBEX: 0,2,2"),
                                          T(2000),
                                          W(pubex(3)),
                                          P(),
                                          W(kAck),
                                          L("OK"),
                                          L("+QMTPUBEX: 0,3,2"),
                                          T(2000),
                                          W(pubex(4)),
                                          P(),
                                          W(kAck),
                                          L("OK"),
                                          L("+QMTPUBEX: 0,4,2"),
                                          Counts(0, 1, 0, 0),
                                          T(5000),
                                          W(""),
                                          Ready(true),
                                          N({})}},
    {"no result: the notification wait times out",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), P(), W(kAck), L("OK"), T(29999), W(""),
                                          T(1), Counts(0, 0, 0, 1), I("+QMTPUBEX: 0,2,0"), T(2000),
                                          W(pubex(3))}},
    {"no OK after the payload: the reply wait times out",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), P(), W(kAck), T(4999), W(""), T(1),
                                          I("OK"), T(2000), W(pubex(3))}},
    {"the result in place of a lost OK",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), P(), W(kAck), L("+QMTPUBEX: 0,2,0"),
                                          Counts(1, 0, 0, 0)}},
    {"results of another message id or client are not this publish's",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), P(), W(kAck), L("OK"),
                                          I("+QMTPUBEX: 0,1,0"), I("+QMTPUBEX: 0,3,0"),
                                          I("+QMTPUBEX: 1,2,0"), I("+QMTPUBEX: 0,65538,0"),
                                          I("+QMTPUBEX: 0,4294967298,0"), Counts(0, 0, 0, 1),
                                          L("+QMTPUBEX: 0,2,0"), Counts(1, 0, 0, 0)}},
    {"garbage lines change nothing", ready_with_ack() + std::vector<Step>{T(1),
                                                                          W(pubex(2)),
                                                                          I(""),
                                                                          I("O"),
                                                                          I("OKAY"),
                                                                          I("OK "),
                                                                          I("ERRO"),
                                                                          I("> "),
                                                                          I("+QMTPUBEX:"),
                                                                          I("+QMTPUBEX: 0,2"),
                                                                          I("+QMTPUBEX: 0,2,0,0,0"),
                                                                          I("+QMTPUBEX: 0,2,x"),
                                                                          I("+QMTPUBEX: 0,,0"),
                                                                          I("+QMTPUBEX: 0,2,0,"),
                                                                          I("+QMTPUBEX 0,2,0"),
                                                                          I("+QMTSTAT: 0"),
                                                                          I("+QMTSTAT: 0,1,2"),
                                                                          I("+QMTSTAT: 0,x"),
                                                                          I(std::string("OK\0", 3)),
                                                                          W(""),
                                                                          P(),
                                                                          W(kAck),
                                                                          I("+QMTPUBEX: 0,2,0 "),
                                                                          I("+QMTSUB: 0,2,0,1"),
                                                                          L("OK"),
                                                                          I("OK"),
                                                                          L("+QMTPUBEX: 0,2,0"),
                                                                          Counts(1, 0, 0, 0),
                                                                          Ready(true)}},
    {"lost while the result is awaited: reconnected, resubscribed, published again",
     ready_with_ack() + std::vector<Step>{T(1),
                                          W(pubex(2)),
                                          P(),
                                          W(kAck),
                                          L("OK"),
                                          L("+QMTSTAT: 0,1"),
                                          N({UPLINK_NOTICE_LOST}),
                                          Ready(false),
                                          T(1999),
                                          W(""),
                                          T(1),
                                          W(kOpen),
                                          L("OK"),
                                          L("+QMTOPEN: 0,0"),
                                          T(1),
                                          W(kConnect),
                                          L("OK"),
                                          L("+QMTCONN: 0,0,0"),
                                          T(1),
                                          W(sub(3)),
                                          L("OK"),
                                          L("+QMTSUB: 0,3,0,1"),
                                          N({UPLINK_NOTICE_READY}),
                                          Counts(0, 0, 0, 1),
                                          T(1),
                                          W(pubex(4)),
                                          P(),
                                          W(kAck),
                                          L("OK"),
                                          L("+QMTPUBEX: 0,4,0"),
                                          Counts(1, 0, 0, 0)}},
    {"lost while the prompt is awaited: the transaction ends at its reply first",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), L("+QMTSTAT: 0,2"), N({}),
                                          Ready(false), T(1), W(""), P(), W(kAck), L("OK"),
                                          N({UPLINK_NOTICE_LOST}), I("+QMTPUBEX: 0,2,0"), T(2000),
                                          W(kOpen)}},
    {"lost three times during publishes: the attempts are not the entry's",
     ready_with_ack() + std::vector<Step>{T(1),
                                          W(pubex(2)),
                                          P(),
                                          W(kAck),
                                          L("OK"),
                                          L("+QMTSTAT: 0,1"),
                                          T(2000),
                                          W(kOpen),
                                          L("ERROR"),
                                          T(2000),
                                          W(kOpen),
                                          L("OK"),
                                          L("+QMTOPEN: 0,0"),
                                          T(1),
                                          W(kConnect),
                                          L("OK"),
                                          L("+QMTCONN: 0,0,0"),
                                          T(1),
                                          W(sub(3)),
                                          L("OK"),
                                          L("+QMTSUB: 0,3,0,0"),
                                          T(1),
                                          W(pubex(4)),
                                          L("+QMTSTAT: 0,1"),
                                          L("ERROR"),
                                          T(2000),
                                          W(kOpen),
                                          L("OK"),
                                          L("+QMTOPEN: 0,0"),
                                          T(1),
                                          W(kConnect),
                                          L("OK"),
                                          L("+QMTCONN: 0,0,0"),
                                          T(1),
                                          W(sub(5)),
                                          L("OK"),
                                          L("+QMTSUB: 0,5,0,1"),
                                          T(1),
                                          W(pubex(6)),
                                          P(),
                                          W(kAck),
                                          L("OK"),
                                          L("+QMTSTAT: 0,1"),
                                          Counts(0, 0, 0, 1)}},
    {"lost after the payload, yet the publish succeeds: sent, then reconnected",
     ready_with_ack() + std::vector<Step>{T(1), W(pubex(2)), P(), W(kAck), L("+QMTSTAT: 0,1"),
                                          Counts(0, 0, 0, 1), L("+QMTPUBEX: 0,2,0"),
                                          Counts(1, 0, 0, 0), N({UPLINK_NOTICE_LOST}), Ready(false),
                                          T(1999), W(""), T(1), W(kOpen)}},
    {"lost while the subscription's reply is awaited, which then succeeds",
     std::vector<Step>{T(0),
                       W(kClose),
                       L("ERROR"),
                       T(1),
                       W(kRecvMode),
                       L("OK"),
                       T(1),
                       W(kOpen),
                       L("OK"),
                       L("+QMTOPEN: 0,0"),
                       T(1),
                       W(kConnect),
                       L("OK"),
                       L("+QMTCONN: 0,0,0"),
                       T(1),
                       W(sub(1)),
                       L("+QMTSTAT: 0,1"),
                       W(""),
                       L("+QMTSUB: 0,1,0,1"),
                       N({}),
                       Ready(false),
                       T(1999),
                       W(""),
                       T(1),
                       W(kOpen)}},
    {"lost when ready and idle: reconnected after the pause",
     connection() + std::vector<Step>{L("+QMTSTAT: 0,1"), N({UPLINK_NOTICE_LOST}), Ready(false),
                                      T(1999), W(""), T(1), W(kOpen), L("OK"), L("+QMTOPEN: 0,0"),
                                      T(1), W(kConnect), L("OK"), L("+QMTCONN: 0,0,0"), T(1),
                                      W(sub(2)), L("OK"), L("+QMTSUB: 0,2,0,1"),
                                      N({UPLINK_NOTICE_READY}), Ready(true)}},
    {"a lost connection of another client is not this one's",
     ready_with_ack() + std::vector<Step>{I("+QMTSTAT: 1,1"), Ready(true), N({})} + published(2)},
    {"a reply while nothing is awaited is the caller's",
     connection() + std::vector<Step>{I("OK"), I("ERROR"), PI(), I("+QMTSUB: 0,1,0,1"), T(1), W(""),
                                      Ready(true)}},
};

// No members are needed; the class exists to name the suite and to fix the parameter type. Each
// row gets its own Modem inside the test body.
class PublishScript : public testing::TestWithParam<ScriptRow> {};

// Plays a script on a Modem that the caller has prepared: settings and topics must be in place
// before this call, since init is done here. The ASSERT returns from this function alone, so
// nothing that depends on its success should follow it in a test.
void run(const std::vector<Step>& steps, Modem& m)
{
    ASSERT_EQ(m.init(), 0);
    for (size_t i = 0; i < steps.size(); ++i) {
        // The index counts from 0 over the joined script. A row built on ready_with_ack has 24
        // shared steps, so its own first step is reported as step 24.
        SCOPED_TRACE("step " + std::to_string(i));
        steps[i](m);
        // The steps use EXPECT, which does not stop anything, so the check is for any failure and
        // not just a fatal one. After one mismatch script and engine are out of step, and further
        // failures would hide the first.
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

TEST_P(PublishScript, EngineWritesAndTakesWhatTheScriptSays)
{
    // A default Modem subscribes to one topic, which connection() and the row that spells out its
    // own connection both expect.
    Modem m;
    run(GetParam().steps, m);
}

INSTANTIATE_TEST_SUITE_P(Uplink, PublishScript, testing::ValuesIn(kPublishRows),
                         [](const testing::TestParamInfo<ScriptRow>& row_info) {
                             // No index is added here, unlike in the topic tests, so two row names
                             // must not become equal once punctuation and spaces are underscores;
                             // GoogleTest rejects duplicate names.
                             return test_name(row_info.param.name);
                         });

// The connection's steps against a modem that fails them.
const ScriptRow kConnectionRows[] = {
    {"in order, with every topic", std::vector<Step>{T(0),
                                                     W(kClose),
                                                     L("OK"),
                                                     L("+QMTCLOSE: 0,0"),
                                                     T(1),
                                                     W(kRecvMode),
                                                     L("OK"),
                                                     T(1),
                                                     W(kOpen),
                                                     L("OK"),
                                                     L("+QMTOPEN: 0,0"),
                                                     T(1),
                                                     W(kConnect),
                                                     L("OK"),
                                                     L("+QMTCONN: 0,0,0"),
                                                     T(1),
                                                     W(sub(1)),
                                                     L("OK"),
                                                     L("+QMTSUB: 0,1,0,1"),
                                                     Ready(false),
                                                     N({}),
                                                     T(1),
                                                     W(sub(2, kCfgTopic)),
                                                     L("OK"),
                                                     N({}),
                                                     L("+QMTSUB: 0,2,0,0"),
                                                     N({UPLINK_NOTICE_READY}),
                                                     Ready(true)}},
    {"close refused: the sequence goes on at once",
     std::vector<Step>{T(0), W(kClose), L("ERROR"), W(""), T(1), W(kRecvMode)}},
    {"close answered, its notification never: the reply wait bounds it",
     std::vector<Step>{T(0), W(kClose), L("OK"), T(4999), W(""), T(1), W(""), T(2000),
                       W(kRecvMode)}},
    {"close never answered", std::vector<Step>{T(0), W(kClose), T(5000), T(2000), W(kRecvMode)}},
    {"open fails: tried again after the pause", std::vector<Step>{T(0),
                                                                  W(kClose),
                                                                  L("OK"),
                                                                  L("+QMTCLOSE: 0,-1"),
                                                                  T(1),
                                                                  W(kRecvMode),
                                                                  L("OK"),
                                                                  T(1),
                                                                  W(kOpen),
                                                                  L("OK"),
                                                                  L("+QMTOPEN: 0,3"),
                                                                  T(1999),
                                                                  W(""),
                                                                  T(1),
                                                                  W(kOpen),
                                                                  L("OK"),
                                                                  L("+QMTOPEN: 0,-1"),
                                                                  T(2000),
                                                                  W(kOpen),
                                                                  L("OK"),
                                                                  L("+QMTOPEN: 0,0"),
                                                                  T(1),
                                                                  W(kConnect)}},
    {"three failed opens: the sequence starts again from close",
     std::vector<Step>{T(0),     W(kClose),    L("OK"),  L("+QMTCLOSE: 0,0"),
                       T(1),     W(kRecvMode), L("OK"),  T(1),
                       W(kOpen), L("ERROR"),   T(2000),  W(kOpen),
                       T(5000),  T(2000),      W(kOpen), L("OK"),
                       T(30000), W(""),        T(2000),  W(kClose)}},
    {"the receive form refused three times: again from close",
     std::vector<Step>{T(0), W(kClose), L("ERROR"), T(2000), W(kRecvMode), L("ERROR"), T(2000),
                       W(kRecvMode), L("ERROR"), T(2000), W(kRecvMode), L("ERROR"), T(2000),
                       W(kClose)}},
    {"the broker refuses the connection (code 5)",
     std::vector<Step>{T(0),         W(kClose),
                       L("ERROR"),   T(2000),
                       W(kRecvMode), L("OK"),
                       T(1),         W(kOpen),
                       L("OK"),      L("+QMTOPEN: 0,0"),
                       T(1),         W(kConnect),
                       L("OK"),      L("+QMTCONN: 0,0,5"),
                       T(2000),      W(kConnect),
                       L("OK"),      L("+QMTCONN: 0,1"),
                       T(2000),      W(kConnect),
                       L("OK"),      L("+QMTCONN: 0,0,0"),
                       T(1),         W(sub(1))}},
    {"a subscription refused (128): again with a new message id",
     std::vector<Step>{T(0),
                       W(kClose),
                       L("ERROR"),
                       T(2000),
                       W(kRecvMode),
                       L("OK"),
                       T(1),
                       W(kOpen),
                       L("OK"),
                       L("+QMTOPEN: 0,0"),
                       T(1),
                       W(kConnect),
                       L("OK"),
                       L("+QMTCONN: 0,0,0"),
                       T(1),
                       W(sub(1)),
                       L("OK"),
                       I("+QMTSUB: 0,2,0,1"),
                       L("+QMTSUB: 0,1,0,128"),
                       Ready(false),
                       T(2000),
                       W(sub(2)),
                       L("OK"),
                       L("+QMTSUB: 0,2,2"),
                       T(2000),
                       W(sub(3)),
                       L("OK"),
                       L("+QMTSUB: 0,3,0,1"),
                       T(1),
                       W(sub(4, kCfgTopic)),
                       L("OK"),
                       L("+QMTSUB: 0,4,0,1"),
                       Ready(true)}},
    {"lost while connecting: open again, without the close",
     std::vector<Step>{T(0),         W(kClose),
                       L("ERROR"),   T(2000),
                       W(kRecvMode), L("OK"),
                       T(1),         W(kOpen),
                       L("OK"),      L("+QMTOPEN: 0,0"),
                       T(1),         W(kConnect),
                       L("OK"),      L("+QMTCONN: 0,0,0"),
                       T(1),         W(sub(1)),
                       L("OK"),      L("+QMTSTAT: 0,3"),
                       N({}),        T(2000),
                       W(kOpen)}},
    {"nothing is published before ready",
     std::vector<Step>{Q(UPLINK_KIND_BOOT, kAck), T(0), W(kClose), L("ERROR"), T(2000),
                       W(kRecvMode), L("OK"), T(1), W(kOpen), T(5000), W(""), T(2000), W(kOpen)}},
};

// These rows differ from the publish rows in having two topics, so ready needs two accepted
// subscriptions. They also fix where a failure leads: a single failed step is repeated after the
// pause, three failures of one step start again from close, and a lost connection goes back to
// open. An ERROR, a missing reply and a missing notification each count as one failure, as the row
// with three failed opens shows.
class ConnectionScript : public testing::TestWithParam<ScriptRow> {};

TEST_P(ConnectionScript, EngineWritesAndTakesWhatTheScriptSays)
{
    Modem m;
    // Has to come before run, because init inside it takes the vector's pointer and size.
    m.topics = {kCmdTopic, kCfgTopic};
    run(GetParam().steps, m);
}

INSTANTIATE_TEST_SUITE_P(Uplink, ConnectionScript, testing::ValuesIn(kConnectionRows),
                         [](const testing::TestParamInfo<ScriptRow>& row_info) {
                             return test_name(row_info.param.name);
                         });

// Brings m to ready with nothing queued.
void connect(Modem& m)
{
    // An ASSERT in a helper leaves the helper and not the test, so callers check HasFatalFailure
    // afterwards and return.
    ASSERT_EQ(m.init(), 0);
    for (const Step& step : connection()) {
        step(m);
    }
    // The steps report with EXPECT, which is not fatal, so this line is what tells the caller that
    // the connection was not made.
    ASSERT_TRUE(uplink_ready(&m.u));
}

// Publishes everything queued, answering in time; the payloads in the order
// they went out.
std::vector<std::string> drain(Modem& m)
{
    // Works from the queue's state right after connect or after a finished publish: no transaction
    // may be under way, because each round expects to see a command line first.
    std::vector<std::string> out;
    // The bound ends the loop when an entry is not removed as expected; without it such a failure
    // would hang the test. Sixteen rounds are ample for a queue of three.
    for (int guard = 0; guard < 16 && uplink_queued(&m.u) > 0; ++guard) {
        // One poll sends one command line. The next entry is not started before this one has its
        // result, so taking the output here gives a single command.
        m.after(1);
        const std::string cmd = m.take();
        const auto comma = cmd.find(',');
        // The message id is the field between the first two commas: AT+QMTPUBEX=0,2,1,0,... gives
        // 2. If there is no comma, comma + 1 wraps to 0 and the length to npos, so the whole text
        // is taken and nothing is thrown; the expectations below then report the failure.
        const std::string id = cmd.substr(comma + 1, cmd.find(',', comma + 1) - comma - 1);
        EXPECT_TRUE(m.prompt());
        // The command line has been taken already, so this holds the payload alone.
        out.push_back(m.take());
        EXPECT_TRUE(m.line_in("OK"));
        // Result 0 removes the entry from the queue, which is what ends the loop.
        EXPECT_TRUE(m.line_in("+QMTPUBEX: 0," + id + ",0"));
    }
    return out;
}

// The queue when full, from the caller's side: what each publish returns, what
// goes out in the end, and the drops counted.
struct QueueRow {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, read in order
    const char* name;
    // The poll that begins the first publish is made before the second entry is queued, so the
    // entry is already protected when the queue fills up.
    bool under_way;  // the first entry's publish has begun when the last one comes
    std::vector<uplink_kind_t> kinds;  // queued in this order, payload i marked i
    // One value for each entry of kinds: 0 when it was queued, even if another entry had to go for
    // it, and 1 when the new entry was itself the one dropped.
    std::vector<int> returns;
    std::vector<int> sent;  // the payload marks that go out, in order
    // Counts both sorts of drop, the evicted old entry and the new one turned away, so it equals
    // the number of kinds less the number of marks in sent.
    int dropped;
};

void PrintTo(const QueueRow& row, std::ostream* os) { *os << row.name; }

constexpr uplink_kind_t kCopy = UPLINK_KIND_COPY;
constexpr uplink_kind_t kBoot = UPLINK_KIND_BOOT;
constexpr uplink_kind_t kVerdict = UPLINK_KIND_VERDICT;

// When full, a copy is dropped before a boot acknowledgement and that before a verdict, the oldest
// of a kind first. In the last row boot 0 and verdicts 1 and 2 fill the queue; copy 3 finds
// nothing it may displace and returns 1; verdict 4 displaces boot 0. That leaves 1, 2 and 4 with
// two drops. An entry being published is passed over: with copy 0 under way and verdicts 1 and 2
// behind it, a new copy is dropped itself.
const QueueRow kQueueRows[] = {
    {"room for all", false, {kCopy, kVerdict, kBoot}, {0, 0, 0}, {0, 1, 2}, 0},
    {"a copy's answer makes room for a verdict",
     false,
     {kVerdict, kCopy, kBoot, kVerdict},
     {0, 0, 0, 0},
     {0, 2, 3},
     1},
    {"the oldest copy answer goes first",
     false,
     {kCopy, kVerdict, kCopy, kCopy},
     {0, 0, 0, 0},
     {1, 2, 3},
     1},
    {"a new copy answer gives way to verdicts",
     false,
     {kVerdict, kVerdict, kVerdict, kCopy},
     {0, 0, 0, 1},
     {0, 1, 2},
     1},
    {"a boot acknowledgement before a verdict",
     false,
     {kVerdict, kBoot, kVerdict, kVerdict},
     {0, 0, 0, 0},
     {0, 2, 3},
     1},
    {"a verdict only when nothing else is queued: the oldest",
     false,
     {kVerdict, kVerdict, kVerdict, kVerdict, kVerdict},
     {0, 0, 0, 0, 0},
     {2, 3, 4},
     2},
    {"never the one under way",
     true,
     {kCopy, kVerdict, kVerdict, kCopy},
     {0, 0, 0, 1},
     {0, 1, 2},
     1},
    {"never the one under way, the next of its kind instead",
     true,
     {kVerdict, kVerdict, kVerdict, kVerdict},
     {0, 0, 0, 0},
     {0, 2, 3},
     1},
    {"a boot acknowledgement gives way to a later verdict, not to a copy",
     false,
     {kBoot, kVerdict, kVerdict, kCopy, kVerdict},
     {0, 0, 0, 1, 0},
     {1, 2, 4},
     2},
};

class QueueWhenFull : public testing::TestWithParam<QueueRow> {};

// Queues the row's entries, compares the return values and the drop count, then publishes what is
// left and compares the payload marks. The second half is needed because the counters alone would
// not show which entry was dropped.
TEST_P(QueueWhenFull, DropsByKindAndCountsEachDrop)
{
    const QueueRow& row = GetParam();
    Modem m;
    connect(m);
    // Going on without a connection would have the engine write connection commands where publish
    // lines are expected.
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    std::vector<int> returns;
    for (size_t i = 0; i < row.kinds.size(); ++i) {
        // At i == 1 exactly the first entry is queued. The poll sends its command with message id
        // 2, and since no prompt is given, the publish stays open while the remaining entries
        // arrive.
        if (row.under_way && i == 1) {
            m.after(1);  // the first entry's command line goes out
            EXPECT_EQ(printable(m.take()), printable(pubex(2)));
        }
        // The mark is the position in kinds, so the numbers in the sent column are indexes into
        // the same row.
        returns.push_back(m.publish(row.kinds[i], ack_payload(static_cast<int>(i))));
    }
    EXPECT_EQ(returns, row.returns);
    EXPECT_EQ(m.u.dropped, row.dropped);
    std::vector<std::string> want(row.sent.size());
    // Turns the expected marks into full payloads, so the comparison covers every byte and not
    // just the mark.
    std::transform(row.sent.begin(), row.sent.end(), want.begin(), ack_payload);
    // The open publish has to be finished by hand, because drain would wait for a command line
    // that has already been taken.
    if (row.under_way) {
        // The first one's prompt, payload and result, then the rest.
        EXPECT_TRUE(m.prompt());
        // The vector starts with the first payload, and the output of drain is appended to it,
        // which keeps the order in which the payloads went out.
        std::vector<std::string> out{m.take()};
        EXPECT_TRUE(m.line_in("OK"));
        EXPECT_TRUE(m.line_in("+QMTPUBEX: 0,2,0"));
        const std::vector<std::string> rest = drain(m);
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, want);
    } else {
        EXPECT_EQ(drain(m), want);
    }
    // The counter started at zero in this Modem and connecting does not raise it, so it must equal
    // the number of expected payloads.
    EXPECT_EQ(m.u.sent, row.sent.size());
}

INSTANTIATE_TEST_SUITE_P(Uplink, QueueWhenFull, testing::ValuesIn(kQueueRows),
                         [](const testing::TestParamInfo<QueueRow>& row_info) {
                             return test_name(row_info.param.name);
                         });

// Goes through the whole range of ids with real publishes instead of setting the counter, so the
// test does not depend on where the engine keeps it. Id 0 must be skipped at the wrap.
TEST(Uplink, MessageIdsRunToTheTopThenWrapToOne)
{
    Modem m;
    connect(m);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    // The subscription took 1; publishes take 2..65535, then 1 and 2 again.
    for (int id = 2; id <= 65535 + 2; ++id) {
        // 65535 stays as it is, 65536 becomes 1 and 65537 becomes 2.
        const int want = id > 65535 ? id - 65535 : id;
        // ASSERT is used throughout the loop so that one mistake ends the test at once and does
        // not produce tens of thousands of failures.
        ASSERT_EQ(m.publish(kVerdict, kAck), 0);
        m.after(1);
        ASSERT_EQ(m.take(), pubex(want));
        ASSERT_TRUE(m.prompt());
        ASSERT_EQ(m.take(), kAck);
        ASSERT_TRUE(m.line_in("OK"));
        ASSERT_TRUE(m.line_in("+QMTPUBEX: 0," + std::to_string(want) + ",0"));
    }
    // The loop makes 65536 publishes, one more than the largest 16-bit value. The count stays at
    // 65535, where a wrapping one would be back at 0.
    EXPECT_EQ(m.u.sent, 65535);  // saturated
}

TEST(Uplink, NoTopicsMeansReadyAfterTheConnection)
{
    Modem m;
    // Must come before init. The topic count is then 0, and the accepted connection is itself the
    // last step.
    m.topics.clear();
    ASSERT_EQ(m.init(), 0);
    // The N({}) before the connection's notification and the N with READY after it place the
    // notice exactly at that line. The publish at the end carries message id 1, since no
    // subscription has used it.
    for (const Step& step : std::vector<Step>{T(0),
                                              W(kClose),
                                              L("ERROR"),
                                              T(1),
                                              W(kRecvMode),
                                              L("OK"),
                                              T(1),
                                              W(kOpen),
                                              L("OK"),
                                              L("+QMTOPEN: 0,0"),
                                              T(1),
                                              W(kConnect),
                                              L("OK"),
                                              N({}),
                                              L("+QMTCONN: 0,0,0"),
                                              N({UPLINK_NOTICE_READY}),
                                              Ready(true),
                                              Q(UPLINK_KIND_BOOT, kAck),
                                              T(1),
                                              W(pubex(1))}) {
        step(m);
    }
}

TEST(Uplink, QosZeroPublishesWithMessageIdZero)
{
    Modem m;
    // Set before connect, whose init copies the settings. The connection script still fits,
    // because the subscription's QoS is the separate setting sub_qos.
    m.settings.qos = 0;
    connect(m);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(m.publish(kBoot, kAck), 0);
    m.after(1);
    // Both the message id and the QoS field are 0 in the line; the length and the topic are
    // unchanged.
    EXPECT_EQ(printable(m.take()), printable(pubex(0, 12, kAckTopic, 0)));
    EXPECT_TRUE(m.prompt());
    EXPECT_EQ(m.take(), kAck);
    EXPECT_TRUE(m.line_in("OK"));
    // Id 2 is what a QoS 1 publish would have carried at this point. With QoS 0 the engine waits
    // for id 0, so this result is left to the caller and the one below completes the publish.
    EXPECT_FALSE(m.line_in("+QMTPUBEX: 0,2,0"));
    EXPECT_TRUE(m.line_in("+QMTPUBEX: 0,0,0"));
    EXPECT_EQ(m.u.sent, 1);
}

// Every wait across the wrap of the 32-bit millisecond count.
TEST(Uplink, WaitsSpanTheClockWrap)
{
    // The starts move the wrap to different places. The second command goes out 1 ms after start,
    // the first pause runs until 2001 ms, the reply wait until 7001 ms and the second pause until
    // 9001 ms. Starting 4000 below the top, the count reaches 0 at 4001 ms, within the reply wait;
    // 2 below the top, at 3 ms, within the first pause; at the top itself, on the step from the
    // first command to the second.
    for (const uint32_t start : {0xFFFFFFFFu - 4000u, 0xFFFFFFFFu - 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(start);
        Modem m;
        ASSERT_EQ(m.init(), 0);
        // This is the first poll the engine gets, so its clock begins here and not at 0.
        m.at(start);
        EXPECT_EQ(m.take(), kClose);
        EXPECT_TRUE(m.line_in("ERROR"));
        m.after(1);
        EXPECT_EQ(printable(m.take()), printable(kRecvMode));
        EXPECT_TRUE(m.line_in("ERROR"));  // the pause, from the last poll
        // With a comparison of absolute times, a deadline beyond the wrap would look long past and
        // the command would go out at once; the silence here and after the other early polls rules
        // that out.
        m.after(1999);
        EXPECT_EQ(m.take(), "");
        m.after(1);
        EXPECT_EQ(printable(m.take()), printable(kRecvMode));
        // No line was given after the repeated command, so this time the step fails by its timeout
        // and not by an ERROR.
        m.after(4999);  // no reply
        EXPECT_EQ(m.take(), "");
        m.after(1);  // the reply wait ends, the pause begins
        // The pause counts from the poll that noticed the timeout. Jumping 7000 ms in one poll
        // would end the wait but not yet the pause.
        m.after(1999);
        EXPECT_EQ(m.take(), "");
        m.after(1);
        EXPECT_EQ(printable(m.take()), printable(kRecvMode));
    }
}

TEST(Uplink, PromptWaitSpansTheClockWrap)
{
    Modem m;
    connect(m);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(m.publish(kVerdict, kAck), 0);
    // The jump from 4 ms to near the end of the count is harmless because the engine is ready and
    // idle, with no wait running. The command goes out at this poll and starts the prompt wait.
    m.at(0xFFFFFFFFu - 1000u);
    EXPECT_EQ(m.take(), pubex(2));
    // From 0xFFFFFFFF - 1000 it takes 1001 ms to reach 0, and 1001 + 3998 = 4999, one short of the
    // limit.
    m.at(3998);  // 4999 ms later
    EXPECT_EQ(m.take(), "");
    m.at(3999);
    // At 5000 ms the payload is written although no prompt came, the same behaviour the script
    // rows show without a wrap.
    EXPECT_EQ(m.take(), kAck);
}

// Subscriptions are to exact topics, and no text may break out of its quotes
// or end the command line.
TEST(Uplink, InitRefusesWildcardsQuotesAndLineEnds)
{
    // Wildcards inside, at the end and alone, a quote, both line end characters, the empty topic
    // and another control byte. Each would be wrong for its own reason, so each gets a separate
    // Modem.
    const char* const bad[] = {"dev/+/cmd", "dev/#",   "#", "+",       "dev/\"1",
                               "dev/1\r",   "dev/\n1", "",  "dev/\x01"};
    for (const char* topic : bad) {
        Modem m;
        // The bad topic stands second, behind a good one, so a check that looked at the first
        // topic alone would fail here.
        m.topics = {kCmdTopic, topic};
        EXPECT_EQ(m.init(), -1) << printable(topic);
        // u starts zeroed, so a null cfg shows that a refused init stored nothing.
        EXPECT_EQ(m.u.cfg, nullptr);  // untouched
    }
    Modem ok;
    // Other punctuation is allowed, including a dollar sign that does not stand at the start.
    ok.topics = {kCmdTopic, "dev/1/a-b_c.d$e"};
    EXPECT_EQ(ok.init(), 0);
    for (const char* text : {"host\"x", "host\r", ""}) {
        Modem h;
        // The first init fills cfg and ops with good values, so the text changed next is the one
        // possible reason for the refusal. The second call goes to uplink_init directly, as
        // Modem::init would put the good text back.
        h.init();
        h.cfg.host = text;
        EXPECT_EQ(uplink_init(&h.u, &h.cfg, &h.ops, h.line.data(), 64, h.queue.data(), 3), -1);
        Modem c;
        c.init();
        c.cfg.client_id = text;
        EXPECT_EQ(uplink_init(&c.u, &c.cfg, &c.ops, c.line.data(), 64, c.queue.data(), 3), -1);
    }
    Modem n;
    n.init();
    n.cfg.host = nullptr;
    EXPECT_EQ(uplink_init(&n.u, &n.cfg, &n.ops, n.line.data(), 64, n.queue.data(), 3), -1);
    // Host names and client ids may hold what a topic may not.
    Modem w;
    w.init();
    // # and + have a special meaning in topic filters alone; in a client id they are ordinary
    // characters and break neither the quotes nor the line.
    w.cfg.client_id = "dev#1+";
    EXPECT_EQ(uplink_init(&w.u, &w.cfg, &w.ops, w.line.data(), 64, w.queue.data(), 3), 0);
}

TEST(Uplink, InitRefusesBadArgumentsAndSettings)
{
    Modem m;
    ASSERT_EQ(m.init(), 0);
    // A separate engine takes these calls, while m supplies the good arguments from which each
    // case departs in one point.
    uplink_t u{};
    // Fixes the engine and the line size of 64, so each call below shows the argument under test.
    // The null engine needs the direct call, since this always passes u.
    const auto init = [&](const uplink_config_t* cfg, const uplink_ops_t* ops, char* line,
                          uplink_entry_t* queue, uint8_t size) {
        return uplink_init(&u, cfg, ops, line, 64, queue, size);
    };
    EXPECT_EQ(uplink_init(nullptr, &m.cfg, &m.ops, m.line.data(), 64, m.queue.data(), 3), -1);
    EXPECT_EQ(init(nullptr, &m.ops, m.line.data(), m.queue.data(), 3), -1);
    EXPECT_EQ(init(&m.cfg, nullptr, m.line.data(), m.queue.data(), 3), -1);
    EXPECT_EQ(init(&m.cfg, &m.ops, nullptr, m.queue.data(), 3), -1);
    EXPECT_EQ(init(&m.cfg, &m.ops, m.line.data(), nullptr, 3), -1);
    EXPECT_EQ(init(&m.cfg, &m.ops, m.line.data(), m.queue.data(), 0), -1);
    // The engine cannot work without write, so its absence is refused; a missing notice, tried
    // next, is accepted. Copies are changed so that m.ops stays good for the later cases.
    uplink_ops_t no_write = m.ops;
    no_write.write = nullptr;
    EXPECT_EQ(init(&m.cfg, &no_write, m.line.data(), m.queue.data(), 3), -1);
    uplink_ops_t no_notice = m.ops;
    no_notice.notice = nullptr;
    EXPECT_EQ(init(&m.cfg, &no_notice, m.line.data(), m.queue.data(), 3), 0);

    // Each change is made to a new copy of the good configuration, so changes do not add up from
    // case to case. The copy is gone when this returns, so u must not be polled afterwards; the
    // return value is what counts.
    const auto with = [&](const std::function<void(uplink_config_t&)>& change) {
        uplink_config_t cfg = m.cfg;
        change(cfg);
        return init(&cfg, &m.ops, m.line.data(), m.queue.data(), 3);
    };
    // The settings are tried in pairs on both sides of a limit: attempts from 1, client up to 5,
    // and both QoS values up to 2.
    EXPECT_EQ(with([](uplink_config_t& c) { c.settings.attempts = 0; }), -1);
    EXPECT_EQ(with([](uplink_config_t& c) { c.settings.attempts = 1; }), 0);
    EXPECT_EQ(with([](uplink_config_t& c) { c.settings.client = 6; }), -1);
    EXPECT_EQ(with([](uplink_config_t& c) { c.settings.client = 5; }), 0);
    EXPECT_EQ(with([](uplink_config_t& c) { c.settings.qos = 3; }), -1);
    EXPECT_EQ(with([](uplink_config_t& c) { c.settings.qos = 2; }), 0);
    EXPECT_EQ(with([](uplink_config_t& c) { c.settings.sub_qos = 3; }), -1);
    EXPECT_EQ(with([](uplink_config_t& c) { c.settings.sub_qos = 2; }), 0);
    // The count is still 1 here, so a null list is refused. The case after it sets the count to 0
    // as well and is accepted, because then there is no topic to read.
    EXPECT_EQ(with([](uplink_config_t& c) { c.topics = nullptr; }), -1);
    EXPECT_EQ(with([](uplink_config_t& c) {
                  c.topics = nullptr;
                  c.topic_count = 0;
              }),
              0);
}

// The line buffer must hold the longest connection line: the subscription of
// the longest topic at message id 65535 (AT+QMTSUB=0,65535,"<topic>",1 CR).
TEST(Uplink, InitRefusesALineBufferTooSmall)
{
    Modem m;
    const std::string topic(40, 't');
    m.topics = {topic.c_str()};
    // The fixed part is 23 characters and the topic 40, so need is 63. The id 65535 stands for the
    // widest one, five digits. No byte is added for a NUL, so 63 must be enough and 62 too few.
    const int32_t need =
        static_cast<int32_t>(std::string("AT+QMTSUB=0,65535,\"\",1\r").size() + topic.size());
    ASSERT_EQ(m.init(), 0);
    EXPECT_EQ(uplink_init(&m.u, &m.cfg, &m.ops, m.line.data(), need, m.queue.data(), 3), 0);
    EXPECT_EQ(uplink_init(&m.u, &m.cfg, &m.ops, m.line.data(), need - 1, m.queue.data(), 3), -1);
    // A negative size must not be taken for a huge unsigned one.
    EXPECT_EQ(uplink_init(&m.u, &m.cfg, &m.ops, m.line.data(), -1, m.queue.data(), 3), -1);
}

TEST(Uplink, PublishRefusesBadEntries)
{
    Modem m;
    ASSERT_EQ(m.init(), 0);
    // One byte longer than the limit, so the pointer and length passed in the too-long case
    // describe memory that really exists.
    const uint8_t b[UPLINK_PAYLOAD_MAX + 1] = {};
    EXPECT_EQ(uplink_publish(nullptr, kVerdict, kAckTopic, b, 1), -1);
    EXPECT_EQ(uplink_publish(&m.u, kVerdict, nullptr, b, 1), -1);
    EXPECT_EQ(uplink_publish(&m.u, kVerdict, kAckTopic, nullptr, 1), -1);
    // Zero is not one of the kinds, so a zeroed or forgotten kind is refused and not queued as
    // some default.
    EXPECT_EQ(uplink_publish(&m.u, static_cast<uplink_kind_t>(0), kAckTopic, b, 1), -1);
    EXPECT_EQ(uplink_publish(&m.u, kVerdict, kAckTopic, b, 0), -1);
    EXPECT_EQ(uplink_publish(&m.u, kVerdict, kAckTopic, b, UPLINK_PAYLOAD_MAX + 1), -1);
    for (const char* topic : {"a/+", "a/#", "a\"b", "a\rb", ""}) {
        EXPECT_EQ(uplink_publish(&m.u, kVerdict, topic, b, 1), -1) << printable(topic);
    }
    // The publish line must fit the line buffer (64 bytes): 30 bytes besides
    // the topic at message id 65535 with a two-digit length.
    const std::string fits(64 - 30, 'a');
    const std::string too_long(64 - 29, 'a');
    // Refused at once although the next message id, 1, would give a line of just 61 bytes: the
    // entry could be sent under any later id, so the widest one is what counts.
    EXPECT_EQ(uplink_publish(&m.u, kVerdict, too_long.c_str(), b, UPLINK_PAYLOAD_MAX), -1);
    // None of the refusals above may leave an entry behind.
    EXPECT_EQ(uplink_queued(&m.u), 0);
    EXPECT_EQ(uplink_publish(&m.u, kVerdict, fits.c_str(), b, UPLINK_PAYLOAD_MAX), 0);
    EXPECT_EQ(uplink_publish(&m.u, kVerdict, kAckTopic, b, 1), 0);
    // Two of the three places are taken. Entries are accepted before the connection exists, as no
    // poll has been made here.
    EXPECT_EQ(uplink_queued(&m.u), 2);
    // A refused publish is an error of the call and not a drop, so the counter stays at 0.
    EXPECT_EQ(m.u.dropped, 0);
}

// The longest payload goes out whole, its length announced.
TEST(Uplink, LongestPayloadIsWrittenWhole)
{
    Modem m;
    connect(m);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    std::string p(UPLINK_PAYLOAD_MAX, '\0');
    for (size_t i = 0; i < p.size(); ++i) {
        // The bytes run down from 0xFF and are all different, so a byte left out, repeated or
        // moved changes the comparison. They also have the top bit set, which shows up any sign or
        // 7-bit handling on the way.
        p[i] = static_cast<char>(0xFF - i);
    }
    ASSERT_EQ(m.publish(kVerdict, p), 0);
    m.after(1);
    // The length in the command is what tells the modem how many bytes follow the prompt, so it is
    // checked before the payload.
    EXPECT_EQ(m.take(), pubex(2, UPLINK_PAYLOAD_MAX));
    EXPECT_TRUE(m.prompt());
    EXPECT_EQ(printable(m.take()), printable(p));
}

TEST(Uplink, NullArgumentsAreHarmless)
{
    // Has no result to compare; reaching the next line is the check.
    uplink_poll(nullptr, 0);
    EXPECT_FALSE(uplink_on_event(nullptr, nullptr));
    EXPECT_FALSE(uplink_ready(nullptr));
    EXPECT_EQ(uplink_queued(nullptr), 0);
    Modem m;
    ASSERT_EQ(m.init(), 0);
    // A valid engine with no event is a separate case from the null engine above.
    EXPECT_FALSE(uplink_on_event(&m.u, nullptr));
    // This poll sends the close, so the engine is waiting for a reply during the events below and
    // would take one if it misread them.
    m.at(0);
    EXPECT_EQ(m.take(), kClose);
    // DROPPED and NONE events are never the engine's, nor a LINE without text.
    urc_event_t ev{};
    ev.kind = URC_EVENT_DROPPED;
    // The text is still null while the length says 500, so an engine that trusted the length would
    // read through a null pointer.
    ev.len = 500;
    EXPECT_FALSE(uplink_on_event(&m.u, &ev));
    ev.kind = URC_EVENT_NONE;
    EXPECT_FALSE(uplink_on_event(&m.u, &ev));
    // The kind is now one the engine does read, and the null text with its length of 500 is what
    // has to stop it.
    ev.kind = URC_EVENT_LINE;
    EXPECT_FALSE(uplink_on_event(&m.u, &ev));
    // The reply wait is still open: none of the rejected events ended it or changed what is
    // awaited.
    EXPECT_TRUE(m.line_in("OK"));
}

// The texts the engine writes and reads come from the one table.
TEST(Uplink, CommandTextsComeFromTheTable)
{
    // The table holds the fixed part of a command; the client number, the remaining fields and the
    // carriage return are added when the line is built. With the client number 0 and the carriage
    // return this one becomes kClose.
    EXPECT_STREQ(modem_at_default.close, "AT+QMTCLOSE=");
    EXPECT_STREQ(modem_at_default.close_done, "+QMTCLOSE:");
    EXPECT_STREQ(modem_at_default.publish, "AT+QMTPUBEX=");
    // The same two characters that Modem::prompt hands over, the trailing space included.
    EXPECT_STREQ(modem_at_default.prompt, "> ");
}

}  // namespace
