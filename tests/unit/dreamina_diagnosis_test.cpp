// The network diagnosis of the Dreamina service path against loopback stand-ins: a resolver
// replaced by the test, a closed port, and a TLS server (certificate made for the test) that
// answers, stalls, drops the handshake or answers something that is not HTTP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "commands/dreamina/network_diagnosis.hpp"
#include "support/harness.hpp"
#include "support/scoped_env.hpp"

namespace velmora::dreamina {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 that serves one connection at a time on its own thread.
class LoopbackServer {
 public:
  // The modes differ in how far a connection gets. Answer completes the handshake, reads the
  // request and sends the reply; Stall completes the handshake and then stays silent;
  // DropHandshake closes the connection before any TLS reply.
  enum class Mode { Answer, Stall, DropHandshake };

  // When the constructor returns without a failure, the socket is already listening, so a client
  // may connect before the thread first runs; the connection waits in the backlog.
  LoopbackServer(Mode mode, std::string reply, const fs::path& cert, const fs::path& key)
      : mode_(mode), reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      ADD_FAILURE() << "the test certificate does not load";
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still zero, which makes bind pick a free one. getsockname then writes
    // the chosen port back into address, so it has to come after bind.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no loopback listener";
    port_ = ntohs(address.sin_port);
    // The thread starts last because serve() uses the listener and the TLS context straight away.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The flag must be set before the join, or the loop would never end. The socket and context
    // are released only after the join, since the thread may use them until then.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      // The 20 ms timeout brings an idle loop back to the stop_ check, which keeps the destructor
      // from waiting on a connection that never comes.
      if (::poll(&waiting, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // A client that connects and sends nothing would otherwise block the read, and with it the
      // join in the destructor. After five seconds the read gives up.
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      // Handling runs on this same thread, so the next connection waits until this one is
      // finished. The diagnosis connects first with its plain TCP probe and then again for the
      // request.
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    if (mode_ == Mode::DropHandshake) {
      char hello[512];
      (void)::recv(fd, hello, sizeof hello, 0);  // the ClientHello, then the line goes dead
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {  // the diagnosis' own TCP probe closes before this
      std::string request;
      char buffer[1024];
      // The request may arrive in pieces, so reading goes on until the blank line that ends the
      // HTTP headers. A closed connection or an error leaves the loop early.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // The connection stays open without a byte of reply, so the client runs into its own request
      // timeout. The loop watches stop_ so that the destructor can still end it.
      if (mode_ == Mode::Stall)
        while (!stop_) std::this_thread::sleep_for(10ms);
      else
        SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
      SSL_shutdown(ssl);
    }
    // Freeing the TLS object does not close the descriptor given to SSL_set_fd; serve() closes it
    // after this method returns.
    SSL_free(ssl);
  }

  Mode mode_;
  std::string reply_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Written by the test's thread and read by the server's thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  return static_cast<std::uint16_t>(test::unused_loopback_port());
}

// The returned resolver ignores host and port and gives the same answer on each call: a list,
// which may be empty, or an error text. The answer is captured by value, so it outlives this call.
DiagnosisResolver answering(std::expected<std::vector<std::string>, std::string> answer) {
  return [answer](const std::string&, std::uint16_t) { return answer; };
}

class DreaminaDiagnosis : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request goes straight to the stand-in, never through a proxy of the machine.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.set(name, std::nullopt);
    cert_ = dir_.path() / "cert.pem";
    key_ = dir_.path() / "key.pem";
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        key_.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs without its
    // certificate.
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  NetworkDiagnosisSettings settings(std::uint16_t port) const {
    NetworkDiagnosisSettings s;
    s.host = "localhost";
    s.domain = "stand-in.example";
    s.port = port;
    s.ca_file = cert_.string();
    s.connect_timeout = 2s;
    s.request_timeout = 1s;
    s.resolve = answering(std::vector<std::string>{"127.0.0.1"});
    return s;
  }

  test::TempDir dir_;
  test::ScopedEnv env_;
  fs::path cert_, key_;
};

const std::string kTlsAdviceText =
    "TLS 握手被中断 —— 这是即梦 CLI 无法生图的根因。常见原因：\n"
    "1. 本机防火墙 / 杀软拦截字节跳动域名；\n"
    "2. VPN / 代理未放行 stand-in.example；\n"
    "3. 当前网络/运营商对该域做 TLS 层干扰。\n"
    "建议：关闭 VPN 或代理、切到 4G/5G 手机热点、换一个网络重试；同时在设置中核对 CLI "
    "版本是否为当前发布版。";

// A failing step leaves the later ones marked as not started, and the advice belongs to the step
// that failed.
TEST_F(DreaminaDiagnosis, StopsAtTheFirstFailingStep) {
  const std::string tcp_advice_text =
      "TCP 连接到 localhost:443 失败。可能是防火墙 / 路由器阻止出站，或该 IP "
      "段被运营商屏蔽。建议：切到 4G/5G 手机热点，或暂时关闭 VPN / 代理再试。";
  const std::string dns_advice_text =
      "DNS 无法解析 localhost。请检查：是否断网 / 是否有 hosts 劫持 / DNS "
      "配置是否正常（尝试切到 223.5.5.5 或 1.1.1.1 重试）。";
  struct Case {
    const char* name;
    // An empty resolver here keeps the one from settings(), which answers 127.0.0.1.
    DiagnosisResolver resolve;
    DiagnosisStep dns, tcp;
    const std::string& advice;
  } cases[] = {
      {"closed port",
       {},
       {true, "解析到 127.0.0.1"},
       {false, "TCP 连接失败：Connection refused (os error 111)"},
       tcp_advice_text},
      {"empty answer",
       answering(std::vector<std::string>{}),
       {false, "域名无可用 IP"},
       {false, "未开始（DNS 失败）"},
       dns_advice_text},
      {"lookup failure",
       answering(std::unexpected(std::string("Name or service not known"))),
       {false, "DNS 解析失败：Name or service not known"},
       {false, "未开始（DNS 失败）"},
       dns_advice_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(closed_port());
    if (c.resolve) s.resolve = c.resolve;
    auto d = diagnose_dreamina_network(s);
    EXPECT_EQ(d.dns, c.dns);
    EXPECT_EQ(d.tcp, c.tcp);
    // The TLS text depends on where things stopped: it names TCP as the cause only when DNS had
    // succeeded, and otherwise just says not started.
    EXPECT_EQ(d.tls, (DiagnosisStep{false, c.dns.ok ? "未开始（TCP 失败）" : "未开始"}));
    EXPECT_EQ(d.http, (DiagnosisStep{false, "未开始"}));
    EXPECT_EQ(d.overall_advice, c.advice);
  }

  // The second lookup, for the connection, finds nothing.
  int lookups = 0;
  auto s = settings(closed_port());
  // The diagnosis resolves the name twice, once for the DNS step and once to connect. Counting the
  // calls lets the first succeed and the second come back empty, which has its own TCP message.
  s.resolve = [&](const std::string&, std::uint16_t) {
    return ++lookups == 1 ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
  };
  EXPECT_EQ(diagnose_dreamina_network(s).tcp, (DiagnosisStep{false, "DNS 结果为空"}));

  // The first address is shown and connected to, also when it is an IPv6 one.
  s = settings(closed_port());
  s.resolve = answering(std::vector<std::string>{"::1", "127.0.0.1"});
  auto d = diagnose_dreamina_network(s);
  EXPECT_EQ(d.dns, (DiagnosisStep{true, "解析到 ::1"}));
  // Only the prefix is checked, because the system's error for ::1 depends on whether the machine
  // has IPv6.
  EXPECT_TRUE(d.tcp.detail.starts_with("TCP 连接失败：")) << d.tcp.detail;
}

// Any HTTP answer proves the path works, so 404 is as good as 200. A timeout after the handshake
// is still reported under TLS, with HTTP not started, while a reply that is not HTTP leaves TLS as
// passed and fails the HTTP step.
TEST_F(DreaminaDiagnosis, TlsAndHttpVerdicts) {
  using Mode = LoopbackServer::Mode;
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  struct Case {
    const char* name;
    Mode mode;
    std::string reply;
    bool tls_ok;
    std::string tls_prefix, http_detail_prefix;
    bool http_ok;
    std::string advice;
  } cases[] = {
      {"404", Mode::Answer, not_found, true, "TLS 握手成功", "HTTP 404", true,
       std::string(kAllClearAdvice)},
      {"200 with a body", Mode::Answer, ok, true, "TLS 握手成功", "HTTP 200", true,
       std::string(kAllClearAdvice)},
      {"handshake dropped", Mode::DropHandshake, "", false, "TLS 握手失败：", "未开始（TLS 失败）",
       false, kTlsAdviceText},
      {"stalled after the handshake", Mode::Stall, "", false, "请求超时：", "未开始（超时）", false,
       kTlsAdviceText},
      {"not HTTP after the handshake", Mode::Answer, "garbage\r\n\r\n", true, "TLS 握手成功",
       "HTTP 请求失败：", false, std::string(kHttpAdvice)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server and port; its destructor joins the thread at the end of the
    // iteration, which also releases a stalled connection.
    LoopbackServer server(c.mode, c.reply, cert_, key_);
    auto d = diagnose_dreamina_network(settings(server.port()));
    EXPECT_EQ(d.dns, (DiagnosisStep{true, "解析到 127.0.0.1"}));
    // The message says 443 although the server listens on a port the system picked.
    EXPECT_EQ(d.tcp, (DiagnosisStep{true, "TCP 443 端口连通（127.0.0.1）"}));
    EXPECT_EQ(d.tls.ok, c.tls_ok) << d.tls.detail;
    EXPECT_TRUE(d.tls.detail.starts_with(c.tls_prefix)) << d.tls.detail;
    EXPECT_EQ(d.http.ok, c.http_ok) << d.http.detail;
    EXPECT_TRUE(d.http.detail.starts_with(c.http_detail_prefix)) << d.http.detail;
    // A failed request must add the actual error after the prefix. Of these cases, only the
    // non-HTTP reply gets here.
    if (!c.http_ok && c.tls_ok) {
      EXPECT_GT(d.http.detail.size(), c.http_detail_prefix.size());
    }
    EXPECT_EQ(d.overall_advice, c.advice);
    auto json = d.to_json();
    std::vector<std::string> members;
    // Collecting the names in iteration order checks the order of the members as well as their
    // presence.
    for (const auto& [name, value] : json.items()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"dns", "tcp", "tls", "http", "overallAdvice"}));
    EXPECT_EQ(json["tls"], (Json{{"ok", d.tls.ok}, {"detail", d.tls.detail}}));
  }
}

// The first call runs before any settings are handed over and finds no address. After manage() the
// same command reaches the closed port, so it picks up the settings at call time.
TEST_F(DreaminaDiagnosis, TheCommandUsesTheApplicationSettings) {
  auto app = test::TestApp::create();
  auto reply = app->call("dreamina_network_diagnose", Json::object(), 30s);
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value["dns"], (Json{{"ok", false}, {"detail", "域名无可用 IP"}}));
  app->state().manage(std::make_shared<NetworkDiagnosisSettings>(settings(closed_port())));
  reply = app->call("dreamina_network_diagnose", Json::object(), 30s);
  // Comparing the dumped text makes the member order count too.
  EXPECT_EQ(
      dump_json(reply.value),
      dump_json(Json{
          {"dns", {{"ok", true}, {"detail", "解析到 127.0.0.1"}}},
          {"tcp", {{"ok", false}, {"detail", "TCP 连接失败：Connection refused (os error 111)"}}},
          {"tls", {{"ok", false}, {"detail", "未开始（TCP 失败）"}}},
          {"http", {{"ok", false}, {"detail", "未开始"}}},
          {"overallAdvice", tcp_advice("localhost")}}));
}

TEST(DreaminaDiagnosisSettings, Defaults) {
  auto s = default_network_diagnosis_settings();
  EXPECT_EQ(s.port, 443);
  EXPECT_EQ(s.connect_timeout, 5s);
  EXPECT_EQ(s.request_timeout, 10s);
  EXPECT_FALSE(s.resolve);
  EXPECT_TRUE(s.host.ends_with("." + s.domain)) << s.host << " " << s.domain;
}

}  // namespace
}  // namespace velmora::dreamina
