// The loopback media endpoint: the run's secret, the Host check, the asset scope with resolved
// links, byte ranges, what it logs, the bounds on request heads, and the page policy that lets
// the page reach it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "shell/core/media_endpoint.hpp"
#include "shell/loopback_http/server.hpp"
#include "support/harness.hpp"
#include "support/loopback_line.hpp"
#include "support/proc_probe.hpp"
#include "support/raw_http_client.hpp"
#include "util/percent.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class MediaEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.app_data = root_.path() / "data";
    paths_.temp = root_.path() / "temp";
    fs::create_directories(paths_.app_data);
    fs::create_directories(root_.path() / "documents");
    std::ofstream(paths_.app_data / "clip.mp4", std::ios::binary) << pattern_bytes(3000);
    std::ofstream(root_.path() / "documents" / "private.mp4", std::ios::binary) << "private";
    fs::create_symlink(root_.path() / "documents" / "private.mp4", paths_.app_data / "link.mp4");
    auto endpoint = MediaEndpoint::start({"$APPDATA/**"}, paths_, "app://localhost");
    ASSERT_TRUE(endpoint) << endpoint.error();
    endpoint_ = std::move(*endpoint);
  }

  static std::string encoded(const fs::path& path) {
    return percent_encode_component(path.string());
  }
  // The path part of the base URL: "/<secret>/".
  std::string secret_prefix() const {
    std::string base = endpoint_->base_url();
    return base.substr(endpoint_->origin().size());
  }

  test::TempDir root_;
  AppPaths paths_;
  std::unique_ptr<MediaEndpoint> endpoint_;
};

TEST_F(MediaEndpointTest, ServesTheScopeWithTheSecretAndRefusesEverythingElse) {
  const std::string prefix = secret_prefix();
  std::string wrong = prefix;
  wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == 'a' ? 'b' : 'a';
  const std::string clip = encoded(paths_.app_data / "clip.mp4");
  const std::string port = std::to_string(endpoint_->port());
  struct Case {
    const char* what;
    std::string target;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"in scope", prefix + clip, {}, 200},
      {"in scope, Host localhost", prefix + clip, {{"Host", "localhost:" + port}}, 200},
      {"no secret", "/" + clip, {}, 403},
      {"a wrong secret", wrong + clip, {}, 403},
      {"the secret without its slash", prefix.substr(0, prefix.size() - 1) + clip, {}, 403},
      {"the secret alone", prefix, {}, 403},
      {"outside the scope", prefix + encoded(root_.path() / "documents" / "private.mp4"), {}, 403},
      {"a link leading out", prefix + encoded(paths_.app_data / "link.mp4"), {}, 403},
      {"a parent component",
       prefix + encoded(paths_.app_data / ".." / "documents/private.mp4"),
       {},
       403},
      {"a foreign Host", prefix + clip, {{"Host", "media.example:" + port}}, 403},
      {"another port in Host", prefix + clip, {{"Host", "127.0.0.1:1"}}, 403},
      {"missing file", prefix + encoded(paths_.app_data / "gone.mp4"), {}, 404},
  };
  httplib::Client client("127.0.0.1", endpoint_->port());
  for (const auto& c : cases) {
    auto res = client.Get(c.target, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(res->body, pattern_bytes(3000)) << c.what;
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4") << c.what;
      EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes") << c.what;
    } else {
      EXPECT_EQ(res->body.find("private"), std::string::npos) << c.what;
    }
  }
}

