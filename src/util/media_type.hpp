#pragma once
// Media types ("type/subtype; name=value") as Content-Type headers carry them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  // Names lower case, values as written (quotes and escapes removed), in their order.
  std::vector<std::pair<std::string, std::string>> params;

  // The first parameter of that (ASCII case-insensitive) name.
  std::optional<std::string_view> param(std::string_view name) const;
  // "type/subtype; name=value", a value quoted where it is not a token.
  std::string to_string() const;
};

// Parses a media type with optional white space around it and around the ";" separators. The
// error names what is wrong and where ("invalid character at position 4").
std::expected<MediaType, std::string> parse_media_type(std::string_view text);

}  // namespace velmora
