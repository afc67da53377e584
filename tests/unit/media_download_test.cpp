// The guarded media download against real loopback servers: routes, the local-address guard,
// redirects, caller headers, retries and fallback, caps, the content check, a real proxy
// (tinyproxy) and, in network namespaces of the test's own, names that resolve to other hosts and
// the addresses of this host.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "commands/image/media/media_sources.hpp"
#include "commands/image/media/remote_download.hpp"
#include "support/child_process.hpp"
#include "support/descriptor_limit.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "support/mock_http.hpp"
#include "support/peer_namespace.hpp"
#include "support/scoped_env.hpp"
#include "util/ascii_case.hpp"

namespace velmora::media {
namespace {

using namespace std::chrono_literals;
using test::MockHttpServer;
using test::MockReply;

// A real PNG, as the download checks an image's header with the codec; zero bytes after it fill
// it up to `total`.
std::string png_bytes(std::size_t total = 64) {
  std::string png = test::make_png(37, 21, 6, 8);
  // Padding goes after the complete image, so the header stays valid at every size. A total below
  // the image's own length leaves it uncut.
  if (total > png.size()) png.append(total - png.size(), '\0');
  return png;
}

// The default body is a decodable PNG, so a reply made without arguments passes the download's
// content check.
MockReply image_reply(std::string body = png_bytes()) {
  MockReply r;
  r.status = 200;
  r.body = std::move(body);
  r.content_type = "image/png";
  return r;
}

MockReply status_reply(int status) {
  return MockReply::text(status, "failure");
}

// The location is sent exactly as given, which lets the tests use relative, malformed and
// non-ASCII targets.
MockReply redirect(std::string location, int status = 302) {
  MockReply r = MockReply::text(status, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Every proxy variable cleared, so that the system route goes straight to the server.
struct NoSystemProxy {
  test::ScopedEnv env;
  NoSystemProxy() {
    for (auto name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                      "no_proxy", "NO_PROXY"})
      env.set(name, std::nullopt);
  }
};

// Each test gets its own server, name table, pause record and client cache. The download runs in
// the test's thread against these, with name lookup and pauses replaced by the two functions in
// env_, so a test steers it by filling names_ or queueing replies and then reads pauses_ and the
// server's request list.
class MediaDownload : public ::testing::Test {
 protected:
  // An absent network means that no origin is configured, so the guard has nothing that would let
  // the loopback server through.
  std::expected<RemoteMedia, std::string> fetch(const std::string& url,
                                                std::optional<MediaNetworkRouteDto> network,
                                                std::optional<MediaHeaders> headers = {},
                                                std::string_view kind = "image") {
    DownloadRequest request{url, "image/*", kind, std::move(headers), std::move(network)};
    return download_remote_media(request, env_, clients_);
  }
  // Takes the configured origin before the proxy, while the DTO is filled with the proxy before
  // the origin. Both are optional strings, so a swap would compile without a complaint.
  MediaNetworkRouteDto route(std::string route, std::optional<std::string> origin = {},
                             std::optional<std::string> proxy = {}) {
    return {std::move(route), std::move(proxy), std::move(origin)};
  }
  // The usual route of these tests: the mock server listens on loopback and would be refused if
  // its origin were not the configured one.
  MediaNetworkRouteDto provider() { return route("system", server_.origin()); }

  // Declared first, so the proxy variables are gone before the server and the clients below are
  // constructed.
  NoSystemProxy no_proxy_;
  MockHttpServer server_;
  std::vector<std::chrono::milliseconds> pauses_;
  // Host names and the addresses they resolve to. A name that is missing here counts as
  // unresolvable, so no test depends on real DNS.
  std::map<std::string, std::vector<std::string>> names_;
  network::ClientCache clients_{media_client_options()};
  // Both functions read the fixture's members at the time of the call, so a test may add names
  // after construction. Pauses are only written down, which keeps tests with several attempts
  // fast.
  DownloadEnvironment env_{
      [this](const std::string& host, int) -> std::optional<std::vector<std::string>> {
        auto it = names_.find(host);
        if (it == names_.end()) return std::nullopt;
        return it->second;
      },
      [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); }, std::nullopt};
};

TEST_F(MediaDownload, RoutesAndLocalGuard) {
  // One queued reply is enough for the several fetches below, as the server goes on answering with
  // the last reply queued for a path.
  server_.enqueue("GET", "/view", image_reply());
  std::string url = server_.origin() + "/view";
  names_["provider.test"] = {"127.0.0.1"};
  const std::string rejected =
      "Remote image materialize failed via system for 127.0.0.1/view: system route rejected "
      "unconfigured local remote image 127.0.0.1/view";
  struct Case {
    std::string url;
    std::optional<MediaNetworkRouteDto> network;
    std::optional<std::string> error;  // nothing: fetched
  } cases[] = {
      {url, std::nullopt, rejected},
      {url, provider(), std::nullopt},
      {url, route("  ", server_.origin() + "/any/base"), std::nullopt},
      {url, route("system", "http://127.0.0.1:9000"), rejected},
      {url, route("system", "http://provider.test:" + std::to_string(server_.port())), rejected},
      {url, route("System", server_.origin()), "Unsupported media network route: System"},
      {url, route("direct", server_.origin()), std::nullopt},
      {url, route("custom-proxy", server_.origin(), "   "),
       "custom-proxy media route requires customProxyUrl"},
      {url, route("custom-proxy", server_.origin(), "socks5://127.0.0.1:1080"),
       "customProxyUrl must use http:// or https:// and include a host"},
      {"ftp://h/x.png", std::nullopt,
       "Remote image materialize failed via invalid route for h/x.png: Remote media URL must use "
       "HTTP or HTTPS and include a host"},
      {"http://LOCALHOST:1/a.png", std::nullopt,
       "Remote image materialize failed via system for localhost/a.png: system route rejected "
       "unconfigured local remote image localhost/a.png"},
      {"http://x.localhost:1/a.png", std::nullopt,
       "Remote image materialize failed via system for x.localhost/a.png: system route rejected "
       "unconfigured local remote image x.localhost/a.png"},
      {"http://[::1]:1/a.png", std::nullopt,
       "Remote image materialize failed via system for [::1]/a.png: system route rejected "
       "unconfigured local remote image [::1]/a.png"},
      {"http://[::ffff:10.0.0.1]:1/a.png", std::nullopt,
       "Remote image materialize failed via system for [::ffff:a00:1]/a.png: system route "
       "rejected unconfigured local remote image [::ffff:a00:1]/a.png"},
      {"http://0.1.2.3:1/a.png", std::nullopt,
       "Remote image materialize failed via system for 0.1.2.3/a.png: system route rejected "
       "unconfigured local remote image 0.1.2.3/a.png"},
  };
  for (const auto& c : cases) {
    // Requests add up over the whole table, so each case is measured against the count just before
    // it.
    std::size_t before = server_.request_count();
    auto r = fetch(c.url, c.network);
    if (c.error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), *c.error) << c.url;
      EXPECT_EQ(server_.request_count(), before) << c.url;
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(r->bytes, png_bytes());
      EXPECT_EQ(r->content_type, "image/png");
    }
  }
  // Refusals by the guard and bad settings are final: no case was tried a second time.
  EXPECT_TRUE(pauses_.empty());

