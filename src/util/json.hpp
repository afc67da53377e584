#pragma once
// The JSON value used everywhere: objects keep their members in insertion order,
// so records are written in the member order their readers and writers declare.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/limits.hpp"

namespace velmora {

using Json = nlohmann::ordered_json;

// The memory that the value built from a text may take, at most (kMaxJsonValueExtraBytes).
constexpr std::size_t json_value_budget(std::size_t text_bytes) {
  return text_bytes + kMaxJsonValueExtraBytes;
}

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
  // The bytes of memory the value may take as it is built (its values, their storage and the
  // allocator's share of each piece); 0 is json_value_budget of the text's size. A text that
  // needs more fails ("values larger than <n> bytes in memory").
  std::size_t max_value_bytes = 0;
  // Asked at the start and every kJsonStopBytes characters of the text; true ends the parse ("the
  // parse was stopped"), so a cancelled job does not wait for a long text to be read.
  std::function<bool()> stop;
};

enum class JsonParseFault { Syntax, TooDeep, DuplicateKey, TooLarge, Stopped };

struct JsonParseError {
  JsonParseFault fault = JsonParseFault::Syntax;
  // The JSON reader's description: the syntax error without the library's "[json.exception...]"
  // prefix, "nesting deeper than 128 levels", "duplicate field `name`", "values larger than <n>
  // bytes in memory" or "the parse was stopped". Always valid UTF-8.
  std::string message;
};

// The one parse entry for text: one complete JSON document, at most `max_depth` levels deep, whose
// value fits the memory budget.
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
