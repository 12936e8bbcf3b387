#include "mparse/urc.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "mparse/protocol.h"

namespace {

constexpr char kTag[] = "+QMTRECV:";
constexpr std::size_t kTagLen = sizeof(kTag) - 1;

// Bytes new_parse must see before it trusts LEN: marker, VER and LEN itself.
constexpr std::ptrdiff_t kFrameProbeLen = offsetof(protocol_header_t, len) + 2;

// The closing quote and the NUL that follow the payload in a built notification.
constexpr long long kUrcTrailerLen = 2;

// The scans below run on NUL-terminated text: none of them moves past a NUL.
const char* skip_commas(const char* p)
{
    while (*p == ',') {
        ++p;
    }
    return p;
}

const char* skip_commas_and_spaces(const char* p)
{
    while (*p == ',' || *p == ' ') {
        ++p;
    }
    return p;
}

const char* skip_field(const char* p)
{
    while (*p != '\0' && *p != ',' && *p != '"') {
        ++p;
    }
    return p;
}

// The topic as found in a notification: [begin, end), end at its closing quote.
struct topic_span {
    const char* begin;
    const char* end;
};

// Finds the tag, passes the two leading fields and returns the quoted topic.
// Only commas are skipped between the fields: a space counts as part of the
// field it stands in, so a space before the topic's quote is a malformed line.
bool locate_topic(const char* urc, topic_span* topic)
{
    const char* p = std::strstr(urc, kTag);
    if (p == nullptr) {
        return false;
    }
    p = skip_commas_and_spaces(p + kTagLen);
    p = skip_commas(skip_field(p));
    p = skip_commas(skip_field(p));
    if (*p != '"') {
        return false;
    }
    const char* begin = ++p;
    // The topic is the longest field; strcspn stops at the quote or the NUL and
    // is vectorised in most C libraries.
    p += std::strcspn(p, "\"");
    if (*p != '"') {
        return false;
    }
    topic->begin = begin;
    topic->end = p;
    return true;
}

// Returns the first payload byte after the topic's closing quote, or null when
// no opening quote follows the commas and spaces there.
const char* open_payload(const topic_span& topic)
{
    const char* p = skip_commas_and_spaces(topic.end + 1);
    if (*p != '"') {
        return nullptr;
    }
    return p + 1;
}

void copy_topic(const topic_span& span, char* topic, int topic_size)
{
    std::ptrdiff_t len = span.end - span.begin;
    if (len >= topic_size) {
        len = topic_size - 1;
    }
    std::memcpy(topic, span.begin, static_cast<std::size_t>(len));
    topic[len] = '\0';
}

bool bad_extractor_args(const char* urc, int urc_len, const std::uint8_t* out, const int* out_len)
{
    return urc == nullptr || urc_len < 0 || out == nullptr || out_len == nullptr;
}

}  // namespace

int build_urc(const char* topic, const std::uint8_t* data, int data_len, char* buf, int buf_size)
{
    if (topic == nullptr || buf == nullptr || buf_size < 0 || data_len < 0 ||
        (data == nullptr && data_len != 0)) {
        return -1;
    }
    // n is the length of the whole prefix even when the write was cut short.
    const int n =
        std::snprintf(buf, static_cast<std::size_t>(buf_size), "+QMTRECV: 1,0,\"%s\",\"", topic);
    if (n < 0 || buf_size < static_cast<long long>(n) + data_len + kUrcTrailerLen) {
        return -1;
    }
    if (data_len > 0) {
        std::memcpy(buf + n, data, static_cast<std::size_t>(data_len));
    }
    buf[n + data_len] = '"';
    buf[n + data_len + 1] = '\0';
    return n + data_len + 1;
}

int old_parse(const char* urc, int urc_len, std::uint8_t* out, int out_size, int* out_len)
{
    if (bad_extractor_args(urc, urc_len, out, out_len) || out_size < 0) {
        return -1;
    }
    topic_span topic{};
    if (!locate_topic(urc, &topic)) {
        return -1;
    }
    const char* payload = open_payload(topic);
    if (payload == nullptr) {
        return -1;
    }
    // The payload runs to the next quote or to urc_len; NUL does not end it,
    // which is what memchr does. When urc_len stops short of the payload,
    // nothing is taken.
    const std::ptrdiff_t start = payload - urc;
    std::ptrdiff_t count = 0;
    if (start < urc_len) {
        const auto span = static_cast<std::size_t>(urc_len - start);
        const void* quote = std::memchr(payload, '"', span);
        count = quote != nullptr ? static_cast<const char*>(quote) - payload
                                 : static_cast<std::ptrdiff_t>(span);
    }
    if (count > out_size) {
        return -1;
    }
    std::memcpy(out, payload, static_cast<std::size_t>(count));
    *out_len = static_cast<int>(count);
    return 0;
}

int new_parse(const char* urc, int urc_len, std::uint8_t* out, int* out_len, char* topic,
              int topic_size)
{
    if (bad_extractor_args(urc, urc_len, out, out_len) || topic == nullptr || topic_size < 1) {
        return -1;
    }
    topic_span span{};
    if (!locate_topic(urc, &span)) {
        return -1;
    }
    copy_topic(span, topic, topic_size);

    const char* payload = open_payload(span);
    if (payload == nullptr) {
        return -1;
    }
    // Everything from here on is bounded by urc_len, never by quotes or NULs.
    const std::ptrdiff_t available = urc_len - (payload - urc);
    if (available < kFrameProbeLen) {
        return -1;
    }
    const auto* frame = reinterpret_cast<const std::uint8_t*>(payload);
    if (protocol_get_le16(frame) != PROTOCOL_HEAD) {
        return -1;
    }
    const std::uint16_t frame_len = protocol_get_le16(frame + offsetof(protocol_header_t, len));
    if (frame_len < PROTOCOL_MIN_FRAME_LEN || frame_len > PROTOCOL_MAX_FRAME_LEN ||
        frame_len > available) {
        return -1;
    }
    // memmove, not memcpy: with LEN known to be at most 300, g++ expands memcpy
    // inline as `rep movsq`, whose start-up on current x86 cores costs more than
    // the whole field walk. The regions never overlap, so the result is the same.
    std::memmove(out, frame, frame_len);
    *out_len = frame_len;
    return 0;
}
