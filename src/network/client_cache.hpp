#pragma once
// The HTTP clients of the network routes: one shared client each for "system" and "direct", built
// on first use and kept for the process, and a client of its own for every "custom-proxy" request.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/route.hpp"
#include "util/http_client.hpp"

namespace velmora::network {

// Why a route has no client; each caller words its own message.
struct ClientFailure {
  enum class Kind {
    NoProxyUrl,   // "custom-proxy" without a proxy URL, or with only blanks
    BadProxyUrl,  // refused by validate_custom_proxy_url; `text` is its message
    NotBuilt,     // the builder failed; `text` is its description
  };
  Kind kind;
  std::string text;
};

// A client handle: every holder uses the same client (and its connection pool), which lives as
// long as its last holder.
using SharedClient = std::shared_ptr<const http::Client>;

class ClientCache {
 public:
  // Builds the client of one proxy setting. The builder made from client options never fails, so
  // a route has no client only when its proxy URL is missing or bad; tests give failing builders.
  using Builder = std::function<std::expected<http::Client, std::string>(http::Proxy)>;

  // Clients with these options, each with the proxy of its route.
  explicit ClientCache(http::ClientOptions options);
  explicit ClientCache(Builder builder);

  // The client of a route. "system" and "direct" share one client each, built by the first call
  // that needs it; a failed build is kept and answered to every later call, never tried again.
  // "custom-proxy" builds a new client through the checked, trimmed `proxy_url` for this caller
  // alone; `proxy_url` is looked at on that route only. Safe to call from many threads at once.
  std::expected<SharedClient, ClientFailure> client(
      Route route, const std::optional<std::string>& proxy_url = std::nullopt);

 private:
  struct Slot {
    std::once_flag once;
    std::expected<SharedClient, std::string> value;
  };
  std::expected<SharedClient, std::string> build(http::Proxy proxy) const;
  std::expected<SharedClient, ClientFailure> shared(Slot& slot, http::Proxy proxy);

  Builder builder_;
  Slot system_;
  Slot direct_;
};

}  // namespace velmora::network
