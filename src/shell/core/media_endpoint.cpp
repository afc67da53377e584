#include "shell/core/media_endpoint.hpp"

#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include "base/log.hpp"
#include "shell/core/asset_protocol.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

constexpr std::string_view kTarget = "velmora_lib::shell::media";
// A body is handed to the connection in pieces of this size, so a large file is never held whole.
constexpr std::size_t kMediaChunkBytes = 256 * 1024;

// Two random UUIDs from getrandom(2) without their hyphens: 64 hexadecimal digits, 244 random bits.
std::string new_secret() {
  std::string secret = new_uuid_v4() + new_uuid_v4();
  secret.erase(std::remove(secret.begin(), secret.end(), '-'), secret.end());
  return secret;
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void refuse(httplib::Response& res, const char* why) {
  res.status = 403;
  res.set_content(why, "text/plain");
}

}  // namespace

class MediaEndpoint::Impl {
 public:
  Impl(std::vector<std::string> scope, const AppPaths& paths, std::string page_origin)
      : scope_(std::move(scope), paths),
        page_origin_(std::move(page_origin)),
        secret_(new_secret()) {}

  std::expected<void, std::string> start() {
    server_.set_tcp_nodelay(true);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      handle(const_cast<httplib::Request&>(req), res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return std::unexpected(std::string("cannot bind a loopback port for media"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    return {};
  }

  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string base_url() const { return origin() + "/" + secret_ + "/"; }

 private:
  void handle(httplib::Request& req, httplib::Response& res) {
    // The server would answer ranges on its own; the asset protocol's own answer holds instead.
    req.ranges.clear();
    const std::string host = req.get_header_value("Host");
    const std::string port = std::to_string(port_);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      log::debug(kTarget, "media request with a foreign host refused");
      return refuse(res, "foreign host");
    }
    // The raw target, still percent-encoded: "/<secret>/<encoded path>[?query]".
    std::string_view target = req.target;
    target = target.substr(0, target.find_first_of("?#"));
    const std::size_t secret_end = 1 + secret_.size();
    if (target.size() <= secret_end || target[secret_end] != '/' ||
        !same_text(target.substr(1, secret_.size()), secret_)) {
      log::debug(kTarget, "media request without the run's secret refused");
      return refuse(res, "forbidden");
    }
    std::string_view url_path = target.substr(secret_end);
    std::optional<std::string> range;
    if (req.has_header("Range")) range = req.get_header_value("Range");
    SchemeResponse answer = serve_local_asset(scope_, url_path, range, page_origin_);
    log::debug(kTarget, "media {} {} range {} -> {}", req.method, log::escaped(url_path),
               range ? log::escaped(*range) : std::string("none"), answer.status);

    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name.c_str(), value);
    const std::uint64_t length = answer.body_length();
    if (length == 0) {
      if (!answer.content_type.empty()) res.set_header("Content-Type", answer.content_type);
      return;
    }
    auto body = std::make_shared<SchemeResponse>(std::move(answer));
    res.set_content_provider(
        static_cast<std::size_t>(length), body->content_type,
        [body](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
          auto bytes = body->read_body(offset, std::min(want, kMediaChunkBytes));
          if (!bytes || bytes->empty()) {
            log::warn(kTarget, "reading a media body failed: {}",
                      bytes ? std::string("the file ended early") : bytes.error());
            return false;
          }
          return sink.write(bytes->data(), bytes->size());
        });
  }

  AssetScope scope_;
  std::string page_origin_;
  std::string secret_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

std::expected<std::unique_ptr<MediaEndpoint>, std::string> MediaEndpoint::start(
    std::vector<std::string> scope, AppPaths paths, std::string page_origin) {
  auto impl = std::make_unique<Impl>(std::move(scope), paths, std::move(page_origin));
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
