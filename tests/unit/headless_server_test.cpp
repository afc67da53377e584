// The headless shell's HTTP server, spoken to over raw sockets: request heads read strictly, the
// deadlines and time-outs of a connection, the bounds on request bodies, keep-alive, event streams
// beside commands, and the memory of the built executable under hostile clients.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/compiled_config.hpp"
#include "app/state_setup.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/access_token.hpp"
#include "shell/headless/headless_platform.hpp"
#include "shell/headless/http_server.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/proc_probe.hpp"
#include "support/raw_http_client.hpp"
#include "util/percent.hpp"

extern char** environ;

namespace velmora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using RawClient = test::RawHttpClient;

std::string post(std::string_view path, std::string_view token, int port, std::string_view body,
                 std::string_view extra = "") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
      path, port, token, body.size(), extra, body);
}

std::string get(std::string_view path, std::string_view token, int port,
                std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}\r\n",
                     path, port, token, extra);
}

// ---------------------------------------------------------------------------------------------
// The server in this process, in front of a shell core whose commands the test defines: "echo"
// answers the body it got, "hold" keeps its reply channel (and so its body) until released.

class InProcessServer : public ::testing::Test {
 protected:
  void start(HeadlessServerLimits limits = {}) {
    std::promise<void> ready;
    loop_thread_ = std::thread([this, &ready] {
      context_ = g_main_context_new();
      loop_ = std::make_unique<EventLoop>(context_);
      dialogs_ = std::make_unique<DialogScript>();
      platform_ = std::make_unique<HeadlessPlatform>(*loop_, *dialogs_, [](const std::string&) {});
      ShellSetup setup;
      setup.state = create_app_state();
      setup.context = build_app_context(packaged_asset_table());
      setup.invoke_handler = [this](Invocation invocation) {
        if (invocation.command == "echo") {
          Json seen;
          if (auto* json = std::get_if<Json>(&invocation.body))
            seen = *json;
          else
            seen = Json{{"bytes", std::get<ByteBody>(invocation.body).size()}};
          invocation.reply.success(seen);
        } else if (invocation.command == "hold") {
          std::lock_guard lock(mutex_);
          held_.push_back(std::move(invocation));
        } else {
          invocation.reply.error("unknown");
        }
        return true;
      };
      AppPaths paths;
      paths.app_data = root_.path() / "data";
      paths.app_local_data = root_.path() / "local";
      paths.temp = root_.path() / "temp";
      core_ = std::make_shared<ShellCore>(std::move(setup), *platform_, *loop_, paths);
      ready.set_value();
      loop_->run();
    });
    ready.get_future().wait();
    token_ = new_access_token().value();
    server_ = std::make_unique<HeadlessServer>(*core_, *platform_, token_, limits);
    auto bound = server_->bind(0);
    ASSERT_TRUE(bound) << bound.error();
    port_ = *bound;
    server_->start();
  }

  void TearDown() override {
    if (server_) server_->stop();
    release_held();
    if (loop_) loop_->post([this] { loop_->quit(0); });
    if (loop_thread_.joinable()) loop_thread_.join();
    server_.reset();
    core_.reset();
    platform_.reset();
    loop_.reset();
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  std::size_t held_count() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Answers the held commands and drops their invocations (and bodies).
  void release_held() {
    std::vector<Invocation> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    for (auto& invocation : held) invocation.reply.success(nullptr);
  }
  bool wait_held(std::size_t count) {
    for (int i = 0; i < 500 && held_count() < count; ++i) std::this_thread::sleep_for(10ms);
    return held_count() >= count;
  }

  RawClient client(std::chrono::milliseconds timeout = 10s) { return RawClient(port_, timeout); }
  std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
    return velmora::post(path, token_, port_, body, extra);
  }
  std::string get(std::string_view path, std::string_view extra = "") {
    return velmora::get(path, token_, port_, extra);
  }

  test::TempDir root_;
  std::thread loop_thread_;
  GMainContext* context_ = nullptr;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<DialogScript> dialogs_;
  std::unique_ptr<HeadlessPlatform> platform_;
  std::shared_ptr<ShellCore> core_;
  std::unique_ptr<HeadlessServer> server_;
  std::string token_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Invocation> held_;
};

TEST_F(InProcessServer, CommandsAnswerOnOneKeptAliveConnection) {
  start();
  auto c = client();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(c.send(post("/__ipc/echo", fmt::format(R"({{"i":{}}})", i)))) << i;
    auto answer = c.read_answer();
    ASSERT_TRUE(answer) << "request " << i << " found the connection closed";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, fmt::format(R"({{"ok":true,"value":{{"i":{}}}}})", i));
    EXPECT_FALSE(answer->headers.contains("connection"));
  }
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(c.send(post("/__ipc/echo", R"({"a":1})") + post("/__ipc/echo", R"({"b":2})")));
  EXPECT_EQ(c.read_answer()->body, R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(c.read_answer()->body, R"({"ok":true,"value":{"b":2}})");
}

// An answer that holds a large text, as itself or as a member, is sent from the text: the bytes are
// those the JSON writer would write for the whole answer, escapes and all.
TEST_F(InProcessServer, AnswersHoldingLargeTextsAreWrittenAsTheWriterWould) {
  start();
  std::string large;
  for (int c = 0; c < 0x80; ++c) large += static_cast<char>(c);
  large += "\"\\/\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBD";
  while (large.size() < (1 << 20)) large += large;
  const std::string plain((1 << 20) + 1, 'a');
  const Json values[] = {
      large,
      {{"status", 200}, {"text", large}, {"byteLength", 3}, {"chunkCount", 1}},
      {{"k\"ey", "small\n"}, {"a", plain}, {"n", nullptr}, {"b", large}, {"o", {{"x", large}}}},
  };
  auto c = client(30s);
  for (const auto& value : values) {
    ASSERT_TRUE(c.send(post("/__ipc/echo", dump_json(value))));
    auto answer = c.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body == dump_json(Json{{"ok", true}, {"value", value}}))
        << answer->body.substr(0, 200);
  }
}

