#include "mparse/urc.h"

#include <cstddef>
#include <cstring>

#include "mparse/protocol.h"

namespace {

constexpr char kTag[] = URC_TAG;
constexpr std::size_t kTagLen = sizeof(kTag) - 1;

// The text build_urc writes around the topic.
constexpr char kLead[] = URC_TAG " 1,0,\"";
constexpr std::size_t kLeadLen = sizeof(kLead) - 1;
constexpr char kSeparator[] = "\",\"";
constexpr std::size_t kSeparatorLen = sizeof(kSeparator) - 1;

// The closing quote and the NUL that follow the payload in a built notification.
// long long, like the sum it enters: prefix + data_len + 2 overflows an int when
// data_len is near INT_MAX.
constexpr long long kUrcTrailerLen = 2;

// Bytes new_parse must see before it trusts LEN: marker, VER and LEN itself.
constexpr std::ptrdiff_t kFrameProbeLen = offsetof(protocol_header_t, len) + 2;

// The shortest whole notification: the tag, then "", then "".
constexpr int kMinRecvLen = static_cast<int>(kTagLen) + 4;

// An announced payload length has at most this many digits (99999 bytes).
constexpr int kMaxLengthDigits = 5;

// The scans below run on NUL-terminated text: none of them moves past a NUL,
// and none past a double quote except the topic's and the payload's own.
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares byte by byte, so a shorter text stops at its NUL (which differs
// from every tag character) without a read past it.
bool starts_with_tag(const char* p)
{
    for (std::size_t i = 0; i < kTagLen; ++i) {
        if (p[i] != kTag[i]) {
            return false;
        }
    }
    return true;
}

// The modem puts the tag at the start of the text; only text before it (a
// previous line's ending) needs the search, which in most C libraries first
// measures the whole text, payload included.
const char* find_tag(const char* urc)
{
    return starts_with_tag(urc) ? urc : std::strstr(urc, kTag);
}

// The topic as found in a notification: [begin, end), end at its closing quote.
struct topic_span {
    const char* begin;
    const char* end;
};

// From the tag, passes the two leading fields and returns the quoted topic.
// Only commas are skipped between the fields: a space counts as part of the
// field it stands in, so a space before the topic's quote is a malformed line.
// last, when not null, is the text's last byte: a topic that would open past
// it is refused before the topic is scanned.
bool locate_topic(const char* tag, const char* last, topic_span* topic)
{
    const char* p = skip_commas_and_spaces(tag + kTagLen);
    p = skip_commas(skip_field(p));
    p = skip_commas(skip_field(p));
    const bool quote_is_last = last != nullptr && p == last;
    if (*p != '"' || quote_is_last) {
        return false;
    }
    const char* begin = ++p;
    if (last == nullptr) {
        // NUL-terminated text: the topic is the longest field, and strcspn,
        // vectorised in most C libraries, stops at the quote or the NUL.
        p += std::strcspn(p, "\"");
    } else {
        // Text with no NUL after it is no C string for strcspn: scan to the
        // quote or the NUL, and at most to the last byte, itself a quote.
        while (p != last && *p != '"' && *p != '\0') {
            ++p;
        }
    }
    if (*p != '"') {
        return false;
    }
    topic->begin = begin;
    topic->end = p;
    return true;
}

// Returns the first payload byte after the topic's closing quote, or null when
// no opening quote follows the commas and spaces there. An announced length
// (1 to 5 digits, then commas and spaces) before the quote goes to
// *length_field, which is -1 without one.
const char* open_payload(const topic_span& topic, int* length_field)
{
    const char* p = skip_commas_and_spaces(topic.end + 1);
    int value = -1;
    if (is_digit(*p)) {
        value = 0;
        for (int digits = 0; is_digit(*p); ++digits, ++p) {
            if (digits == kMaxLengthDigits) {
                return nullptr;
            }
            value = value * 10 + (*p - '0');
        }
        p = skip_commas_and_spaces(p);
    }
    if (*p != '"') {
        return nullptr;
    }
    *length_field = value;
    return p + 1;
}

// The tag, wherever it stands in the NUL-terminated text, and the topic after it.
bool find_topic(const char* urc, topic_span* topic)
{
    const char* tag = find_tag(urc);
    return tag != nullptr && locate_topic(tag, nullptr, topic);
}

// The payload in the form the quote-delimited and the length-driven readers
// take: null when its quote is missing or a length field stands before it.
const char* open_plain_payload(const topic_span& topic)
{
    int length_field = -1;
    const char* payload = open_payload(topic, &length_field);
    return length_field < 0 ? payload : nullptr;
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

// Copies up to *room bytes of [src, src + len) to *dst and advances both.
void put_piece(char** dst, std::size_t* room, const char* src, std::size_t len)
{
    const std::size_t n = len < *room ? len : *room;
    std::memcpy(*dst, src, n);
    *dst += n;
    *room -= n;
}

// Writes the first count bytes of lead, topic, separator (the text before the
// payload) to buf.
void put_prefix(char* buf, std::size_t count, const char* topic, std::size_t topic_len)
{
    put_piece(&buf, &count, kLead, kLeadLen);
    put_piece(&buf, &count, topic, topic_len);
    put_piece(&buf, &count, kSeparator, kSeparatorLen);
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
    const std::size_t topic_len = std::strlen(topic);
    const long long prefix_len = static_cast<long long>(kLeadLen) +
                                 static_cast<long long>(topic_len) +
                                 static_cast<long long>(kSeparatorLen);
    if (buf_size < prefix_len + data_len + kUrcTrailerLen) {
        // As a bounded formatted write leaves it: as much of the prefix as fits
        // before the last byte, then a NUL.
        if (buf_size > 0) {
            const auto kept =
                static_cast<std::size_t>(prefix_len < buf_size - 1 ? prefix_len : buf_size - 1);
            put_prefix(buf, kept, topic, topic_len);
            buf[kept] = '\0';
        }
        return -1;
    }
    const int n = static_cast<int>(prefix_len);
    put_prefix(buf, static_cast<std::size_t>(n), topic, topic_len);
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
    if (!find_topic(urc, &topic)) {
        return -1;
    }
    const char* payload = open_plain_payload(topic);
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
    if (!find_topic(urc, &span)) {
        return -1;
    }
    copy_topic(span, topic, topic_size);

    const char* payload = open_plain_payload(span);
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

int urc_parse_recv(const char* urc, int urc_len, urc_recv_t* msg)
{
    if (urc == nullptr || msg == nullptr || urc_len < kMinRecvLen) {
        return -1;
    }
    // Every scan of the header stops at a double quote at the latest, so with a
    // quote as the last byte none of them can leave the text, NUL or not; the
    // two that start right after a quote are refused when that quote is the last.
    const char* last = urc + urc_len - 1;
    if (*last != '"' || !starts_with_tag(urc)) {
        return -1;
    }
    topic_span topic{};
    if (!locate_topic(urc, last, &topic) || topic.end == last) {
        return -1;
    }
    int length_field = -1;
    const char* payload = open_payload(topic, &length_field);
    if (payload == nullptr || payload > last) {
        return -1;
    }
    const auto payload_len = static_cast<int>(last - payload);
    if (length_field >= 0 && length_field != payload_len) {
        return -1;
    }
    msg->topic = topic.begin;
    msg->topic_len = static_cast<int>(topic.end - topic.begin);
    msg->payload = reinterpret_cast<const std::uint8_t*>(payload);
    msg->payload_len = payload_len;
    msg->length_field = length_field;
    return 0;
}
