#include "util/http_client.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "util/ascii_case.hpp"
#include "util/limits.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace velmora::http {
namespace {

// The key exchange groups a TLS connection offers, in order (see `perform`).
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384:P-521";

void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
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

long response_code(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Keeps a header (or trailer) line as a name and its trimmed value; a line without a name is
// dropped. Answers the line's length, which tells curl to go on.
std::size_t add_header(std::vector<Header>& headers, std::string_view line) {
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon != 0)
    headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return line.size();
}

}  // namespace

// What the curl callbacks of one exchange fill in.
struct Client::Transfer {
  CURL* curl = nullptr;
  std::size_t max_body_bytes = 0;
  bool skip_failure_body = false;
  std::string body;
  bool body_too_large = false;
  bool body_skipped = false;
  std::vector<Header> headers;
  // Streaming: the body goes to the handlers instead of `body`.
  const StreamHandlers* handlers = nullptr;
  bool follow_redirects = false;
  bool head_reported = false;
  bool redirect = false;  // this reply is a redirect that is being followed
  bool receiver_ended = false;
  std::size_t streamed = 0;  // body bytes handed to the handlers
  // Lines of the heads so far, and of the trailers once the final head has ended.
  bool head_ended = false;
  std::size_t head_bytes = 0;
  std::size_t trailer_bytes = 0;
  // Why a callback ended the transfer, in place of curl's description of the write failure.
  std::string failure;

