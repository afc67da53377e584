#pragma once
// A reply body as text: passed on while it arrives in pieces that may split a character, or
// decoded whole in the encoding its reply names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http_client.hpp"

namespace velmora::http_bridge {

// The whole body as text: by its byte-order mark, else in the encoding that the charset of the
// reply's Content-Type names, else as UTF-8; every malformed sequence becomes U+FFFD.
std::string decode_reply_text(std::string_view body, const http::ResponseHead& head);

// The bytes of a streamed body not yet passed on as text. `take` gives them as text and removes
// them, every malformed sequence as one U+FFFD, all but a character still unfinished at their end,
// which waits for the bytes that may complete it (at most three bytes wait). With `flush` the
// unfinished character is given too, as U+FFFD. Nothing when there is nothing to give. So a take
// gives at most three bytes of text for each byte that came in, and the texts joined are the body
// read as UTF-8 however it was cut.
class Utf8Carry {
 public:
  void append(std::string_view piece) { bytes_.append(piece); }
  std::optional<std::string> take(bool flush);
  // What waits to be passed on.
  std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Text gathered a piece at a time and then taken whole, which costs about its own size and never
// twice that however long it grows (a growing string is copied, old and new held at once, each
// time it doubles). The pieces go into blocks mapped for this text alone; the whole is made in a
// text of its final size, each block given back to the system as soon as it has been copied.
class GatheredText {
 public:
  GatheredText() = default;
  GatheredText(const GatheredText&) = delete;
  GatheredText& operator=(const GatheredText&) = delete;
  ~GatheredText();
  void append(std::string_view text);
  std::uint64_t size() const { return size_; }
  // Everything appended so far; the text is empty again afterwards.
  std::string take();

 private:
  struct Block {
    char* data;
    std::size_t used;
  };
  std::vector<Block> blocks_;
  std::uint64_t size_ = 0;
};

}  // namespace velmora::http_bridge
