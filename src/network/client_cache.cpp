/*
 * Hands out HTTP clients by route. The system and direct routes each go through a Slot that is
 * filled once and then shared, while a custom proxy URL is trimmed, validated and built into a new
 * client on every call, without touching the slots. All clients come from the one `builder_`, and
 * its errors are returned as NotBuilt.
 */
#include "network/client_cache.hpp"

#include "network/proxy_url.hpp"
#include "util/utf8.hpp"

namespace velmora::network {
namespace {

// The proxy URL of a "custom-proxy" route, trimmed; nothing when it is absent or blank.
std::optional<std::string_view> given_proxy_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string_view trimmed = utf8::trim_white_space(*url);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

ClientCache::ClientCache(http::ClientOptions options)
    : builder_([options = std::move(options)](http::Proxy proxy) {
        http::ClientOptions with_proxy = options;
        with_proxy.proxy = std::move(proxy);
        return std::expected<http::Client, std::string>(http::Client(std::move(with_proxy)));
      }) {}

ClientCache::ClientCache(Builder builder) : builder_(std::move(builder)) {}

std::expected<SharedClient, std::string> ClientCache::build(http::Proxy proxy) const {
  auto built = builder_(std::move(proxy));
  if (!built) return std::unexpected(std::move(built.error()));
  return std::make_shared<const http::Client>(std::move(*built));
}

std::expected<SharedClient, ClientFailure> ClientCache::shared(Slot& slot, http::Proxy proxy) {
  // Callers that arrive during the first build wait for it and then read the same value. If the
  // builder throws, the flag stays unset and the next call builds again.
  std::call_once(slot.once, [&] { slot.value = build(std::move(proxy)); });
  // The error is copied, not moved, because later callers read it from the same slot.
  if (!slot.value)
    return std::unexpected(ClientFailure{ClientFailure::Kind::NotBuilt, slot.value.error()});
  return *slot.value;
}

std::expected<SharedClient, ClientFailure> ClientCache::client(
    Route route, const std::optional<std::string>& proxy_url) {
  switch (route) {
    case Route::System:
      return shared(system_, http::Proxy::system());
    case Route::Direct:
      return shared(direct_, http::Proxy::none());
    case Route::CustomProxy:
      break;
  }
  auto given = given_proxy_url(proxy_url);
  if (!given) return std::unexpected(ClientFailure{ClientFailure::Kind::NoProxyUrl, {}});
  auto proxy = validate_custom_proxy_url(*given);
  if (!proxy)
    return std::unexpected(
        ClientFailure{ClientFailure::Kind::BadProxyUrl, std::move(proxy.error())});
  auto built = build(std::move(*proxy));
  if (!built)
    return std::unexpected(ClientFailure{ClientFailure::Kind::NotBuilt, std::move(built.error())});
  return std::move(*built);
}

}  // namespace velmora::network