TEST_F(InProcessServer, BodiesArriveWholeWhateverTheirCoding) {
  start();
  auto c = client();
  // Bytes, chunked JSON, no body, and a body that is not JSON.
  std::string bytes(300'000, '\x7f');
  ASSERT_TRUE(
      c.send(fmt::format("POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                         "Authorization: Bearer {}\r\nContent-Type: "
                         "application/octet-stream\r\nContent-Length: {}\r\n\r\n{}",
                         port_, token_, bytes.size(), bytes)));
  EXPECT_EQ(c.read_answer()->body, R"({"ok":true,"value":{"bytes":300000}})");
  ASSERT_TRUE(
      c.send(fmt::format("POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                         "Authorization: Bearer {}\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "4\r\n{{\"x\"\r\n3;ext=1\r\n:[1\r\n2\r\n]}}\r\n0\r\nTrailer: t\r\n\r\n",
                         port_, token_)));
  EXPECT_EQ(c.read_answer()->body, R"({"ok":true,"value":{"x":[1]}})");
  ASSERT_TRUE(c.send(post("/__ipc/echo", "")));
  EXPECT_EQ(c.read_answer()->body, R"({"ok":true,"value":{}})");
  ASSERT_TRUE(c.send(post("/__ipc/echo", "{nope")));
  auto refused = c.read_answer();
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"ok":false,"error":"the request body is not JSON"})");
  // A client waiting for "100 Continue" gets it before it sends the body.
  ASSERT_TRUE(
      c.send(fmt::format("POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                         "Authorization: Bearer {}\r\nExpect: 100-continue\r\n"
                         "Content-Length: 7\r\n\r\n",
                         port_, token_)));
  ASSERT_TRUE(c.wait_for("HTTP/1.1 100 Continue\r\n\r\n"));
  auto interim = c.read_answer();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send(R"({"c":3})"));
  EXPECT_EQ(c.read_answer()->body, R"({"ok":true,"value":{"c":3}})");
}

TEST_F(InProcessServer, StuckCommandIsAnsweredTimedOutAtItsDeadline) {
  HeadlessServerLimits limits;
  limits.command_deadline = 300ms;
  start(limits);
  auto c = client();
  ASSERT_TRUE(c.send(post("/__ipc/hold", "{}")));
  auto answer = c.read_answer();
  ASSERT_TRUE(answer) << "no answer before the client's own time-out";
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, R"({"ok":false,"error":"timed out"})");
  // The late reply goes nowhere, and the connection serves the next request.
  release_held();
  ASSERT_TRUE(c.send(post("/__ipc/echo", "[1]")));
  EXPECT_EQ(c.read_answer()->body, R"({"ok":true,"value":[1]})");
}

TEST_F(InProcessServer, RefusesAmbiguousHeadsWith400) {
  start();
  const std::string auth = fmt::format("Authorization: Bearer {}\r\n", token_);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  const std::string origin = fmt::format("Origin: http://127.0.0.1:{}\r\n", port_);
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"two Host", host + host, 400},
      {"two Host, the second foreign", host + "Host: evil.example\r\n", 400},
      {"two Origin", host + origin + "Origin: http://evil.example\r\n", 400},
      {"two Content-Length", host + "Content-Length: 2\r\nContent-Length: 2\r\n", 400},
      {"Content-Length and Transfer-Encoding",
       host + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", 400},
      {"a folded field", host + "X-A: 1\r\n  2\r\n", 400},
      {"a malformed Content-Length", host + "Content-Length: 2x\r\n", 400},
      {"an unknown transfer coding", host + "Transfer-Encoding: gzip\r\n", 501},
      {"one of each", host + origin + "Content-Length: 2\r\n", 200},
  };
  for (const auto& c : cases) {
    auto conn = client();
    ASSERT_TRUE(conn.send("POST /__ipc/echo HTTP/1.1\r\n" + auth + c.head + "\r\n{}"));
    auto answer = conn.read_answer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what;
  }
}

TEST_F(InProcessServer, HeadsMustArriveInTimeAndIdleConnectionsClose) {
  HeadlessServerLimits limits;
  limits.header_deadline = 400ms;
  limits.idle_timeout = 300ms;
  start(limits);
  {  // A head sent one byte at a time never completes in time.
    auto c = client(5s);
    const std::string request = get("/__recorded");
    auto begun = Clock::now();
    bool ended = false;
    for (char byte : request) {
      if (!c.send(std::string_view(&byte, 1))) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
      if (Clock::now() - begun > 3s) break;
    }
    EXPECT_TRUE(ended || c.ended_by_server()) << "the slow head was still being read";
    EXPECT_LT(Clock::now() - begun, 3s);
  }
  {  // A socket that sends nothing is closed too.
    auto c = client(5s);
    EXPECT_TRUE(c.ended_by_server());
  }
  {  // After an answer, a kept-alive connection is closed when no request follows.
    auto c = client(5s);
    ASSERT_TRUE(c.send(get("/__recorded")));
    ASSERT_EQ(c.read_answer()->status, 200);
    auto answered = Clock::now();
    EXPECT_TRUE(c.ended_by_server());
    EXPECT_LT(Clock::now() - answered, 3s);
  }
}

TEST_F(InProcessServer, RefusedConnectionIsClosedAtOnce) {
  start();
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"no token", fmt::format("GET /__recorded HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port_)},
      {"foreign host", fmt::format("GET /__recorded HTTP/1.1\r\nHost: evil.example:{}\r\n"
                                   "Authorization: Bearer {}\r\n\r\n",
                                   port_, token_)},
  };
  for (const auto& c : cases) {
    auto conn = client(3s);
    ASSERT_TRUE(conn.send(c.request));
    auto answer = conn.read_answer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, 403) << c.what;
    EXPECT_EQ(answer->headers["connection"], "close") << c.what;
    auto refused = Clock::now();
    EXPECT_TRUE(conn.ended_by_server()) << c.what;
    EXPECT_LT(Clock::now() - refused, 2s) << c.what;
  }
}

