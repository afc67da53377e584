/*
 * Downloads a remote image, video or audio file over the chosen network route and refuses bodies
 * that are not the wanted media. download_remote_media checks the URL, route and caller headers,
 * takes a client from the cache and hands over to fetch_remote_media, which creates a new Attempt
 * for each try and pauses between tries. An Attempt follows redirects itself, so that each hop is
 * checked for local hosts and gets its own proxy, pinned addresses and headers. Its RouteFailure
 * steers the rest: retryable leads to another try on the same route, and fallback lets the system
 * route be followed by a second round without a proxy.
 */
#include "commands/image/media/remote_download.hpp"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "commands/image/media/media_reference.hpp"
#include "commands/image/media/media_types.hpp"
#include "image_codec/codec.hpp"
#include "util/ascii_case.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

// One route's failure: the text, whether another attempt follows, and whether the system route
// falls back to no proxy after it.
struct RouteFailure {
  // Carries no route-wide prefix; download_remote_media adds that, since with two rounds it joins
  // both texts in one message.
  std::string text;
  bool retryable = false;
  // Read only by download_remote_media, from the failure that ended the first round, and without
  // effect on routes other than system.
  bool fallback = false;
};

// For outcomes that a repeat or another route would not change, such as a refused redirect or a
// body over the limit.
RouteFailure final_failure(std::string text) {
  return {std::move(text), false, false};
}
RouteFailure network_failure(std::string text) {
  return {std::move(text), true, true};
}

// Accepts tabs and the bytes 0x20 to 0x7e, so header values with line breaks or non-ASCII bytes do
// not get into error texts or get parsed as a redirect target.
bool is_visible_text(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}

// A header value as received when it is visible ASCII text, else the fallback.
std::string header_text(const std::vector<http::Header>& headers, std::string_view name,
                        std::string_view fallback) {
  for (const auto& h : headers)
    if (ascii_lower(h.name) == ascii_lower(name))
      return is_visible_text(h.value) ? h.value : std::string(fallback);
  return std::string(fallback);
}

// More than one class can apply: a timeout while connecting reads "network failure
// [connect/tls,timeout]". With none set the failure is put down to sending.
std::string error_classes(bool connect, bool timeout, bool body) {
  std::vector<std::string_view> words;
  if (connect) words.push_back("connect/tls");
  if (timeout) words.push_back("timeout");
  if (body) words.push_back("body");
  if (words.empty()) words.push_back("send");
  return fmt::format("network failure [{}]", fmt::join(words, ","));
}

std::string send_classes(const http::Error& error) {
  bool timeout = error.kind == http::ErrorKind::Timeout;
  bool connect = error.kind == http::ErrorKind::Connect || (timeout && error.connecting);
  return error_classes(connect, timeout, false);
}

std::string refusal_text(std::string_view what, std::string_view content_type, std::size_t length) {
  return fmt::format("Remote result did not return {} bytes (content-type={}, bytes={})", what,
                     content_type, length);
}

// Kinds other than video and audio count as images here, as they do in byte_cap_for_kind and
// timeout_for_kind.
std::string_view refusal_word(std::string_view kind) {
  if (kind == "video") return "video";
  if (kind == "audio") return "audio";
  return "image";
}

// A check-and-pin verdict of the local guard for one URL.
struct Vetted {
  bool local = false;
  std::optional<std::string> unreadable_interfaces;  // local only for want of the interface list
  bool resolved = false;
  // build_request pins these for a connection without a proxy, so they must belong to the URL that
  // is requested next.
  std::vector<std::string> addresses;
};

// Why an address counts as local when this host's own addresses are unknown; a refusal in the
// words for a local address would send the user looking for a local address that is not there.
std::string unreadable_interfaces_text(const std::string& cause) {
  return fmt::format(
      "this host's network interface list could not be read ({}), so every address counts as "
      "local",
      cause);
}

