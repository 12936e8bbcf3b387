/* The rows that matter where int has 16 bits (8-bit AVR), run on every target:
 * length fields at and past 32767, 65535 and 2^31, DROPPED counts over 32767,
 * a 300-byte frame, and the frame builder at the limits of an int. Plain C
 * with no test framework, so that it runs on the boards; prints one line a row
 * and "N passed, N failed". */
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "mparse/auth.h"
#include "mparse/protocol.h"
#include "mparse/stream.h"
#include "mparse/urc.h"
#ifdef __AVR__
#include <avr/io.h>
#endif

/* The 300-byte frame rows hold about 1 KB of buffers: more than an ATmega328P
 * has beside the rest (2 KB in all); they run on the larger parts. */
#if defined(RAMEND) && RAMEND < 0x900
#define ROOM_FOR_A_LARGEST_FRAME 0
#else
#define ROOM_FOR_A_LARGEST_FRAME 1
#endif

static int passed;
static int failed;

static void row(int ok, const char* what)
{
    printf("%s %s\n", ok ? "ok" : "FAIL", what);
    ok ? ++passed : ++failed;
}

#if ROOM_FOR_A_LARGEST_FRAME
/* Seals an empty command with counter under a test key and opens it. */
static auth_result_t open_counter(const auth_key_t* key, auth_replay_t* replay, uint32_t counter)
{
    uint8_t frame[AUTH_MIN_FRAME];
    const int n = auth_seal(key, "a/b", 3, 1, 2, counter, NULL, 0, frame, sizeof frame);
    if (n != AUTH_MIN_FRAME) {
        return AUTH_BAD_ARGUMENT;
    }
    const uint8_t* body = NULL;
    int32_t body_len = 0;
    return auth_open(key, "a/b", 3, frame, n, replay, &body, &body_len);
}

/* The window's 64-bit shifts at their edges, where a core's shift by 32 or 64
 * differs from the host's. */
static void replay_window_rows(void)
{
    static const uint8_t kTestKey[] = "TEST KEY ONLY - window rows";
    auth_key_t key;
    auth_replay_t r;
    if (auth_key_init(&key, kTestKey, sizeof kTestKey - 1) != 0) {
        row(0, "window rows: key prepared");
        return;
    }
    auth_replay_init(&r, 0);
    row(open_counter(&key, &r, 10) == AUTH_OK && open_counter(&key, &r, 12) == AUTH_OK &&
            open_counter(&key, &r, 11) == AUTH_OK && open_counter(&key, &r, 11) == AUTH_DUPLICATE &&
            open_counter(&key, &r, 10) == AUTH_DUPLICATE,
        "window: 10, 12, 11 accepted once each");
    row(open_counter(&key, &r, 100) == AUTH_OK && open_counter(&key, &r, 37) == AUTH_OK &&
            open_counter(&key, &r, 36) == AUTH_TOO_OLD,
        "window: 63 behind the highest accepted, 64 behind too old");
    row(open_counter(&key, &r, 164) == AUTH_OK && open_counter(&key, &r, 100) == AUTH_TOO_OLD &&
            open_counter(&key, &r, 101) == AUTH_OK,
        "window: a jump of exactly 64 forgets the old highest");
    auth_replay_resume(&r, 0xFFFFFFF0u, 0x20u);
    row(open_counter(&key, &r, 5) == AUTH_KEY_SPENT && auth_replay_spent(&r),
        "window: resumed past 2^32 holds at 0xFFFFFFFF, the key spent");
    auth_key_wipe(&key);
}
#endif

static void put_text(urc_stream_t* s, const char* text, urc_event_t* last)
{
    for (const char* p = text; *p != '\0'; ++p) {
        if (urc_stream_put(s, (uint8_t)*p, last) != URC_EVENT_NONE) {
            return;
        }
    }
}

/* A notification announcing `digits` with n filler bytes, fed byte by byte
 * into a 64-byte buffer: one DROPPED with every byte counted through the LF. */
static int32_t dropped_count(const char* digits, int32_t n)
{
    static char buf[64];
    urc_stream_t s;
    if (urc_stream_init(&s, buf, sizeof buf) != 0) {
        return -1;
    }
    char head[48];
    snprintf(head, sizeof head, "+QMTRECV: 0,0,\"t\",%s,\"", digits);
    urc_event_t e;
    e.kind = URC_EVENT_NONE;
    put_text(&s, head, &e);
    for (int32_t i = 0; i < n && e.kind == URC_EVENT_NONE; ++i) {
        (void)urc_stream_put(&s, 'y', &e);
    }
    if (e.kind == URC_EVENT_NONE) {
        put_text(&s, "\"\r\n", &e);
    }
    return e.kind == URC_EVENT_DROPPED ? e.len : -1;
}

/* urc_parse_recv on a 10-byte payload announced as `digits`. */
static int view_accepts(const char* digits)
{
    char text[64];
    const int n = snprintf(text, sizeof text, "+QMTRECV: 0,0,\"t\",%s,\"0123456789\"", digits);
    urc_recv_t m;
    return urc_parse_recv(text, (int32_t)n, &m) == 0;
}

