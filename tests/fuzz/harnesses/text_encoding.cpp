// Decoding a reply's text as the HTTP bridge does: the Content-Type value (the input's first
// line) through the media type reader to its charset label, the label to an encoding, then the
// body (the rest) by its byte-order mark or that encoding. The text is always valid UTF-8.
#include <cstdint>

#include "support/fuzz_support.hpp"
#include "util/media_type.hpp"
#include "util/text_encoding.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  std::string_view content_type = input.until('\n');
  std::string_view encoding = "UTF-8";
  if (auto media = parse_media_type(content_type))
    if (auto charset = media->param("charset"))
      encoding = text_encoding::encoding_for_label(*charset).value_or("UTF-8");
  std::string text = text_encoding::decode_with_bom_sniffing(input.rest(), encoding);
  fuzz::check(utf8::is_valid(text), "decoded text is not UTF-8");
  fuzz::check(utf8::is_valid(text_encoding::decode(input.rest(), content_type)),
              "text decoded by any name is not UTF-8");
  return 0;
}