TEST_F(InProcessServer, BodiesOverTheCapOrPastTheBoundAreRefusedUnread) {
  HeadlessServerLimits limits;
  limits.max_request_body = 1000;
  limits.max_bodies_in_flight = 1500;
  start(limits);
  {  // One byte over the cap: 413 on the head alone, the body never sent.
    auto c = client(3s);
    ASSERT_TRUE(
        c.send(fmt::format("POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                           "Authorization: Bearer {}\r\nContent-Length: 1001\r\n\r\n",
                           port_, token_)));
    auto answer = c.read_answer();
    ASSERT_TRUE(answer) << "the server waited for the body";
    EXPECT_EQ(answer->status, 413);
    EXPECT_TRUE(c.ended_by_server());
  }
  {  // At the cap: read and handed on.
    auto c = client(3s);
    std::string body = "[\"" + std::string(996, 'a') + "\"]";
    ASSERT_TRUE(c.send(post("/__ipc/echo", body)));
    EXPECT_EQ(c.read_answer()->status, 200);
  }
  {  // A chunked body that grows past the cap. The body before it frees its bytes when its
     // command's invocation ends, which can come just after its answer: until then this one is
     // refused as one body too many (503), so it is sent again.
    std::optional<test::HttpAnswer> answer;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto c = client(3s);
      ASSERT_TRUE(
          c.send(fmt::format("POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                             "Authorization: Bearer {}\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3e9\r\n",
                             port_, token_)));
      answer = c.read_answer();
      if (!answer || answer->status != 503) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
  }
  // Bodies in flight: a held command keeps its 800 bytes; the next 800 do not fit beside them.
  const std::string body = "\"" + std::string(798, 'b') + "\"";
  auto first = client(3s);
  ASSERT_TRUE(first.send(post("/__ipc/hold", body)));
  ASSERT_TRUE(wait_held(1));
  auto second = client(3s);
  ASSERT_TRUE(
      second.send(fmt::format("POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                              "Authorization: Bearer {}\r\nContent-Length: 800\r\n\r\n",
                              port_, token_)));
  auto refused = second.read_answer();
  ASSERT_TRUE(refused) << "the server waited for the body";
  EXPECT_EQ(refused->status, 503);
  // Small bodies still fit, and once the held command is done its bytes are free again.
  auto third = client(3s);
  ASSERT_TRUE(third.send(post("/__ipc/echo", "[1]")));
  EXPECT_EQ(third.read_answer()->status, 200);
  release_held();
  EXPECT_EQ(first.read_answer()->status, 200);
  auto fourth = client(3s);
  ASSERT_TRUE(fourth.send(post("/__ipc/echo", body)));
  EXPECT_EQ(fourth.read_answer()->status, 200);
}

TEST_F(InProcessServer, EventStreamsHoldNoCommandWorker) {
  start();
  std::vector<RawClient> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(client(5s));
    ASSERT_TRUE(streams.back().send(get("/__events")));
  }
  for (auto& s : streams) ASSERT_TRUE(s.wait_for(": stream open\n\n"));
  // Commands still answer while every stream is open, and an event reaches every stream.
  auto c = client(5s);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.send(post("/__ipc/echo", "[]")));
    auto answer = c.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  platform_->event_stream().publish(R"({"event":"e","payload":1})");
  for (auto& s : streams) EXPECT_TRUE(s.wait_for("data: {\"event\":\"e\",\"payload\":1}\n\n"));
  EXPECT_TRUE(streams.front().buffered().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(streams.front().buffered().find("Content-Type: text/event-stream"), std::string::npos);
}

TEST_F(InProcessServer, HeadOfAStreamHasNoBodyAndEndsTheConnection) {
  start();
  auto c = client(3s);
  ASSERT_TRUE(
      c.send(fmt::format("HEAD /__events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                         "Authorization: Bearer {}\r\n\r\n",
                         port_, token_)));
  ASSERT_TRUE(c.wait_for("\r\n\r\n"));
  EXPECT_TRUE(c.buffered().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(c.buffered().find("Content-Type: text/event-stream"), std::string::npos);
  std::size_t after_head = c.buffered().size() - (c.buffered().find("\r\n\r\n") + 4);
  EXPECT_TRUE(c.read_to_end(&after_head)) << "the connection was held open";
  EXPECT_EQ(after_head, 0u) << "a HEAD answer carried a body";
}

// Fills a stream's queue while its client reads nothing: `count` events of 1 MiB.
void publish_megabytes(EventStream& events, int count) {
  const std::string message = R"({"event":"big","payload":")" + std::string(1 << 20, 'x') + "\"}";
  for (int i = 0; i < count; ++i) events.publish(message);
}

// What a client's writer has taken but not yet written still counts against the queue's bound,
// so a writer that takes a large batch and then stalls cannot double what is held for it.
TEST(EventQueue, WhatIsTakenCountsUntilItIsWritten) {
  EventStream events;
  auto subscription = events.subscribe({});
  const std::string mebibyte(1 << 20, 'x');
  const int half = kMaxQueuedEventBytes / 2 / mebibyte.size();
  bool closed = false;
  for (int i = 0; i < half; ++i) events.publish(mebibyte);
  EXPECT_EQ(subscription->take(closed).size(), static_cast<std::size_t>(half));
  // Written out: the bound is free again.
  subscription->written();
  for (int i = 0; i < half; ++i) events.publish(mebibyte);
  EXPECT_EQ(subscription->take(closed).size(), static_cast<std::size_t>(half));
  EXPECT_FALSE(subscription->overflowed());
  // Taken and not written: another half fills the bound, and one more message passes it.
  for (int i = 0; i < half; ++i) events.publish(mebibyte);
  EXPECT_FALSE(subscription->overflowed());
  events.publish(mebibyte);
  EXPECT_TRUE(subscription->overflowed());
  EXPECT_TRUE(subscription->take(closed).empty());
  EXPECT_TRUE(closed);
}

