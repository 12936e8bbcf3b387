// Text forms the host tools share: hex digits and JSON strings.
#ifndef MPARSE_HOST_TEXT_H
#define MPARSE_HOST_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mparse::host {

// The value of a hex digit (0-9, a-f, A-F), or -1 for any other character.
int hex_value(char c);

// The n bytes at p in lower-case hex, two digits a byte. Not for secrets: the
// string's copies cannot be wiped.
std::string hex(const std::uint8_t* p, std::size_t n);

// The bytes that text spells in hex, two digits a byte (either case, nothing
// else: no space, no 0x). Returns true with them in *out; else false, *out
// empty, and *bad_at the place of the fault:
//   - the index of the first character that is no hex digit,
//   - text.size() when every character is a digit but their count is odd.
bool from_hex(std::string_view text, std::vector<std::uint8_t>* out, std::size_t* bad_at);

// text as a JSON string with its quotes: " and \ escaped by a backslash, every
// byte outside printable ASCII (below 0x20, 0x7F and above) as \u00XX, so that
// any bytes, valid UTF-8 or not, give valid JSON and can be told apart.
std::string json_string(std::string_view text);

}  // namespace mparse::host

#endif  // MPARSE_HOST_TEXT_H
