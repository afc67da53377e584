#pragma once
// Reading HTTP/1.1 requests for the loopback transport: the request head, checked strictly so that
// no two parts of the program can read one request differently, and the chunked body coding.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/loopback_http/limits.hpp"

namespace velmora::http1 {

struct RequestHead {
  std::string method;
  std::string target;  // as sent: "/__ipc/x?y=1"
  std::string path;    // the target before "?", still percent-encoded
  std::string query;   // after "?", without it
  int minor_version = 1;
  // Field names in lower case, values without surrounding white space, in the order sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool keep_alive = true;
  bool expect_continue = false;

  // The value of the field `name` (lower case); the first one when it was sent more than once.
  std::optional<std::string_view> header(std::string_view name) const;
  std::string header_or_empty(std::string_view name) const;
  // The percent-decoded value of a query parameter.
  std::optional<std::string> query_parameter(std::string_view name) const;
};

struct HeadError {
  int status = 400;
  std::string reason;
};

// Parses the head of a request: everything before the empty line that ends it. Refuses (400)
// what a peer could read differently: a malformed line, a field folded over lines, a control
// character, two Host, Origin, Content-Length or Transfer-Encoding fields, or Content-Length
// together with Transfer-Encoding. A transfer coding other than "chunked" answers 501.
std::expected<RequestHead, HeadError> parse_request_head(std::string_view head);

// Where the head in `buffer` ends (the offset just past its empty line), or nothing when it has
// not arrived whole yet.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// Decodes a chunked body as its bytes arrive.
class ChunkedDecoder {
 public:
  enum class Status { NeedMore, Done, Malformed, TooLarge, TrailerTooLarge };

  // Takes what it can from the front of `input` (removing it there) and appends the data to
  // `out`, which may not grow past `max` bytes. Done once the last chunk and the trailer fields
  // have been read; what follows them stays in `input`. The trailer section may hold at most
  // kMaxRequestHeadBytes, like a head.
  Status feed(std::string& input, std::vector<std::uint8_t>& out, std::uint64_t max);

 private:
  enum class State { Size, Data, DataEnd, Trailer };
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace velmora::http1