  // The last request comes from the direct case, the last one in the table that is fetched.
  auto sent = server_.requests().back();
  EXPECT_EQ(sent.header("accept"), "image/*");
  EXPECT_EQ(sent.header("accept-encoding"), "identity");
  EXPECT_EQ(sent.header("user-agent"), "Velmora/1.0");
}

TEST_F(MediaDownload, NamesThatResolveLocallyOrNotAtAll) {
  server_.enqueue("GET", "/a.png", image_reply());
  std::string port = std::to_string(server_.port());
  // One public address first and a loopback one second: the name is local.
  names_["rebind.test"] = {"1.2.3.4", "127.0.0.1"};
  // A name is refused as soon as one of its addresses is local, since a client could connect to
  // either of them.
  auto r = fetch("http://rebind.test:" + port + "/a.png", route("system"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Remote image materialize failed via system for rebind.test/a.png: system route "
            "rejected unconfigured local remote image rebind.test/a.png");
  // A name the guard cannot resolve is never handed to the client to resolve on its own.
  auto unresolved = fetch("http://nowhere.test:" + port + "/a.png", route("direct"));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(),
            "Remote image materialize failed via direct for nowhere.test/a.png: direct route "
            "attempt 3 failed to send remote image request for nowhere.test/a.png: network "
            "failure [connect/tls]");
  // The unresolved name is treated as a failed connection and so is tried three times, with a
  // pause after the first and second attempt. The refused name before it added no pause.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{350ms, 700ms}));
  // Both URLs carry the mock server's own port, so a connection to loopback would show up in this
  // count.
  EXPECT_EQ(server_.request_count(), 0u);
}

