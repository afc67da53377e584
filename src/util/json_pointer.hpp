#pragma once
// JSON Pointer (RFC 6901) look-ups that never throw, for reading fields out of service replies.
#include <string>
#include <string_view>

#include "util/json_fwd.hpp"

namespace velmora {

// The value at `pointer` ("" is the whole value, "/a/0/b" a path with "~0" for "~" and "~1" for
// "/"); nothing when the pointer is malformed or leads nowhere.
const Json* find_json_pointer(const Json& value, std::string_view pointer);

// The string at `pointer` when it is a JSON string; nothing otherwise.
const std::string* find_json_string(const Json& value, std::string_view pointer);
// The same as a JSON value: a copy of the string, or null.
Json json_string_or_null(const Json& value, std::string_view pointer);

// The string at `pointer` when it is a JSON string whose text is not blank after trimming white
// space (returned as stored); nothing otherwise.
const std::string* find_non_blank_string(const Json& value, std::string_view pointer);

}  // namespace velmora