// One try at the download, redirects included. It keeps references and views to its arguments, so
// it must not outlive them; fetch_remote_media uses it as a temporary within a single expression.
class Attempt {
 public:
  Attempt(const http::Client& client, network::Route route, std::string_view label,
          const DownloadRequest& request, const Url& requested,
          const std::optional<std::string>& provider_origin, const DownloadEnvironment& env,
          int number)
      : client_(client),
        route_(route),
        label_(label),
        request_(request),
        requested_(requested),
        env_(env),
        number_(number) {
    requested_origin_ = requested.origin();
    // Caller headers belong to the requested origin unless a provider origin is configured and
    // parses; then they go to the provider's origin only, even if the first request goes
    // elsewhere.
    header_origin_ = requested_origin_;
    if (provider_origin) {
      if (auto provider = parse_url(*provider_origin)) {
        header_origin_ = provider->origin();
        // Set only when the configured provider itself is on a local host. It is the one local
        // origin that run lets through; without it a local URL is refused.
        if (is_local_url_host(*provider)) local_origin_ = provider->origin();
      }
    }
  }

  std::expected<RemoteMedia, RouteFailure> run() {
    std::string_view kind = request_.kind;
    std::string requested_name = remote_media_display_name(requested_.href());
    Vetted vetted = vet(requested_);
    // Whole origins are compared, so the provider's host on another port or scheme is still
    // refused.
    if (vetted.local && !(local_origin_ && *local_origin_ == requested_origin_)) {
      if (vetted.unreadable_interfaces)
        return std::unexpected(final_failure(
            fmt::format("{} route rejected remote {} {}: {}", label_, kind, requested_name,
                        unreadable_interfaces_text(*vetted.unreadable_interfaces))));
      return std::unexpected(final_failure(fmt::format(
          "{} route rejected unconfigured local remote {} {}", label_, kind, requested_name)));
    }

    Url current = requested_;
    // The bound is inclusive: kMaxMediaRedirects redirects are followed with one request more than
    // that, and a redirect in answer to the last request is an error. Each pass either returns or
    // moves on to a new target, so the line after the loop is not reached.
    for (int hop = 0; hop <= kMaxMediaRedirects; ++hop) {
      std::string name = remote_media_display_name(current.href());
      http::Request req = build_request(current, vetted);
      auto sent = [&]() -> std::expected<http::Response, http::Error> {
        // A request through a proxy goes out even if the guard could not resolve the name, as no
        // addresses are pinned for it.
        if (!req.proxy || !req.proxy->empty() || vetted.resolved) return client_.send(req);
        // A direct connection to a name the guard could not resolve: never let the client
        // resolve it on its own.
        http::Error error{http::ErrorKind::Connect, "the host name could not be resolved"};
        // Marks the error as one from connecting, so that send_classes reports "connect/tls", and
        // the try counts as a network failure that can be repeated.
        error.connecting = true;
        return std::unexpected(error);
      }();
      if (!sent) {
        // The server had already answered with a status, so this is reported as a failed body
        // read, with the content type from the headers, and not as a failed send.
        if (sent.error().after_status)
          return std::unexpected(read_failure(name, sent.error().headers,
                                              sent.error().kind == http::ErrorKind::Timeout));
        return std::unexpected(
            network_failure(fmt::format("{} route attempt {} failed to send remote {} request "
                                        "for {}: {}",
                                        label_, number_, kind, name, send_classes(sent.error()))));
      }
      const http::Response& response = *sent;
      int status = response.status;
      // Each status from 300 to 399 counts as a redirect and needs a Location, 304 included.
      if (status >= 300 && status <= 399) {
        if (hop == kMaxMediaRedirects)
          return std::unexpected(final_failure(fmt::format(
              "{} route exceeded redirect limit for remote {} {}", label_, kind, name)));
        auto location = response.header("Location");
        if (!location || !is_visible_text(*location))
          return std::unexpected(final_failure(fmt::format(
              "{} route received redirect without Location for remote {} {}", label_, kind, name)));
        // Location may be relative, so it is resolved against the URL of this hop, not against the
        // first one.
        auto target = parse_url(*location, &current);
        if (!target)
          return std::unexpected(final_failure(fmt::format(
              "{} route received malformed redirect for remote {} {}", label_, kind, name)));
        // The target must meet the same rules as the requested URL, which keeps a redirect from
        // leading to another scheme.
        auto checked = parse_remote_media_url(target->href());
        if (!checked)
          return std::unexpected(
              final_failure(fmt::format("{} route rejected redirect for remote {} {}: {}", label_,
                                        kind, name, checked.error())));
        Vetted next = vet(*target);
        // A local target is allowed only if the download began at the local provider and stays on
        // its origin. A download that began on a public host therefore cannot be redirected to the
        // local provider.
        if (next.local && !(local_origin_ && *local_origin_ == requested_origin_ &&
                            *local_origin_ == target->origin())) {
          if (next.unreadable_interfaces)
            return std::unexpected(final_failure(
                fmt::format("{} route rejected redirect for remote {} {}: {}", label_, kind, name,
                            unreadable_interfaces_text(*next.unreadable_interfaces))));
          return std::unexpected(final_failure(
              fmt::format("{} route rejected redirect into unconfigured local remote {} {}", label_,
                          kind, name)));
        }
        // Both change together: build_request pins the addresses in vetted, and those of the
        // previous host would send the next request to the wrong server.
        current = std::move(*target);
        vetted = std::move(next);
        continue;
      }
      if (status < 200 || status > 299) {
        std::string text = fmt::format("{} route attempt {} returned HTTP {} for remote {} {}",
                                       label_, number_, http::status_line(status), kind, name);
        // A server-side fault or a request timeout may pass or depend on the proxy, so it allows
        // both a repeat and the fallback.
        if (status == 408 || (status >= 500 && status <= 599))
          return std::unexpected(network_failure(std::move(text)));
        // Too many requests: worth another try after a pause, but no reason to change the route.
        if (status == 429) return std::unexpected(RouteFailure{std::move(text), true, false});
        return std::unexpected(final_failure(std::move(text)));
      }
      return read_body(response, name);
    }
    return std::unexpected(final_failure("unreachable"));
  }