// "localhost" and its subdomains are refused by name on every route, with trailing dots too: a
// proxy would take the name as it stands and reach its own host, and the system resolver does
// not know the dotted forms, which so escape a check of what the name resolves to.
TEST_F(MediaDownload, LocalhostNamesOnEveryRoute) {
  test::ScopedEnv env;
  // The mock server stands in for the proxy as well as the target, so a request that slipped
  // through would be counted whether it came by the system proxy, the custom proxy or directly.
  env.set("http_proxy", server_.origin());
  server_.enqueue("GET", "/a.png", image_reply());
  const std::string port = std::to_string(server_.port());
  for (std::string name : {"localhost", "a.localhost", "localhost.", "a.localhost.", "LOCALHOST.",
                           "a.b.localhost.."}) {
    for (std::string label : {"system", "direct", "custom-proxy"}) {
      auto r = fetch("http://" + name + ":" + port + "/a.png",
                     route(label, std::nullopt, server_.origin()));
      // Errors show the name in lower case with its trailing dots kept, so "LOCALHOST." becomes
      // "localhost./a.png".
      std::string shown = ascii_lower(name) + "/a.png";
      ASSERT_FALSE(r) << name << " via " << label;
      EXPECT_EQ(r.error(), "Remote image materialize failed via " + label + " for " + shown + ": " +
                               label + " route rejected unconfigured local remote image " + shown);
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// When this host's interface list cannot be read every address counts as local. A refusal that
// only this makes says so, with the system's reason; an address that is local in any case keeps
// the words for a local address.
TEST_F(MediaDownload, InterfaceListThatCannotBeRead) {
  names_["public.test"] = {"1.2.3.4", "2a00::7"};
  names_["mixed.test"] = {"1.2.3.4", "10.0.0.1"};
  // EMFILE in the system's words: "Too many open files".
  const std::string unreadable = "this host's network interface list could not be read (" +
                                 std::generic_category().message(EMFILE) +
                                 "), so every address counts as local";
  // The name is repeated inside `why` by the callers, as the messages name the image once in the
  // prefix and once in the reason.
  auto refused = [](const std::string& name, const std::string& why) {
    return "Remote image materialize failed via system for " + name + ": system route " + why;
  };
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://1.2.3.4:1/a.png",
       refused("1.2.3.4/a.png", "rejected remote image 1.2.3.4/a.png: " + unreadable)},
      {"http://[2a00::7]:1/a.png",
       refused("[2a00::7]/a.png", "rejected remote image [2a00::7]/a.png: " + unreadable)},
      {"http://public.test:1/a.png",
       refused("public.test/a.png", "rejected remote image public.test/a.png: " + unreadable)},
      {"http://mixed.test:1/a.png",
       refused("mixed.test/a.png", "rejected unconfigured local remote image mixed.test/a.png")},
      {"http://127.0.0.1:1/a.png",
       refused("127.0.0.1/a.png", "rejected unconfigured local remote image 127.0.0.1/a.png")},
  };
  ASSERT_TRUE(clients_.client(network::Route::System));  // built while descriptors can be had
  // The undefined-behaviour sanitizer first meets a polymorphic type through a pipe, which the
  // limit would refuse: the refusals that need no interface list (the last two cases, whose words
  // are the same either way) and the system's words for the failure above come first.
  for (const auto& c : std::span(cases).last(2)) {
    auto r = fetch(c.url, route("system"));
    EXPECT_EQ(r ? std::string("fetched") : r.error(), c.error);
  }
  {
    // The limit lives only in this block. The server and the client need descriptors again for the
    // redirect test that follows.
    test::DescriptorLimit limit;
    limit.exhaust();
    // The address check itself fails closed: a public address counts as local while the list
    // cannot be read.
    EXPECT_TRUE(is_local_ip_address("1.2.3.4"));
    for (const auto& c : cases) {
      auto r = fetch(c.url, route("system"));
      EXPECT_EQ(r ? std::string("fetched") : r.error(), c.error);
    }
  }

  // The configured local service redirects to a public address, and the list can be read for the
  // first hop but not for the redirect's target.
  server_.enqueue("GET", "/bounce", redirect("http://1.2.3.4:1/b.png"));
  {
    test::DescriptorLimit limit;
    // The hook runs when the first request arrives, thus after the first hop was checked and
    // connected. Exhausting the descriptors any earlier would make the first hop fail instead of
    // the redirect's target.
    server_.on_request([&limit](const test::MockRequest&) { limit.exhaust(); });
    auto r = fetch(server_.origin() + "/bounce", provider());
    // The hook holds a reference to `limit`, which dies at the end of this block, so it has to be
    // removed first.
    server_.on_request(nullptr);
    EXPECT_EQ(r ? std::string("fetched") : r.error(),
              refused("127.0.0.1/bounce",
                      "rejected redirect for remote image 127.0.0.1/bounce: " + unreadable));
  }
  // Only /bounce was requested; the redirect was refused before anything was sent to its target.
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(MediaDownload, RetriesAndFallback) {
  std::string url = server_.origin() + "/img.png";
  // One queued 503 answers each of the attempts that follow.
  server_.enqueue("GET", "/img.png", status_reply(503));
  auto r = fetch(url, provider());
  ASSERT_FALSE(r);
  std::string attempt3 =
      "route attempt 3 returned HTTP 503 Service Unavailable for remote image 127.0.0.1/img.png";
  // When both routes fail, the error joins the last failure of each, so a maintainer of the
  // messages has to keep the two halves in this order.
  EXPECT_EQ(r.error(), "Remote image download failed for 127.0.0.1/img.png: default route system " +
                           attempt3 + "; no-proxy route no-proxy " + attempt3);
  // Three attempts on the system route and three on the no-proxy route that follows it.
  EXPECT_EQ(server_.request_count(), 6u);
  // The pauses start again at 350 ms on the second route, and there is none between the last
  // attempt of the first route and the first of the second.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{350ms, 700ms, 350ms, 700ms}));

  // Shows which statuses are tried again and which lead to the fallback. 429 is repeated but stays
  // on its route, 404 ends at once, and a 503 on the direct route has no other route to fall back
  // to. 599 has no standard reason phrase, so the error carries a placeholder for it.
  struct Case {
    int status;
    std::string route;
    std::size_t requests;
    std::string error;
  } cases[] = {
      {429, "system", 3,
       "Remote image materialize failed via system for 127.0.0.1/img.png: system route attempt 3 "
       "returned HTTP 429 Too Many Requests for remote image 127.0.0.1/img.png"},
      {404, "system", 1,
       "Remote image materialize failed via system for 127.0.0.1/img.png: system route attempt 1 "
       "returned HTTP 404 Not Found for remote image 127.0.0.1/img.png"},
      {503, "direct", 3,
       "Remote image materialize failed via direct for 127.0.0.1/img.png: direct route attempt 3 "
       "returned HTTP 503 Service Unavailable for remote image 127.0.0.1/img.png"},
      {599, "direct", 3,
       "Remote image materialize failed via direct for 127.0.0.1/img.png: direct route attempt 3 "
       "returned HTTP 599 <unknown status code> for remote image 127.0.0.1/img.png"},
  };
  for (const auto& c : cases) {
    // Drops the queued replies and the request count, without which the earlier 503 would still
    // answer and the counts would add up.
    server_.reset();
    server_.enqueue("GET", "/img.png", status_reply(c.status));
    auto failed = fetch(url, route(c.route, server_.origin()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(server_.request_count(), c.requests) << c.status;
  }

  // A failure, then success.
  server_.reset();
  server_.enqueue("GET", "/img.png", status_reply(500));
  server_.enqueue("GET", "/img.png", image_reply());
  EXPECT_TRUE(fetch(url, provider()));
  // The first success ends the attempts: the 500 and the image make two requests, and the fallback
  // route is not used.
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(MediaDownload, RealPausesBetweenAttempts) {
  // Without a replacement function the download sleeps for real, which this test measures.
  env_.sleep = nullptr;
  server_.enqueue("GET", "/img.png", status_reply(503));
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(server_.origin() + "/img.png", route("direct", server_.origin()));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(server_.request_count(), 3u);
  // Two pauses lie between three attempts: 350 ms + 700 ms = 1050 ms. The five seconds on top
  // leave room for a slow machine.
  EXPECT_GE(elapsed, 1050ms);
  EXPECT_LT(elapsed, 1050ms + 5s);
}

TEST_F(MediaDownload, RedirectsAreFollowedByHand) {
  std::string origin = server_.origin();
  // Builds the chain /hop0 to /hop5, each hop pointing to the next by an absolute URL; the last
  // one uses a relative path and status 307 to cover those too.
  for (int i = 0; i < 5; ++i)
    server_.enqueue("GET", "/hop" + std::to_string(i),
                    redirect(origin + "/hop" + std::to_string(i + 1)));
  server_.enqueue("GET", "/hop5", redirect("/final.png", 307));
  server_.enqueue("GET", "/final.png", image_reply());
  // Hop 0 answers with a redirect and so on: five redirects reach /final.png.
  EXPECT_TRUE(fetch(origin + "/hop1", provider()));
  // Starting one hop earlier makes six redirects. The sixth, answered by /hop5, is over the limit,
  // so the error's prefix names the URL asked for and its end names the hop where the download
  // stopped.
  auto too_many = fetch(origin + "/hop0", provider());
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(),
            "Remote image materialize failed via system for 127.0.0.1/hop0: system route "
            "exceeded redirect limit for remote image 127.0.0.1/hop5");

  // Relative targets are resolved against the URL that sent them: "../c/img.png" from /a/b/start
  // gives /a/c/img.png, and "./real.png" from there gives /a/c/real.png.
  server_.enqueue("GET", "/a/b/start", redirect("../c/img.png"));
  server_.enqueue("GET", "/a/c/img.png", redirect("./real.png", 303));
  server_.enqueue("GET", "/a/c/real.png", image_reply());
  EXPECT_TRUE(fetch(origin + "/a/b/start", provider()));

  // A 304 and a Location with bytes outside ASCII both count as a redirect without Location, while
  // a space in the host makes it malformed. The two localhost targets carry the port of the
  // configured server and are refused all the same, as the name differs from 127.0.0.1.
  struct Case {
    MockReply reply;
    std::string error;
  } cases[] = {
      {MockReply::text(304, ""),
       "system route received redirect without Location for remote image 127.0.0.1/odd"},
      {redirect("/caf\xC3\xA9.png"),
       "system route received redirect without Location for remote image 127.0.0.1/odd"},
      {redirect("http://exa mple.com/"),
       "system route received malformed redirect for remote image 127.0.0.1/odd"},
      {redirect("ftp://files.example/x.png"),
       "system route rejected redirect for remote image 127.0.0.1/odd: Remote media URL must use "
       "HTTP or HTTPS and include a host"},
      {redirect("http://localhost:" + std::to_string(server_.port()) + "/x.png"),
       "system route rejected redirect into unconfigured local remote image 127.0.0.1/odd"},
      {redirect("http://a.localhost.:" + std::to_string(server_.port()) + "/x.png"),
       "system route rejected redirect into unconfigured local remote image 127.0.0.1/odd"},
  };
  for (auto& c : cases) {
    server_.reset();
    server_.enqueue("GET", "/odd", c.reply);
    auto r = fetch(origin + "/odd", provider());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Remote image materialize failed via system for 127.0.0.1/odd: " + c.error);
    // A bad redirect is final: it is neither followed nor tried again, and no other route is used.
    EXPECT_EQ(server_.request_count(), 1u);
  }
}

TEST_F(MediaDownload, CallerHeaders) {
  server_.enqueue("GET", "/img.png", image_reply());
  // Names are trimmed and compared without regard to case, and a blank name is dropped. The value
  // "secret value" has to arrive unchanged.
  MediaHeaders headers{{" X-Key ", "secret value"},
                       {" accept-ENCODING ", "gzip"},
                       {"  ", "skipped"},
                       {"Accept", "image/webp"}};
  ASSERT_TRUE(fetch(server_.origin() + "/img.png", provider(), headers));
  auto sent = server_.requests().back();
  EXPECT_EQ(sent.header("x-key"), "secret value");
  // The caller's gzip is overruled, so the server is still asked for an unencoded body.
  EXPECT_EQ(sent.header("accept-encoding"), "identity");
  std::size_t accepts = 0;
  for (const auto& [name, value] : sent.headers) accepts += name == "accept";
  EXPECT_EQ(accepts, 2u);

  // Names that are not tokens and values that would split the request are refused up front.
  for (const auto& [bad, error] : std::initializer_list<std::pair<MediaHeaders, std::string>>{
           {{{"Bad Name", "x"}}, "request header `Bad Name` is not a valid header name"},
           {{{"X-Evil", "a\r\nInjected: 1"}},
            "request header `X-Evil` has a value with CR, LF or NUL"},
           {{{"X-Nul", std::string("a\0b", 3)}},
            "request header `X-Nul` has a value with CR, LF or NUL"}}) {
    server_.reset();
    auto r = fetch(server_.origin() + "/img.png", provider(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Remote image materialize failed via system for 127.0.0.1/img.png: " + error);
    // The check comes before any connection, so a line break in a value cannot reach the wire as a
    // second header.
    EXPECT_EQ(server_.request_count(), 0u);
  }
}

TEST_F(MediaDownload, ByteCapsAndContentCheck) {
  std::string url = server_.origin() + "/big.png";
  const std::string over =
      "Remote image materialize failed via direct for 127.0.0.1/big.png: direct route remote "
      "image exceeded 67108864 byte limit for 127.0.0.1/big.png";
  // The cap has to hold for both ways of sending the body, with chunk_bytes at 0 and with pieces
  // of 1048576 bytes.
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1} << 20}) {
    // The limit is inclusive: 64 × 1048576 = 67108864 bytes are accepted and one byte more is
    // refused.
    for (std::size_t size : {kMaxImageDownloadBytes, kMaxImageDownloadBytes + 1}) {
      server_.reset();
      // The oversized body is still a valid PNG with zeros after it, so the size alone decides the
      // outcome.
      MockReply reply = image_reply(png_bytes(size));
      reply.chunk_bytes = chunk;
      server_.enqueue("GET", "/big.png", reply);
      auto r = fetch(url, route("direct", server_.origin()));
      if (size == kMaxImageDownloadBytes) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->bytes.size(), kMaxImageDownloadBytes);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), over) << "chunked " << chunk;
        // Exceeding the cap is final. A second attempt would only transfer the same large body
        // again.
        EXPECT_EQ(server_.request_count(), 1u);
      }
    }
  }

  server_.reset();
  // The type application/octet-stream says nothing about the content, so the refusal rests on the
  // bytes. The body is 15 + 3 + 7 + 4 = 29 bytes long, the number shown in the error.
  MockReply html = MockReply::text(200, "<!doctype html><p>sign in</p>");
  html.content_type = "application/octet-stream";
  server_.enqueue("GET", "/page.png", html);
  auto refused = fetch(server_.origin() + "/page.png", route("direct", server_.origin()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Remote image materialize failed via direct for 127.0.0.1/page.png: direct route "
            "attempt 3 returned invalid remote image content for 127.0.0.1/page.png: Remote result "
            "did not return image bytes (content-type=application/octet-stream, bytes=29)");
  // Unlike the byte cap, content that is no image is tried again up to the third attempt.
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(MediaDownload, ReadTimeoutAndBodyLoss) {
  // Far below the reply's delay of three seconds, so each attempt runs into the timeout. The
  // pauses between them are only recorded, and the test stays short.
  env_.timeout = 300ms;
  server_.enqueue("GET", "/slow.png", image_reply().delayed(3s));
  auto r = fetch(server_.origin() + "/slow.png", route("direct", server_.origin()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Remote image materialize failed via direct for 127.0.0.1/slow.png: direct route "
            "attempt 3 failed to send remote image request for 127.0.0.1/slow.png: network "
            "failure [timeout]");
}

TEST_F(MediaDownload, ClientsThatCannotBeBuilt) {
  int built = 0;
  // Builds a client for the system proxy setting only and counts each try, so the test can tell a
  // remembered failure from a repeated one.
  network::ClientCache failing([&](http::Proxy proxy) -> std::expected<http::Client, std::string> {
    ++built;
    if (proxy.kind != http::Proxy::Kind::System) return std::unexpected(std::string("no sockets"));
    http::ClientOptions options = media_client_options();
    options.proxy = std::move(proxy);
    return http::Client(std::move(options));
  });

  // A 502 on the system route sends the download on to the no-proxy route, whose client cannot be
  // built. The error keeps the real HTTP failure and adds why the fallback was not available.
  server_.enqueue("GET", "/img.png", status_reply(502));
  DownloadRequest request{server_.origin() + "/img.png", "image/*", "image", {}, provider()};
  auto r = download_remote_media(request, env_, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Remote image download failed for 127.0.0.1/img.png: default route system route "
            "attempt 3 returned HTTP 502 Bad Gateway for remote image 127.0.0.1/img.png; no-proxy "
            "route unavailable: Failed to build no-proxy media client: no sockets");
  // The direct route uses the same no-proxy client as the fallback, so it meets the failure
  // remembered from the first download and the factory is not called again.
  request.network = route("direct", server_.origin());
  EXPECT_EQ(download_remote_media(request, env_, failing).error(),
            "Failed to build no-proxy media client: no sockets");
  // The message for a custom proxy leaves out the factory's reason, in contrast to the other two
  // routes.
  request.network = route("custom-proxy", server_.origin(), "http://127.0.0.1:9");
  EXPECT_EQ(download_remote_media(request, env_, failing).error(),
            "Failed to build custom-proxy media client");
  EXPECT_EQ(built, 3);  // the no-proxy client was tried once, the custom-proxy one per download

  network::ClientCache none_built([](http::Proxy) -> std::expected<http::Client, std::string> {
    return std::unexpected(std::string("no sockets"));
  });
  // When even the default client cannot be built, the download ends with that error alone, without
  // the "Remote image" prefix or a second half about the fallback.
  request.network = provider();
  EXPECT_EQ(download_remote_media(request, env_, none_built).error(),
            "Failed to build default media client: no sockets");
}

TEST_F(MediaDownload, ResolverFollowsReferencesAndChecksBodies) {
  std::string origin = server_.origin();
  // The reply is JSON that names the image under data.url, and the resolver has to fetch that
  // address in turn. The query "?sig=1" plays no part in how the mock server finds its reply.
  server_.enqueue("GET", "/reply.json",
                  MockReply::json(200, Json{{"data", {{"url", origin + "/real.jpeg?sig=1"}}}}));
  MockReply untyped = image_reply();
  untyped.content_type = "imag\xC3\xA9/png";  // not text: taken as no content type
  server_.enqueue("GET", "/real.jpeg", untyped);
  // Blanks and line breaks around the source are trimmed before it is used as a URL.
  auto image =
      resolve_image_source("  " + origin + "/reply.json\n", {}, provider(), clients_, env_);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->bytes, png_bytes());
  // With no usable content type the extension follows the URL, where .jpeg becomes jpg, even
  // though the bytes are a PNG.
  EXPECT_EQ(image->extension, "jpg");

  // A chain of replies that keep naming a further reply is followed three times in all.
  server_.reset();
  server_.enqueue("GET", "/loop.json", MockReply::json(200, Json{{"url", origin + "/loop.json"}}));
  auto loop = resolve_image_source(origin + "/loop.json", {}, provider(), clients_, env_);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(),
            "Remote result did not return image bytes (content-type=application/json, bytes=" +
                std::to_string(dump_json(Json{{"url", origin + "/loop.json"}}).size()) + ")");
  // The first request and three followed references make four. The fourth reply again names a
  // further address, but is then judged as an image and refused for being JSON.
  EXPECT_EQ(server_.request_count(), 4u);

  MockReply octet = image_reply();
  octet.content_type = "application/octet-stream";
  server_.enqueue("GET", "/photo.jpg", octet);
  // Here the content type is readable but generic, and the result is png in spite of the .jpg in
  // the URL.
  EXPECT_EQ(resolve_image_source(origin + "/photo.jpg", {}, provider(), clients_, env_)->extension,
            "png");

  // A byte order mark, two blanks and "[1]" make 3 + 2 + 3 = 8 bytes. The body is recognised as
  // JSON behind the mark and the blanks, so the claimed video/mp4 does not help it.
  MockReply json_video = MockReply::text(200, "\xEF\xBB\xBF  [1]");
  json_video.content_type = "video/mp4";
  server_.enqueue("GET", "/clip.mp4", json_video);
  auto video =
      resolve_video_source(origin + "/clip.mp4", {}, route("direct", origin), clients_, env_);
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error(),
            "Remote video materialize failed via direct for 127.0.0.1/clip.mp4: direct route "
            "attempt 3 returned invalid remote video content for 127.0.0.1/clip.mp4: Remote result "
            "did not return video bytes (content-type=video/mp4, bytes=8)");
}

