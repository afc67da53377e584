#include "commands/http_bridge/stream_text.hpp"

#include <string_view>

#include "util/media_type.hpp"
#include "util/text_encoding.hpp"
#include "util/utf8.hpp"

namespace velmora::http_bridge {
namespace {

// The encoding named by the charset of a Content-Type header; UTF-8 without a usable one.
std::string_view charset_encoding(const http::ResponseHead& head) {
  auto content_type = head.header("Content-Type");
  if (!content_type) return "UTF-8";
  auto media = parse_media_type(*content_type);
  if (!media) return "UTF-8";
  auto charset = media->param("charset");
  if (!charset) return "UTF-8";
  return text_encoding::encoding_for_label(*charset).value_or("UTF-8");
}

enum class Sequence { Valid, Invalid, Incomplete };

struct Leading {
  Sequence kind;
  std::size_t length;  // of the valid sequence, or of the invalid bytes (1 to 3)
};

// The sequence at the start of `bytes` (not empty), by the table of well-formed UTF-8.
Leading leading_sequence(std::string_view bytes) {
  auto c = static_cast<unsigned char>(bytes[0]);
  if (c < 0x80) return {Sequence::Valid, 1};
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return {Sequence::Invalid, 1};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {Sequence::Incomplete, i};
    auto b = static_cast<unsigned char>(bytes[i]);
    unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return {Sequence::Invalid, i};
  }
  return {Sequence::Valid, length};
}

}  // namespace

std::string decode_reply_text(std::string_view body, const http::ResponseHead& head) {
  return text_encoding::decode_with_bom_sniffing(body, charset_encoding(head));
}

void Utf8Carry::drop(std::size_t count) {
  start_ += count;
  if (start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  } else if (start_ > bytes_.size() / 2) {
    bytes_.erase(0, start_);
    start_ = 0;
  }
}

std::optional<std::string> Utf8Carry::take(bool flush) {
  std::string_view rest = bytes();
  if (rest.empty()) return std::nullopt;
  if (flush || utf8::is_valid(rest)) {
    std::string out = utf8::decode_lossy(rest);
    drop(rest.size());
    return out;
  }
  std::size_t valid = 0;
  Leading next{Sequence::Valid, 0};
  while (valid < rest.size()) {
    next = leading_sequence(rest.substr(valid));
    if (next.kind != Sequence::Valid) break;
    valid += next.length;
  }
  if (valid > 0) {
    std::string out(rest.substr(0, valid));
    drop(valid);
    return out;
  }
  if (next.kind == Sequence::Invalid) {
    drop(next.length);
    return std::string("\xEF\xBF\xBD");
  }
  return std::nullopt;  // an incomplete character waits for the next piece
}

}  // namespace velmora::http_bridge
