// The HTTP client against the loopback mock and a raw socket peer: what goes on the wire, how
// replies, unreadable bodies and transport failures come back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/child_process.hpp"
#include "support/closing_tls_peer.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"
#include "support/raw_http_peer.hpp"
#include "util/http_client.hpp"
#include "util/json_pointer.hpp"

namespace velmora {
namespace {

using test::MockHttpServer;
using test::MockReply;
using test::RawConnection;
using test::RawHttpPeer;

// A peer that answers requests with raw bytes, one answer per request head in the order given,
// on one connection for as long as the client keeps it open, and counts the connections.
class RawPeer {
 public:
  explicit RawPeer(std::string answer) : RawPeer(std::vector<std::string>{std::move(answer)}) {}
  explicit RawPeer(std::vector<std::string> answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, answers = std::move(answers)] {
      std::size_t next = 0;
      while (next < answers.size()) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        ++connections_;
        std::string pending;
        char buf[1024];
        while (next < answers.size()) {
          std::size_t end = pending.find("\r\n\r\n");
          if (end == std::string::npos) {
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            continue;
          }
          pending.erase(0, end + 4);
          const std::string& answer = answers[next++];
          (void)::write(client, answer.data(), answer.size());
        }
        ::close(client);
      }
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // a test that ended early leaves answers unasked for
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(HttpStatus, ReasonPhrasesFromOurTable) {
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {401, "401 Unauthorized"},
      {405, "405 Method Not Allowed"},
      {413, "413 Payload Too Large"},
      {422, "422 Unprocessable Entity"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(http::status_line(code), text) << code;
}

TEST(HttpClient, SendsExactlyWhatTheRequestSays) {
  MockHttpServer mock;
  mock.enqueue("POST", "/api/x", MockReply::json(201, Json{{"ok", true}}));
  // Over curl's threshold for `Expect: 100-continue`.
  std::string big(2 << 20, 'a');
  auto request = http::Request::post(mock.origin() + "/api/x", big);
  request.query = {{"taskId", "a b&c/\xC3\xA9"}, {"n", "1"}};
  request.header("Authorization", "Bearer K");

  auto response = http::Client().send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->text(), R"({"ok":true})");
  EXPECT_EQ(response->header("content-type"), "application/json");

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "taskId=a+b%26c%2F%C3%A9&n=1");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer K");
  EXPECT_FALSE(seen[0].has_header("expect"));
  EXPECT_FALSE(seen[0].has_header("content-type"));  // none given, none sent
  EXPECT_EQ(seen[0].body.size(), big.size());
}

TEST(HttpClient, DoesNotFollowRedirects) {
  MockHttpServer mock;
  MockReply redirect = MockReply::text(302, "");
  redirect.headers = {{"Location", mock.origin() + "/elsewhere"}};
  mock.enqueue("GET", "/start", redirect);
  auto response = http::Client().send(http::Request::get(mock.origin() + "/start"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(mock.request_count(), 1u);
}

TEST(HttpClient, RefusesHeadersThatWouldBreakTheRequest) {
  MockHttpServer mock;
  const std::pair<std::string, std::string> bad[] = {
      {"X-Test", "secret\r\nInjected: 1"},
      {"X-Test", std::string("secret\0b", 8)},
      {"Bad Name", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : bad) {
    auto request = http::Request::get(mock.origin() + "/");
    request.header(name, value);
    auto response = http::Client().send(request);
    ASSERT_FALSE(response) << name;
    EXPECT_EQ(response.error().kind, http::ErrorKind::InvalidRequest);
    EXPECT_EQ(response.error().message.find("secret"), std::string::npos);
  }
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST(HttpClient, MultipartBodyKeepsPartOrderAndHeaders) {
  MockHttpServer mock;
  mock.enqueue("POST", "/upload", MockReply::json(200, Json::object()));
  const std::string png("\x89PNG\r\n\x1a\n\0\r\n--x", 15);
  auto form = http::encode_multipart({
      {"file", "ref-1.png", std::nullopt, png},
      {"uploadPath", std::nullopt, std::nullopt, "images/velmora"},
      {"fileName", std::nullopt, std::nullopt, "ref-1.png"},
  });
  auto request = http::Request::post(mock.origin() + "/upload", form.body);
  request.header("Content-Type", form.content_type);
  ASSERT_TRUE(http::Client().send(request));

  auto parts = mock.requests().at(0).parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "ref-1.png");
  EXPECT_EQ(parts[0].content_type, std::nullopt);
  EXPECT_EQ(parts[0].data, png);
  EXPECT_EQ(parts[1].name, "uploadPath");
  EXPECT_EQ(parts[1].data, "images/velmora");
  EXPECT_EQ(parts[2].name, "fileName");
  EXPECT_EQ(parts[2].filename, std::nullopt);
}

TEST(HttpClient, UnreadableBodyIsNotATransportError) {
  RawPeer peer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nabc");
  auto response = http::Client().send(http::Request::get(peer.url()));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, std::nullopt);
  EXPECT_EQ(response->text(), "");
  EXPECT_FALSE(http::decode_json(*response));
}

TEST(HttpClient, BodyOverTheSizeLimitIsUnreadable) {
  MockHttpServer mock;
  mock.enqueue("GET", "/big", MockReply::text(200, std::string(4096, 'x')));
  http::ClientOptions options;
  options.max_body_bytes = 1024;
  auto response = http::Client(options).send(http::Request::get(mock.origin() + "/big"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, std::nullopt);
}

TEST(HttpClient, TransportFailuresAreErrors) {
  auto refused = http::Client().send(
      http::Request::get("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);
  EXPECT_TRUE(refused.error().message.starts_with("error sending request: "))
      << refused.error().message;

  auto malformed = http::Client().send(http::Request::get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, http::ErrorKind::InvalidRequest);
}

TEST(HttpClient, StalledReplyEndsAtTheLowSpeedLimit) {
  MockHttpServer mock;
  mock.enqueue("GET", "/slow", MockReply::text(200, "late").delayed(std::chrono::seconds(20)));
  http::ClientOptions options;
  options.limits.low_speed_time = std::chrono::seconds(1);
  auto started = std::chrono::steady_clock::now();
  auto response = http::Client(options).send(http::Request::get(mock.origin() + "/slow"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, http::ErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST(HttpClient, UsesTheProxyFromTheEnvironment) {
  MockHttpServer proxy;
  proxy.enqueue("GET", "http://service.invalid/x", MockReply::text(200, "via proxy"));
  const char* old_proxy = std::getenv("http_proxy");
  const char* old_no_proxy = std::getenv("no_proxy");
  std::string saved_proxy = old_proxy ? old_proxy : "",
              saved_no_proxy = old_no_proxy ? old_no_proxy : "";
  setenv("http_proxy", proxy.origin().c_str(), 1);
  unsetenv("no_proxy");
  auto response = http::Client().send(http::Request::get("http://service.invalid/x"));
  old_proxy ? setenv("http_proxy", saved_proxy.c_str(), 1) : unsetenv("http_proxy");
  if (old_no_proxy) setenv("no_proxy", saved_no_proxy.c_str(), 1);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->text(), "via proxy");
}

// A pooled client keeps its connection from one request to the next, and a reply whose first
// header line is folded (it has no header to continue) fails on its own: it must not reach back
// into the headers of the reply before it, which the connection's earlier exchange left behind.
// curl refuses such a head at the folded line, after the status line: the reply is a 200 whose
// body could not be read, without headers, and its connection is not used again.
TEST(HttpClient, PooledConnectionCarriesOnAfterAFoldedFirstHeader) {
  const std::string plain =
      "HTTP/1.1 200 OK\r\nX-Long-Header-Name: some value\r\nContent-Length: 2\r\n\r\nok";
  RawPeer peer({plain, plain,
                "HTTP/1.1 200 OK\r\n X-Folded: onto nothing\r\nContent-Length: 2\r\n\r\nok",
                plain});
  http::ClientOptions options;
  options.pooled_idle_time = std::chrono::seconds(30);
  http::Client client(options);
  for (int i = 0; i < 2; ++i) {
    auto reply = client.send(http::Request::get(peer.url()));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->text(), "ok");
  }
  EXPECT_EQ(peer.connections(), 1);  // the second request went out on the kept connection

  auto folded = client.send(http::Request::get(peer.url()));
  ASSERT_TRUE(folded.has_value()) << folded.error().message;
  EXPECT_EQ(folded->status, 200);
  EXPECT_TRUE(folded->headers.empty());
  EXPECT_EQ(folded->body, std::nullopt);
  ASSERT_TRUE(folded->body_error);
  EXPECT_EQ(folded->body_error->message,
            "error reading body: A libcurl function was given a bad argument");

  auto after = client.send(http::Request::get(peer.url()));
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->text(), "ok");
  EXPECT_EQ(after->header("X-Long-Header-Name"), "some value");
  EXPECT_EQ(peer.connections(), 2);
}

// Header lines of exactly `bytes` bytes in all, line ends included (at least 7).
std::string header_lines(std::size_t bytes) {
  std::string lines;
  while (bytes - lines.size() > 200) lines += "X-T: " + std::string(93, 'a') + "\r\n";
  lines += "X-T: " + std::string(bytes - lines.size() - 7, 'a') + "\r\n";
  return lines;
}

// What one exchange came to: the body, or the failure that ended it.
std::string outcome_of(const std::expected<http::Response, http::Error>& reply) {
  if (!reply) return "error: " + reply.error().message;
  if (reply->body_error) return "body error: " + reply->body_error->message;
  return reply->body ? "body: " + *reply->body : "no body";
}

std::string outcome_of(const std::expected<http::StreamOutcome, http::Error>& outcome,
                       const std::string& body) {
  if (!outcome) return "error: " + outcome.error().message;
  if (outcome->body_error) return "body error: " + outcome->body_error->message;
  return "body: " + body;
}

// Sends one request the way `call` names ("send", "pooled send" or "stream") and tells how it
// ended.
std::string how_it_ends(const std::string& call, const std::string& url,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  http::ClientOptions options;
  if (call == "pooled send") options.pooled_idle_time = std::chrono::seconds(30);
  http::Client client(options);
  http::Request request = http::Request::get(url);
  request.timeout = timeout;
  if (call != "stream") return outcome_of(client.send(request));
  std::string body;
  http::StreamHandlers handlers;
  handlers.on_piece = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto outcome = client.stream(request, handlers);
  return outcome_of(outcome, body);
}

// A reply's head (from its status line to its blank line) and its trailers are each capped at
// 300 KiB; a section past its cap ends the exchange as a body that could not be read.
TEST(HttpClient, HeadAndTrailersAreCapped) {
  constexpr std::size_t kCap = 300 * 1024;
  const std::string status = "HTTP/1.1 200 OK\r\n", length = "Content-Length: 2\r\n";
  const std::string chunked = status + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n";
  auto head_of = [&](std::size_t bytes) {
    return status + length + header_lines(bytes - status.size() - length.size() - 2) + "\r\nok";
  };
  struct Case {
    const char* what;
    std::string reply;
    std::string failure;  // empty: the body "ok" arrives
  };
  const Case cases[] = {
      {"a head at the cap", head_of(kCap), ""},
      {"a head one past it", head_of(kCap + 1), "Too large response headers: 307201 > 307200"},
      {"trailers at the cap", chunked + header_lines(kCap) + "\r\n", ""},
      {"trailers one past it", chunked + header_lines(kCap + 1) + "\r\n",
       "Too large response trailers: 307201 > 307200"},
  };
  for (const auto& c : cases) {
    RawHttpPeer peer([&](const std::string&, RawConnection& out) { out.send(c.reply); });
    for (std::string call : {"send", "pooled send", "stream"}) {
      std::string expected = "body: ok";
      if (!c.failure.empty())
        expected = (call == "stream" ? "body error: error reading response body: "
                                     : "body error: error reading body: ") +
                   c.failure;
      EXPECT_EQ(how_it_ends(call, peer.origin() + "/"), expected) << c.what << ", " << call;
    }
  }
}

// Trailers that never end cost about what the cap lets in: the exchange ends when they pass it,
// not at the time-out. The exchanges run in a child process, whose peak is theirs alone.
TEST(HttpClient, EndlessTrailersCostLittleMemory) {
  constexpr std::size_t kSentAtMost = std::size_t{32} << 20;
  auto endless = [](const std::string&, RawConnection& out) {
    out.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n");
    std::string lines;
    for (int i = 0; i < 10000; ++i) lines += "X-T: abc\r\n";
    for (std::size_t sent = 0; sent < kSentAtMost; sent += lines.size()) out.send(lines);
    out.pause(std::chrono::seconds(60));  // the connection stays open until the client goes
  };
  for (std::string call : {"send", "pooled send", "stream"}) {
    test::Peak peak = test::peak_growth([&]() -> std::string {
      // The peer lives in the child with the client: its threads run there, and what it holds
      // (a piece of 100 KB sent over and over) is small beside the bound.
      RawHttpPeer peer(endless);
      std::string outcome = how_it_ends(call, peer.origin() + "/", std::chrono::seconds(5));
      return outcome.ends_with("Too large response trailers: 307210 > 307200")
                 ? ""
                 : "the exchange ended with " + outcome.substr(0, 300);
    });
    EXPECT_EQ(peak.failure, "") << call;
    EXPECT_LT(peak.grown_kib, 32 * 1024) << call << ": KiB more at the peak";
  }
}

http::Client trusting(const test::ClosingTlsPeer& peer) {
  http::ClientOptions options;
  options.pooled_idle_time = std::chrono::seconds(30);
  options.ca_file = peer.certificate().string();
  options.proxy = http::Proxy::none();
  return http::Client(options);
}

// A server that closes every connection costs each exchange a new one; a pooled client offers the
// session of an earlier exchange, so only the first connection needs a full handshake.
TEST(HttpClient, APooledClientResumesTlsSessions) {
  test::TempDir dir;
  test::ClosingTlsPeer peer(dir.path());
  ASSERT_TRUE(peer.ok());
  http::Client client = trusting(peer);
  for (int i = 0; i < 100; ++i) {
    auto reply = client.send(http::Request::get(peer.origin() + "/"));
    ASSERT_TRUE(reply.has_value()) << i << ": " << reply.error().message;
    ASSERT_EQ(reply->text(), "ok");
  }
  EXPECT_EQ(peer.connections(), 100);
  EXPECT_EQ(peer.resumed(), 99);
  // A resumption agrees a new key all the same: on the cheap curve, whatever order the system's
  // TLS settings give the groups.
  EXPECT_EQ(peer.last_key_exchange(), "X25519");
}

// The exchanges of one pool on many threads at once read and store the sessions they share.
TEST(HttpClient, ConcurrentExchangesShareTlsSessions) {
  test::TempDir dir;
  test::ClosingTlsPeer peer(dir.path());
  ASSERT_TRUE(peer.ok());
  http::Client client = trusting(peer);
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto reply = client.send(http::Request::get(peer.origin() + "/"));
        if (reply && reply->text() == "ok") ++good;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, kThreads * kEach);
  EXPECT_EQ(peer.connections(), kThreads * kEach);
  // Exchanges that start together all find the cache empty; every later one finds a session.
  EXPECT_GE(peer.resumed(), kThreads * kEach - kThreads);
}

TEST(HttpJson, DecodingErrors) {
  http::Response response;
  response.status = 200;
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":[1,2]})", true},
      {"not json", false},
      {"{\"a\":1} trailing", false},
      {std::string(100, '[') + std::string(100, ']'), true},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& [body, ok] : cases) {
    response.body = body;
    auto value = http::decode_json(response);
    EXPECT_EQ(value.has_value(), ok) << body.substr(0, 20);
    if (!value) {
      EXPECT_TRUE(value.error().starts_with("error decoding response body: ")) << value.error();
    }
  }
}

TEST(JsonPointer, LooksUpWithoutThrowing) {
  Json v = *parse_json(R"({"data":{"url":"  ","list":[{"a/b":"x","m~n":"y"}]},"n":5,"":1})");
  EXPECT_EQ(find_json_pointer(v, ""), &v);
  EXPECT_EQ(*find_json_pointer(v, "/data/list/0/a~1b"), "x");
  EXPECT_EQ(*find_json_pointer(v, "/data/list/0/m~0n"), "y");
  EXPECT_EQ(*find_json_pointer(v, "/"), 1);
  for (const char* missing :
       {"/data/list/1", "/data/list/01", "/data/list/-", "/n/x", "data", "/data/~2"})
    EXPECT_EQ(find_json_pointer(v, missing), nullptr) << missing;
  EXPECT_EQ(find_non_blank_string(v, "/data/url"), nullptr);
  EXPECT_EQ(find_non_blank_string(v, "/n"), nullptr);
  EXPECT_EQ(*find_non_blank_string(v, "/data/list/0/a~1b"), "x");
}

}  // namespace
}  // namespace velmora
