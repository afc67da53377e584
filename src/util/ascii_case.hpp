#pragma once
// ASCII-only rules for texts that are matched against fixed words: case folding (A to Z become a to
// z and every other byte, non-ASCII included, stays as it is) and the class of letters and digits.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A to Z, a to z and 0 to 9; no other byte, whatever the locale.
constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Same length, and equal bytes once A to Z are folded to a to z.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The position of the first occurrence of `needle` in `text` under the same folding, or npos.
inline std::size_t ascii_ifind(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (ascii_iequals(text.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

inline bool starts_with_any(std::string_view text,
                            std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

}  // namespace velmora