int main(void)
{
    static const struct {
        const char* digits;
        int32_t n;
    } kCounted[] = {{"32767", 32767}, {"32768", 32768}, {"40000", 40000},
                    {"65539", 65539}, {"65550", 65550}, {"99999", 99999}};
    for (unsigned i = 0; i < sizeof kCounted / sizeof kCounted[0]; ++i) {
        const int32_t header = 18 + (int32_t)strlen(kCounted[i].digits) + 2;
        char what[64];
        snprintf(what, sizeof what, "length field %s: one DROPPED of all its bytes",
                 kCounted[i].digits);
        row(dropped_count(kCounted[i].digits, kCounted[i].n) == header + kCounted[i].n + 3, what);
    }
    row(view_accepts("10") && view_accepts("0000000010"), "length field 10 on 10 bytes");
    row(!view_accepts("65546"), "length field 65546 on 10 bytes refused (no wrap to 10)");
    row(!view_accepts("65539") && !view_accepts("32778"),
        "length fields past 2^15 and 2^16 refused");
    row(!view_accepts("2147483648") && !view_accepts("99999999999999999999"),
        "length fields past 2^31 saturate and are refused");

#if ROOM_FOR_A_LARGEST_FRAME
    {
        /* The setting's checks in 32-bit arithmetic, and a count past 2^15 in
         * the length-field setting, followed to its end byte by byte. */
        static char fbuf[URC_STREAM_BUF_SIZE(2)];
        urc_stream_t s;
        row(urc_stream_init_form(&s, fbuf, URC_STREAM_BUF_SIZE(2), URC_FORM_LENGTH, 3) == -1 &&
                urc_stream_init_form(&s, fbuf, URC_STREAM_BUF_SIZE(2), (urc_form_t)7, 2) == -1 &&
                urc_stream_init_form(&s, fbuf, URC_STREAM_BUF_SIZE(2), URC_FORM_LENGTH, -1) == -1,
            "urc_stream_init_form refuses a topic too long for the buffer, a form out of range");
        row(urc_stream_init_form(&s, fbuf, URC_STREAM_BUF_SIZE(2), URC_FORM_LENGTH, 2) == 0,
            "urc_stream_init_form takes URC_STREAM_BUF_SIZE(max_topic_len) bytes");
        urc_event_t e;
        e.kind = URC_EVENT_NONE;
        put_text(&s, "+QMTRECV: 0,0,\"t\",40000,\"", &e);
        for (int32_t i = 0; i < 40000 && e.kind == URC_EVENT_NONE; ++i) {
            (void)urc_stream_put(&s, 'y', &e);
        }
        if (e.kind == URC_EVENT_NONE) {
            put_text(&s, "\"\r\n", &e);
        }
        row(e.kind == URC_EVENT_DROPPED && e.len == 25 + 40000 + 3,
            "length-field setting: a count of 40000 followed to its end");
    }
#endif

#if ROOM_FOR_A_LARGEST_FRAME
    /* The payload is made in out, which new_parse overwrites later. */
    static uint8_t out[PROTOCOL_MAX_FRAME_LEN];
    static uint8_t frame[PROTOCOL_MAX_FRAME_LEN];
    static char urc[340];
    for (unsigned i = 0; i < 290; ++i) {
        out[i] = (uint8_t)(i * 7u);
    }
    const int flen = build_frame(1, 0x80, out, 290, frame, sizeof frame);
    row(flen == 300 && protocol_verify(frame, 300), "a 300-byte frame builds and verifies");
    const int ulen = build_urc("agri/1", frame, flen, urc, sizeof urc);
    int out_len = 0;
    char topic[8];
    row(ulen > 0 && new_parse(urc, ulen, out, &out_len, topic, sizeof topic) == 0 &&
            out_len == 300 && memcmp(out, frame, 300) == 0,
        "new_parse takes the 300-byte frame whole");
#else
    printf("skipped: the 300-byte frame rows (not enough RAM on this part)\n");
    static uint8_t out[16];
#endif
    const uint8_t ff[2] = {0xFF, 0xFF};
    row(protocol_get_le16(ff) == 0xFFFFu, "LEN FF FF reads 65535");
    /* A frame longer than an int can count is refused before anything is
     * written (out is 1 byte, the size claims more). */
    if (INT_MAX < 0xFFFF) {
        uint8_t one[1];
        row(build_frame(1, 2, out, 32758, one, 65535u) == -1,
            "build_frame refuses a 32768-byte frame where int has 16 bits");
    }
    /* SHA-256's 32-bit words and the replay window's 64-bit one, on this core. */
    static const uint8_t kRfc4231Case2[] = {0x5b, 0xdc, 0xc1, 0x46, 0xbf, 0x60, 0x75, 0x4e};
    uint8_t mac[AUTH_SHA256_SIZE];
    auth_hmac_sha256((const uint8_t*)"Jefe", 4, (const uint8_t*)"what do ya want for nothing?", 28,
                     mac);
    row(memcmp(mac, kRfc4231Case2, sizeof kRfc4231Case2) == 0, "HMAC-SHA256, RFC 4231 case 2");
#if ROOM_FOR_A_LARGEST_FRAME
    {
        /* A test key, named as such. */
        static const uint8_t kTestKey[] = "TEST KEY ONLY - 16-bit rows";
        auth_key_t key;
        auth_replay_t replay;
        row(auth_key_init(&key, kTestKey, sizeof kTestKey - 1) == 0, "a 27-byte key prepared");
        auth_replay_init(&replay, 70000);
        const int n = auth_seal(&key, "a/b", 3, 1, 2, 70001, out, 200, frame, sizeof frame);
        const uint8_t* body = NULL;
        int32_t body_len = 0;
        const int first = auth_open(&key, "a/b", 3, frame, n, &replay, &body, &body_len) == AUTH_OK;
        const int again = auth_open(&key, "a/b", 3, frame, n, &replay, &body, &body_len);
        row(n == 222 && first && body_len == 200 && again == AUTH_DUPLICATE,
            "a sealed command with counter 70001 opens once, then is a duplicate");
        auth_key_wipe(&key);
    }
#endif
#if ROOM_FOR_A_LARGEST_FRAME
    replay_window_rows();
#else
    printf("skipped: the replay window rows (auth_seal's stack does not fit beside the rest)\n");
#endif
    printf("int16 rows: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
