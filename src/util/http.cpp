/*
 * Sends single HTTP requests through libcurl and gives back the whole reply in memory or an error
 * with its kind. `Client::send` checks the request, sets up a new easy handle and blocks while
 * curl calls `on_header` and `on_body`, which fill a `Transfer` on its stack. A reply whose status
 * arrived can come back although its body failed: `body` is then unset, which `Response::text`
 * shows as an empty string and `decode_json` as an error.
 */
#include "util/http.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace velmora::http {
namespace {

// The static's initialiser runs once even when several threads make their first `Client` together,
// and it runs before any handle is created.
void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// curl passes header lines with their line ending, so CR and LF are cut at the end along with
// spaces and tabs.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The query has to stand before the fragment: "/a?x=1#top" with the encoded query "y=2" becomes
// "/a?x=1&y=2#top".
std::string url_with_query(const Request& request) {
  if (request.query.empty()) return request.url;
  std::string url = request.url;
  std::string fragment;
  if (auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.erase(hash);
  }
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += form_encode(request.query);
  return url + fragment;
}

// What the two callbacks share during one transfer; curl hands them its address as `user`.
struct Transfer {
  std::size_t max_body_bytes = 0;
  std::string body;
  bool body_too_large = false;
  std::vector<Header> headers;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Tested before appending, so `body` never grows past the limit; a body of exactly the limit
  // passes.
  if (transfer->body.size() + n > transfer->max_body_bytes) {
    transfer->body_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer->body.append(data, n);
  return n;
}

// Called for each header line. Skipped lines must also return `n`, since curl takes any other
// count as a failure and ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an informational reply): only the final reply's headers count.
    transfer->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that closes the headers has no colon and is dropped here.
  if (colon == std::string_view::npos || colon == 0) return n;
  transfer->headers.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

// A refused certificate counts as `Connect`, like a host that cannot be reached; codes not listed
// become `Transport`.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    default:
      return ErrorKind::Transport;
  }
}

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(
      Error{ErrorKind::InvalidRequest, "invalid request: " + std::move(message)});
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Request Request::get(std::string url) {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::string Response::status_text() const {
  return status_line(status);
}

std::string Response::text() const {
  return body ? utf8::decode_lossy(*body) : std::string();
}

// The first match wins when a name is repeated. The view points into this response and must not
// outlive it.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  global_init_once();
}

