// The HTTP client's streamed replies, body caps and redirect rules, against loopback peers (one of
// them speaking TLS with a certificate made for the test).
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/harness.hpp"
#include "support/raw_http_peer.hpp"
#include "util/http_client.hpp"

namespace velmora {
namespace {

using test::RawConnection;
using test::RawHttpPeer;

// Handlers that write down, in order, each head ("head <status>") and each piece.
http::StreamHandlers recording(std::vector<std::string>& seen) {
  http::StreamHandlers handlers;
  handlers.on_head = [&seen](const http::ResponseHead& head) {
    seen.push_back("head " + std::to_string(head.status));
  };
  handlers.on_piece = [&seen](std::string_view piece) {
    seen.emplace_back(piece);
    return true;
  };
  return handlers;
}

TEST(HttpClientStream, BodyCapAndItsOnePastCase) {
  struct Case {
    std::size_t body_size;
    bool fails;
  };
  const Case cases[] = {{10, false}, {11, true}};
  for (const auto& c : cases) {
    RawHttpPeer peer([&](const std::string&, RawConnection& out) {
      out.send(RawHttpPeer::answer(200, std::string(c.body_size, 'b')));
    });
    http::Client client;
    std::string body;
    http::StreamHandlers handlers;
    handlers.max_body_bytes = 10;
    handlers.on_piece = [&](std::string_view piece) {
      body.append(piece);
      return true;
    };
    auto outcome = client.stream(http::Request::get(peer.origin() + "/"), handlers);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->head.status, 200);
    if (c.fails) {
      ASSERT_TRUE(outcome->body_error);
      EXPECT_EQ(outcome->body_error->message, "response body exceeds 10 bytes");
    } else {
      EXPECT_FALSE(outcome->body_error);
      EXPECT_EQ(body.size(), 10u);
    }
  }
}

TEST(HttpClientStream, ARedirectFromHttpsToHttpIsRefused) {
  test::TempDir dir;
  auto cert = dir.path() / "cert.pem";
  auto key = dir.path() / "key.pem";
  std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  RawHttpPeer plain(
      [](const std::string&, RawConnection& out) { out.send(RawHttpPeer::answer(200, "plain")); });
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  tls.Get("/up", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.origin() + "/down");
  });
  tls.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("tls", "text/plain");
  });
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { tls.listen_after_bind(); });
  struct StopAtEnd {
    httplib::SSLServer& server;
    std::thread& thread;
    ~StopAtEnd() {
      server.stop();
      thread.join();
    }
  } stop_at_end{tls, serving};
  while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  http::ClientOptions options;
  options.max_redirects = 10;
  options.ca_file = cert.string();
  options.proxy = http::Proxy::none();
  http::Client client(options);
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  auto ok = client.send(http::Request::get(origin + "/ok"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->text(), "tls");
  auto down = client.stream(http::Request::get(origin + "/up"), {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message,
            "error following redirect: refusing a redirect from https to http");
  EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpClientStream, RedirectsOnlyWhenAsked) {
  RawHttpPeer peer([](const std::string& raw, RawConnection& out) {
    if (raw.starts_with("GET /a "))
      out.send(RawHttpPeer::answer(301, "moved", {"Location: /b"}));
    else if (raw.starts_with("GET /ftp "))
      out.send(RawHttpPeer::answer(302, "", {"Location: ftp://127.0.0.1/x"}));
    else
      out.send(RawHttpPeer::answer(200, "b"));
  });
  auto unfollowed = http::Client().send(http::Request::get(peer.origin() + "/a"));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 301);
  EXPECT_EQ(unfollowed->text(), "moved");

  http::ClientOptions options;
  options.max_redirects = 1;
  http::Client following(options);
  std::string body;
  http::StreamHandlers handlers;
  handlers.on_piece = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto followed = following.stream(http::Request::get(peer.origin() + "/a"), handlers);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->head.status, 200);
  EXPECT_EQ(body, "b");
  auto ftp = following.stream(http::Request::get(peer.origin() + "/ftp"), handlers);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message,
            "error following redirect: the redirect target is not an http or https URL");
}

// curl takes a line that only starts with CR for the end of a head; so does the client, or it
// would miss the redirect and hand the body on before the head.
TEST(HttpClientStream, AHeadEndsAtALineThatStartsWithCr) {
  RawHttpPeer peer([](const std::string& raw, RawConnection& out) {
    if (raw.starts_with("GET /a "))
      out.send("HTTP/1.1 301 Moved\r\nLocation: /b\r\n\rX\r\nmoved");
    else
      out.send(RawHttpPeer::answer(200, "b"));
  });
  http::ClientOptions options;
  options.max_redirects = 1;
  std::vector<std::string> seen;
  http::StreamHandlers handlers = recording(seen);
  auto followed = http::Client(options).stream(http::Request::get(peer.origin() + "/a"), handlers);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(seen, (std::vector<std::string>{"head 200", "b"}));
}

// After a 101 curl reads no further head: the bytes that follow come as the body of that reply,
// so the 101 is the head the handlers hear, and it comes before them.
TEST(HttpClientStream, ASwitchNobodyAskedForIsTheHeadOfWhatFollows) {
  RawHttpPeer peer([](const std::string&, RawConnection& out) {
    out.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nHTTP/1.1 200 OK\r\n\r\nb");
  });
  std::vector<std::string> seen;
  http::StreamHandlers handlers = recording(seen);
  auto outcome = http::Client().stream(http::Request::get(peer.origin() + "/a"), handlers);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->head.status, 101);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "head 101");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "head 101"), 1);
}

}  // namespace
}  // namespace velmora
