// A slow, plain reading of the stream rules in mparse/stream.h over a whole
// stream at once, with look-ahead where the rules look ahead, in each setting.
// Tests and the stream fuzz target hold the assembler's events to it. It
// shares no code with the assembler or the header grammar: the header is read
// here the way the rules describe it, and the longest header is counted here
// from its parts.
#ifndef MPARSE_TESTS_STREAM_MODEL_H
#define MPARSE_TESTS_STREAM_MODEL_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "mparse/stream.h"

namespace stream_model {

struct Event {
    urc_event_kind_t kind;
    std::string text;  // LINE, MESSAGE
    std::int32_t len;
    std::string topic;          // MESSAGE
    std::string payload;        // MESSAGE
    std::int32_t length_field;  // MESSAGE

    bool operator==(const Event& o) const
    {
        return kind == o.kind && text == o.text && len == o.len && topic == o.topic &&
               payload == o.payload && length_field == o.length_field;
    }
    bool operator!=(const Event& o) const { return !(*this == o); }
};

inline std::string printable(const std::string& s)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    return out;
}

// GoogleTest prints an event with this.
inline void PrintTo(const Event& e, std::ostream* os)
{
    static const char* const kKinds[] = {"NONE", "LINE", "MESSAGE", "DROPPED", "PROMPT"};
    *os << kKinds[e.kind] << " len=" << e.len << " text=\"" << printable(e.text) << "\"";
    if (e.kind == URC_EVENT_MESSAGE) {
        *os << " topic=\"" << printable(e.topic) << "\" payload=\"" << printable(e.payload)
            << "\" length_field=" << e.length_field;
    }
}

// How the assembler was prepared: urc_stream_init is the either form with no
// bound on the header; a max_payload of 0 or more is urc_stream_init_bounded.
struct Setting {
    urc_form_t form = URC_FORM_EITHER;
    std::int32_t max_topic_len = -1;  // -1: urc_stream_init
    std::int32_t max_payload = -1;    // -1: no bound
};

// The decimal digits of n.
inline std::size_t digits_of(std::int64_t n)
{
    std::size_t d = 1;
    for (; n >= 10; n /= 10) {
        ++d;
    }
    return d;
}

// The longest header of the setting's form for its topic, or 0 for none:
// "+QMTRECV: ", two fields of 5 digits, the topic's quotes, three commas, the
// payload's quote and, in the length-field form, 3 digits (the bound's digits
// with a bound).
inline std::size_t longest_header(const Setting& setting)
{
    if (setting.form == URC_FORM_EITHER) {
        return 0;
    }
    const std::size_t plain =
        10 + 5 + 1 + 5 + 1 + 1 + static_cast<std::size_t>(setting.max_topic_len) + 1 + 1 + 1;
    const std::size_t digits = setting.max_payload >= 0 ? digits_of(setting.max_payload) : 3;
    return setting.form == URC_FORM_PLAIN ? plain : plain + digits + 1;
}

class Model {
  public:
    Model(const std::string& stream, std::int32_t buf_size, Setting setting = {})
        : s_(stream),
          cap_(static_cast<std::size_t>(buf_size) - 1),
          form_(setting.form),
          header_max_(longest_header(setting)),
          max_payload_(setting.max_payload)
    {
    }

    // The events of every line that the stream completes.
    std::vector<Event> run()
    {
        std::size_t i = 0;
        while (i < s_.size() && line(i, &i)) {
        }
        return events_;
    }

  private:
    enum class Head { kIncomplete, kOrdinary, kNotification };

    struct Header {
        std::size_t topic_begin = 0;
        std::size_t topic_end = 0;
        std::size_t payload = 0;
        bool has_length = false;
        std::int64_t length = 0;
    };

    bool have(std::size_t j) const { return j < s_.size(); }
    std::uint8_t at(std::size_t j) const { return static_cast<std::uint8_t>(s_[j]); }