TEST_F(MediaEndpointTest, AnswersRangesAsTheAssetProtocolAndLogsThemWithoutTheSecret) {
  std::vector<std::string> lines;
  log::ScopedCapture capture(
      [&](log::Level, std::string_view, std::string_view line) { lines.emplace_back(line); });
  httplib::Client client("127.0.0.1", endpoint_->port());
  const std::string target = secret_prefix() + encoded(paths_.app_data / "clip.mp4");
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=100-199", 206, "bytes 100-199/3000", pattern_bytes(3000).substr(100, 100)},
      {"bytes=2990-", 206, "bytes 2990-2999/3000", pattern_bytes(3000).substr(2990)},
      {"bytes=-5", 206, "bytes 2995-2999/3000", pattern_bytes(3000).substr(2995)},
      {"bytes=3000-", 416, "bytes */3000", ""},
      // A last position past any file's end is the end, as the asset protocol reads it.
      {"bytes=0-18446744073709551615", 206, "bytes 0-2999/3000", pattern_bytes(3000)},
  };
  for (const auto& c : cases) {
    auto res = client.Get(target, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(res->body, c.body) << c.range;
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  }
  // Two ranges come back as one multipart answer holding both.
  auto multi = client.Get(target, {{"Range", "bytes=0-9,20-29"}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_TRUE(multi->get_header_value("Content-Type").starts_with("multipart/byteranges"));
  EXPECT_NE(multi->body.find("Content-Range: bytes 20-29/3000"), std::string::npos);

  client.Get("/nothing");
  bool range_logged = false;
  const std::string secret = secret_prefix().substr(1, secret_prefix().size() - 2);
  for (const auto& line : lines) {
    range_logged |=
        line.find("bytes=100-199") != std::string::npos && line.find("206") != std::string::npos;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_TRUE(range_logged);
}

TEST_F(MediaEndpointTest, HeadsAreBoundInSizeAndInTime) {
  const std::string request_line =
      fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", secret_prefix(),
                  encoded(paths_.app_data / "clip.mp4"), endpoint_->port());
  {  // Header lines past the cap on a head's size: 431, and the connection ends.
    test::RawHttpClient c(endpoint_->port(), 5s);
    ASSERT_TRUE(c.send(request_line));
    const std::string line = "X-Filler: " + std::string(4000, 'f') + "\r\n";
    for (int i = 0; i < 80 && c.send(line); ++i) {
    }
    auto answer = c.read_answer();
    ASSERT_TRUE(answer) << "the endpoint is still reading the head";
    EXPECT_EQ(answer->status, 431);
    EXPECT_TRUE(c.ended_by_server());
  }
  {  // A head that trickles in a line at a time is cut off at the head's deadline.
    test::RawHttpClient c(endpoint_->port(), 10s);
    const auto begun = Clock::now();
    ASSERT_TRUE(c.send(request_line));
    bool ended = false;
    while (!ended && Clock::now() - begun < 9s) {
      std::this_thread::sleep_for(250ms);
      ended = !c.send("X-Slow: 1\r\n");
    }
    EXPECT_TRUE(ended || c.ended_by_server()) << "the head was still being read after 9 s";
    EXPECT_LT(Clock::now() - begun, 8s);
  }
}

TEST_F(MediaEndpointTest, ConnectionsWithoutTheSecretAreCappedAndRefusedOnTheirRequestLine) {
  {  // The request line alone shows that the secret is missing.
    test::RawHttpClient c(endpoint_->port(), 2s);
    ASSERT_TRUE(c.send("GET /" + encoded(paths_.app_data / "clip.mp4") + " HTTP/1.1\r\n"));
    auto answer = c.read_answer();
    ASSERT_TRUE(answer) << "the endpoint waited for the rest of the head";
    EXPECT_EQ(answer->status, 403);
  }
  // Connections that show nothing: past the cap, the oldest make room for the newest.
  std::vector<test::RawHttpClient> idle;
  for (std::size_t i = 0; i < http1::kMaxUnprovenConnections + 50; ++i) {
    idle.emplace_back(endpoint_->port(), 1s);
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  EXPECT_TRUE(idle.front().ended_by_server()) << "the oldest idle connection was kept";
  const auto begun = Clock::now();
  test::RawHttpClient c(endpoint_->port(), 1s);
  ASSERT_TRUE(c.send(fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", secret_prefix(),
                                 encoded(paths_.app_data / "clip.mp4"), endpoint_->port())));
  auto answer = c.read_answer();
  ASSERT_TRUE(answer) << "no answer within 1 s beside the idle connections";
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(Clock::now() - begun, 1s);
}

// The media player asks for "bytes=N-" once and reads on: however long the file, every range is
// answered with every byte it asks for (the asset protocol's cap does not apply here).
TEST_F(MediaEndpointTest, AnswersEveryRangeWithEveryByteItAsksFor) {
  constexpr std::size_t kSize = 3'000'000;
  const std::string bytes = pattern_bytes(kSize);
  std::ofstream(paths_.app_data / "long.mp4", std::ios::binary) << bytes;
  const std::string target = secret_prefix() + encoded(paths_.app_data / "long.mp4");
  struct Case {
    std::string range;
    std::string content_range;
    std::size_t first, length;
  } cases[] = {
      {"bytes=0-", "bytes 0-2999999/3000000", 0, kSize},
      {"bytes=1000-", "bytes 1000-2999999/3000000", 1000, kSize - 1000},
      {"bytes=-2500000", "bytes 500000-2999999/3000000", 500000, 2'500'000},
      {"bytes=100-2100099", "bytes 100-2100099/3000000", 100, 2'100'000},
  };
  httplib::Client client("127.0.0.1", endpoint_->port());
  for (const auto& c : cases) {
    auto res = client.Get(target, {{"Range", c.range}});
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, 206) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range) << c.range;
    EXPECT_TRUE(res->body == bytes.substr(c.first, c.length))
        << c.range << ": " << res->body.size() << " bytes";
  }
  // Joined ranges of a multipart answer are whole as well.
  auto multi = client.Get(target, {{"Range", "bytes=0-9,1000000-2999999"}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_NE(multi->body.find("Content-Range: bytes 1000000-2999999/3000000"), std::string::npos);
  EXPECT_NE(multi->body.find(bytes.substr(1000000, 2'000'000)), std::string::npos);
}

// A range of half a gigabyte goes out a piece at a time: the endpoint's memory does not grow with
// it.
TEST_F(MediaEndpointTest, StreamsALongRangeInBoundedMemory) {
  constexpr std::uint64_t kSize = 512ull * 1024 * 1024, kFirst = 4096;
  const fs::path file = paths_.app_data / "sparse.webm";
  std::ofstream(file, std::ios::binary).close();
  fs::resize_file(file, kSize);  // sparse: made at once, read as zeros
  [[maybe_unused]] const long before = test::status_kib("VmHWM");

  auto fd = test::connect_loopback(endpoint_->port());
  ASSERT_TRUE(fd);
  const std::string request =
      fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nRange: bytes={}-\r\n\r\n",
                  secret_prefix(), encoded(file), endpoint_->port(), kFirst);
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  std::uint64_t body = 0;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      body += static_cast<std::uint64_t>(n);
    } else {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      if (auto at = head.find("\r\n\r\n"); at != std::string::npos) {
        body = head.size() - at - 4;
        head.resize(at + 4);
      }
    }
    if (body >= kSize - kFirst) break;
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 206")) << head;
  EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", kSize - kFirst)), std::string::npos)
      << head;
  EXPECT_EQ(body, kSize - kFirst);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed pieces in its quarantine, so the peak says nothing there.
  EXPECT_LT(test::status_kib("VmHWM") - before, 64 * 1024) << "KiB more at the peak";
#endif
}

