// The network routes: their words, the check of a user-given proxy URL, and the clients of each
// route (shared ones built once, a custom-proxy one per caller).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "network/client_cache.hpp"
#include "network/proxy_url.hpp"
#include "network/route.hpp"

namespace velmora::network {
namespace {

TEST(NetworkRoute, WordsAndTheInterfaceForm) {
  for (Route route : {Route::System, Route::Direct, Route::CustomProxy})
    EXPECT_EQ(route_named(route_name(route)), route);

  // A stored route is one of the three words exactly; the interface form is trimmed, and blank
  // means "system".
  struct Case {
    std::string_view text;
    std::optional<Route> named;
    std::expected<Route, std::string_view> parsed;
  } cases[] = {
      {"system", Route::System, Route::System},
      {"custom-proxy", Route::CustomProxy, Route::CustomProxy},
      {" direct\n", std::nullopt, Route::Direct},
      {"", std::nullopt, Route::System},
      {" \t ", std::nullopt, Route::System},
      {"System", std::nullopt, std::unexpected("System")},
      {"  proxy ", std::nullopt, std::unexpected("proxy")},
      {"custom proxy", std::nullopt, std::unexpected("custom proxy")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_named(c.text), c.named) << c.text;
    EXPECT_EQ(parse_route(c.text), c.parsed) << c.text;
  }
}

TEST(NetworkRoute, ProxyUrlCheck) {
  const std::string invalid = "customProxyUrl must be a valid HTTP or HTTPS URL";
  const std::string scheme = "customProxyUrl must use http:// or https:// and include a host";
  const std::string refused = "customProxyUrl could not be configured";
  // The answer: the proxy URL the client is handed (the normal form), or the refusal.
  struct Case {
    std::string_view url;
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"http://proxy.lan:3128", "http://proxy.lan:3128/"},
      {"HTTP://User:Pw@Proxy.LAN:80", "http://User:Pw@proxy.lan/"},
      {"https://proxy:443/p?q", "https://proxy/p?q"},
      {"http://[0:0::1]:3128", "http://[::1]:3128/"},
      {"http://%70roxy:3128", "http://proxy:3128/"},
      {"http:proxy:1", "http://proxy:1/"},
      {"http://a~b", "http://a~b/"},
      {"not a url", std::unexpected(invalid)},
      {"http://", std::unexpected(invalid)},
      {"http://u@/", std::unexpected(invalid)},
      {"socks5://127.0.0.1:1080", std::unexpected(scheme)},
      {"ftp://proxy", std::unexpected(scheme)},
      {"localhost:8080", std::unexpected(scheme)},
      {"file:///x", std::unexpected(scheme)},
      // Host names that a URL may hold but libcurl refuses.
      {"http://proxy!lan:3128", std::unexpected(refused)},
      {"http://a,b", std::unexpected(refused)},
  };
  for (const auto& c : cases) {
    auto proxy = validate_custom_proxy_url(c.url);
    if (!c.answer) {
      EXPECT_EQ(proxy.error(), c.answer.error()) << c.url;
      continue;
    }
    ASSERT_TRUE(proxy) << c.url << ": " << proxy.error();
    EXPECT_EQ(proxy->kind, http::Proxy::Kind::Custom) << c.url;
    EXPECT_EQ(proxy->url, *c.answer) << c.url;
  }
}

// A builder that counts its builds and fails for the kind of proxy the test says.
struct CountingBuilder {
  std::atomic<int> built{0};
  std::optional<http::Proxy::Kind> failing;

  ClientCache::Builder builder() {
    return [this](http::Proxy proxy) -> std::expected<http::Client, std::string> {
      ++built;
      if (failing == proxy.kind) return std::unexpected(std::string("no sockets"));
      http::ClientOptions options;
      options.proxy = std::move(proxy);
      return http::Client(std::move(options));
    };
  }
};

TEST(NetworkClients, SharedClientsAreBuiltOnceAndAFailureIsKept) {
  CountingBuilder counting;
  counting.failing = http::Proxy::Kind::None;
  ClientCache cache(counting.builder());

  auto system = cache.client(Route::System, "::not a proxy::");  // ignored off "custom-proxy"
  ASSERT_TRUE(system);
  EXPECT_EQ((*system)->options().proxy.kind, http::Proxy::Kind::System);
  EXPECT_EQ(*cache.client(Route::System), *system);
  for (int i = 0; i < 2; ++i) {
    auto direct = cache.client(Route::Direct);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, ClientFailure::Kind::NotBuilt);
    EXPECT_EQ(direct.error().text, "no sockets");
  }
  EXPECT_EQ(counting.built, 2);
}

TEST(NetworkClients, ACustomProxyClientIsBuiltForEachCaller) {
  CountingBuilder counting;
  ClientCache cache(counting.builder());
  auto first = cache.client(Route::CustomProxy, " HTTP://Proxy.lan:3128 ");
  auto second = cache.client(Route::CustomProxy, "http://proxy.lan:3128");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ((*first)->options().proxy.url, "http://proxy.lan:3128/");
  EXPECT_EQ(counting.built, 2);

  struct Case {
    std::optional<std::string> url;
    ClientFailure::Kind kind;
    std::string text;
  } refusals[] = {
      {std::nullopt, ClientFailure::Kind::NoProxyUrl, ""},
      {" \t", ClientFailure::Kind::NoProxyUrl, ""},
      {"socks5://proxy:1080", ClientFailure::Kind::BadProxyUrl,
       "customProxyUrl must use http:// or https:// and include a host"},
  };
  for (const auto& c : refusals) {
    auto client = cache.client(Route::CustomProxy, c.url);
    ASSERT_FALSE(client) << c.url.value_or("(none)");
    EXPECT_EQ(client.error().kind, c.kind) << c.url.value_or("(none)");
    EXPECT_EQ(client.error().text, c.text) << c.url.value_or("(none)");
  }
  EXPECT_EQ(counting.built, 2);  // a refused proxy URL builds nothing

  counting.failing = http::Proxy::Kind::Custom;
  auto unbuilt = cache.client(Route::CustomProxy, "http://proxy.lan:3128");
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().kind, ClientFailure::Kind::NotBuilt);
  EXPECT_EQ(unbuilt.error().text, "no sockets");
}

TEST(NetworkClients, ConcurrentFirstUsersShareOneClient) {
  std::atomic<int> built{0};
  ClientCache cache([&](http::Proxy proxy) -> std::expected<http::Client, std::string> {
    ++built;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // others arrive meanwhile
    http::ClientOptions options;
    options.proxy = std::move(proxy);
    return http::Client(std::move(options));
  });
  std::vector<SharedClient> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen)
    threads.emplace_back([&cache, &slot] { slot = cache.client(Route::Direct).value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(built, 1);
  for (const auto& client : seen) EXPECT_EQ(client, seen.front());
}

}  // namespace
}  // namespace velmora::network
