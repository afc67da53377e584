#pragma once
// The HTTP client of the back end: one libcurl easy handle per request, run on the calling thread
// (the blocking pool; never the event loop).
//
// The default client uses the system proxy settings from the environment (http_proxy,
// https_proxy, all_proxy, no_proxy), verifies TLS, follows no redirect, sends no
// `Expect: 100-continue` and has no time-out. Header names and values are checked before anything
// is sent, since curl would put CR LF on the wire as given.
//
// A transport failure (connect, resolve, TLS, time-out, malformed URL or header) is an `Error`.
// Once a status line has arrived the reply is a `Response`; a body that then fails to arrive
// whole is kept as "unreadable" (`body` is empty) rather than turned into a transport error.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/record.hpp"

namespace velmora::http {

struct Header {
  std::string name;
  std::string value;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Appended to the URL form-encoded ("?" or "&" as the URL requires).
  QueryPairs query;
  std::vector<Header> headers;
  // Sent as the body when not empty. Without a Content-Type header none is sent.
  std::string body;

  static Request get(std::string url);
  static Request post(std::string url, std::string body);
  Request& header(std::string name, std::string value);
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final reply, names as received
  // The whole body; nothing when it could not be read (connection lost, size limit, ...).
  std::optional<std::string> body;

  bool is_success() const { return status >= 200 && status <= 299; }
  // "401 Unauthorized", "599 <unknown status code>".
  std::string status_text() const;
  // The body read as text: bytes that are not UTF-8 become U+FFFD (each maximal ill-formed
  // sequence once), so a reply text can be quoted in an error, a log line or a stored row. The
  // empty text when the body could not be read.
  std::string text() const;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind {
  InvalidRequest,  // malformed URL, method or header: nothing was sent
  Connect,         // name resolution, connection or TLS set-up failed
  Timeout,         // the connect time-out, the low-speed abort or the overall time-out
  Transport,       // any other failure before a status line arrived
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;  // never holds a header value
};

struct Limits {
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's own default
  // Abort when fewer than `low_speed_bytes` bytes per second move for `low_speed_time`.
  std::chrono::milliseconds low_speed_time{0};  // 0: no low-speed abort
  long low_speed_bytes = 1;
  std::chrono::milliseconds total_timeout{0};  // 0: none
};

struct ClientOptions {
  Limits limits;
  // A body larger than this is unreadable; bounds what an outside server can make us hold.
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request and waits for the whole reply on the calling thread.
  std::expected<Response, Error> send(const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

// The standard reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(int status);
// The code, a blank and its reason phrase, or "<unknown status code>" for a code without one.
std::string status_line(int status);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a blank becomes "+",
// every other byte "%XX".
std::string form_urlencode(std::string_view text);
std::string form_encode(const QueryPairs& pairs);

// RFC 7230 token for names; values without CR, LF, NUL or other control characters but HTAB.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// A multipart/form-data body written by us, so that every part has exactly the headers given.
struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;  // no Content-Type line when absent
  std::string data;
};
struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string body;
};
MultipartBody encode_multipart(const std::vector<MultipartPart>& parts);

// Reading a reply body as JSON. Errors read "error decoding response body: <cause>".
std::string decoding_error(std::string_view cause);
std::expected<Json, std::string> decode_json(const Response& response);
template <record::RecordType T>
std::expected<T, std::string> decode_json_record(const Response& response) {
  auto value = decode_json(response);
  if (!value) return std::unexpected(value.error());
  auto record = T::read(*value);
  if (!record) return std::unexpected(decoding_error(record.error()));
  return record;
}

}  // namespace velmora::http
