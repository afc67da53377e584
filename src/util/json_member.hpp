#pragma once
// Looking up one member of a JSON value that may not be an object, for readers that take what
// they find and pass over the rest (service replies, protocol messages, stored node lists). The
// record readers of record.hpp are for values with a declared shape.
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmora {

// The member `key` of an object; none for a value that is not an object or lacks the member.
const Json* json_member(const Json& value, std::string_view key);
// The member's text when the member is a string; none otherwise.
const std::string* json_string_member(const Json& value, std::string_view key);
// The member's text, or an empty text when the member is missing or not a string.
std::string json_text_member(const Json& value, std::string_view key);

}  // namespace velmora