 private:
  // Runs for the requested URL and for each redirect target. As each try has its own Attempt, a
  // retry checks the host anew.
  Vetted vet(const Url& url) const {
    HostCheck check = check_host(url, env_.resolver);
    return {check.local, std::move(check.unreadable_interfaces), check.resolved,
            std::move(check.addresses)};
  }

  // The proxy of a hop: the route's, or for "system" the one the system settings give for it.
  std::string proxy_for(const Url& url) const {
    switch (route_) {
      case network::Route::System:
        // Asked for each hop, because system settings can name different proxies for different
        // hosts. No proxy gives "", which run and build_request take as a direct connection.
        return http::system_proxy_for(url).value_or("");
      case network::Route::Direct:
        return "";
      case network::Route::CustomProxy:
        return client_.options().proxy.url;
    }
    return "";
  }

  http::Request build_request(const Url& current, const Vetted& vetted) const {
    http::Request req = http::Request::get(current.href());
    req.header("Accept", std::string(request_.accept));
    // Asks for the body without compression. is_forwardable_header_name holds back a caller's own
    // Accept-Encoding, which would contradict this.
    req.header("Accept-Encoding", "identity");
    req.header("User-Agent", std::string(kMediaUserAgent));
    // Decided anew at each hop, so caller headers, which may carry credentials, are left out when
    // a redirect leaves header_origin_ and sent again if one leads back.
    if (request_.headers && current.origin() == header_origin_) {
      for (const auto& [raw_name, value] : *request_.headers) {
        std::string name(utf8::trim_white_space(raw_name));
        // Names are trimmed as in invalid_caller_header, which has already refused malformed ones;
        // blank names are dropped in both.
        if (name.empty() || !is_forwardable_header_name(name)) continue;
        req.header(std::move(name), value);
      }
    }
    req.proxy = proxy_for(current);
    // Ties a direct connection to the addresses that the guard has checked, so a second lookup
    // cannot give others. A proxy makes its own connection, so nothing is pinned for it.
    if (req.proxy->empty()) req.pinned_addresses = vetted.addresses;
    // Set on each request, so every hop of a redirect chain has the full time.
    req.timeout = env_.timeout.value_or(timeout_for_kind(request_.kind));
    req.max_body_bytes = byte_cap_for_kind(request_.kind);
    // The text for a failed status uses only the status line, so the body of such an answer is of
    // no use here.
    req.skip_failure_body = true;
    return req;
  }

