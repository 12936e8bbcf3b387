#include "mparse/urc.h"

#include <stddef.h>
#include <string.h>

#include "mparse/protocol.h"

namespace {

constexpr char kTag[] = URC_TAG;
constexpr size_t kTagLen = sizeof(kTag) - 1;

// The text build_urc writes around the topic.
constexpr char kLead[] = URC_TAG " 1,0,\"";
constexpr size_t kLeadLen = sizeof(kLead) - 1;
constexpr char kSeparator[] = "\",\"";
constexpr size_t kSeparatorLen = sizeof(kSeparator) - 1;

// The closing quote and the NUL that follow the payload in a built notification.
// long long, like the sum it enters: prefix + data_len + 2 overflows an int when
// data_len is near INT_MAX.
constexpr long long kUrcTrailerLen = 2;

// Bytes new_parse must see before it trusts LEN: marker, VER and LEN itself.
constexpr ptrdiff_t kFrameProbeLen = offsetof(protocol_header_t, len) + 2;

// The shortest whole notification: the tag, then "", then "".
constexpr int32_t kMinRecvLen = static_cast<int32_t>(kTagLen) + 4;

// Compares byte by byte, so a shorter text stops at its NUL (which differs
// from every tag character) without a read past it.
bool starts_with_tag(const char* p)
{
    for (size_t i = 0; i < kTagLen; ++i) {
        if (p[i] != kTag[i]) {
            return false;
        }
    }
    return true;
}

// The modem puts the tag at the start of the text; only text before it (a
// previous line's ending) needs the search, which in most C libraries first
// measures the whole text, payload included.
const char* find_tag(const char* urc) { return starts_with_tag(urc) ? urc : strstr(urc, kTag); }

// The header as the grammar read it, as pointers into the text.
struct header_span {
    urc_header_status_t status;
    const char* topic;      // first topic byte, null when no topic was read
    const char* topic_end;  // its closing quote
    const char* payload;    // first payload byte, when the payload opened
    int32_t length_field;
};

// Runs the header grammar over at most n bytes after the tag.
header_span read_header(const char* tag, int32_t n)
{
    const char* start = tag + kTagLen;
    urc_header_t h;
    urc_header_init(&h);
    const int32_t r = urc_header_scan(&h, reinterpret_cast<const uint8_t*>(start), n, 0, 0);
    header_span span{urc_header_status(&h), nullptr, nullptr, start + r, h.length};
    if (h.topic_end >= 0) {
        span.topic = start + h.topic_at;
        span.topic_end = start + h.topic_end;
    }
    return span;
}

// The header of NUL-terminated text, from the tag wherever it stands; the NUL
// refuses the grammar, so no bound is needed. Null topic when there is no tag.
header_span find_header(const char* urc)
{
    const char* tag = find_tag(urc);
    if (tag == nullptr) {
        return header_span{URC_HEADER_REFUSED, nullptr, nullptr, nullptr, 0};
    }
    return read_header(tag, INT32_MAX);
}

void copy_topic(const header_span& span, char* topic, int topic_size)
{
    ptrdiff_t len = span.topic_end - span.topic;
    if (len >= topic_size) {
        len = topic_size - 1;
    }
    memcpy(topic, span.topic, static_cast<size_t>(len));
    topic[len] = '\0';
}

// Copies up to *room bytes of [src, src + len) to *dst and advances both.
void put_piece(char** dst, size_t* room, const char* src, size_t len)
{
    const size_t n = len < *room ? len : *room;
    memcpy(*dst, src, n);
    *dst += n;
    *room -= n;
}

// Writes the first count bytes of lead, topic, separator (the text before the
// payload) to buf.
void put_prefix(char* buf, size_t count, const char* topic, size_t topic_len)
{
    put_piece(&buf, &count, kLead, kLeadLen);
    put_piece(&buf, &count, topic, topic_len);
    put_piece(&buf, &count, kSeparator, kSeparatorLen);
}

bool bad_extractor_args(const char* urc, int urc_len, const uint8_t* out, const int* out_len)
{
    return urc == nullptr || urc_len < 0 || out == nullptr || out_len == nullptr;
}

}  // namespace