    // Reads one line from i; false when the stream ends before it completes
    // (rule 7: the model reads the whole stream at once, so chunks cannot
    // change its events).
    bool line(std::size_t i, std::size_t* next)
    {
        // `>` and a space at a line's start: the prompt (rule 1).
        if (at(i) == '>') {
            if (!have(i + 1)) {
                return false;
            }
            if (at(i + 1) == ' ') {
                events_.push_back({URC_EVENT_PROMPT, "> ", 2, "", "", 0});
                *next = i + 2;
                return true;
            }
        }
        Header h;
        const Head head = header(i, &h);
        if (head == Head::kIncomplete) {
            return false;
        }
        if (head == Head::kOrdinary) {  // rule 2: an ordinary line, to its LF (rule 1)
            const std::size_t lf = s_.find('\n', i);
            if (lf == std::string::npos) {
                return false;
            }
            ordinary(i, lf);
            *next = lf + 1;
            return true;
        }
        return payload(i, h, next);
    }

    // Rule 2: commas, spaces, fields, topic and length field, as the rules
    // say; an LF or NUL where the grammar has no place for it makes the line
    // ordinary.
    Head header(std::size_t i, Header* h) const
    {
        static const char kTag[] = "+QMTRECV:";
        std::size_t j = i;
        for (std::size_t t = 0; t + 1 < sizeof kTag; ++t, ++j) {
            if (!have(j)) {
                return Head::kIncomplete;
            }
            if (s_[j] != kTag[t]) {
                return Head::kOrdinary;
            }
        }
        const auto skip = [&](bool spaces_too) {
            while (have(j) && (s_[j] == ',' || (spaces_too && s_[j] == ' '))) {
                ++j;
            }
        };
        // A field: any bytes up to a comma or a quote.
        const auto field = [&]() {
            while (have(j) && s_[j] != ',' && s_[j] != '"' && s_[j] != '\0' && s_[j] != '\n') {
                ++j;
            }
        };
        skip(true);
        field();
        skip(false);
        field();
        skip(false);
        if (!have(j)) {
            return Head::kIncomplete;
        }
        if (s_[j] != '"') {
            return Head::kOrdinary;
        }
        h->topic_begin = ++j;
        while (have(j) && s_[j] != '"' && s_[j] != '\0' && s_[j] != '\n') {
            ++j;
        }
        if (!have(j)) {
            return Head::kIncomplete;
        }
        if (s_[j] != '"') {
            return Head::kOrdinary;
        }
        h->topic_end = j++;
        skip(true);
        while (have(j) && s_[j] >= '0' && s_[j] <= '9') {
            h->has_length = true;
            h->length = h->length * 10 + (s_[j] - '0');
            if (h->length > INT32_MAX) {
                h->length = INT32_MAX;
            }
            ++j;
        }
        if (h->has_length) {
            skip(true);
        }
        if (!have(j)) {
            return Head::kIncomplete;
        }
        if (s_[j] != '"') {
            return Head::kOrdinary;
        }
        h->payload = j + 1;
        // Rule 2: the setting's form, no longer than the modem writes it, and
        // a length field within the bound.
        if ((form_ == URC_FORM_PLAIN && h->has_length) ||
            (form_ == URC_FORM_LENGTH && !h->has_length) ||
            (header_max_ > 0 && h->payload - i > header_max_) ||
            (max_payload_ >= 0 && h->has_length && h->length > max_payload_)) {
            return Head::kOrdinary;
        }
        return Head::kNotification;
    }

    // A `"` at j followed by an EOL (rule 1): the LF's position, else npos; sets
    // *incomplete when the stream ends before that is known.
    std::size_t quote_eol(std::size_t j, bool* incomplete) const
    {
        if (!have(j + 1)) {
            *incomplete = true;
            return std::string::npos;
        }
        if (at(j + 1) == '\n') {
            return j + 1;
        }
        if (at(j + 1) != '\r') {
            return std::string::npos;
        }
        if (!have(j + 2)) {
            *incomplete = true;
            return std::string::npos;
        }
        return at(j + 2) == '\n' ? j + 2 : std::string::npos;
    }

