/*
 * Both functions pass utf8::trim_if a test for the characters to drop; the version rule lists
 * those it keeps and returns the opposite.
 */
#include "util/text_trim.hpp"

#include "util/utf8.hpp"

namespace velmora {

std::string_view trim_version_token(std::string_view text) {
  return utf8::trim_if(text, [](char32_t c) {
    bool kept = c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                (c >= 'a' && c <= 'z');
    return !kept;
  });
}

std::string_view trim_key_value_delimiters(std::string_view text) {
  return utf8::trim_if(
      text, [](char32_t c) { return c == '"' || c == '\'' || c == ',' || c == ':' || c == '='; });
}

}  // namespace velmora
