#pragma once
// Strict UTF-8 helpers. All texts in the system are UTF-8 byte strings.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view bytes);
// The length of the well-formed character that starts at `pos` (1 for ASCII), or 0 when the bytes
// there are not one, by the rule of is_valid.
std::size_t well_formed_length(std::string_view bytes, std::size_t pos);
// The length (0 to 3) of the character that the last bytes begin and more bytes could still
// complete, by the rule of is_valid: its lead byte and the bytes after it so far are a prefix of a
// well-formed character.
std::size_t unfinished_tail_length(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every maximal invalid subpart by U+FFFD (the WHATWG/Unicode
// "substitution of maximal subparts" rule), so the result is always valid.
std::string decode_lossy(std::string_view bytes);

// Number of code points of a valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

// The longest prefix holding at most `max_code_points` code points.
std::string_view take_code_points(std::string_view text, std::size_t max_code_points);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_to_boundary(std::string_view text, std::size_t max_bytes);

// A text longer than `max_bytes` becomes its longest prefix of at most max_bytes - 3 bytes that
// ends on a character boundary, followed by "..."; a text of at most max_bytes stays whole.
std::string cut_with_ellipsis(std::string_view text, std::size_t max_bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// True for the C0 and C1 control characters and DEL: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t c);
// True when the text holds such a character (decoded as next_code_point does).
bool has_control(std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);
// The text with every such character removed, wherever it stands.
std::string without_white_space(std::string_view text);

// Full Unicode lower-case mapping (ICU, root locale).
std::string to_lower(std::string_view text);
// Full Unicode upper-case mapping (ICU, root locale): "ß" becomes "SS".
std::string to_upper(std::string_view text);

// Decodes the code point starting at `pos`; advances pos. Invalid input yields U+FFFD and one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void append_code_point(std::string& out, char32_t c);

// Removes whole characters from both ends while `removable(code point)` holds; characters in the
// middle are never examined.
template <class Pred>
std::string_view trim_if(std::string_view text, Pred removable) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    if (!removable(next_code_point(text, pos))) break;
    start = pos;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80) --begin;
    std::size_t pos = begin;
    char32_t c = next_code_point(text, pos);
    if (pos != end || !removable(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

}  // namespace velmora::utf8
