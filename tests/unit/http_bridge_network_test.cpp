// The two bridge commands against loopback peers: the bytes on the wire, routes through Debian's
// tinyproxy, streamed events, redirects, refused headers, text decoding and the log records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/limits.hpp"
#include "base/log.hpp"
#include "support/harness.hpp"
#include "support/raw_http_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/tinyproxy.hpp"

namespace velmora {
namespace {

using test::RawConnection;
using test::RawHttpPeer;

constexpr std::string_view kStreamEvent = "custom-http-stream";

RawHttpPeer::Script answering(int status, std::string body, std::vector<std::string> headers = {}) {
  return [=](const std::string&, RawConnection& out) {
    out.send(RawHttpPeer::answer(status, body, headers));
  };
}

class HttpBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system route reads these; the tests decide them.
    env.set("http_proxy", std::nullopt)
        .set("https_proxy", std::nullopt)
        .set("all_proxy", std::nullopt)
        .set("HTTPS_PROXY", std::nullopt)
        .set("ALL_PROXY", std::nullopt)
        .set("no_proxy", std::nullopt)
        .set("NO_PROXY", std::nullopt);
  }

  test::Reply request(Json request) {
    return app->call("custom_http_request", {{"request", request}});
  }
  test::Reply stream(Json request, std::string id = "s1") {
    return app->call("custom_http_stream_request", {{"request", request}, {"streamId", id}});
  }
  std::vector<Json> stream_events() const {
    std::vector<Json> out;
    for (const auto& e : app->events())
      if (e.name == kStreamEvent) out.push_back(e.payload);
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["kind"].get<std::string>());
    return out;
  }

  test::ScopedEnv env;
  std::shared_ptr<test::TestApp> app = test::TestApp::create();
};

