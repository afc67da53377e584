#pragma once
// Percent-encoding of URL paths.
#include <string>
#include <string_view>

namespace velmora {

// Decodes "%XX" escapes into bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Escapes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~ ("/" included).
std::string percent_encode_component(std::string_view bytes);

}  // namespace velmora
