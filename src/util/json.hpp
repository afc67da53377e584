#pragma once
// The JSON value used everywhere: objects keep their members in insertion order,
// so records are written in the member order their readers and writers declare.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

using Json = nlohmann::ordered_json;

// Containers nested deeper than this are refused when a text is parsed. Every text from outside
// the process (page bodies, service replies, stored rows and records) is parsed through the entry
// below, so no value in the program is deeper: walks, copies and writers of a value may recurse.
inline constexpr int kMaxJsonDepth = 128;

struct JsonParseOptions {
  int max_depth = kMaxJsonDepth;
  // A member name given twice in one object fails the parse ("duplicate field `<name>`").
  // Otherwise the name keeps its later value, and the object holds one more entry of that name
  // (with the same value) after its members: look-ups by name see the later value, while a
  // reader that refuses repeated names (RecordReader::refuse_repeated_members) can still tell.
  bool reject_duplicate_keys = false;
  // Members of the top-level object, by name, whose value is read straight into bytes while it
  // is an array of integers from 0 to 255: it becomes a binary value (one byte per element
  // instead of a whole JSON value each), so a large byte list costs about its own size. Any
  // other array is read as usual.
  std::vector<std::string_view> byte_array_members;
};

enum class JsonParseFault { Syntax, TooDeep, DuplicateKey };

struct JsonParseError {
  JsonParseFault fault = JsonParseFault::Syntax;
  // The JSON reader's description: the syntax error without the library's "[json.exception...]"
  // prefix, "nesting deeper than 128 levels", or "duplicate field `name`". Always valid UTF-8.
  std::string message;
};

// The one parse entry for text: one complete JSON document, at most `max_depth` levels deep.
std::expected<Json, JsonParseError> parse_json_text(std::string_view text,
                                                    const JsonParseOptions& options = {});

// The same with the default limits; nothing when the text is not one acceptable document.
std::optional<Json> parse_json(std::string_view text);

// Compact serialisation. Invalid UTF-8 inside strings is replaced by U+FFFD instead of throwing.
std::string dump_json(const Json& value);

// Sorts the members of every object (recursively) in ascending byte order of their keys,
// for the free-form values that are written with sorted keys.
Json sort_keys(const Json& value);

}  // namespace velmora