// A writer takes a batch of the queue at a time, oldest first (a message larger than the batch
// alone), so what it joins for the socket is a batch and not the whole queue once more.
TEST(EventQueue, AWriterTakesABatchAtATime) {
  EventStream events;
  auto subscription = events.subscribe({});
  for (char c : std::string("abcde")) events.publish(std::string(1 << 20, c));
  events.publish(std::string(3 << 20, 'f'));
  bool closed = false;
  std::string order;
  for (std::size_t taken : {2, 2, 1, 1, 0}) {
    auto batch = subscription->take(closed, (2 << 20) + 1);
    EXPECT_EQ(batch.size(), taken);
    for (const auto& m : batch) order += m.front();
    subscription->written();
  }
  EXPECT_EQ(order, "abcdef");
  EXPECT_FALSE(closed);
}

TEST_F(InProcessServer, EventClientThatFallsBehindIsDroppedAndTheNextOneServed) {
  HeadlessServerLimits limits;
  limits.stream_stall_timeout = 60s;  // only the queue's bound can end the stream here
  start(limits);
  auto stuck = client(10s);
  ASSERT_TRUE(stuck.send(get("/__events")));
  ASSERT_TRUE(stuck.wait_for(": stream open\n\n"));
  publish_megabytes(platform_->event_stream(), 100);
  std::size_t read = 0;
  EXPECT_TRUE(stuck.read_to_end(&read)) << "the stream of a client that stopped reading stayed";
  EXPECT_LT(read, 100u << 20) << "the client got every event after all";
  auto next = client(5s);
  ASSERT_TRUE(next.send(get("/__events")));
  ASSERT_TRUE(next.wait_for(": stream open\n\n"));
  platform_->event_stream().publish(R"({"event":"after","payload":1})");
  EXPECT_TRUE(next.wait_for(R"(data: {"event":"after","payload":1})"));
}

TEST_F(InProcessServer, EventClientThatTakesNothingIsClosedAfterTheStallTime) {
  HeadlessServerLimits limits;
  limits.stream_stall_timeout = 1s;
  start(limits);
  auto stuck = client(5s);
  ASSERT_TRUE(stuck.send(get("/__events")));
  ASSERT_TRUE(stuck.wait_for(": stream open\n\n"));
  publish_megabytes(platform_->event_stream(), 24);  // more than the socket buffers hold
  // Reading would free the stream, so the server's end of the connection is watched instead.
  EXPECT_TRUE(test::eventually([&] { return test::server_let_go(port_, stuck.local_port()); }))
      << "the stream waited on its client without limit";
  EXPECT_TRUE(stuck.read_to_end());
}

std::string chunked_head(int port, std::string_view token) {
  return fmt::format(
      "POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}"
      "\r\nTransfer-Encoding: chunked\r\n\r\n",
      port, token);
}

TEST_F(InProcessServer, SlowChunkedUploadsHoldOnlyWhatArrived) {
  HeadlessServerLimits limits;
  limits.max_request_body = 1000;
  limits.max_bodies_in_flight = 1500;
  limits.body_rate_start = 60s;  // nothing drops the slow uploads meanwhile
  start(limits);
  // Two uploads that trickle: each holds the bytes it sent, not the largest body.
  auto first = client(5s), second = client(5s);
  ASSERT_TRUE(first.send(chunked_head(port_, token_) + "1\r\na\r\n"));
  ASSERT_TRUE(second.send(chunked_head(port_, token_) + "1\r\na\r\n"));
  ASSERT_TRUE(test::eventually([&] { return test::server_took_every_connection(port_); }));
  auto c = client(limits.body_grace);
  auto begun = Clock::now();
  ASSERT_TRUE(c.send(post("/__ipc/echo", "\"" + std::string(798, 'b') + "\"")));
  auto answer = c.read_answer();
  ASSERT_TRUE(answer) << "no answer beside two slow uploads";
  EXPECT_EQ(answer->status, 200);
  // A command kept behind the uploads would be answered only once their deadline dropped them.
  EXPECT_LT(Clock::now() - begun, limits.body_grace / 2);
}

TEST_F(InProcessServer, ChunkedUploadsMustArriveByTheirDeadlineAndTrailersAreBounded) {
  HeadlessServerLimits limits;
  limits.body_grace = 1s;
  limits.body_minimum_rate = 1000;
  limits.body_rate_start = 60s;  // only the deadline is at work
  start(limits);
  // A byte every 200 ms keeps the stall timer (30 s) from firing, but not the body's deadline,
  // about a second after its start.
  auto trickle = client(5s);
  ASSERT_TRUE(trickle.send(chunked_head(port_, token_) + "1\r\na\r\n"));
  auto begun = Clock::now();
  bool ended = false;
  while (!ended && Clock::now() - begun < limits.body_stall_timeout * 2 / 3) {
    ended = trickle.ended_within(200ms) || !trickle.send("1\r\na\r\n");
  }
  EXPECT_TRUE(ended) << "a body that trickles in was read without end";
  // A trailer section is bounded like a head.
  auto trailer = client(5s);
  std::string fields;
  while (fields.size() <= http1::kMaxRequestHeadBytes) fields += "X-Trailer: padding\r\n";
  ASSERT_TRUE(trailer.send(chunked_head(port_, token_) + "0\r\n"));
  trailer.send(fields);
  auto refused = trailer.read_answer();
  ASSERT_TRUE(refused) << "an endless trailer section was read on";
  EXPECT_EQ(refused->status, 431);
}

