// The loopback transport's reading of a request as its bytes arrive: the end of the head, the head
// itself (request line, fields, the query's token, a Range field) and a chunked body. The body is
// decoded once from all of its bytes and once as the input's pieces arrive, and both readings
// must agree, as the server reads whatever pieces the socket hands it.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/core/asset_protocol.hpp"
#include "shell/loopback_http/request.hpp"
#include "support/fuzz_support.hpp"

namespace {

using velmora::http1::ChunkedDecoder;

constexpr std::uint64_t kMaxBody = 64 * 1024;

struct Decoded {
  ChunkedDecoder::Status status;
  std::vector<std::uint8_t> body;
  std::string left;
};

Decoded decode(std::string_view bytes, std::size_t piece) {
  ChunkedDecoder decoder;
  Decoded d{ChunkedDecoder::Status::NeedMore, {}, {}};
  for (std::size_t at = 0; at < bytes.size() && d.status == ChunkedDecoder::Status::NeedMore;) {
    std::size_t n = std::min(piece, bytes.size() - at);
    d.left.append(bytes.substr(at, n));
    at += n;
    d.status = decoder.feed(d.left, d.body, kMaxBody);
    if (d.status != ChunkedDecoder::Status::NeedMore) d.left.append(bytes.substr(at));
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::size_t piece = 1 + input.byte() % 64;
  std::string_view bytes = input.rest();
  auto end = http1::find_head_end(bytes);
  if (!end) return 0;
  fuzz::check(*end <= bytes.size(), "the head ends past the buffer");
  auto head = http1::parse_request_head(bytes.substr(0, *end));
  if (!head) {
    fuzz::check(head.error().status >= 400 && !head.error().reason.empty(), "a bad refusal");
    return 0;
  }
  fuzz::check(head->target.starts_with(head->path), "the path is not the target's start");
  (void)head->query_parameter("token");
  if (auto range = head->header("range")) (void)parse_range_header(*range);
  if (!head->chunked) return 0;

  std::string_view body = bytes.substr(*end);
  Decoded whole = decode(body, body.size() + 1);
  Decoded pieces = decode(body, piece);
  fuzz::check(whole.status == pieces.status, "the pieces decode to another outcome");
  if (whole.status == ChunkedDecoder::Status::Done) {
    fuzz::check(whole.body == pieces.body, "the pieces decode to another body");
    fuzz::check(whole.left == pieces.left, "the pieces leave other bytes after the body");
  }
  return 0;
}