  void report_head() {
    if (head_reported) return;
    head_reported = true;
    if (handlers->on_head)
      handlers->on_head(ResponseHead{static_cast<int>(response_code(curl)), headers});
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
};

std::size_t Client::Transfer::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (transfer->redirect) return n;  // the body of a followed redirect is dropped
  if (transfer->skip_failure_body) {
    long status = response_code(transfer->curl);
    if (status < 200 || status > 299) {
      transfer->body_skipped = true;
      return 0;
    }
  }
  if (transfer->handlers != nullptr) {
    if (transfer->max_body_bytes != 0 && transfer->streamed + n > transfer->max_body_bytes) {
      transfer->body_too_large = true;
      return 0;
    }
    transfer->streamed += n;  // the handlers keep what they need
    if (transfer->handlers->on_piece && !transfer->handlers->on_piece(std::string_view(data, n))) {
      transfer->receiver_ended = true;
      return 0;
    }
    return n;
  }
  if (transfer->body.size() + n > transfer->max_body_bytes) {
    transfer->body_too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  transfer->body.append(data, n);
  return n;
}

std::size_t Client::Transfer::on_header(char* data, std::size_t size, std::size_t count,
                                        void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  std::size_t& section = transfer->head_ended ? transfer->trailer_bytes : transfer->head_bytes;
  section += n;
  if (section > kMaxHttpReplySectionBytes) {
    transfer->failure =
        fmt::format("Too large response {}: {} > {}", transfer->head_ended ? "trailers" : "headers",
                    section, kMaxHttpReplySectionBytes);
    return 0;
  }
  if (transfer->head_ended) return add_header(transfer->headers, line);
  // curl ends a head at the first line that starts with CR or LF, whatever follows on it.
  if (line.starts_with('\r') || line.starts_with('\n')) {
    long status = response_code(transfer->curl);
    // An informational reply; but after a 101 curl reads no further head, and what follows comes
    // as this reply's body.
    if (status >= 100 && status < 200 && status != 101) return n;
    transfer->head_ended = true;  // what follows a body in this reply are its trailers
    bool has_location = false;
    for (const auto& h : transfer->headers)
      has_location = has_location || ascii_iequals(h.name, "Location");
    if (transfer->follow_redirects && is_redirect_status(status) && has_location) {
      transfer->redirect = true;
      return n;
    }
    // The end of a reply's head: a body announced larger than the cap is not read at all.
    if (status >= 200 && status <= 299 && transfer->max_body_bytes != 0) {
      for (const auto& h : transfer->headers) {
        if (!ascii_iequals(h.name, "Content-Length")) continue;
        char* end = nullptr;
        unsigned long long announced = std::strtoull(h.value.c_str(), &end, 10);
        if (end != h.value.c_str() && *end == '\0' && announced > transfer->max_body_bytes) {
          transfer->body_too_large = true;
          if (transfer->handlers != nullptr) transfer->report_head();
          return 0;
        }
        break;
      }
    }
    if (transfer->handlers != nullptr) transfer->report_head();
    return n;
  }
  if (line.starts_with("HTTP/")) {
    // A new status line (after an informational reply): only the final reply's headers count.
    transfer->headers.clear();
    return n;
  }
  return add_header(transfer->headers, line);
}

namespace {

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

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// One entry of no_proxy against a host: "*", a name or domain suffix, an IP address or an IPv4
// network in CIDR form.
bool no_proxy_entry_matches(std::string_view entry, const std::string& host) {
  if (entry == "*") return true;
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  std::string lower = ascii_lower(entry);
  if (auto slash = lower.find('/'); slash != std::string::npos) {
    in_addr net{}, addr{};
    int bits = std::atoi(lower.c_str() + slash + 1);
    if (bits < 0 || bits > 32) return false;
    if (inet_pton(AF_INET, lower.substr(0, slash).c_str(), &net) != 1 ||
        inet_pton(AF_INET, host.c_str(), &addr) != 1)
      return false;
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (ntohl(net.s_addr) & mask) == (ntohl(addr.s_addr) & mask);
  }
  if (lower.size() >= 2 && lower.front() == '[' && lower.back() == ']')
    lower = lower.substr(1, lower.size() - 2);
  if (host == lower) return true;
  return host.size() > lower.size() && host.ends_with(lower) &&
         host[host.size() - lower.size() - 1] == '.';
}

bool excluded_by_no_proxy(const std::string& host) {
  const char* list = env("no_proxy");
  if (list == nullptr) list = env("NO_PROXY");
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto end = rest.find_first_of(", ");
    std::string_view entry = rest.substr(0, end);
    if (no_proxy_entry_matches(entry, host)) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

// Connections kept open for clients with a connection pool. What is kept is a multi handle, which
// holds the connection cache and the name cache; every exchange runs on an easy handle of its own.
// An easy handle must not carry a second transfer: libcurl before 8.1 keeps a pointer to the
// last stored reply header across transfers, and a reply whose first header line is folded then
// appends to the freed header of the reply before it.
// A multi handle remembers the "host:port" names that CURLOPT_RESOLVE pinned through it (such
// entries stay in its name cache), so that the next request removes them before it runs.
// The TLS sessions, which an easy handle would otherwise keep for itself alone, are shared by all
// the pool's exchanges, so that a new connection to a server that closes every connection resumes
// the session of an earlier one instead of making a full handshake.
class HandlePool {
 public:
  struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
  };
  using CurlMulti = std::unique_ptr<CURLM, MultiDeleter>;
  struct Idle {
    CurlMulti multi;
    std::vector<std::string> pinned_keys;
  };

  HandlePool() : share_(curl_share_init()) {
    CURLSH* share = share_.get();
    if (share == nullptr) return;
    // Without every part set the pool goes without shared sessions rather than share unlocked.
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &HandlePool::lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
      share_.reset();
  }
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // What every exchange of the pool shares (its TLS sessions); none when it could not be made.
  CURLSH* share() const { return share_.get(); }
  Idle take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return {CurlMulti(curl_multi_init()), {}};
    Idle idle = std::move(idle_.back());
    idle_.pop_back();
    return idle;
  }
  void give_back(CurlMulti multi, std::vector<std::string> pinned_keys) {
    if (!multi) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleCurlHandles)
      idle_.push_back({std::move(multi), std::move(pinned_keys)});
  }

 private:
  struct ShareDeleter {
    void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
  };