// Sends `length` bytes of body at `rate` bytes per second, evenly in 10 ms steps (catching up
// after a late wake-up, as a sender limited to that rate does); false when the server ended the
// connection first.
bool send_at_rate(RawClient& c, std::size_t length, std::size_t rate, bool chunked) {
  const auto begun = Clock::now();
  std::size_t sent = 0;
  while (sent < length) {
    std::this_thread::sleep_for(10ms);
    const auto due = static_cast<std::size_t>(
        static_cast<double>(rate) * std::chrono::duration<double>(Clock::now() - begun).count());
    const std::size_t piece = std::min(length, due) - std::min(sent, due);
    if (piece == 0) continue;
    std::string bytes(piece, '1');
    if (chunked) bytes = fmt::format("{:x}\r\n{}\r\n", piece, bytes);
    if (!c.send(bytes)) return false;
    sent += piece;
  }
  return !chunked || c.send("0\r\n\r\n");
}

TEST_F(InProcessServer, BodiesMustKeepTheMinimumRateOverTheirWindow) {
  HeadlessServerLimits limits;
  limits.max_request_body = 1'000'000;
  limits.body_grace = 60s;  // only the window's rule is at work
  limits.body_minimum_rate = 20'000;
  limits.body_rate_start = 1s;
  limits.body_rate_window = 3s;
  start(limits);
  auto head = [&](std::string_view coding) {
    return fmt::format(
        "POST /__ipc/echo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/octet-stream\r\n{}\r\n\r\n",
        port_, token_, coding);
  };
  // Four seconds at the minimum rate, longer than the window: the window slides and still passes.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    auto c = client(5s);
    ASSERT_TRUE(c.send(head(chunked ? "Transfer-Encoding: chunked" : "Content-Length: 80000")));
    ASSERT_TRUE(send_at_rate(c, 80'000, limits.body_minimum_rate, chunked));
    auto answer = c.read_answer();
    ASSERT_TRUE(answer) << "an upload at the minimum rate was dropped";
    EXPECT_EQ(answer->body, R"({"ok":true,"value":{"bytes":80000}})");
  }
  // Below the rate: nothing after the head, and a fast start (two windows' worth at once) that
  // then trickles a byte every 100 ms. Each is dropped about a window after its bytes stopped
  // keeping up, never answered.
  struct Case {
    std::string_view name;
    std::size_t burst;
    std::chrono::milliseconds dropped_by;
  };
  for (const Case& slow :
       {Case{"silent", 0, 2500ms}, Case{"fast start, then a trickle", 120'000, 6500ms}}) {
    SCOPED_TRACE(slow.name);
    auto c = client(5s);
    const auto begun = Clock::now();
    ASSERT_TRUE(c.send(head("Content-Length: 500000") + std::string(slow.burst, '1')));
    while (Clock::now() - begun < 10s && c.send("1")) std::this_thread::sleep_for(100ms);
    const auto held = Clock::now() - begun;
    EXPECT_LT(held, slow.dropped_by) << "a body below the rate was read on";
    EXPECT_GT(held, limits.body_rate_start) << "a body was dropped before its rate was measured";
    EXPECT_FALSE(c.read_answer());
  }
}

// ---------------------------------------------------------------------------------------------
// The built executable as the headless shell, for what only a whole process shows.

// AddressSanitizer's shadow memory and quarantine make a memory bound meaningless.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_MEMORY_BOUND_UNDER_ASAN() \
  GTEST_SKIP() << "memory use is not comparable under AddressSanitizer"
#else
#define SKIP_MEMORY_BOUND_UNDER_ASAN() (void)0
#endif

class HeadlessProcess {
 public:
  // `soft_file_limit`: started from a shell that lowers its soft limit of open files first (the
  // hard limit as well with `hard_too`, so that the process cannot raise it again).
  explicit HeadlessProcess(const fs::path& root, std::optional<int> soft_file_limit = {},
                           bool hard_too = false)
      : root_(root) {
    for (const char* sub : {"home", "data", "state", "config", "cache", "temp"})
      fs::create_directories(root / sub);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_") || entry.starts_with("TMPDIR=") ||
          entry.starts_with("VELMORA_"))
        continue;
      env.emplace_back(entry);
    }
    for (auto [name, sub] : {std::pair{"HOME", "home"},
                             {"XDG_DATA_HOME", "data"},
                             {"XDG_STATE_HOME", "state"},
                             {"XDG_CONFIG_HOME", "config"},
                             {"XDG_CACHE_HOME", "cache"},
                             {"TMPDIR", "temp"}})
      env.push_back(std::string(name) + "=" + (root / sub).string());
    env.push_back("VELMORA_SHELL=headless");
    env.push_back("VELMORA_HEADLESS_INFO=" + (root / "info.json").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = VELMORA_BINARY;
    std::string shell = "/bin/sh", dash_c = "-c",
                script = fmt::format("ulimit -{}n {} && exec \"$0\"", hard_too ? "" : "S",
                                     soft_file_limit.value_or(0));
    char* direct[] = {binary.data(), nullptr};
    char* wrapped[] = {shell.data(), dash_c.data(), script.data(), binary.data(), nullptr};
    char** argv = soft_file_limit ? wrapped : direct;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    std::string output = (root / "output.txt").string();
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &files, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      std::ifstream in(root / "info.json");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto info = parse_json(text); info && info->contains("token")) {
        port_ = (*info)["port"].get<int>();
        token_ = (*info)["token"].get<std::string>();
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~HeadlessProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  fs::path app_data() const { return root_ / "data" / "com.brannock.quillmoor-canvas"; }
  // A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS").
  long status_kib(std::string_view field) const { return test::status_kib(field, pid_); }
  std::string answer_to(std::string request) {
    RawClient c(port_, 5s);
    if (!c.send(request)) return "";
    auto answer = c.read_answer();
    return answer ? answer->body : "";
  }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

TEST(HeadlessProcess, ManyMultiRangeRequestsStayUnder300MB) {
  SKIP_MEMORY_BOUND_UNDER_ASAN();
  test::TempDir root;
  HeadlessProcess app(root.path());
  ASSERT_TRUE(app.ready());
  fs::create_directories(app.app_data());
  fs::path file = app.app_data() / "clip.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1'100'000, 'v');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 64; ++i) ranges += ",0-";
  std::string path = "/asset/" + percent_encode_component(file.string());
  std::vector<RawClient> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back(app.port(), 20s);
    ASSERT_TRUE(
        clients.back().send(get(path, app.token(), app.port(), "Range: " + ranges + "\r\n")));
  }
  std::vector<std::thread> readers;
  std::atomic<int> answered = 0;
  std::atomic<std::size_t> largest = 0;
  for (auto& c : clients)
    readers.emplace_back([&c, &answered, &largest] {
      if (auto a = c.read_answer(); a && a->status == 206) {
        ++answered;
        std::size_t size = a->body.size(), seen = largest.load();
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(answered.load(), 64);
  // Sixty-four times the same range is one range: the answer is never larger than the file.
  EXPECT_LE(largest.load(), 1'100'000u);
  long peak = app.status_kib("VmHWM");
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 300 * 1024) << "peak resident memory " << peak << " KiB";
}

TEST(HeadlessProcess, BodyOneByteOverTheCapIsRefusedWithoutBeingRead) {
  test::TempDir root;
  HeadlessProcess app(root.path());
  ASSERT_TRUE(app.ready());
  long before = app.status_kib("VmHWM");
  RawClient c(app.port(), 10s);
  ASSERT_TRUE(
      c.send(fmt::format("POST /__ipc/frontend_ready HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                         "Authorization: Bearer {}\r\nContent-Length: {}\r\n\r\n",
                         app.port(), app.token(), kMaxRequestBodyBytes + 1)));
  // Whatever part of the body the client manages to send before the refusal.
  std::string piece(1 << 20, '1');
  for (int i = 0; i < 16 && c.send(piece); ++i) {
  }
  auto answer = c.read_answer();
  ASSERT_TRUE(answer) << "no answer: the server is reading the body";
  EXPECT_EQ(answer->status, 413);
  long after = app.status_kib("VmHWM");
  EXPECT_LT(after - before, 64 * 1024) << "the process grew by " << (after - before) << " KiB";
  EXPECT_NE(app.answer_to(post("/__ipc/frontend_ready", app.token(), app.port(), "{}")), "");
}

TEST(HeadlessProcess, LargeBodyIsHeldOnce) {
  test::TempDir root;
  HeadlessProcess app(root.path());
  ASSERT_TRUE(app.ready());
  long before = app.status_kib("VmHWM");
  constexpr std::size_t kBody = 200u * 1024 * 1024;
  RawClient c(app.port(), 30s);
  ASSERT_TRUE(
      c.send(fmt::format("POST /__ipc/frontend_ready HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                         "Authorization: Bearer {}\r\nContent-Type: "
                         "application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                         app.port(), app.token(), kBody)));
  std::string piece(1 << 20, '\x01');
  for (std::size_t sent = 0; sent < kBody; sent += piece.size()) ASSERT_TRUE(c.send(piece));
  auto answer = c.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  long grown = app.status_kib("VmHWM") - before;
  EXPECT_LT(grown, static_cast<long>(kBody / 1024 * 3 / 2))
      << "a body of " << kBody / 1024 << " KiB made the process grow by " << grown << " KiB";
}

// Raises this process's soft limit of open files to `wanted` where it is lower; false when the
// hard limit is below it (the soft limit is then left as it was).
bool raise_open_file_limit(rlim_t wanted) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < wanted) return false;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return true;
}

// The request, sent on a new connection, is answered (connecting included) well before the
// head deadline: a request kept waiting behind idle or waiting connections is let in only once
// the server cuts them at that deadline.
void expect_answer_in_time(int port, const std::string& request, std::string_view body) {
  constexpr auto kBound = http1::kHeaderDeadline / 2;
  auto begun = Clock::now();
  RawClient c(port, http1::kHeaderDeadline * 2);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(request));
  auto answer = c.read_answer();
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(answer->body, body);
  EXPECT_LT(Clock::now() - begun, kBound);
}

TEST(HeadlessProcess, CommandAnswersBesideIdleSocketsAndEventStreams) {
  raise_open_file_limit(2048);
  test::TempDir root;
  HeadlessProcess app(root.path());
  ASSERT_TRUE(app.ready());
  std::vector<RawClient> idle, streams;
  for (int i = 0; i < 500; ++i) {
    idle.emplace_back(app.port(), 5s);
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  for (int i = 0; i < 64; ++i) {
    streams.emplace_back(app.port(), 5s);
    ASSERT_TRUE(streams.back().send(get("/__events", app.token(), app.port())));
  }
  for (auto& s : streams) ASSERT_TRUE(s.wait_for(": stream open"));
  expect_answer_in_time(app.port(), post("/__ipc/frontend_ready", app.token(), app.port(), "{}"),
                        R"({"ok":true,"value":null})");
}

// Connections that only connect: a non-blocking connect, never a byte sent.
class IdleSockets {
 public:
  explicit IdleSockets(int port) : port_(port) {}
  void add(int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fds_.push_back(fd);
    }
  }
  ~IdleSockets() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  int port_;
  std::vector<int> fds_;
};

// Whether the server made room for connections past its limits. A server that makes none takes
// such a connection only once a deadline cuts an earlier one, and no connection is cut sooner than
// kHeaderDeadline after it was made: connections all taken before `first_made` + that deadline
// prove the room was made. Taken later, they prove a fault only if a server with room had ample
// time for them before then (judged by `reference`, how long a batch with room took in the same
// run); on a machine busier than that the deadline's cuts make the room anyway, and the check
// cannot tell.
class RoomCheck {
 public:
  explicit RoomCheck(int port) : port_(port), first_made_(Clock::now()) {}

  // Waits for the server to take every connection made to it; the time that took since `begun`.
  Clock::duration take(Clock::time_point begun) const {
    EXPECT_TRUE(test::eventually([&] { return test::server_took_every_connection(port_); }));
    return Clock::now() - begun;
  }
  // The same for connections that need room, expected to take about `expected`.
  void expect_room(Clock::time_point begun, Clock::duration expected) {
    take(begun);
    const auto first_cut = first_made_ + http1::kHeaderDeadline;
    if (Clock::now() < first_cut) {
      ++told_;
      return;
    }
    if (begun + 2 * expected < first_cut) {
      ++told_;
      ADD_FAILURE() << "the server took its connections only once a deadline cut others";
    }
  }
  // Waits for the connections made so far, which fit under every limit: how long a batch with
  // room takes, the measure of the batches after it.
  Clock::duration take_reference() {
    reference_ = take(first_made_);
    return reference_;
  }
  // True when at least one batch was judged.
  bool told() const { return told_ > 0; }
  // Why no batch could be judged; `reference` names what take_reference waited for.
  std::string untold(std::string_view reference) const {
    return fmt::format(
        "the machine is too busy to tell made room from cut connections: {} with room took {} ms",
        reference, std::chrono::duration_cast<std::chrono::milliseconds>(reference_).count());
  }

 private:
  int port_;
  Clock::time_point first_made_;
  Clock::duration reference_{};
  int told_ = 0;
};

TEST(HeadlessProcess, IdleSocketsWithoutATokenStarveNoCommandUnderALowFileLimit) {
  if (!raise_open_file_limit(4096)) GTEST_SKIP() << "the hard limit of open files is below 4096";
  test::TempDir root;
  HeadlessProcess app(root.path(), 1024, true);
  ASSERT_TRUE(app.ready());
  // In batches the listen queue holds, so that no handshake waits for a retry of its own. The
  // first fits under every limit.
  IdleSockets idle(app.port());
  RoomCheck room(app.port());
  idle.add(250);
  const auto reference = room.take_reference();
  for (int batch = 1; batch < 8; ++batch) {
    const auto begun = Clock::now();
    idle.add(250);
    room.expect_room(begun, reference);
  }
  ASSERT_EQ(idle.size(), 2000u);
  for (int i = 0; i < 3; ++i)
    expect_answer_in_time(app.port(), post("/__ipc/frontend_ready", app.token(), app.port(), "{}"),
                          R"({"ok":true,"value":null})");
  if (!room.told()) GTEST_SKIP() << room.untold("a batch");
}

TEST(HeadlessProcess, SlowBodiesOfTheLargestSizeHoldTheBoundOnBodiesOnlyBriefly) {
  test::TempDir root;
  HeadlessProcess app(root.path());
  ASSERT_TRUE(app.ready());
  // Two bodies of the largest size fill the bound on bodies in flight. Each starts with 3 MiB at
  // once, what the minimum rate asks over several windows, then sends one byte a second from a
  // thread of its own, which notes when the server drops it.
  std::vector<RawClient> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.emplace_back(app.port(), 2s);
    ASSERT_TRUE(uploads.back().send(fmt::format(
        "POST /__ipc/frontend_ready HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
        "{}\r\nContent-Length: {}\r\n\r\n{}",
        app.port(), app.token(), kMaxRequestBodyBytes, std::string(3 << 20, '1'))));
  }
  ASSERT_TRUE(test::eventually([&] { return test::server_took_every_connection(app.port()); }));
  const auto begun = Clock::now();
  static constexpr auto kGiveUp = 60s;
  std::vector<std::future<Clock::duration>> held;
  for (auto& u : uploads)
    held.push_back(std::async(std::launch::async, [&u, begun] {
      while (Clock::now() - begun < kGiveUp && !u.ended_within(1s)) u.send("1");
      return Clock::now() - begun;
    }));
  // The watch: a command with a body every 0.2 s, each on a new connection (a refusal ends its
  // connection), refused at once while the bodies hold the bound; one kept waiting instead would
  // be answered only when they are dropped, a rate window later.
  constexpr auto kWatchBound = http1::kBodyRateWindow / 2;
  std::vector<int> statuses;
  while (Clock::now() - begun < kGiveUp) {
    RawClient watch(app.port(), kWatchBound * 2);
    const auto asked = Clock::now();
    ASSERT_TRUE(watch.send(post("/__ipc/list_project_summaries", app.token(), app.port(), "{}")));
    auto answer = watch.read_answer();
    ASSERT_TRUE(answer) << "the watch got no answer";
    EXPECT_LT(Clock::now() - asked, kWatchBound);
    statuses.push_back(answer->status);
    if (answer->status == 200) break;
    EXPECT_EQ(answer->status, 503) << answer->body;
    EXPECT_EQ(answer->body, R"({"ok":false,"error":"too many request bodies at once"})");
    std::this_thread::sleep_for(200ms);  // the watch's pace
  }
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), 503) << "the two bodies did not fill the bound";
  ASSERT_EQ(statuses.back(), 200) << "the slow bodies still held the bound after 60 s";
  // A body is dropped once its burst has left the rate window, about a window after it came; one
  // whose window did not slide would be held on the burst for some 50 s, and one read without the
  // rate rule until its deadline, many minutes.
  constexpr auto kAllowed = http1::kBodyRateStart + http1::kBodyRateWindow * 3 / 2;
  for (auto& h : held) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.get());
    EXPECT_LT(ms, kAllowed) << "a slow body held the bound for " << ms.count() << " ms";
  }
}

