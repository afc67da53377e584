#pragma once
// A reply body as text: passed on while it arrives in pieces that may split a character, or
// decoded whole in the encoding its reply names.
#include <optional>
#include <string>
#include <string_view>

#include "util/http_client.hpp"

namespace velmora::http_bridge {

// The whole body as text: by its byte-order mark, else in the encoding that the charset of the
// reply's Content-Type names, else as UTF-8; every malformed sequence becomes U+FFFD.
std::string decode_reply_text(std::string_view body, const http::ResponseHead& head);

// Takes the part of `buffer` that can be passed on as text now and removes it from the buffer:
// all of a valid buffer; else its longest valid prefix; else, when the buffer starts with an
// invalid sequence, one U+FFFD for that sequence. An incomplete sequence at the start waits for
// more bytes. With `flush` the whole buffer is given, each malformed or unfinished sequence as
// U+FFFD. Nothing when there is nothing to give.
std::optional<std::string> take_utf8_prefix(std::string& buffer, bool flush);

}  // namespace velmora::http_bridge