  // curl locks each kind of shared data on its own (the sessions, and the share's own count of
  // the handles that use it), locks and unlocks it on the same thread and never takes one kind
  // while it holds another or the same; so one plain mutex per kind, taken for reading as for
  // writing, is enough.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
    static_cast<HandlePool*>(pool)->lock_of(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* pool) {
    static_cast<HandlePool*>(pool)->lock_of(data).unlock();
  }
  std::mutex& lock_of(curl_lock_data data) {
    auto kind = static_cast<std::size_t>(data);
    return share_locks_[kind < share_locks_.size() ? kind : 0];
  }

  std::mutex mutex_;
  // The share's locks outlive the share, whose clean-up takes one; the share outlives the kept
  // multi handles.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::vector<Idle> idle_;
};

namespace {

// Runs one easy handle to its end on a kept multi handle, as curl_easy_perform runs it on a multi
// handle of its own.
CURLcode perform_on(CURLM* multi, CURL* curl) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    CURLMcode step = curl_multi_perform(multi, &running);
    if (step == CURLM_OK && running > 0) step = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (step != CURLM_OK) {
      code = step == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        code = message->data.result;
        done = true;
      }
    }
    if (running == 0 && !done) {
      code = CURLE_FAILED_INIT;  // the transfer ended without saying how
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  return code;
}

}  // namespace

std::optional<Proxy> Proxy::through(const Url& url) {
  bool bracketed = url.host.starts_with('[');
  if (url.host.empty() ||
      (!bracketed && url.host.find_first_of("!\"$&'()*+,;=`{}") != std::string::npos))
    return std::nullopt;
  return Proxy{Kind::Custom, url.href()};
}

std::optional<std::string> system_proxy_for(const Url& url) {
  const char* proxy = nullptr;
  if (url.scheme == "http") {
    proxy = env("http_proxy");  // never HTTP_PROXY: a CGI server sets that from a request header
  } else if (url.scheme == "https") {
    proxy = env("https_proxy");
    if (proxy == nullptr) proxy = env("HTTPS_PROXY");
  }
  if (proxy == nullptr) proxy = env("all_proxy");
  if (proxy == nullptr) proxy = env("ALL_PROXY");
  if (proxy == nullptr || excluded_by_no_proxy(url.host_for_socket())) return std::nullopt;
  return std::string(proxy);
}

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

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  global_init_once();
  if (options_.pooled_idle_time.count() > 0) pool_ = std::make_shared<HandlePool>();
}

namespace {

// Names as tokens and values without CR, LF or NUL: curl would put them on the wire as given.
std::optional<Error> check_request_head(const Request& request) {
  if (!is_valid_header_name(request.method))
    return Error{ErrorKind::InvalidRequest, "invalid request: the method is not a token"};
  for (const auto& h : request.headers) {
    if (!is_valid_header_name(h.name))
      return Error{ErrorKind::InvalidRequest,
                   fmt::format("invalid request: header name `{}` is not a token", h.name)};
    if (!is_valid_header_value(h.value))
      return Error{ErrorKind::InvalidRequest,
                   fmt::format("invalid request: header `{}` has an invalid value", h.name)};
  }
  return std::nullopt;
}

// Headers that carry credentials and must not follow a redirect to another origin.
bool is_credential_header(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (lower == "authorization" || lower == "cookie" || lower == "proxy-authorization") return true;
  return lower.find("key") != std::string::npos || lower.find("token") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

std::unexpected<Error> redirect_error(std::string_view message) {
  return std::unexpected(
      Error{ErrorKind::Transport, fmt::format("error following redirect: {}", message)});
}

}  // namespace

// How one exchange ended.
struct Client::Performed {
  CURLcode code = CURLE_OK;
  long status = 0;
  curl_off_t pretransfer = 0;
  std::string detail;        // curl's description of a failure
  std::string redirect_url;  // the absolute target of a followed redirect
};

Client::Performed Client::perform(const Request& request, Transfer& transfer) const {
  bool has_content_type = false;
  for (const auto& h : request.headers)
    if (ascii_iequals(h.name, "Content-Type")) has_content_type = true;

  HandlePool::Idle taken = pool_ ? pool_->take() : HandlePool::Idle{};
  CurlHandle handle(curl_easy_init());
  if (!handle || (pool_ && !taken.multi))
    return Performed{CURLE_FAILED_INIT, 0, 0, "could not create an HTTP handle", {}};
  CURL* curl = handle.get();

  // curl_slist_append leaves the list as it was when it fails, so the list stays owned here.
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool headers_complete = true;
  auto add_header_line = [&](const std::string& line) {
    if (!headers_complete) return;
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) {
      headers_complete = false;
      return;
    }
    (void)header_list.release();
    header_list.reset(grown);
  };
  for (const auto& h : request.headers)
    add_header_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  add_header_line("Expect:");
  if (!has_content_type) add_header_line("Content-Type:");
  if (!headers_complete)
    return Performed{CURLE_OUT_OF_MEMORY, 0, 0, "could not build the request headers", {}};