// Connections that sent a head with the token and a declared body, and then nothing more.
class WaitingBodies {
 public:
  WaitingBodies(int port, const std::string& token, int count) {
    const std::string head = fmt::format(
        "POST /__ipc/frontend_ready HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer "
        "{}\r\nContent-Length: 1000\r\n\r\n",
        port, token);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
        break;
      ++sent_;
    }
  }
  ~WaitingBodies() {
    for (int fd : fds_) ::close(fd);
  }
  int sent() const { return sent_; }

 private:
  std::vector<int> fds_;
  int sent_ = 0;
};

TEST(HeadlessProcess, HeadsWaitingForTheirBodiesStarveNoCommandUnderALowFileLimit) {
  if (!raise_open_file_limit(4096)) GTEST_SKIP() << "the hard limit of open files is below 4096";
  test::TempDir root;
  HeadlessProcess app(root.path(), 1024, true);
  ASSERT_TRUE(app.ready());
  // The first 200 fit under every limit; the 900 after them need room.
  RoomCheck room(app.port());
  WaitingBodies fitting(app.port(), app.token(), 200);
  ASSERT_EQ(fitting.sent(), 200);
  const auto reference = room.take_reference();
  const auto begun = Clock::now();
  WaitingBodies waiting(app.port(), app.token(), 900);
  ASSERT_EQ(waiting.sent(), 900);
  room.expect_room(begun, reference * 9 / 2);
  for (int i = 0; i < 3; ++i)
    expect_answer_in_time(app.port(),
                          post("/__ipc/list_project_summaries", app.token(), app.port(), "{}"),
                          R"({"ok":true,"value":[]})");
  if (!room.told()) GTEST_SKIP() << room.untold("200 bodies");
}