std::expected<Response, Error> Client::send(const Request& request) const {
  // A method has the same token grammar as a header name, so one check serves both.
  if (!is_valid_header_name(request.method)) return invalid("the method is not a token");
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    if (!is_valid_header_name(h.name))
      return invalid(fmt::format("header name `{}` is not a token", h.name));
    if (!is_valid_header_value(h.value))
      return invalid(fmt::format("header `{}` has an invalid value", h.name));
    if (ascii_iequals(h.name, "Content-Type")) has_content_type = true;
  }

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle)
    return std::unexpected(Error{ErrorKind::Transport, "could not create an HTTP handle"});
  CURL* curl = handle.get();

  // curl_slist_append leaves the list as it was when it fails, so the list stays owned here.
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool headers_complete = true;
  auto add_header_line = [&](const std::string& line) {
    if (!headers_complete) return;
    // Appending to a list that has entries returns the same head. Ownership is released before
    // `reset`, which would otherwise free the list it is about to keep.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) {
      headers_complete = false;
      return;
    }
    (void)header_list.release();
    header_list.reset(grown);
  };
  // curl sends no header for "Name:" without a value; the form "Name;" makes it send the header
  // empty.
  for (const auto& h : request.headers)
    add_header_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // A bare "Name:" takes out a header that curl would add itself: here the wait for "100
  // Continue", and below the default form content type when the caller gave none.
  add_header_line("Expect:");
  if (!has_content_type) add_header_line("Content-Type:");
  if (!headers_complete)
    return std::unexpected(Error{ErrorKind::Transport, "could not build the request headers"});

  Transfer transfer;
  transfer.max_body_bytes = options_.max_body_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  std::string url = url_with_query(request);

  // Every option is checked: a libcurl that ignored the protocol list, the redirect rule or a
  // time-out would send the request with weaker guarantees than this client promises.
  const char* failed_option = nullptr;
  // After the first failure the later options are skipped, so `failed_option` names the one that
  // failed.
  auto set = [&](const char* name, CURLoption option, auto value) {
    if (failed_option == nullptr && curl_easy_setopt(curl, option, value) != CURLE_OK)
      failed_option = name;
  };
  set("URL", CURLOPT_URL, url.c_str());
  set("PROTOCOLS_STR", CURLOPT_PROTOCOLS_STR, "http,https");
  set("NOSIGNAL", CURLOPT_NOSIGNAL, 1L);
  set("FOLLOWLOCATION", CURLOPT_FOLLOWLOCATION, 0L);
  set("SUPPRESS_CONNECT_HEADERS", CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set("ERRORBUFFER", CURLOPT_ERRORBUFFER, error_buffer);
  set("WRITEFUNCTION", CURLOPT_WRITEFUNCTION, &on_body);
  set("WRITEDATA", CURLOPT_WRITEDATA, &transfer);
  set("HEADERFUNCTION", CURLOPT_HEADERFUNCTION, &on_header);
  set("HEADERDATA", CURLOPT_HEADERDATA, &transfer);

  // A limit of zero or less sets no option and leaves libcurl's default in force.
  const Limits& limits = options_.limits;
  if (limits.connect_timeout.count() > 0)
    set("CONNECTTIMEOUT_MS", CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(limits.connect_timeout.count()));
  // Rounding up keeps a window below one second from becoming 0, which turns the check off: 1500
  // ms gives (1500 + 999) / 1000 = 2 seconds.
  if (limits.low_speed_time.count() > 0) {
    // curl counts the low-speed window in whole seconds.
    long seconds = static_cast<long>((limits.low_speed_time.count() + 999) / 1000);
    set("LOW_SPEED_LIMIT", CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    set("LOW_SPEED_TIME", CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (limits.total_timeout.count() > 0)
    set("TIMEOUT_MS", CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));

  // These three methods send a body even when it is empty.
  const bool sends_body = !request.body.empty() || request.method == "POST" ||
                          request.method == "PUT" || request.method == "PATCH";
  // POST needs no branch because setting `POSTFIELDS` below selects it. `CUSTOMREQUEST` only
  // replaces the method word, as for DELETE, or for a GET that has a body.
  if (request.method == "GET" && !sends_body) {
    set("HTTPGET", CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set("NOBODY", CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST") {
    set("CUSTOMREQUEST", CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The explicit size lets a body contain zero bytes. curl does not copy `POSTFIELDS`, so
  // `request` has to stay alive until the transfer ends.
  if (sends_body) {
    set("POSTFIELDSIZE_LARGE", CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(request.body.size()));
    set("POSTFIELDS", CURLOPT_POSTFIELDS, request.body.data());
  }
  set("HTTPHEADER", CURLOPT_HTTPHEADER, header_list.get());
  if (failed_option != nullptr)
    return std::unexpected(Error{ErrorKind::Transport,
                                 fmt::format("could not set the HTTP option {}", failed_option)});

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  // Once a status is known, a broken or oversized body still gives a response, with `body` unset.
  // A time-out is an error even then.
  if (code == CURLE_OK || (status != 0 && code != CURLE_OPERATION_TIMEDOUT)) {
    Response response;
    response.status = static_cast<int>(status);
    response.headers = std::move(transfer.headers);
    if (code == CURLE_OK) response.body = std::move(transfer.body);
    return response;
  }
  // The buffer holds curl's detailed message when it wrote one; otherwise the general text for the
  // code is used.
  std::string detail =
      error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  return std::unexpected(Error{kind_of(code), "error sending request: " + detail});
}

std::string decoding_error(std::string_view cause) {
  return fmt::format("error decoding response body: {}", cause);
}

// An unset body and a text that does not parse both give an error with the prefix from
// `decoding_error`.
std::expected<Json, std::string> decode_json(const Response& response) {
  if (!response.body) return std::unexpected(decoding_error("the body could not be read"));
  auto value = parse_json_text(*response.body);
  if (!value) return std::unexpected(decoding_error(value.error().message));
  return std::move(*value);
}

}  // namespace velmora::http