  transfer.curl = curl;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  std::string url = url_with_query(request);

  // Every option is checked: a libcurl that ignored the protocol list, the redirect rule or a
  // time-out would send the request with weaker guarantees than this client promises.
  const char* failed_option = nullptr;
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
  set("WRITEFUNCTION", CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set("WRITEDATA", CURLOPT_WRITEDATA, &transfer);
  set("HEADERFUNCTION", CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set("HEADERDATA", CURLOPT_HEADERDATA, &transfer);
  if (pool_ && pool_->share() != nullptr) set("SHARE", CURLOPT_SHARE, pool_->share());

  std::optional<std::string> proxy = request.proxy;
  if (!proxy && options_.proxy.kind == Proxy::Kind::None) proxy = "";
  if (!proxy && options_.proxy.kind == Proxy::Kind::Custom) proxy = options_.proxy.url;
  if (proxy) {
    set("PROXY", CURLOPT_PROXY, proxy->c_str());
    set("NOPROXY", CURLOPT_NOPROXY, "");
  }

  // Pinned addresses replace name resolution for this host and port; every entry a kept multi
  // handle was given before is removed first, so a later request never inherits it.
  std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
  auto add_resolve = [&](const std::string& line) {
    resolve_list.reset(curl_slist_append(resolve_list.release(), line.c_str()));
  };
  for (const auto& key : taken.pinned_keys) add_resolve("-" + key);
  std::vector<std::string> pinned_keys;
  std::optional<Url> parsed_url;
  if (!request.pinned_addresses.empty()) parsed_url = parse_absolute_url(url);
  if (parsed_url && !parsed_url->host.empty()) {
    std::string key =
        fmt::format("{}:{}", parsed_url->host_for_socket(), parsed_url->port_or_default());
    std::string entry = key + ":";
    for (std::size_t i = 0; i < request.pinned_addresses.size(); ++i) {
      const std::string& address = request.pinned_addresses[i];
      if (i > 0) entry += ',';
      entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
    }
    add_resolve(entry);
    pinned_keys.push_back(std::move(key));
  }
  if (resolve_list) set("RESOLVE", CURLOPT_RESOLVE, resolve_list.get());
  if (options_.pooled_idle_time.count() > 0)
    set("MAXAGE_CONN", CURLOPT_MAXAGE_CONN, static_cast<long>(options_.pooled_idle_time.count()));
  if (options_.tcp_keepalive.count() > 0) {
    set("TCP_KEEPALIVE", CURLOPT_TCP_KEEPALIVE, 1L);
    set("TCP_KEEPIDLE", CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive.count()));
    set("TCP_KEEPINTVL", CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive.count()));
  }