TEST(HeadlessProcess, DeclaredBodiesCostOnlyWhatHasArrived) {
  SKIP_MEMORY_BOUND_UNDER_ASAN();
  test::TempDir root;
  HeadlessProcess app(root.path());
  ASSERT_TRUE(app.ready());
  long before = app.status_kib("VmRSS");
  std::vector<RawClient> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.emplace_back(app.port(), 5s);
    ASSERT_TRUE(uploads.back().send(fmt::format(
        "POST /__ipc/frontend_ready HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Length: {}\r\n\r\n{}",
        app.port(), app.token(), kMaxRequestBodyBytes, std::string(1000, '1'))));
  }
  // Once the server has read what arrived, a buffer of the declared size would have been made.
  ASSERT_TRUE(test::eventually([&] { return test::server_took_every_connection(app.port()); }));
  long grown = app.status_kib("VmRSS") - before;
  EXPECT_LT(grown, 32 * 1024) << "two idle bodies made the process grow by " << grown << " KiB";
}

TEST(HeadlessProcess, EventClientThatNeverReadsCostsBoundedMemory) {
  SKIP_MEMORY_BOUND_UNDER_ASAN();
  test::TempDir root;
  HeadlessProcess app(root.path());
  ASSERT_TRUE(app.ready());
  RawClient stuck(app.port(), 5s);
  ASSERT_TRUE(stuck.send(get("/__events", app.token(), app.port())));
  ASSERT_TRUE(stuck.wait_for(": stream open"));
  long before = app.status_kib("VmHWM");
  const std::string emit =
      post("/__ipc/plugin:event%7Cemit", app.token(), app.port(),
           R"({"event":"big","payload":")" + std::string(1 << 20, 'x') + "\"}");
  RawClient c(app.port(), 10s);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(c.send(emit)) << i;
    auto answer = c.read_answer();
    ASSERT_TRUE(answer) << i;
    ASSERT_EQ(answer->body, R"({"ok":true,"value":null})") << i;
  }
  long grown = app.status_kib("VmHWM") - before;
  EXPECT_LT(grown, 256 * 1024) << "400 MiB of events for a client that never reads made the "
                                  "process grow by "
                               << grown << " KiB";
  // The next client gets the events from its start on.
  RawClient next(app.port(), 5s);
  ASSERT_TRUE(next.send(get("/__events", app.token(), app.port())));
  ASSERT_TRUE(next.wait_for(": stream open"));
  ASSERT_EQ(app.answer_to(post("/__ipc/plugin:event%7Cemit", app.token(), app.port(),
                               R"({"event":"small","payload":1})")),
            R"({"ok":true,"value":null})");
  EXPECT_TRUE(next.wait_for(R"(data: {"event":"small","payload":1})"));
}

