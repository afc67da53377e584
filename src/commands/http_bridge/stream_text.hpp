#pragma once
// Passing a body on as text while it arrives in pieces that may split a character.
#include <optional>
#include <string>

namespace velmora::http_bridge {

// Takes the part of `buffer` that can be passed on as text now and removes it from the buffer:
// all of a valid buffer; else its longest valid prefix; else, when the buffer starts with an
// invalid sequence, one U+FFFD for that sequence. An incomplete sequence at the start waits for
// more bytes. With `flush` the whole buffer is given, each malformed or unfinished sequence as
// U+FFFD. Nothing when there is nothing to give.
std::optional<std::string> take_utf8_prefix(std::string& buffer, bool flush);

}  // namespace velmora::http_bridge