  const Limits& limits = options_.limits;
  if (limits.connect_timeout.count() > 0)
    set("CONNECTTIMEOUT_MS", CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(limits.connect_timeout.count()));
  // The trusted certificates come from one PEM file, the given one or the system's bundle, and
  // never from a folder as well: curl keeps a store read from a file alone on the multi handle
  // (for a pooled client, across its connections) and reads a store with a folder again for
  // every connection (the system's bundle costs tens of milliseconds of CPU each time). The
  // system's folder holds the bundle's certificates; a libcurl built without a bundle keeps it.
  char* default_bundle = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CAINFO, &default_bundle);
  if (!options_.ca_file.empty()) set("CAINFO", CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.ca_file.empty() || default_bundle != nullptr)
    set("CAPATH", CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // Every connection agrees a new key, a resumed one as well (a resumption keeps the key exchange,
  // for forward secrecy, and saves the certificates only). X25519 costs a small fraction of what
  // the NIST curves cost (on P-384 the key exchange was four fifths of a connection's CPU), so it
  // comes first whatever order the system's TLS settings give; the others stay for servers
  // without it.
  set("SSL_EC_CURVES", CURLOPT_SSL_EC_CURVES, kKeyExchangeGroups);
  if (limits.low_speed_time.count() > 0) {
    // curl counts the low-speed window in whole seconds.
    long seconds = static_cast<long>((limits.low_speed_time.count() + 999) / 1000);
    set("LOW_SPEED_LIMIT", CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    set("LOW_SPEED_TIME", CURLOPT_LOW_SPEED_TIME, seconds);
  }
  auto total_timeout = request.timeout.count() > 0 ? request.timeout : limits.total_timeout;
  if (total_timeout.count() > 0)
    set("TIMEOUT_MS", CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));

  const bool sends_body = !request.body.empty() || request.method == "POST" ||
                          request.method == "PUT" || request.method == "PATCH";
  if (request.method == "GET" && !sends_body) {
    set("HTTPGET", CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set("NOBODY", CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST") {
    set("CUSTOMREQUEST", CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (sends_body) {
    set("POSTFIELDSIZE_LARGE", CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(request.body.size()));
    set("POSTFIELDS", CURLOPT_POSTFIELDS, request.body.data());
  }
  set("HTTPHEADER", CURLOPT_HTTPHEADER, header_list.get());
  if (failed_option != nullptr)
    return Performed{CURLE_FAILED_INIT,
                     0,
                     0,
                     fmt::format("could not set the HTTP option {}", failed_option),
                     {}};

  CURLcode code = taken.multi ? perform_on(taken.multi.get(), curl) : curl_easy_perform(curl);
  long status = response_code(curl);
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  std::string detail = !transfer.failure.empty() ? transfer.failure
                       : error_buffer[0] != '\0' ? std::string(error_buffer)
                                                 : curl_easy_strerror(code);
  std::string redirect_url;
  if (transfer.redirect) {
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr) redirect_url = location;
  }
  if (pool_) pool_->give_back(std::move(taken.multi), std::move(pinned_keys));
  return Performed{code, status, pretransfer, std::move(detail), std::move(redirect_url)};
}

std::expected<Response, Error> Client::send(const Request& request) const {
  if (auto error = check_request_head(request)) return std::unexpected(std::move(*error));
  Transfer transfer;
  transfer.max_body_bytes = request.max_body_bytes.value_or(options_.max_body_bytes);
  transfer.skip_failure_body = request.skip_failure_body;
  Performed done = perform(request, transfer);
  const CURLcode code = done.code;
  const long status = done.status;
  const std::string& detail = done.detail;

  if (code == CURLE_OK || (status != 0 && code != CURLE_OPERATION_TIMEDOUT)) {
    Response response;
    response.status = static_cast<int>(status);
    response.headers = std::move(transfer.headers);
    response.body_too_large = transfer.body_too_large;
    if (code == CURLE_OK)
      response.body = std::move(transfer.body);
    else if (!transfer.body_too_large && !transfer.body_skipped)
      response.body_error = Response::BodyError{false, "error reading body: " + detail};
    return response;
  }
  Error error{kind_of(code), "error sending request: " + detail};
  error.connecting = done.pretransfer == 0 && error.kind != ErrorKind::InvalidRequest;
  error.after_status = status != 0;
  if (error.after_status) error.headers = std::move(transfer.headers);
  return std::unexpected(std::move(error));
}

std::expected<StreamOutcome, Error> Client::stream(const Request& request,
                                                   const StreamHandlers& handlers) const {
  if (auto error = check_request_head(request)) return std::unexpected(std::move(*error));
  using Clock = std::chrono::steady_clock;
  auto total = request.timeout.count() > 0 ? request.timeout : options_.limits.total_timeout;
  std::optional<Clock::time_point> deadline;
  if (total.count() > 0) deadline = Clock::now() + total;

  Request hop = request;
  hop.url = url_with_query(request);
  hop.query.clear();
  for (int redirects = 0;; ++redirects) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0)
        return std::unexpected(
            Error{ErrorKind::Timeout,
                  fmt::format("error sending request: Operation timed out after {} milliseconds",
                              total.count())});
      hop.timeout = left;
    }
    Transfer transfer;
    transfer.handlers = &handlers;
    transfer.max_body_bytes = handlers.max_body_bytes;
    transfer.follow_redirects = options_.max_redirects > 0;
    Performed done = perform(hop, transfer);

    if (transfer.redirect) {
      if (done.code != CURLE_OK)
        return std::unexpected(Error{kind_of(done.code), "error sending request: " + done.detail});
      if (redirects >= options_.max_redirects) return redirect_error("too many redirects");
      auto from = parse_absolute_url(hop.url);
      auto to = parse_absolute_url(done.redirect_url);
      if (!from || !to || (to->scheme != "http" && to->scheme != "https"))
        return redirect_error("the redirect target is not an http or https URL");
      if (from->scheme == "https" && to->scheme == "http")
        return redirect_error("refusing a redirect from https to http");
      if (from->origin() != to->origin()) {
        std::erase_if(hop.headers, [](const Header& h) { return is_credential_header(h.name); });
        hop.pinned_addresses.clear();
      }
      // As browsers do: 303 turns every method but HEAD into GET, 301 and 302 turn POST into
      // GET; the body and its description go with it.
      if ((done.status == 303 && hop.method != "HEAD") ||
          ((done.status == 301 || done.status == 302) && hop.method == "POST")) {
        hop.method = "GET";
        hop.body.clear();
        std::erase_if(hop.headers, [](const Header& h) {
          return ascii_iequals(h.name, "Content-Type") || ascii_iequals(h.name, "Content-Length") ||
                 ascii_iequals(h.name, "Content-Encoding");
        });
      }
      hop.url = to->href();
      continue;
    }

    if (!transfer.head_reported) {
      if (done.status == 0 || done.code == CURLE_OPERATION_TIMEDOUT) {
        Error error{kind_of(done.code), "error sending request: " + done.detail};
        error.connecting = done.pretransfer == 0 && error.kind != ErrorKind::InvalidRequest;
        return std::unexpected(std::move(error));
      }
      transfer.report_head();
    }
    StreamOutcome outcome;
    outcome.head = ResponseHead{static_cast<int>(done.status), std::move(transfer.headers)};
    if (transfer.body_too_large) {
      outcome.body_error = Error{ErrorKind::Transport, fmt::format("response body exceeds {} bytes",
                                                                   handlers.max_body_bytes)};
    } else if (transfer.receiver_ended) {
      outcome.body_error = Error{ErrorKind::Transport, "the receiver ended the transfer"};
    } else if (done.code != CURLE_OK) {
      outcome.body_error = Error{kind_of(done.code), "error reading response body: " + done.detail};
      outcome.body_error->after_status = true;
    }
    return outcome;
  }
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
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
  auto value = parse_json_text(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  return std::move(*value);
}

}  // namespace velmora::http