    // The first `"` EOL at k_at or later: ends the notification there (rule
    // 3d for a trusted count, rule 4 without one); when seeking (rule 4 in the
    // plain and either settings), so does an LF that "+QMTRECV:" follows while
    // the line through it fits, as an ordinary line.
    // The seek's LFs are looked for from the payload's first byte, the quotes
    // from offset k.
    bool scan(std::size_t i, const Header& h, std::size_t k_at, std::size_t* next,
              bool seek = false)
    {
        static const char kTag[] = "+QMTRECV:";
        for (std::size_t j = seek ? h.payload : k_at;; ++j) {
            if (!have(j)) {
                return false;
            }
            if (seek && at(j) == '\n' && j + 10 - i <= cap_) {  // rule 4: the tag after an LF
                std::size_t m = 0;
                while (m < 9 && have(j + 1 + m) && s_[j + 1 + m] == kTag[m]) {
                    ++m;
                }
                if (m == 9) {
                    ordinary(i, j);
                    *next = j + 1;
                    return true;
                }
                if (!have(j + 1 + m)) {
                    return false;
                }
            }
            if (j < k_at || at(j) != '"') {
                continue;
            }
            bool incomplete = false;
            const std::size_t lf = quote_eol(j, &incomplete);
            if (incomplete) {
                return false;
            }
            if (lf != std::string::npos) {
                notification(i, h, j, lf - i, lf + 1);
                *next = lf + 1;
                return true;
            }
        }
    }

    // An LF at j that ends a `"` EOL of the payload from p.
    bool quote_eol_at(std::size_t p, std::size_t j) const
    {
        return (j >= p + 1 && at(j - 1) == '"') ||
               (j >= p + 2 && at(j - 1) == '\r' && at(j - 2) == '"');
    }

    // The tag "+QMTRECV:" right after j.
    bool tag_after(std::size_t j) const { return s_.compare(j + 1, 9, "+QMTRECV:") == 0; }

    // Rule 3e's end among the payload bytes from p through last: the last LF
    // that ends a `"` EOL, else the last LF. When no LF follows it, and the
    // last LF that the tag follows after the `"` EOL before it (or the
    // payload's start) begins, before that end's quote (its LF, for a bare
    // LF), a header the setting takes whose count reaches that quote or
    // beyond: that LF instead. npos when there is no LF.
    std::size_t recount_end(std::size_t p, std::size_t last) const
    {
        std::size_t end = std::string::npos;
        std::size_t highest_lf = std::string::npos;
        for (std::size_t j = last + 1; j-- > p;) {
            if (at(j) != '\n') {
                continue;
            }
            if (highest_lf == std::string::npos) {
                highest_lf = j;
            }
            if (quote_eol_at(p, j)) {
                end = j;
                break;
            }
        }
        if (end == std::string::npos) {
            end = highest_lf;
        }
        if (end == std::string::npos || end != highest_lf) {
            return end;  // no LF, or an LF follows the end
        }
        std::size_t ref = end;  // the end's quote, or a bare LF
        if (quote_eol_at(p, end)) {
            ref = at(end - 1) == '"' ? end - 1 : end - 2;
        }
        for (std::size_t j = end; j-- > p;) {
            if (at(j) != '\n') {
                continue;
            }
            if (tag_after(j)) {
                Header t;
                const bool counts = header(j + 1, &t) == Head::kNotification && t.has_length &&
                                    t.payload - 1 < ref &&
                                    static_cast<std::int64_t>(t.payload) + t.length >=
                                        static_cast<std::int64_t>(ref);
                return counts ? j : end;
            }
            if (quote_eol_at(p, j)) {
                break;
            }
        }
        return end;
    }

