#include "util/http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "util/url.hpp"

namespace velmora::http {
namespace {

constexpr std::string_view kSendFailed = "error sending request: ";
constexpr std::string_view kBodyFailed = "error reading response body: ";

// Nesting deeper than this in a reply body is refused: later walks and writers recurse.
constexpr int kMaxJsonDepth = 128;

void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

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

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 404").
int parse_status_line(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// One exchange with one server: the state the curl callbacks fill in.
struct Hop {
  const StreamHandlers* handlers = nullptr;
  bool follow_redirects = false;
  int status = 0;
  std::vector<Header> headers;
  bool head_reported = false;
  bool redirect = false;  // this reply is a redirect that the client follows
  std::size_t body_bytes = 0;
  bool body_too_large = false;
  bool receiver_ended = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t n = size * count;
  if (hop->redirect) return n;  // the body of a followed redirect is dropped
  const std::size_t cap = hop->handlers->max_body_bytes;
  if (cap != 0 && hop->body_bytes + n > cap) {
    hop->body_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  hop->body_bytes += n;
  if (hop->handlers->on_piece && !hop->handlers->on_piece(std::string_view(data, n))) {
    hop->receiver_ended = true;
    return 0;
  }
  return n;
}

void report_head(Hop& hop) {
  if (hop.head_reported) return;
  hop.head_reported = true;
  if (hop.handlers->on_head) hop.handlers->on_head(ResponseHead{hop.status, hop.headers});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an informational reply): only the final reply's headers count.
    hop->headers.clear();
    hop->status = parse_status_line(trim_ows(line));
    return n;
  }
  if (trim_ows(line).empty()) {
    // The end of a head.
    if (hop->status >= 100 && hop->status < 200) return n;
    bool has_location = false;
    for (const auto& h : hop->headers)
      has_location = has_location || ascii_iequals(h.name, "Location");
    if (hop->follow_redirects && is_redirect_status(hop->status) && has_location)
      hop->redirect = true;
    else
      report_head(*hop);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  hop->headers.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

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

std::unexpected<Error> redirect_error(std::string_view message) {
  return std::unexpected(
      Error{ErrorKind::Transport, fmt::format("error following redirect: {}", message)});
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Headers that carry credentials and must not follow a redirect to another origin.
bool is_credential_header(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "authorization" || lower == "cookie" || lower == "proxy-authorization") return true;
  return lower.find("key") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

using Clock = std::chrono::steady_clock;

struct HopResult {
  CURLcode code = CURLE_OK;
  std::string detail;  // curl's description of a failure
  std::string redirect_url;
};

}  // namespace

// Connections, name lookups and TLS sessions shared by the easy handles of one client.
struct Client::ConnectionPool {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  ConnectionPool() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~ConnectionPool() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ConnectionPool*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ConnectionPool*>(user)->locks[data].unlock();
  }
};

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

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string Response::status_text() const {
  return status_line(status);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::expected<Proxy, std::string> validate_custom_proxy_url(std::string_view url) {
  auto parts = parse_absolute_url(url);
  if (!parts)
    return std::unexpected(std::string("customProxyUrl must be a valid HTTP or HTTPS URL"));
  if ((parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
    return std::unexpected(
        std::string("customProxyUrl must use http:// or https:// and include a host"));
  // curl takes the proxy as a C string.
  if (url.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("customProxyUrl could not be configured"));
  return Proxy::custom(std::string(url));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  global_init_once();
  if (options_.pooled_idle_timeout.count() > 0) pool_ = std::make_shared<ConnectionPool>();
}

std::expected<StreamOutcome, Error> Client::stream(const Request& request,
                                                   const StreamHandlers& handlers) const {
  if (!is_valid_header_name(request.method)) return invalid("the method is not a token");
  for (const auto& h : request.headers) {
    if (!is_valid_header_name(h.name))
      return invalid(fmt::format("header name `{}` is not a token", h.name));
    if (!is_valid_header_value(h.value))
      return invalid(fmt::format("header `{}` has an invalid value", h.name));
  }

  std::optional<Clock::time_point> deadline;
  if (request.timeout) {
    deadline = Clock::now() + *request.timeout;
  } else if (options_.limits.total_timeout.count() > 0) {
    deadline = Clock::now() + options_.limits.total_timeout;
  }

  std::string method = request.method;
  std::string url = url_with_query(request);
  std::string body = request.body;
  std::vector<Header> headers = request.headers;

  for (int redirects = 0;; ++redirects) {
    std::optional<long> timeout_ms;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        auto total = request.timeout ? *request.timeout : options_.limits.total_timeout;
        return std::unexpected(
            Error{ErrorKind::Timeout,
                  fmt::format("error sending request: Operation timed out after {} milliseconds",
                              total.count())});
      }
      timeout_ms = static_cast<long>(left.count());
    }

    bool has_content_type = false;
    for (const auto& h : headers)
      if (ascii_iequals(h.name, "Content-Type")) has_content_type = true;

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle)
      return std::unexpected(Error{ErrorKind::Transport, "could not create an HTTP handle"});
    CURL* curl = handle.get();

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header_line = [&](const std::string& line) {
      header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
    };
    for (const auto& h : headers)
      add_header_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    add_header_line("Expect:");
    if (!has_content_type) add_header_line("Content-Type:");

    Hop hop;
    hop.handlers = &handlers;
    hop.follow_redirects = options_.max_redirects > 0;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);

    switch (options_.proxy.kind) {
      case Proxy::Kind::System:
        break;  // curl reads the proxy variables of the environment
      case Proxy::Kind::None:
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        break;
      case Proxy::Kind::Custom:
        curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxy.url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // every target, whatever no_proxy says
        break;
    }
    if (pool_ && pool_->share != nullptr) {
      curl_easy_setopt(curl, CURLOPT_SHARE, pool_->share);
      curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN,
                       static_cast<long>(options_.pooled_idle_timeout.count()));
    }
    if (options_.tcp_keepalive.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE,
                       static_cast<long>(options_.tcp_keepalive.count()));
      curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL,
                       static_cast<long>(options_.tcp_keepalive.count()));
    }
    if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());

    const Limits& limits = options_.limits;
    if (limits.connect_timeout.count() > 0)
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(limits.connect_timeout.count()));
    if (limits.low_speed_time.count() > 0) {
      // curl counts the low-speed window in whole seconds.
      long seconds = static_cast<long>((limits.low_speed_time.count() + 999) / 1000);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    if (timeout_ms) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, *timeout_ms);

    const bool sends_body =
        !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "GET" && !sends_body) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (sends_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());

    CURLcode code = curl_easy_perform(curl);
    std::string detail =
        error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);

    if (hop.redirect) {
      if (code != CURLE_OK)
        return std::unexpected(Error{kind_of(code), std::string(kSendFailed) + detail});
      char* location = nullptr;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) return redirect_error("the redirect has no usable location");
      std::string next_url = location;
      if (redirects >= options_.max_redirects) return redirect_error("too many redirects");
      auto from = parse_absolute_url(url);
      auto to = parse_absolute_url(next_url);
      if (!from || !to || (to->scheme != "http" && to->scheme != "https"))
        return redirect_error("the redirect target is not an http or https URL");
      if (from->scheme == "https" && to->scheme == "http")
        return redirect_error("refusing a redirect from https to http");
      if (!same_origin(*from, *to))
        std::erase_if(headers, [](const Header& h) { return is_credential_header(h.name); });
      // As browsers do: 303 turns every method but HEAD into GET, 301 and 302 turn POST into
      // GET; the body and its description go with it.
      if ((hop.status == 303 && method != "HEAD") ||
          ((hop.status == 301 || hop.status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
        std::erase_if(headers, [](const Header& h) {
          return ascii_iequals(h.name, "Content-Type") || ascii_iequals(h.name, "Content-Length") ||
                 ascii_iequals(h.name, "Content-Encoding");
        });
      }
      url = std::move(next_url);
      continue;
    }

    if (!hop.head_reported) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      if (status == 0 || code == CURLE_OPERATION_TIMEDOUT)
        return std::unexpected(Error{kind_of(code), std::string(kSendFailed) + detail});
      hop.status = static_cast<int>(status);
      report_head(hop);
    }
    StreamOutcome outcome;
    outcome.head = ResponseHead{hop.status, std::move(hop.headers)};
    if (hop.body_too_large) {
      outcome.body_error = Error{ErrorKind::Transport, fmt::format("response body exceeds {} bytes",
                                                                   handlers.max_body_bytes)};
    } else if (hop.receiver_ended) {
      outcome.body_error = Error{ErrorKind::Transport, "the receiver ended the transfer"};
    } else if (code != CURLE_OK) {
      outcome.body_error = Error{kind_of(code), std::string(kBodyFailed) + detail};
    }
    return outcome;
  }
}