// tinyproxy as the system proxy: the system route goes through it, the fallback around it.
TEST_F(MediaDownload, SystemRouteThroughRealProxyFallsBackToDirect) {
  if (::access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
  auto dir = std::filesystem::temp_directory_path() / ("media-proxy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A free port: bind, read it back, release it for tinyproxy.
  MockHttpServer probe;
  int port = probe.port();
  probe.stop();
  {
    // The block closes the file, and so writes it out, before the proxy is started and reads it.
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \""
         << (dir / "proxy.log").string() << "\"\nLogLevel Info\nMaxClients 20\n";
  }
  // The child does nothing but redirect its output and become the proxy. Should exec fail, it
  // leaves by _exit, so that it neither runs the rest of the tests nor the parent's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Stops the proxy and collects its exit status on every way out of the test, including an ASSERT
  // that returns early. The -d option keeps tinyproxy in the foreground, so this pid is the proxy
  // itself.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // Wait until the proxy accepts connections.
  bool up = false;
  // Up to 200 tries with 20 ms between them, about four seconds of waiting. A reply with an error
  // status also proves that the proxy is listening, so the status is not looked at.
  for (int i = 0; i < 200 && !up; ++i) {
    http::Client probe_client;
    http::Request req = http::Request::get("http://127.0.0.1:" + std::to_string(port) + "/");
    req.proxy = "";
    up = probe_client.send(req).has_value();
    if (!up) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(up);
  test::ScopedEnv env;
  // Set before the first fetch, because the cache builds its system client when a download first
  // needs it.
  env.set("http_proxy", "http://127.0.0.1:" + std::to_string(port));

  server_.enqueue("GET", "/img.png", status_reply(503));
  auto r = fetch(server_.origin() + "/img.png", provider());
  ASSERT_FALSE(r);
  // Only the start of the error is compared here, and the fallback's half is searched for
  // separately below.
  EXPECT_TRUE(r.error().starts_with(
      "Remote image download failed for 127.0.0.1/img.png: default route system route attempt 3 "
      "returned HTTP 503 Service Unavailable"))
      << r.error();
  EXPECT_NE(r.error().find("; no-proxy route no-proxy route attempt 3 returned HTTP 503"),
            std::string::npos);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 6u);
  std::size_t via_proxy = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // A proxy adds a Via header to what it forwards, which tells the two routes apart at the
    // server: requests 0 to 2 came through tinyproxy, 3 to 5 went around it.
    bool proxied = requests[i].has_header("via");
    via_proxy += proxied;
    EXPECT_EQ(proxied, i < 3) << i;
  }
  EXPECT_EQ(via_proxy, 3u);
  std::ifstream log(dir / "proxy.log");
  std::stringstream text;
  text << log.rdbuf();
  std::size_t logged = 0;
  // A client names the full URL when it asks a proxy, so each forwarded request appears in the log
  // as "GET" with the server's origin. This confirms from the proxy's side what the Via headers
  // showed.
  for (std::size_t at = text.str().find("GET " + server_.origin() + "/img.png");
       at != std::string::npos;
       at = text.str().find("GET " + server_.origin() + "/img.png", at + 1))
    ++logged;
  EXPECT_EQ(logged, 3u);
  std::filesystem::remove_all(dir);
}

// Global addresses that exist only inside the test's own network namespaces: two on a peer
// namespace beside the test's, standing in for servers on the internet, and two that the test
// gives its own loopback device.
constexpr const char* kProviderAddress = "1.2.3.4";
constexpr const char* kStorageAddress = "5.6.7.8";
constexpr const char* kOwnAddress = "9.10.11.12";
constexpr const char* kOwnIpv6Address = "2a00::7";

// Runs `body` in a forked child with network and mount namespaces of its own; skips when they
// cannot be had.
void in_own_namespaces(const std::function<int()>& body) {
  auto result = test::run_in_child([&]() -> int {
    // 77 is the exit code by which the child says that the environment lacks something; the parent
    // turns it into a skip instead of a failure.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 77;
    // Mounts may be shared with the host's namespace by default. Making them private here keeps
    // later mounts, such as the one over /etc/hosts, from spreading out of the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    return body();
  });
  if (result.exit_code == 77) GTEST_SKIP() << "no network namespace here (needs root)";
  // Expectations that fail in the child are not seen by the parent's test framework. The body
  // therefore has to return a non-zero code for them, and the captured standard error carries the
  // details.
  EXPECT_EQ(result.exit_code, 0) << result.standard_error;
}

// A server on the peer namespace at `address`.
std::unique_ptr<MockHttpServer> peer_server(test::PeerNamespace& peer, const char* address) {
  // A socket belongs to the namespace it is created in, so the server has to be constructed inside
  // the peer and not merely be told the address. Port 0 lets the system choose a free one.
  return peer.make([&] { return std::make_unique<MockHttpServer>(0, address); });
}

// Names resolve to public servers on the peer namespace, so no traffic leaves the machine.
TEST(MediaDownloadNamespace, PublicOriginsRedirectsAndPinnedAddresses) {
  in_own_namespaces([]() -> int {
    test::PeerNamespace peer({kProviderAddress, kStorageAddress});
    if (!peer.ok()) return 77;
    NoSystemProxy no_proxy;
    auto provider = peer_server(peer, kProviderAddress);
    auto storage = peer_server(peer, kStorageAddress);
    // Listens on loopback in the test's own namespace and must not receive a single request: it is
    // the target of the redirect and of the rebinding name.
    MockHttpServer local;
    std::string p = std::to_string(provider->port()), s = std::to_string(storage->port()),
                l = std::to_string(local.port());
    std::map<std::string, std::vector<std::string>> names{{"provider.test", {kProviderAddress}},
                                                          {"storage.test", {kStorageAddress}},
                                                          {"rebind.test", {kProviderAddress}}};
    DownloadEnvironment env{
        [&](const std::string& host, int) -> std::optional<std::vector<std::string>> {
          auto it = names.find(host);
          if (it == names.end()) return std::nullopt;
          return it->second;
        },
        [](std::chrono::milliseconds) {}, std::nullopt};
    network::ClientCache clients(media_client_options());
    auto fetch = [&](const std::string& url, std::optional<MediaHeaders> headers = {}) {
      DownloadRequest request{
          url, "image/*", "image", std::move(headers),
          MediaNetworkRouteDto{"system", std::nullopt, "http://provider.test:" + p}};
      return download_remote_media(request, env, clients);
    };

    // The provider hands the image over to a storage host: the caller's key stays behind.
    provider->enqueue("GET", "/result", redirect("http://storage.test:" + s + "/file.png"));
    storage->enqueue("GET", "/file.png", image_reply());
    auto r = fetch("http://provider.test:" + p + "/result", MediaHeaders{{"X-Key", "secret"}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // The two checks belong together: the key did go out with the first request, so its absence at
    // the storage host is due to the change of origin.
    EXPECT_EQ(provider->requests().at(0).header("x-key"), "secret");
    EXPECT_FALSE(storage->requests().at(0).has_header("x-key"));

    // A public URL that redirects to loopback is refused.
    provider->enqueue("GET", "/bounce", redirect("http://127.0.0.1:" + l + "/img.png"));
    local.enqueue("GET", "/img.png", image_reply());
    auto bounced = fetch("http://provider.test:" + p + "/bounce");
    EXPECT_FALSE(bounced);
    // EXPECT_FALSE lets the test go on, and reading the error of a result that holds a value would
    // be undefined. ASSERT is no choice here, since it returns nothing while this function has to
    // return an int.
    if (!bounced) {
      EXPECT_EQ(bounced.error(),
                "Remote image materialize failed via system for provider.test/bounce: system route "
                "rejected redirect into unconfigured local remote image provider.test/bounce");
    }

    // The guard saw a public address for rebind.test, while the system's own resolver (this
    // namespace's /etc/hosts) says 127.0.0.1: the connection goes to the vetted address only.
    auto hosts = std::filesystem::temp_directory_path() / ("hosts-" + std::to_string(::getpid()));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is mounted over /etc/hosts.
    std::ofstream(hosts) << "127.0.0.1 localhost rebind.test\n";
    if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 77;
    auto rebound = fetch("http://rebind.test:" + l + "/img.png");
    EXPECT_FALSE(rebound);
    EXPECT_EQ(local.request_count(), 0u);
    std::filesystem::remove(hosts);
    // Passes failed expectations on to the parent through the exit code.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

// An address of this host's own interfaces reaches this host whatever its range says: the
// command refuses it directly, in its IPv4-mapped form and behind a public server's redirect, as
// soon as the address is there.
TEST(MediaDownloadNamespace, ThisHostsOwnAddresses) {
  in_own_namespaces([]() -> int {
    test::PeerNamespace peer({kProviderAddress});
    if (!peer.ok()) return 77;
    NoSystemProxy no_proxy;
    // By their ranges alone both addresses are public. Checking this first shows that the change
    // below comes from the interface and not from the number.
    EXPECT_FALSE(is_local_ip_address(kOwnAddress));
    EXPECT_FALSE(is_local_ip_address(kOwnIpv6Address));
    // Given to the loopback device while the process runs, so the address check must not rely on
    // an interface list it read earlier.
    if (std::system((std::string("ip addr add ") + kOwnAddress + "/32 dev lo && ip addr add " +
                     kOwnIpv6Address + "/128 dev lo")
                        .c_str()) != 0)
      return 77;
    for (auto address : {kOwnAddress, kOwnIpv6Address, "::ffff:9.10.11.12", "64:ff9b::90a:b0c",
                         "2002:90a:b0c::1", "2001:0:4136:e378:8000:63bf:f6f5:f4f3"})
      EXPECT_TRUE(is_local_ip_address(address)) << address;

    // Can only be bound once the address is on the loopback device.
    MockHttpServer own(0, kOwnAddress);
    auto provider = peer_server(peer, kProviderAddress);
    const std::string o = std::to_string(own.port());
    own.enqueue("GET", "/x.png", image_reply());
    provider->enqueue("GET", "/bounce", redirect("http://9.10.11.12:" + o + "/x.png"));
    provider->enqueue("GET", "/y.png", image_reply());
    const std::string provider_origin =
        "http://" + std::string(kProviderAddress) + ":" + std::to_string(provider->port());
    auto app = test::TestApp::create();
    // These cases go through the application's command and not the download function, with a route
    // but no configured origin, so nothing exempts a local address. The last case shows that a
    // public server is still fetched under the same settings.
    struct Case {
      std::string source;
      std::optional<std::string> error;  // nothing: prepared
    } cases[] = {
        {"http://9.10.11.12:" + o + "/x.png",
         "Remote image materialize failed via direct for 9.10.11.12/x.png: direct route rejected "
         "unconfigured local remote image 9.10.11.12/x.png"},
        {"http://[::ffff:9.10.11.12]:" + o + "/x.png",
         "Remote image materialize failed via direct for [::ffff:90a:b0c]/x.png: direct route "
         "rejected unconfigured local remote image [::ffff:90a:b0c]/x.png"},
        {provider_origin + "/bounce",
         "Remote image materialize failed via direct for 1.2.3.4/bounce: direct route rejected "
         "redirect into unconfigured local remote image 1.2.3.4/bounce"},
        {provider_origin + "/y.png", std::nullopt},
    };
    for (const auto& c : cases) {
      auto reply = app->call("prepare_node_image_source_with_headers",
                             {{"source", c.source}, {"network", {{"route", "direct"}}}});
      EXPECT_EQ(reply.ok, !c.error) << c.source << ": " << reply.value;
      if (c.error) {
        EXPECT_EQ(reply.value, *c.error) << c.source;
      }
    }
    // The server on the own address was ready with an image, so a zero here means that the
    // refusals came before any connection.
    EXPECT_EQ(own.request_count(), 0u);
    // One request for /bounce and one for /y.png: the refused redirect was not tried again.
    EXPECT_EQ(provider->request_count(), 2u);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

}  // namespace
}  // namespace velmora::media