TEST_F(HttpBridgeTest, BodiesAsTheServerReceivesThem) {
  RawHttpPeer peer(answering(200, "ok"));
  auto form = request(
      {{"url", peer.origin() + "/form"},
       {"method", "POST"},
       {"bodyMode", "form"},
       {"headers", {{"Content-Type", "text/plain"}}},
       {"body", Json::parse(R"({"b":1,"a":[1,null,"x y"],"c":null," ":5,"d":{"e":true}})")}});
  ASSERT_TRUE(form.ok) << form.value;
  auto json = request({{"url", peer.origin() + "/json"},
                       {"method", "POST"},
                       {"body", Json::parse(R"({"b":1,"a":{"d":1,"c":2}})")}});
  ASSERT_TRUE(json.ok) << json.value;
  auto multipart = request(
      {{"url", peer.origin() + "/multipart"},
       {"method", "POST"},
       {"bodyMode", "multipart"},
       {"multipart",
        {{"fields", Json::array({{{"name", "n"}, {"value", "v"}}})},
         {"files", Json::array({{{"name", "f"}, {"dataUrl", "data:image/png;base64,QUI="}}})}}}});
  ASSERT_TRUE(multipart.ok) << multipart.value;

  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(RawHttpPeer::body_of(requests[0]), "a=1&a=x%20y&b=1&d=%7B%22e%22%3Atrue%7D");
  EXPECT_EQ(RawHttpPeer::header_of(requests[0], "Content-Type"),
            "application/x-www-form-urlencoded");
  EXPECT_EQ(RawHttpPeer::header_of(requests[0], "Accept"), "*/*");
  EXPECT_EQ(RawHttpPeer::header_of(requests[0], "User-Agent"), "");
  EXPECT_EQ(RawHttpPeer::body_of(requests[1]), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(RawHttpPeer::header_of(requests[1], "Content-Type"), "application/json");

  std::string type = RawHttpPeer::header_of(requests[2], "Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  std::string d = "--" + type.substr(type.find('=') + 1);
  EXPECT_EQ(RawHttpPeer::body_of(requests[2]),
            d + "\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n" + d +
                "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"upload-1.png\"\r\n"
                "Content-Type: image/png\r\n\r\nAB\r\n" +
                d + "--\r\n");
}

TEST_F(HttpBridgeTest, EveryStatusIsAnAnswerAndTextIsDecoded) {
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    std::string text;
  };
  const Case cases[] = {
      {"{\"e\":1}", {"Content-Type: application/json"}, "{\"e\":1}"},
      {"\xD6\xD0\xCE\xC4", {"Content-Type: text/plain; charset=gbk"}, "中文"},
      {"\xD6\xD0", {"Content-Type: text/plain; charset=\"GB2312\""}, "中"},
      {std::string("\xFF\xFE"
                   "a\0\xE9\0",
                   6),
       {"Content-Type: text/plain; charset=gbk"},
       "aé"},
      {"\xEF\xBB\xBFok", {}, "ok"},
      {"\xE9t\xE9", {"Content-Type: text/plain; charset=latin1"}, "été"},
      {"caf\xC3\xA9\xFF", {"Content-Type: text/plain; charset=no-such-label"}, "café\xEF\xBF\xBD"},
      {"x\xFF", {"Content-Type: not a type"}, "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    RawHttpPeer peer(answering(404, c.body, c.headers));
    auto reply = request({{"url", peer.origin() + "/x"}, {"method", "get"}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, Json({{"status", 404}, {"text", c.text}})) << c.headers.size();
  }
}

TEST_F(HttpBridgeTest, RefusedHeadersAndTimeoutsSendNothing) {
  RawHttpPeer peer(answering(200, "ok"));
  auto injected = request({{"url", peer.origin() + "/"},
                           {"method", "GET"},
                           {"headers", {{"X-Inj", "a\r\nX-Evil: b"}}}});
  ASSERT_FALSE(injected.ok);
  EXPECT_TRUE(injected.value.get<std::string>().starts_with("HTTP request failed: "))
      << injected.value;
  EXPECT_NE(injected.value.get<std::string>().find("X-Inj"), std::string::npos) << injected.value;
  auto bad_name =
      request({{"url", peer.origin() + "/"}, {"method", "GET"}, {"headers", {{" X", "v"}}}});
  ASSERT_FALSE(bad_name.ok);
  EXPECT_NE(bad_name.value.get<std::string>().find("` X`"), std::string::npos) << bad_name.value;

  auto at_once = request({{"url", peer.origin() + "/"}, {"method", "GET"}, {"timeoutMs", 0}});
  ASSERT_FALSE(at_once.ok);
  EXPECT_TRUE(at_once.value.get<std::string>().starts_with("HTTP request failed: "))
      << at_once.value;
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(HttpBridgeTest, ARouteDecidesWhetherTheProxyIsUsed) {
  test::Tinyproxy proxy;
  ASSERT_TRUE(proxy.running());
  RawHttpPeer peer(answering(200, "ok"));
  env.set("http_proxy", proxy.url());
  auto through = [&](std::string path, Json extra) {
    Json r = {{"url", peer.origin() + path}, {"method", "GET"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    auto reply = request(r);
    EXPECT_TRUE(reply.ok) << reply.value;
    return proxy.requests_for(peer.origin() + path);
  };
  EXPECT_EQ(through("/system", Json::object()), 1);
  EXPECT_EQ(through("/blank", {{"networkRoute", "  "}, {"customProxyUrl", "::bad::"}}), 1);
  EXPECT_EQ(through("/direct", {{"networkRoute", " direct "}}), 0);
  env.set("http_proxy", std::nullopt).set("no_proxy", "127.0.0.1,localhost");
  EXPECT_EQ(through("/custom", {{"networkRoute", "custom-proxy"},
                                {"customProxyUrl", " " + proxy.url() + " "}}),
            1);
  EXPECT_EQ(peer.requests().size(), 4u);

  struct Case {
    Json route;
    Json proxy_url;
    std::string error;
  };
  const Case cases[] = {
      {"System", nullptr, "Unsupported network route: System"},
      {"custom-proxy", "  ", "custom-proxy route requires customProxyUrl"},
      {"custom-proxy", nullptr, "custom-proxy route requires customProxyUrl"},
      {"custom-proxy", "socks5://127.0.0.1:1080",
       "customProxyUrl must use http:// or https:// and include a host"},
      {"custom-proxy", "localhost:8080",
       "customProxyUrl must use http:// or https:// and include a host"},
      {"custom-proxy", "plain words", "customProxyUrl must be a valid HTTP or HTTPS URL"},
  };
  for (const auto& c : cases) {
    auto reply = request({{"url", peer.origin() + "/refused"},
                          {"method", "GET"},
                          {"networkRoute", c.route},
                          {"customProxyUrl", c.proxy_url}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
  }
  EXPECT_EQ(peer.requests().size(), 4u);
}

TEST_F(HttpBridgeTest, StreamPassesPiecesOnAsWholeCharacters) {
  RawHttpPeer peer([](const std::string&, RawConnection& out) {
    out.send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nhe");
    out.pause(std::chrono::milliseconds(300));
    out.send("\xC3");
    out.pause(std::chrono::milliseconds(300));
    out.send("\xA9llo");
  });
  auto reply = stream({{"url", peer.origin() + "/s"}, {"method", "GET"}}, "  s1 ");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value,
            Json({{"status", 200}, {"text", "heéllo"}, {"byteLength", 7}, {"chunkCount", 3}}));
  auto events = stream_events();
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"status", "chunk", "chunk", "done"}));
  EXPECT_EQ(events[1]["chunk"], "he");
  EXPECT_EQ(events[2]["chunk"], "éllo");
  for (const auto& e : events) {
    EXPECT_EQ(e["streamId"], "s1");
    EXPECT_EQ(e["status"], 200);
  }
  EXPECT_EQ(
      events[3],
      Json::parse(R"({"streamId":"s1","kind":"done","status":200,"chunk":null,"error":null})"));
}

TEST_F(HttpBridgeTest, StreamEndings) {
  struct Case {
    std::string name;
    RawHttpPeer::Script script;
    Json extra;
    std::vector<std::string> kinds;
    std::string error;  // empty: the command succeeds
    std::string last_chunk;
  };
  std::string long_body = std::string(2000, 'x') + std::string(1000, 'y');
  const Case cases[] = {
      {"404",
       answering(404, "{\"e\":1}"),
       Json::object(),
       {"status", "chunk", "error"},
       "HTTP 404: {\"e\":1}",
       "{\"e\":1}"},
      {"long failure",
       answering(500, long_body),
       Json::object(),
       {"status", "chunk", "error"},
       "HTTP 500: " + std::string(1000, 'x'),
       long_body},
      {"empty", answering(200, ""), Json::object(), {"status", "done"}, "", ""},
      {"cut character",
       answering(200, "ab\xE2\x82"),
       Json::object(),
       {"status", "chunk", "chunk", "done"},
       "",
       "\xEF\xBF\xBD"},
      {"stall past the time-out",
       [](const std::string&, RawConnection& out) {
         out.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
         out.pause(std::chrono::seconds(10));
       },
       {{"timeoutMs", 1500}},
       {"status", "chunk", "error"},
       "HTTP response stream read failed: ",
       "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app = test::TestApp::create();
    RawHttpPeer peer(c.script);
    Json r = {{"url", peer.origin() + "/s"}, {"method", "GET"}};
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) r[it.key()] = it.value();
    auto reply = stream(r);
    auto events = stream_events();
    EXPECT_EQ(kinds(events), c.kinds);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << reply.value;
    } else {
      ASSERT_FALSE(reply.ok);
      EXPECT_TRUE(reply.value.get<std::string>().starts_with(c.error)) << reply.value;
      EXPECT_EQ(events.back()["error"], reply.value);
      EXPECT_EQ(events.back()["status"], events.front()["status"]);
    }
    if (!c.last_chunk.empty()) {
      EXPECT_EQ(events[events.size() - 2]["chunk"], c.last_chunk);
    }
  }
}

TEST_F(HttpBridgeTest, StreamFailuresBeforeAnAnswer) {
  auto blank = stream({{"url", "http://127.0.0.1:9/"}, {"method", "GET"}}, "   ");
  ASSERT_FALSE(blank.ok);
  EXPECT_EQ(blank.value, "streamId is required");
  EXPECT_TRUE(stream_events().empty());

  auto refused = stream({{"url", "http://127.0.0.1:9/"}, {"method", "PUT"}});
  EXPECT_EQ(refused.value, "Unsupported HTTP method: PUT");
  EXPECT_TRUE(stream_events().empty());

  // Nothing listens on port 9 of the loopback.
  auto unreachable = stream({{"url", "http://127.0.0.1:9/"}, {"method", "GET"}});
  ASSERT_FALSE(unreachable.ok);
  EXPECT_TRUE(unreachable.value.get<std::string>().starts_with("HTTP request failed: "));
  auto events = stream_events();
  ASSERT_EQ(kinds(events), std::vector<std::string>{"error"});
  EXPECT_TRUE(events[0]["status"].is_null());
  EXPECT_EQ(events[0]["error"], unreachable.value);
}

TEST_F(HttpBridgeTest, RedirectsKeepCredentialsAtTheirOrigin) {
  RawHttpPeer target(answering(200, "there"));
  std::string elsewhere = "http://localhost:" + std::to_string(target.port());
  RawHttpPeer origin([&](const std::string& raw, RawConnection& out) {
    if (raw.starts_with("POST /other"))
      out.send(RawHttpPeer::answer(303, "", {"Location: " + elsewhere + "/landed"}));
    else if (raw.starts_with("GET /same"))
      out.send(RawHttpPeer::answer(302, "", {"Location: /here"}));
    else
      out.send(RawHttpPeer::answer(200, "here"));
  });
  Json headers = {{"Authorization", "Bearer t"},
                  {"x-api-key", "k"},
                  {"X-Refresh-TOKEN", "r"},
                  {"Cookie", "c=1"},
                  {"X-Plain", "p"}};
  auto same =
      request({{"url", origin.origin() + "/same"}, {"method", "GET"}, {"headers", headers}});
  ASSERT_TRUE(same.ok) << same.value;
  EXPECT_EQ(same.value["text"], "here");
  auto other = request({{"url", origin.origin() + "/other"},
                        {"method", "POST"},
                        {"headers", headers},
                        {"body", {{"a", 1}}}});
  ASSERT_TRUE(other.ok) << other.value;
  EXPECT_EQ(other.value["text"], "there");

  auto at_origin = origin.requests();
  ASSERT_EQ(at_origin.size(), 3u);
  EXPECT_EQ(RawHttpPeer::header_of(at_origin[1], "Authorization"), "Bearer t");  // GET /here
  EXPECT_EQ(RawHttpPeer::header_of(at_origin[1], "x-api-key"), "k");
  auto landed = target.requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_TRUE(landed[0].starts_with("GET /landed ")) << landed[0];
  for (auto name : {"Authorization", "x-api-key", "X-Refresh-TOKEN", "Cookie", "Content-Type"})
    EXPECT_EQ(RawHttpPeer::header_of(landed[0], name), "") << name;
  EXPECT_EQ(RawHttpPeer::header_of(landed[0], "X-Plain"), "p");
  EXPECT_EQ(RawHttpPeer::body_of(landed[0]), "");
}

TEST_F(HttpBridgeTest, RedirectChainsEndAfterTen) {
  RawHttpPeer peer([](const std::string& raw, RawConnection& out) {
    int hop = std::stoi(raw.substr(raw.find('/') + 1));
    out.send(RawHttpPeer::answer(307, "", {"Location: /" + std::to_string(hop + 1)}));
  });
  auto reply = request({{"url", peer.origin() + "/0"}, {"method", "GET"}});
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "HTTP request failed: error following redirect: too many redirects");
  EXPECT_EQ(peer.requests().size(), 11u);
}

TEST_F(HttpBridgeTest, LogRecordsNeverHoldHeadersOrBody) {
  std::vector<std::string> lines;
  std::mutex mutex;
  log::ScopedCapture capture([&](log::Level, std::string_view target, std::string_view line) {
    std::lock_guard lock(mutex);
    if (target == "custom_provider_http") lines.emplace_back(line);
  });
  RawHttpPeer peer(answering(200, "ok"));
  auto reply = request({{"url", peer.origin() + "/v1/chat?sig=hidden-query"},
                        {"method", "POST"},
                        {"headers", {{"Authorization", "Bearer hidden-token"}}},
                        {"body", {{"model", "m-1"}, {"prompt", "hidden-prompt"}}}});
  ASSERT_TRUE(reply.ok) << reply.value;
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("custom provider request"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("path=\"/v1/chat\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("model=\"m-1\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("custom provider response"), std::string::npos) << lines[1];
  for (const auto& line : lines) EXPECT_EQ(line.find("hidden"), std::string::npos) << line;
}

// A request whose method and route are long runs of control characters is refused, and its
// record holds each of them cut as written: about the log's bound a field, however the characters
// are escaped.
TEST_F(HttpBridgeTest, RefusedLongFieldsAreLoggedCut) {
  for (const std::string character : {"\x01", "\xC2\x9F"}) {
    SCOPED_TRACE(character);
    std::vector<std::string> lines;
    std::mutex mutex;
    log::ScopedCapture capture([&](log::Level, std::string_view target, std::string_view line) {
      std::lock_guard lock(mutex);
      if (target == "custom_provider_http") lines.emplace_back(line);
    });
    std::string text;
    for (int i = 0; i < 70'000; ++i) text += character;
    auto reply =
        request({{"url", "http://127.0.0.1:9/"}, {"method", text}, {"networkRoute", text}});
    ASSERT_FALSE(reply.ok);
    EXPECT_TRUE(reply.value.get<std::string>().starts_with("Unsupported network route: "));
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].size(), 2 * log::kMaxLogTextBytes + 1024);
    EXPECT_NE(lines[0].find("...\" host="), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with("...\""));
  }
}

}  // namespace
}  // namespace velmora