    bool payload(std::size_t i, const Header& h, std::size_t* next)
    {
        // Rule 3: the count k, from the length field or from LEN.
        const std::size_t p = h.payload;
        std::int64_t k = 0;
        bool counted = h.has_length;
        if (h.has_length) {
            k = h.length;
        } else {
            if (!have(p) || (at(p) == 0x55 && !have(p + 1))) {
                return false;
            }
            if (at(p) == 0x55 && at(p + 1) == 0xAA) {
                if (!have(p + 4)) {
                    return false;
                }
                const int len = at(p + 3) | (at(p + 4) << 8);
                counted = len >= 10 && len <= 300;
                k = counted ? len : 5;
            }
        }
        if (!counted) {  // rule 4: k is 5 after 55 AA, else 0
            return scan(i, h, p + static_cast<std::size_t>(k), next, true);
        }
        const std::size_t q = p + static_cast<std::size_t>(k);
        if (!have(q)) {
            return false;
        }
        std::size_t miss = q;
        if (at(q) == '"') {
            if (!have(q + 1) || (at(q + 1) == '\r' && !have(q + 2))) {
                return false;
            }
            if (at(q + 1) == '\n' || (at(q + 1) == '\r' && at(q + 2) == '\n')) {
                const std::size_t lf = at(q + 1) == '\n' ? q + 1 : q + 2;
                notification(i, h, q, lf - i, lf + 1);  // rule 3a: the count lands
                *next = lf + 1;
                return true;
            }
            if (at(q + 1) == '\r') {  // rule 3b: `"` CR and no LF
                const std::uint8_t b = at(q + 2);
                if (b == '+' || b == '>' || b == 'A' || b == 'E' || b == 'O' || b == '\r') {
                    notification(i, h, q, q + 2 - i, q + 2);  // the LF was lost
                    *next = q + 2;
                } else {
                    notification(i, h, q, q + 2 - i, q + 3);  // the LF was changed
                    *next = q + 3;
                }
                return true;
            }
            miss = q + 1;
        }
        if (form_ == URC_FORM_LENGTH) {
            // Rule 3e, through offset k + 2 while the line through it fits,
            // else through k + 1 while that fits.
            const std::size_t last = q + 3 - i <= cap_ ? q + 2 : q + 1;
            if (last + 1 - i > cap_) {
                return scan(i, h, q, next);  // rule 3d: the count is trusted
            }
            if (!have(last)) {
                return false;
            }
            const std::size_t end = recount_end(p, last);
            if (end == std::string::npos) {
                return scan(i, h, q, next);  // rule 3d: no LF in the window
            }
            ordinary(i, end);
            *next = end + 1;
            return true;
        }
        if (miss + 1 - i > cap_) {
            return scan(i, h, q, next);  // rule 3d: the count is trusted
        }
        // Rule 3c: cut at the payload's first LF, the rest read again.
        const std::size_t lf = s_.find('\n', p);
        if (lf == std::string::npos) {
            return false;
        }
        *next = lf + 1;
        if (lf >= p + 1 && at(lf - 1) == '"') {
            notification(i, h, lf - 1, lf - i, lf + 1);
        } else if (lf >= p + 2 && at(lf - 1) == '\r' && at(lf - 2) == '"') {
            notification(i, h, lf - 2, lf - i, lf + 1);
        } else {
            ordinary(i, lf);
        }
        return true;
    }

    // The line [i, lf) ended by the LF at lf: its text less the CRs before the
    // LF, none when empty (rule 1), DROPPED past the buffer (rule 6).
    void ordinary(std::size_t i, std::size_t lf)
    {
        if (lf - i > cap_) {
            dropped(lf + 1 - i);
            return;
        }
        std::size_t end = lf;
        while (end > i && s_[end - 1] == '\r') {
            --end;
        }
        if (end > i) {
            const std::string text = s_.substr(i, end - i);
            events_.push_back(
                {URC_EVENT_LINE, text, static_cast<std::int32_t>(text.size()), "", "", 0});
        }
    }

    // A notification from i to its closing quote at qp; before is its byte
    // count before the end, next the offset of the line after it. DROPPED
    // past the buffer (rule 6); a LINE when its payload's length differs from
    // its length field (rule 5).
    void notification(std::size_t i, const Header& h, std::size_t qp, std::size_t before,
                      std::size_t next)
    {
        if (before > cap_) {
            dropped(next - i);
            return;
        }
        const std::string text = s_.substr(i, qp + 1 - i);
        const std::string body = s_.substr(h.payload, qp - h.payload);
        const auto n = static_cast<std::int32_t>(text.size());
        if (h.has_length && h.length != static_cast<std::int64_t>(body.size())) {
            events_.push_back({URC_EVENT_LINE, text, n, "", "", 0});
            return;
        }
        events_.push_back({URC_EVENT_MESSAGE, text, n,
                           s_.substr(h.topic_begin, h.topic_end - h.topic_begin), body,
                           h.has_length ? static_cast<std::int32_t>(h.length) : -1});
    }

    // Rule 6: a line too long for the buffer, reported with its bytes.
    void dropped(std::size_t bytes)
    {
        events_.push_back({URC_EVENT_DROPPED, "", static_cast<std::int32_t>(bytes), "", "", 0});
    }

    const std::string& s_;
    std::size_t cap_;
    urc_form_t form_;
    std::size_t header_max_;    // 0: no bound
    std::int64_t max_payload_;  // -1: no bound
    std::vector<Event> events_;
};

inline std::vector<Event> events(const std::string& stream, std::int32_t buf_size,
                                 Setting setting = {})
{
    return Model(stream, buf_size, setting).run();
}

}  // namespace stream_model

#endif  // MPARSE_TESTS_STREAM_MODEL_H
