#pragma once
// ASCII-only case rules for texts that are matched against fixed lower-case words: A to Z become
// a to z and every other byte, non-ASCII included, stays as it is.
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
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
