#include "shell/core/media_endpoint.hpp"

#include "base/log.hpp"
#include "shell/core/asset_protocol.hpp"
#include "shell/core/limits.hpp"
#include "shell/core/scheme_reply.hpp"
#include "shell/loopback_http/server.hpp"
#include "util/secret.hpp"

namespace velmora {
namespace {

constexpr std::string_view kTarget = "velmora_lib::shell::media";
// Random bytes of the secret in the path: 64 hexadecimal digits.
constexpr std::size_t kSecretBytes = 32;
// The media player sends no bodies; a small one is read and dropped with its answer.
constexpr http1::ServerLimits kLimits{.max_request_body = kMaxMediaRequestBodyBytes,
                                      .max_bodies_in_flight = kMaxMediaBodiesInFlightBytes};

http1::Reply forbidden(const char* why) {
  http1::Reply reply;
  reply.status = 403;
  reply.content_type = "text/plain";
  reply.body = why;
  return reply;
}

}  // namespace

// The endpoint's one route on the loopback transport. A request without the secret or with a
// foreign Host is refused on its head, and its connection ends.
class MediaEndpoint::Impl : public http1::Handler {
 public:
  Impl(std::vector<std::string> scope, const AppPaths& paths, std::string page_origin,
       std::string secret)
      : scope_(std::move(scope), paths),
        page_origin_(std::move(page_origin)),
        secret_(std::move(secret)),
        server_(*this, kLimits) {}

  std::expected<void, std::string> start() {
    auto bound = server_.bind(0);
    if (!bound) return std::unexpected(std::string("cannot bind a loopback port for media"));
    port_ = *bound;
    server_.start();
    return {};
  }

  void stop() { server_.stop(); }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string base_url() const { return origin() + "/" + secret_ + "/"; }

  // The secret is in the request line: a connection without it is refused before its head has
  // come (so it cannot hold a place while it sends one), and one with it is no longer counted
  // among the connections that have shown nothing.
  std::optional<http1::Reply> admit_line(std::string_view, std::string_view target,
                                         bool& proven) override {
    if (!secret_path(target)) {
      log::debug(kTarget, "media request without the run's secret refused");
      return forbidden("forbidden");
    }
    proven = true;
    return std::nullopt;
  }

  std::optional<http1::Reply> admit(const http1::RequestHead& request, http1::Fields&) override {
    const std::string host = request.header_or_empty("host");
    const std::string port = std::to_string(port_);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      log::debug(kTarget, "media request with a foreign host refused");
      return forbidden("foreign host");
    }
    // The raw target, still percent-encoded: "/<secret>/<encoded path>[?query]".
    if (!secret_path(request.target)) {
      log::debug(kTarget, "media request without the run's secret refused");
      return forbidden("forbidden");
    }
    return std::nullopt;
  }

  void serve(http1::Request request, http1::Responder responder) override {
    const std::string& method = request.head.method;
    if (method != "GET" && method != "HEAD") return responder.reply(http1::Reply{.status = 404});
    std::optional<std::string> range;
    if (auto r = request.head.header("range")) range = std::string(*r);
    std::string url_path(*secret_path(request.head.target));
    responder.work(
        [this, responder, method, range = std::move(range), url_path = std::move(url_path)] {
          // Every range is answered whole, read from the file a piece at a time as it is sent:
          // the media player asks for a range once and does not ask again for what a shorter
          // answer left out.
          SchemeResponse answer =
              serve_local_asset(scope_, url_path, range, page_origin_, kWholeAssetRanges);
          log::debug(kTarget, "media {} {} range {} -> {}", method, log::escaped(url_path),
                     range ? log::escaped(*range) : std::string("none"), answer.status);
          responder.reply(scheme_reply(std::move(answer)));
        });
  }

  void body_failed(std::string_view why) override {
    log::warn(kTarget, "reading a media body failed: {}", why);
  }

 private:
  // The file's encoded path ("/<encoded path>") when `target` starts with the secret.
  std::optional<std::string_view> secret_path(std::string_view target) const {
    target = target.substr(0, target.find_first_of("?#"));
    const std::size_t secret_end = 1 + secret_.size();
    if (target.size() <= secret_end || target[secret_end] != '/' ||
        !same_secret(target.substr(1, secret_.size()), secret_))
      return std::nullopt;
    return target.substr(secret_end);
  }

  AssetScope scope_;
  std::string page_origin_;
  std::string secret_;
  int port_ = 0;
  http1::Server server_;  // last: stopped and destroyed before the members above
};

std::expected<std::unique_ptr<MediaEndpoint>, std::string> MediaEndpoint::start(
    std::vector<std::string> scope, AppPaths paths, std::string page_origin) {
  auto secret = new_random_secret(kSecretBytes);
  if (!secret)
    return std::unexpected("cannot create the media endpoint's secret: " + secret.error());
  auto impl =
      std::make_unique<Impl>(std::move(scope), paths, std::move(page_origin), std::move(*secret));
  if (auto started = impl->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<MediaEndpoint>(new MediaEndpoint(std::move(impl)));
}

MediaEndpoint::MediaEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MediaEndpoint::~MediaEndpoint() {
  stop();
}
int MediaEndpoint::port() const {
  return impl_->port();
}
std::string MediaEndpoint::origin() const {
  return impl_->origin();
}
std::string MediaEndpoint::base_url() const {
  return impl_->base_url();
}
void MediaEndpoint::stop() {
  impl_->stop();
}

std::string allow_media_origin(std::string html, std::string_view origin) {
  const auto policy = html.find("Content-Security-Policy");
  if (policy == std::string::npos) return html;
  const auto content = html.find("content=", policy);
  const auto meta_end = html.find('>', policy);
  if (content == std::string::npos || content + 9 > meta_end) return html;
  const char quote = html[content + 8];
  if (quote != '"' && quote != '\'') return html;
  const auto directive = html.find("media-src", content);
  if (directive == std::string::npos || directive > meta_end) return html;
  const auto end = html.find_first_of(std::string(";") + quote, directive);
  if (end == std::string::npos || end > meta_end) return html;
  html.insert(end, " " + std::string(origin));
  return html;
}

}  // namespace velmora
