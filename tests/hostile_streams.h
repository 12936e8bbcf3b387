/* Modem streams built to make the stream assembler read bytes again as often
 * as the rules let it: a status payload that ends itself with `"` CR LF and
 * then holds notification headers whose counts miss, so that each is cut at
 * its payload's first LF and the bytes after it are read again. The work-per-
 * byte test, the host benchmark and the cycle meter's workloads use them.
 * Valid C11 and C++17; no library but the assembler's header. */
#ifndef MPARSE_TESTS_HOSTILE_STREAMS_H
#define MPARSE_TESTS_HOSTILE_STREAMS_H

#include <stdint.h>

#include "mparse/stream.h"

typedef enum hostile_family_t {
    /* The payload of nested headers whose counts miss, each followed by LFs. */
    HOSTILE_NESTED,
    /* Headers whose counts land in a run of empty lines. */
    HOSTILE_EMPTY_LINES,
    /* Headers whose counts land in a run of one-byte lines. */
    HOSTILE_ONE_BYTE_LINES,
    /* Short headers, each counting to one common end: every line after the
     * first is read from bytes held, and each byte is read again by every
     * header before it. */
    HOSTILE_NESTED_TO_ONE_END,
    HOSTILE_FAMILIES
} hostile_family_t;

/* Every stream has this many bytes: the status notification, then empty
 * lines up to it, so that figures per byte compare across families. */
#define HOSTILE_STREAM_LEN 1600

typedef struct hostile_out_t {
    char* p;
    int32_t size;
    int32_t len;
} hostile_out_t;

static void hostile_text(hostile_out_t* o, const char* text)
{
    for (; *text != '\0' && o->len < o->size; ++text) {
        o->p[o->len++] = *text;
    }
}

static void hostile_byte(hostile_out_t* o, int32_t b)
{
    if (o->len < o->size) {
        o->p[o->len++] = MPARSE_BYTE_AS_CHAR(b & 0xFF);
    }
}

static void hostile_repeat(hostile_out_t* o, const char* text, int32_t times)
{
    for (int32_t i = 0; i < times; ++i) {
        hostile_text(o, text);
    }
}

static void hostile_number(hostile_out_t* o, int32_t v)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = "0123456789"[v % 10];
        v /= 10;
    } while (v > 0);
    while (n > 0) {
        hostile_byte(o, digits[--n]);
    }
}

/* A header whose payload holds k counted bytes: a length field, or (plain) a
 * frame's first five bytes with LEN k + 5, the five included. */
static void hostile_header(hostile_out_t* o, const char* topic, int32_t k, int counted)
{
    hostile_text(o, "+QMTRECV: 0,1,\"");
    hostile_text(o, topic);
    if (counted != 0) {
        hostile_text(o, "\",");
        hostile_number(o, k);
        hostile_text(o, ",\"");
        return;
    }
    hostile_text(o, "\",\"\x55\xAA\x01");
    hostile_byte(o, k + 5);
    hostile_byte(o, (k + 5) >> 8);
}

/* Counts, cycled, that fit buffers from 64 to 1,024 bytes and pass them; the
 * plain form's LEN takes up to 300. */
static int32_t hostile_count(int32_t i, int counted)
{
    static const int32_t kCounted[] = {60, 300, 700, 1000, 150};
    static const int32_t kPlain[] = {60, 290, 200, 120, 250};
    return counted != 0 ? kCounted[i % 5] : kPlain[i % 5];
}

/* The HOSTILE_STREAM_LEN bytes of one family into out (size at least that);
 * returns their count.
 * counted: headers with a length field, else the plain form with frames. The
 * stream is one status notification of the same form whose payload opens with
 * x `"` CR LF, so that what follows is read as lines; with length_wrapped the
 * status notification announces the payload's length instead, as the modem
 * configured for the length-field form writes it. */
static int32_t hostile_stream(hostile_family_t family, int counted, int length_wrapped, char* out,
                              int32_t size)
{
    hostile_out_t o = {out, size, 0};
    /* The payload is written after a 48-byte gap for the status header, which
     * is then written before it once the payload's length is known. */
    const int32_t gap = 48;
    o.len = gap;
    hostile_text(&o, "x\"\r\n");
    const int32_t payload_goal = family == HOSTILE_NESTED ? 1514 : 1500;
    o.size = gap + payload_goal; /* the last unit is cut there */
    for (int32_t i = 0; o.len < o.size; ++i) {
        const int32_t k = hostile_count(i, counted);
        if (family == HOSTILE_NESTED) {
            hostile_header(&o, "agri/valve/7/status", k, counted);
            hostile_text(&o, "\n\n\n\n");
        } else if (family == HOSTILE_EMPTY_LINES) {
            hostile_header(&o, "t", k, counted);
            hostile_repeat(&o, "\n", k + 4);
        } else if (family == HOSTILE_ONE_BYTE_LINES) {
            hostile_header(&o, "t", k, counted);
            hostile_repeat(&o, "A\n", k / 2 + 2);
        } else {
            /* Short headers and an LF, each counting to the same end, where a
             * z shows that they all missed. */
            const int32_t head = counted != 0 ? 21 : 17; /* bytes before the payload */
            const int32_t end = o.len + k;
            while (end - (o.len + head) >= 10 && o.len < o.size) {
                const int32_t left = end - (o.len + head);
                if (counted != 0) {
                    hostile_text(&o, "+QMTRECV:0,0,\"\",");
                    hostile_byte(&o, '0' + left / 100 % 10);
                    hostile_byte(&o, '0' + left / 10 % 10);
                    hostile_byte(&o, '0' + left % 10);
                    hostile_text(&o, ",\"\n");
                } else {
                    hostile_text(&o, "+QMTRECV:0,0,\"\",\"\x55\xAA\x01");
                    hostile_byte(&o, left);
                    hostile_byte(&o, left >> 8);
                    hostile_text(&o, "\n");
                }
            }
            while (o.len < end && o.len < o.size) {
                hostile_text(&o, "q");
            }
            hostile_text(&o, "z\n");
        }
    }
    const int32_t payload_len = o.len - gap;
    o.size = size;
    hostile_text(&o, "\"\r\n");
    const int32_t total = o.len;
    /* The status header, right-aligned against the payload. */
    char head[48] = {0};
    hostile_out_t h = {head, 48, 0};
    hostile_text(&h, "+QMTRECV: 0,1,\"agri/valve/7/status\",");
    if (length_wrapped != 0) {
        hostile_number(&h, payload_len);
        hostile_text(&h, ",");
    }
    hostile_text(&h, "\"");
    const int32_t skip = gap - h.len;
    for (int32_t i = 0; i < h.len; ++i) {
        out[skip + i] = head[i];
    }
    for (int32_t i = skip; i < total; ++i) {
        out[i - skip] = out[i];
    }
    o.len = total - skip;
    o.size = size < HOSTILE_STREAM_LEN ? size : HOSTILE_STREAM_LEN;
    while (o.len < o.size) { /* empty lines to the common length */
        hostile_text(&o, "\n");
    }
    return o.len;
}

#endif /* MPARSE_TESTS_HOSTILE_STREAMS_H */
