// The HTTP bridge's reply text: the body passed on as text while it arrives in pieces, and decoded
// whole by the charset its reply names. The first four bytes give the lengths of the pieces in
// turn (1 to 256 bytes each), the first line after them the Content-Type, the rest the body.
//
// The pieces' texts, with the end's flush, are the body read as UTF-8 with U+FFFD for each
// malformed sequence, however the body is cut, and each is valid UTF-8. After a piece at most
// three bytes wait (a character the next piece may finish), so a piece's text is at most three
// bytes for each byte that came in with it or waited before it. The whole text is valid
// UTF-8; without a charset it is the body itself when that is UTF-8, and a UTF-8 byte-order mark
// decides over any charset.
#include <cstdint>
#include <string>

#include "commands/http_bridge/stream_text.hpp"
#include "support/fuzz_support.hpp"
#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  std::size_t lengths[4];
  for (auto& length : lengths) length = std::size_t{input.byte()} + 1;
  std::string_view content_type = input.until('\n');
  std::string_view body = input.rest();

  http_bridge::Utf8Carry carry;
  std::string streamed;
  auto take = [&](bool flush) {
    const std::size_t held = carry.bytes().size();
    if (auto text = carry.take(flush)) {
      fuzz::check(!text->empty() && utf8::is_valid(*text), "a piece's text is empty or not UTF-8");
      fuzz::check(text->size() <= 3 * held, "a piece's text outgrew the bytes it was made from");
      streamed += *text;
    }
  };
  for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
    std::string_view piece = body.substr(at, lengths[i % 4]);
    at += piece.size();
    carry.append(piece);
    take(false);
    fuzz::check(carry.bytes().size() <= 3, "more than three bytes wait after a piece");
  }
  take(true);
  fuzz::check(carry.bytes().empty(), "the flush left bytes behind");
  fuzz::check(streamed == utf8::decode_lossy(body), "the pieces' texts are not the body's text");

  http::ResponseHead head{200, {{"Content-Type", std::string(content_type)}}};
  std::string text = http_bridge::decode_reply_text(body, head);
  fuzz::check(utf8::is_valid(text), "a reply text is not UTF-8");
  const bool bom = body.starts_with("\xEF\xBB\xBF");
  if (!bom && ascii_ifind(content_type, "charset") == std::string_view::npos &&
      utf8::is_valid(body))
    fuzz::check(text == body, "a UTF-8 body without a charset was changed");
  if (bom && utf8::is_valid(body))
    fuzz::check(text == body.substr(3), "a UTF-8 byte-order mark did not decide the encoding");
  return 0;
}