// The listener and the connections it accepted are closed on exec: a program the application
// starts (the web view's helpers) holds none of them.
TEST_F(MediaEndpointTest, ItsSocketsAreClosedOnExec) {
  test::RawHttpClient kept(endpoint_->port());
  ASSERT_TRUE(kept.round_trip(fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                          secret_prefix(), encoded(paths_.app_data / "clip.mp4"),
                                          endpoint_->port())));
  const auto endpoint_sockets = test::tcp_sockets_on_port(endpoint_->port());
  std::size_t seen = 0;
  for (const auto& d : test::open_descriptors(::getpid())) {
    if (!endpoint_sockets.contains(d.target)) continue;
    ++seen;
    EXPECT_TRUE(d.close_on_exec()) << "descriptor " << d.fd << " flags 0" << std::oct << d.flags;
  }
  EXPECT_EQ(seen, 2u) << "the listener and the kept-alive connection";
}

TEST(MediaPagePolicy, AddsTheEndpointToTheMediaSources) {
  constexpr std::string_view origin = "http://127.0.0.1:4242";
  struct Case {
    std::string page, expected;
  } cases[] = {
      {R"(<meta http-equiv="Content-Security-Policy" content="img-src 'self'; media-src 'self' asset: blob:; object-src 'none'">)",
       R"(<meta http-equiv="Content-Security-Policy" content="img-src 'self'; media-src 'self' asset: blob: http://127.0.0.1:4242; object-src 'none'">)"},
      {R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; media-src 'self'">)",
       R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; media-src 'self' http://127.0.0.1:4242">)"},
      {R"(<meta http-equiv='Content-Security-Policy' content='media-src "self"'>)",
       R"(<meta http-equiv='Content-Security-Policy' content='media-src "self" http://127.0.0.1:4242'>)"},
      // No media-src directive, or one outside the policy element: the page stays as it is.
      {R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'"><p>media-src</p>)",
       R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'"><p>media-src</p>)"},
      {"<p>media-src 'self';</p>", "<p>media-src 'self';</p>"},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_media_origin(c.page, origin), c.expected) << c.page;
}

}  // namespace
}  // namespace velmora