TEST(HeadlessProcess, ImageAsAByteArrayAtTheBodyCapPeaksBelowThreeTimesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak memory is not comparable under AddressSanitizer";
#endif
  test::TempDir root;
  HeadlessProcess app(root.path());
  ASSERT_TRUE(app.ready());
  // The largest image as `bytes`: "255," per byte, the most characters a byte takes.
  const std::string prefix = R"({"extension":"png","bytes":[)";
  const std::string suffix = "]}";
  const std::size_t count = kMaxCommandImageBytes;
  const std::size_t length = prefix.size() + count * 4 - 1 + suffix.size();
  ASSERT_LE(length, kMaxRequestBodyBytes);
  long before = app.status_kib("VmHWM");
  RawClient c(app.port(), 60s);
  ASSERT_TRUE(c.send(fmt::format(
      "POST /__ipc/persist_image_binary HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
      "Authorization: Bearer {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      app.port(), app.token(), length, prefix)));
  std::string piece;
  for (int i = 0; i < 1 << 18; ++i) piece += "255,";
  for (std::size_t sent = 0; sent + (1 << 18) < count; sent += 1 << 18) ASSERT_TRUE(c.send(piece));
  piece.resize(piece.size() - 1);  // the last byte has no comma
  ASSERT_TRUE(c.send(piece + suffix));
  auto answer = c.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body.find("invalid args"), std::string::npos) << answer->body;
  long grown = app.status_kib("VmHWM") - before;
  EXPECT_LT(grown, static_cast<long>(length / 1024 * 3))
      << "a body of " << length / 1024 << " KiB made the process grow by " << grown << " KiB";
}

}  // namespace
}  // namespace velmora
