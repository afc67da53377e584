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
// That is also how a reply ends whose head, or whose trailers after a chunked body, pass
// kMaxHttpReplySectionBytes: "Too large response headers: <bytes> > <cap>" (or "trailers").
//
// A pooled client shares the TLS sessions of its exchanges: a new connection to a server resumes
// the session of an earlier exchange.
//
// `stream` hands the body on piece by piece as it arrives, and may follow redirects. It does so
// hop by hop: only to http and https targets, never from https to http, and a hop to another
// origin drops the credentials of the request (Authorization, Cookie, Proxy-Authorization and
// every header whose name holds "key", "token" or "secret" in any case).
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/http_status.hpp"
#include "util/json.hpp"
#include "util/limits.hpp"
#include "util/record.hpp"

namespace velmora {
struct Url;
}

namespace velmora::http {

// Where a client sends its requests: through the system proxy settings (the environment's
// http_proxy, https_proxy, all_proxy and no_proxy), straight to the server, or through one proxy
// given by the user for every request whatever the target's scheme.
struct Proxy {
  enum class Kind { System, None, Custom };
  Kind kind = Kind::System;
  std::string url;  // Custom only: the proxy URL in its normal form (`Url::href`)

  static Proxy system() { return {}; }
  static Proxy none() { return {Kind::None, {}}; }
  // Every request through the proxy at `url`; nothing when the client cannot use that URL: libcurl
  // refuses host names holding any of !"$&'()*+,;=`{} although a URL may hold them.
  static std::optional<Proxy> through(const Url& url);
};

// The proxy that the system settings choose for a request to `url`, as the client itself would
// choose it from the environment; nothing when the request goes straight to the server.
std::optional<std::string> system_proxy_for(const Url& url);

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

  // Connect only to these addresses (IPv4 dotted or IPv6 without brackets) for the URL's host and
  // port, instead of resolving the name again. Ignored when the request goes through a proxy.
  std::vector<std::string> pinned_addresses;
  // The proxy of this request, deciding over the client's setting: an empty text for none.
  std::optional<std::string> proxy;
  // The total time-out of this request, deciding over the client's limits; 0: the client's.
  std::chrono::milliseconds timeout{0};
  // The body cap of this request, deciding over the client's max_body_bytes.
  std::optional<std::size_t> max_body_bytes;
  // The body of a reply outside 200..299 is not read (the reply then has no body).
  bool skip_failure_body = false;

  static Request get(std::string url);
  static Request post(std::string url, std::string body);
  Request& header(std::string name, std::string value);
};

// The status and headers of the final reply, as `stream` reports them before the body.
struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // names as received
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final reply, names as received
  // The whole body; nothing when it could not be read (connection lost, size limit, ...).
  std::optional<std::string> body;
  // Why there is no body: larger than the cap (as announced by Content-Length, or counted while
  // reading), or the failure that ended the reading.
  bool body_too_large = false;
  struct BodyError {
    bool timeout = false;
    std::string message;
  };
  std::optional<BodyError> body_error;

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
  // The failure came before the connection (TLS and proxy set-up included) was ready.
  bool connecting = false;
  // A status line had arrived: the failure came while the body was read. `headers` are then
  // those of that reply.
  bool after_status = false;
  std::vector<Header> headers;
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
  std::size_t max_body_bytes = kMaxHttpReplyBodyBytes;
  Proxy proxy;
  // When not 0, the client (and its copies) keep their connections open between requests and
  // close those idle for longer than this.
  std::chrono::seconds pooled_idle_time{0};
  // When not 0, TCP keep-alive probes after this much idle time.
  std::chrono::seconds tcp_keepalive{0};
  // Redirects that `stream` follows in a row (see the top of this file); 0 follows none and a
  // 3xx is the reply. One more redirect than this fails the request.
  int max_redirects = 0;
  // Trusted certificates (a PEM file) in place of the system's store; for test peers.
  std::string ca_file;
};

// Called by `stream`: `on_head` once, when the final reply's head has arrived (the heads of
// followed redirects and of informational replies are not reported), then `on_piece` with every
// piece of the body as the connection delivers it; `on_piece` answers false to end the transfer
// (the outcome then has the body error "the receiver ended the transfer").
struct StreamHandlers {
  std::function<void(const ResponseHead&)> on_head;
  std::function<bool(std::string_view piece)> on_piece;
  // A longer body ends the transfer with "response body exceeds <n> bytes"; 0: no cap.
  std::size_t max_body_bytes = 0;
};

struct StreamOutcome {
  ResponseHead head;
  // Why the body did not arrive whole: the connection failed or the time-out expired after the
  // head, the cap was passed or the receiver ended it. Nothing when the body ended normally.
  std::optional<Error> body_error;
};

class HandlePool;

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request and waits for the whole reply on the calling thread.
  std::expected<Response, Error> send(const Request& request) const;

  // Sends the request and hands the reply on as it arrives, following redirects as the options
  // say. An `Error` means that no final reply head arrived; once it has, failures of the body are
  // in the outcome. The request's time-out covers every hop and the whole body.
  std::expected<StreamOutcome, Error> stream(const Request& request,
                                             const StreamHandlers& handlers) const;

  const ClientOptions& options() const { return options_; }

 private:
  struct Transfer;
  struct Performed;
  Performed perform(const Request& request, Transfer& transfer) const;

  ClientOptions options_;
  std::shared_ptr<HandlePool> pool_;
};

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay, a blank becomes "+",
// every other byte "%XX".
std::string form_urlencode(std::string_view text);
std::string form_encode(const QueryPairs& pairs);

// A character of an RFC 7230 token.
bool is_token_char(char c);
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
// Parses a reply body with the nesting limit of decode_json; the error is the bare cause.
std::expected<Json, std::string> parse_reply_json(std::string_view text);
template <record::RecordType T>
std::expected<T, std::string> decode_json_record(const Response& response) {
  auto value = decode_json(response);
  if (!value) return std::unexpected(value.error());
  auto record = T::read(*value);
  if (!record) return std::unexpected(decoding_error(record.error()));
  return record;
}

}  // namespace velmora::http
