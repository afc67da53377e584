#pragma once
// Pieces of compact JSON text written straight from texts, byte for byte as dump_json writes the
// values they stand for, for the writers that pass a large text through without building its
// value.
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// A string as dump_json writes it: in quotes, with the quotation mark, the backslash and the
// control characters escaped and everything else as it stands (invalid UTF-8 replaced).
void append_json_string(std::string& out, std::string_view text);
// The number of bytes append_json_string writes for `text`.
std::size_t json_string_size(std::string_view text);
// A valid UTF-8 text as dump_json writes it between its quotes, made in the text's own storage
// (escapes are filled in from the end), so a large text is never held twice.
std::string json_string_contents(std::string text);

// A number token of a JSON text (as json_events tells it) as dump_json writes the value that
// parse_json_text reads from it: an integer that fits 64 bits as that integer ("-0" as "0"),
// anything else as the nearest double.
void append_json_number(std::string& out, std::string_view number);

}  // namespace velmora
