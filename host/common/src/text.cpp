/*
 * Converts bytes to and from hex digits and quotes arbitrary bytes as JSON strings, keeping no
 * state between calls. hex_value decides what counts as a digit for from_hex, which validates the
 * whole text before converting it.
 */
#include "mparse/host/text.h"

#include <cstdio>

namespace mparse::host {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string hex(const std::uint8_t* p, std::size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0x0F];
    }
    return s;
}

bool from_hex(std::string_view text, std::vector<std::uint8_t>* out, std::size_t* bad_at)
{
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A bad digit is reported ahead of an odd count: "abz" gives 2, not 3.
        if (hex_value(text[i]) < 0) {
            *bad_at = i;
            return false;
        }
    }
    if (text.size() % 2 != 0) {
        *bad_at = text.size();
        return false;
    }
    out->reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // The even size keeps i + 1 in range; "3f" gives 3 * 16 + 15 = 63.
        out->push_back(static_cast<std::uint8_t>(hex_value(text[i]) * 16 + hex_value(text[i + 1])));
    }
    return true;
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, 0xE9 would be negative and print as ffffffe9 instead of 00e9.
        const auto b = static_cast<unsigned char>(c);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7F) {
            char esc[8];
            (void)std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(b));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace mparse::host
