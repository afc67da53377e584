#pragma once
// The JSON value used everywhere: objects keep their members in insertion order,
// so records are written in the member order their readers and writers declare.
#include <nlohmann/json.hpp>

namespace velmora {

using Json = nlohmann::ordered_json;

// Parses text into a value; nothing when the text is not one complete JSON document.
std::optional<Json> parse_json(std::string_view text);

// Compact serialisation. Invalid UTF-8 inside strings is replaced by U+FFFD instead of throwing.
std::string dump_json(const Json& value);

// Sorts the members of every object (recursively) in ascending byte order of their keys,
// for the free-form values that are written with sorted keys.
Json sort_keys(const Json& value);

}  // namespace velmora