int build_urc(const char* topic, const uint8_t* data, int data_len, char* buf, int buf_size)
{
    if (topic == nullptr || buf == nullptr || buf_size < 0 || data_len < 0 ||
        (data == nullptr && data_len != 0)) {
        return -1;
    }
    const size_t topic_len = strlen(topic);
    const long long prefix_len = static_cast<long long>(kLeadLen) +
                                 static_cast<long long>(topic_len) +
                                 static_cast<long long>(kSeparatorLen);
    if (buf_size < prefix_len + data_len + kUrcTrailerLen) {
        // As a bounded formatted write leaves it: as much of the prefix as fits
        // before the last byte, then a NUL.
        if (buf_size > 0) {
            const auto kept =
                static_cast<size_t>(prefix_len < buf_size - 1 ? prefix_len : buf_size - 1);
            put_prefix(buf, kept, topic, topic_len);
            buf[kept] = '\0';
        }
        return -1;
    }
    const int n = static_cast<int>(prefix_len);
    put_prefix(buf, static_cast<size_t>(n), topic, topic_len);
    if (data_len > 0) {
        memcpy(buf + n, data, static_cast<size_t>(data_len));
    }
    buf[n + data_len] = '"';
    buf[n + data_len + 1] = '\0';
    return n + data_len + 1;
}

int old_parse(const char* urc, int urc_len, uint8_t* out, int out_size, int* out_len)
{
    if (bad_extractor_args(urc, urc_len, out, out_len) || out_size < 0) {
        return -1;
    }
    const header_span header = find_header(urc);
    if (header.status != URC_HEADER_PAYLOAD) {
        return -1;
    }
    const char* payload = header.payload;
    // The payload runs to the next quote or to urc_len; NUL does not end it,
    // which is what memchr does. When urc_len stops short of the payload,
    // nothing is taken.
    const ptrdiff_t start = payload - urc;
    ptrdiff_t count = 0;
    if (start < urc_len) {
        const auto span = static_cast<size_t>(urc_len - start);
        const void* quote = memchr(payload, '"', span);
        count = quote != nullptr ? static_cast<const char*>(quote) - payload
                                 : static_cast<ptrdiff_t>(span);
    }
    if (count > out_size) {
        return -1;
    }
    memcpy(out, payload, static_cast<size_t>(count));
    *out_len = static_cast<int>(count);
    return 0;
}

int new_parse(const char* urc, int urc_len, uint8_t* out, int* out_len, char* topic, int topic_size)
{
    if (bad_extractor_args(urc, urc_len, out, out_len) || topic == nullptr || topic_size < 1) {
        return -1;
    }
    const header_span header = find_header(urc);
    if (header.topic == nullptr) {
        return -1;
    }
    copy_topic(header, topic, topic_size);
    if (header.status != URC_HEADER_PAYLOAD) {
        return -1;
    }
    const char* payload = header.payload;
    // Everything from here on is bounded by urc_len, never by quotes or NULs.
    const ptrdiff_t available = urc_len - (payload - urc);
    if (available < kFrameProbeLen) {
        return -1;
    }
    const auto* frame = reinterpret_cast<const uint8_t*>(payload);
    if (protocol_get_le16(frame) != PROTOCOL_HEAD) {
        return -1;
    }
    // Widened to a signed 32-bit value: where int has 16 bits, uint16_t would
    // compare and convert as unsigned.
    const int32_t frame_len = protocol_get_le16(frame + offsetof(protocol_header_t, len));
    if (frame_len < PROTOCOL_MIN_FRAME_LEN || frame_len > PROTOCOL_MAX_FRAME_LEN ||
        frame_len > available) {
        return -1;
    }
    // memmove, not memcpy: with LEN known to be at most 300, g++ expands memcpy
    // inline as `rep movsq`, whose start-up on current x86 cores costs more than
    // the whole field walk. The regions never overlap, so the result is the same.
    memmove(out, frame, static_cast<size_t>(frame_len));
    *out_len = static_cast<int>(frame_len);
    return 0;
}

int urc_parse_recv(const char* urc, int32_t urc_len, urc_recv_t* msg)
{
    if (urc == nullptr || msg == nullptr || urc_len < kMinRecvLen) {
        return -1;
    }
    const char* last = urc + urc_len - 1;
    if (*last != '"' || !starts_with_tag(urc)) {
        return -1;
    }
    // The last byte closes the payload: the header must open it before that.
    const header_span header = read_header(urc, urc_len - static_cast<int32_t>(kTagLen) - 1);
    if (header.status != URC_HEADER_PAYLOAD && header.status != URC_HEADER_LENGTH_FIELD) {
        return -1;
    }
    const auto payload_len = static_cast<int32_t>(last - header.payload);
    const int32_t length_field =
        header.status == URC_HEADER_LENGTH_FIELD ? header.length_field : -1;
    if (length_field >= 0 && length_field != payload_len) {
        return -1;
    }
    msg->topic = header.topic;
    msg->topic_len = static_cast<int32_t>(header.topic_end - header.topic);
    msg->payload = reinterpret_cast<const uint8_t*>(header.payload);
    msg->payload_len = payload_len;
    msg->length_field = length_field;
    return 0;
}
