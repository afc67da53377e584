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

// The bytes of a streamed body not yet passed on as text. `take` gives the part of them that can
// be passed on now and removes it: all of them when they are valid UTF-8; else their longest
// valid prefix; else, when they start with an invalid sequence, one U+FFFD for that sequence. An
// incomplete sequence at the start waits for more bytes. With `flush` all of them are given, each
// malformed or unfinished sequence as U+FFFD. Nothing when there is nothing to give.
//
// A take costs what it looks at, not what the carry holds: the bytes passed on are dropped from
// the front only once they are the larger part, so a body of invalid bytes (one U+FFFD a piece)
// is not moved again for each of them.
class Utf8Carry {
 public:
  void append(std::string_view piece) { bytes_.append(piece); }
  std::optional<std::string> take(bool flush);
  // What waits to be passed on.
  std::string_view bytes() const { return std::string_view(bytes_).substr(start_); }

 private:
  void drop(std::size_t count);
  std::string bytes_;
  std::size_t start_ = 0;
};

}  // namespace velmora::http_bridge