  RouteFailure read_failure(const std::string& name, const std::vector<http::Header>& headers,
                            bool timeout) const {
    return network_failure(fmt::format(
        "{} route attempt {} failed to read remote {} body for {} (content-type={}, "
        "content-encoding={}): {}",
        label_, number_, request_.kind, name, header_text(headers, "Content-Type", "unknown"),
        header_text(headers, "Content-Encoding", "none"), error_classes(false, timeout, true)));
  }

  std::expected<RemoteMedia, RouteFailure> read_body(const http::Response& response,
                                                     const std::string& name) const {
    std::string_view kind = request_.kind;
    // Comes before the test for a missing body, so that an oversized answer is reported by its
    // limit and not repeated as a read failure.
    if (response.body_too_large)
      return std::unexpected(
          final_failure(fmt::format("{} route remote {} exceeded {} byte limit for {}", label_,
                                    kind, byte_cap_for_kind(kind), name)));
    if (!response.body)
      return std::unexpected(read_failure(name, response.headers,
                                          response.body_error && response.body_error->timeout));
    std::string content_type = header_text(response.headers, "Content-Type", "unknown");
    // Content of the wrong sort counts as a network failure, since a proxy or gateway may have put
    // an error page in its place; another try or route can bring the real file.
    if (auto refused = check_remote_media_content(kind, content_type, *response.body))
      return std::unexpected(network_failure(
          fmt::format("{} route attempt {} returned invalid remote {} content for {}: {}", label_,
                      number_, kind, name, *refused)));
    return RemoteMedia{*response.body, std::move(content_type)};
  }

  const http::Client& client_;
  network::Route route_;
  std::string_view label_;
  const DownloadRequest& request_;
  const Url& requested_;
  const DownloadEnvironment& env_;
  int number_;
  std::string requested_origin_;
  std::string header_origin_;
  std::optional<std::string> local_origin_;
};

// Returns at the first success, at a failure that is not retryable, or at the last try, whose
// failure is the one reported. Earlier failures are dropped.
std::expected<RemoteMedia, RouteFailure> fetch_remote_media(
    const http::Client& client, network::Route route, std::string_view label,
    const DownloadRequest& request, const Url& requested, const DownloadEnvironment& env) {
  std::optional<std::string> provider_origin;
  if (request.network) provider_origin = request.network->configured_provider_origin;
  for (int attempt = 1;; ++attempt) {
    auto result =
        Attempt(client, route, label, request, requested, provider_origin, env, attempt).run();
    if (result) return result;
    if (!result.error().retryable || attempt == kMaxMediaAttemptsPerRoute) return result;
    // The pause grows with the number of the try: one step after the first, two after the second.
    // None follows the last.
    auto pause = kMediaRetryPauseStep * attempt;
    if (env.sleep)
      env.sleep(pause);
    else
      std::this_thread::sleep_for(pause);
  }
}