std::expected<Response, Error> Client::send(const Request& request) const {
  Response response;
  std::string body;
  StreamHandlers handlers;
  handlers.on_piece = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  handlers.max_body_bytes = options_.max_body_bytes;
  auto outcome = stream(request, handlers);
  if (!outcome) return std::unexpected(outcome.error());
  response.status = outcome->head.status;
  response.headers = std::move(outcome->head.headers);
  if (!outcome->body_error) {
    response.body = std::move(body);
  } else if (outcome->body_error->kind == ErrorKind::Timeout) {
    // An overall time-out is a failure of the request even once the head has arrived.
    std::string_view detail = outcome->body_error->message;
    if (detail.starts_with(kBodyFailed)) detail.remove_prefix(kBodyFailed.size());
    return std::unexpected(
        Error{ErrorKind::Timeout, std::string(kSendFailed) + std::string(detail)});
  }
  return response;
}

std::string decoding_error(std::string_view cause) {
  return fmt::format("error decoding response body: {}", cause);
}

std::expected<Json, std::string> decode_json(const Response& response) {
  if (!response.body) return std::unexpected(decoding_error("the body could not be read"));
  auto value = parse_reply_json(*response.body);
  if (!value) return std::unexpected(decoding_error(value.error()));
  return value;
}

std::expected<Json, std::string> parse_reply_json(std::string_view text) {
  try {
    auto limit_depth = [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxJsonDepth) throw std::length_error("nesting too deep");
      return true;
    };
    return Json::parse(text.begin(), text.end(), limit_depth);
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
    if (what.starts_with('[')) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::unexpected(std::string(what));
  } catch (const std::length_error&) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  }
}

}  // namespace velmora::http