// Refuses caller headers that would change the request itself.
std::optional<std::string> invalid_caller_header(const std::optional<MediaHeaders>& headers) {
  // Checked once before any connection, so a bad header fails the whole download at once and costs
  // no tries.
  if (!headers) return std::nullopt;
  for (const auto& [raw_name, value] : *headers) {
    std::string_view name = utf8::trim_white_space(raw_name);
    if (name.empty()) continue;
    if (!http::is_valid_header_name(name))
      return fmt::format("request header `{}` is not a valid header name",
                         utf8::decode_lossy(name));
    // The length of 3 is needed: built from the literal alone, the view would end at the NUL and
    // not search for it. A line break in a value could start a header of its own.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return fmt::format("request header `{}` has a value with CR, LF or NUL", name);
  }
  return std::nullopt;
}

// Why a route has no media client, in the download's words.
std::string media_client_failure(network::Route route, const network::ClientFailure& failure) {
  using Kind = network::ClientFailure::Kind;
  // Trouble with the proxy URL has its own text on any route; only a client that could not be
  // built goes on to the wording by route.
  switch (failure.kind) {
    case Kind::NoProxyUrl:
      return "custom-proxy media route requires customProxyUrl";
    case Kind::BadProxyUrl:
      return failure.text;
    case Kind::NotBuilt:
      break;
  }
  switch (route) {
    case network::Route::System:
      return "Failed to build default media client: " + failure.text;
    case network::Route::Direct:
      return "Failed to build no-proxy media client: " + failure.text;
    case network::Route::CustomProxy:
      break;
  }
  return "Failed to build custom-proxy media client";
}

}  // namespace

// Options for a client that serves all three kinds, so the body limit here is the one for videos;
// build_request sets the limit of the actual kind on each request.
http::ClientOptions media_client_options() {
  http::ClientOptions options;
  options.pooled_idle_time = kMediaPoolIdleTime;
  options.tcp_keepalive = kMediaTcpKeepAlive;
  options.max_body_bytes = kMaxVideoDownloadBytes;
  return options;
}

// Used for the requested URL and for redirect targets, so a change to these rules affects both.
std::expected<Url, std::string> parse_remote_media_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(std::string("Remote media URL is malformed"));
  if ((url->scheme != "http" && url->scheme != "https") || url->host.empty())
    return std::unexpected(
        std::string("Remote media URL must use HTTP or HTTPS and include a host"));
  return std::move(*url);
}

// A short name for messages, made of the host and the last path segment that is not empty; the
// rest of the URL stays out of the text.
std::string remote_media_display_name(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return "remote-media";
  std::string host = url->host.empty() ? "unknown-host" : url->host;
  std::string segment;
  if (!url->opaque_path) {
    std::string_view path = url->path;
    while (!path.empty()) {
      // Works from the end and drops empty segments: "/a/b/" first gives "", then "/a/b" gives
      // "b". The path "/" runs out without a segment, and "remote-media" takes its place.
      auto slash = path.rfind('/');
      std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
      if (!last.empty()) {
        segment = std::string(last);
        break;
      }
      if (slash == std::string_view::npos) break;
      path = path.substr(0, slash);
    }
  }
  return host + "/" + (segment.empty() ? std::string("remote-media") : segment);
}

// Trims nothing itself, so the caller must pass a trimmed name.
bool is_forwardable_header_name(std::string_view name) {
  return ascii_lower(name) != "accept-encoding";
}

std::size_t byte_cap_for_kind(std::string_view kind) {
  if (kind == "video") return kMaxVideoDownloadBytes;
  if (kind == "audio") return kMaxAudioDownloadBytes;
  return kMaxImageDownloadBytes;
}

std::chrono::milliseconds timeout_for_kind(std::string_view kind) {
  if (kind == "video") return kVideoTimeout;
  if (kind == "audio") return kAudioTimeout;
  return kImageTimeout;
}

std::optional<std::string> check_remote_media_content(std::string_view kind,
                                                      std::string_view content_type,
                                                      std::string_view body) {
  // Must come first: an image answer may be JSON that holds the media, and the text checks below
  // would refuse it.
  if (kind == "image" && utf8::is_valid(body) && find_media_in_json(body)) return std::nullopt;
  auto text_refusal = [&] { return refusal_text(refusal_word(kind), content_type, body.size()); };
  auto snippet = body_text_snippet(body, kBodySnippetChars);
  // The declared type alone is enough to refuse, even if the bytes would pass as media.
  if (is_text_content_type(content_type)) return text_refusal();
  // Catches error texts under a media type: a video answer of type video/mp4 with the body
  // {"error":"expired"} is refused with "content-type=video/mp4, bytes=19". A body that is not
  // UTF-8 has no snippet and skips these checks.
  if (snippet) {
    std::string_view start = skip_bom_and_white_space(*snippet);
    if (!start.empty() && (start.front() == '{' || start.front() == '[')) return text_refusal();
    if (sniff_html_body(*snippet) || looks_like_plain_text(*snippet)) return text_refusal();
  }
  // The header as the codec reads it: what the image commands decode later. The probe reads on to
  // the first image data (a PNG's first IDAT, a JPEG's start of scan), so a body cut short after
  // its header is refused here, and fetched again, rather than kept as the result.
  if (kind == "image" && !codec::probe_dimensions(codec::as_bytes(body)))
    return refusal_text("decodable image", content_type, body.size());
  return std::nullopt;
}

// Gives the media or one text that names the kind and the display name; an unsupported route is
// the exception, as its text is passed on alone.
std::expected<RemoteMedia, std::string> download_remote_media(const DownloadRequest& request,
                                                              const DownloadEnvironment& env,
                                                              network::ClientCache& clients) {
  std::string_view kind = request.kind;
  std::string name = remote_media_display_name(request.url);
  auto requested = parse_remote_media_url(request.url);
  if (!requested)
    return std::unexpected(fmt::format("Remote {} materialize failed via invalid route for {}: {}",
                                       kind, name, requested.error()));
  network::Route route = network::Route::System;
  if (request.network) {
    auto parsed = parse_media_network_route(request.network->route);
    if (!parsed) return std::unexpected(parsed.error());
    route = *parsed;
  }
  std::string_view label = network::route_name(route);
  // label is in use from here on, so the route must have been parsed before the headers are
  // checked.
  if (auto refused = invalid_caller_header(request.headers))
    return std::unexpected(
        fmt::format("Remote {} materialize failed via {} for {}: {}", kind, label, name, *refused));

  auto client = clients.client(
      route, request.network ? request.network->custom_proxy_url : std::optional<std::string>());
  if (!client) return std::unexpected(media_client_failure(route, client.error()));

  // The client is used through the cache's handle, which stays in this function until both rounds
  // are over.
  auto first = fetch_remote_media(**client, route, label, request, *requested, env);
  if (first) return first.value();
  // Routes chosen as direct or custom-proxy are not replaced by another. The system route ends
  // here too if its last failure, such as a 404 or 429, does not allow the fallback.
  if (route != network::Route::System || !first.error().fallback)
    return std::unexpected(fmt::format("Remote {} materialize failed via {} for {}: {}", kind,
                                       label, name, first.error().text));
  auto no_proxy = clients.client(network::Route::Direct);
  if (!no_proxy)
    return std::unexpected(
        fmt::format("Remote {} download failed for {}: default route {}; no-proxy route "
                    "unavailable: {}",
                    kind, name, first.error().text,
                    media_client_failure(network::Route::Direct, no_proxy.error())));
  // A full second round with its own count of tries, so a download can take up to twice
  // kMaxMediaAttemptsPerRoute. The label "no-proxy" sets its messages apart from those of a direct
  // route that the caller chose.
  auto second =
      fetch_remote_media(**no_proxy, network::Route::Direct, "no-proxy", request, *requested, env);
  if (second) return second.value();
  return std::unexpected(
      fmt::format("Remote {} download failed for {}: default route {}; no-proxy route {}", kind,
                  name, first.error().text, second.error().text));
}

}  // namespace velmora::media
