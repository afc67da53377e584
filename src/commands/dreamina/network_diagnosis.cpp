/*
 * Finds the stage at which a request to the configured HTTPS host breaks down. The lookup and a
 * bare TCP connect are probes of their own, while TLS and HTTP are judged from a single client
 * request, whose failure is sorted by its message and flags. When the lookup or the connect fails,
 * the function returns early and marks the later steps as not started, so each step has a verdict
 * in the answer. The settings come from the application's state, or directly from the caller of
 * diagnose_dreamina_network.
 */
#include "commands/dreamina/network_diagnosis.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "base/managed_state.hpp"
#include "network/host_lookup.hpp"
#include "platform/process/process_tree.hpp"
#include "util/http_client.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

using process::os_error_text;

// Frees the whole chain returned by getaddrinfo. A unique_ptr does not call its deleter for a null
// pointer.
struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// With EAI_SYSTEM the real reason is in the system's error number; for the other codes
// error_number is not looked at.
std::string lookup_error_text(int code, int error_number) {
  if (code == EAI_SYSTEM) return os_error_text(error_number);
  return gai_strerror(code);
}

// The system resolver, its failure described as the diagnosis reports it.
std::expected<std::vector<std::string>, std::string> resolve_host(const std::string& host,
                                                                  std::uint16_t port) {
  auto addresses = network::resolve_with_system(host, port);
  if (!addresses)
    return std::unexpected(
        lookup_error_text(addresses.error().code, addresses.error().error_number));
  return std::move(*addresses);
}

// Closes the descriptor on each way out of probe_tcp. Keep it a single local: a copy would close
// the same descriptor twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a TCP connection to a numeric address within the time-out and closes it at once; the
// system's description of the failure otherwise.
std::expected<void, std::string> probe_tcp(const std::string& address, std::uint16_t port,
                                           std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Address and port must already be numbers, so this call does no name lookup, which the time-out
  // below would not cover.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  auto service = std::to_string(port);
  if (int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected(lookup_error_text(rc, errno));
  AddrInfoList list(found);

  // The non-blocking socket lets connect return at once, so that poll can bound the wait. The
  // close-on-exec flag keeps the descriptor out of programs started meanwhile.
  FdCloser socket_fd{::socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket_fd.fd < 0) return std::unexpected(os_error_text(errno));
  if (::connect(socket_fd.fd, list->ai_addr, list->ai_addrlen) == 0) return {};
  // EINPROGRESS is the normal answer for a non-blocking connect; other errors are final. The text
  // is built from errno before the closer runs and could change it.
  if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));
  pollfd waiting{socket_fd.fd, POLLOUT, 0};
  int ready = 0;
  // A signal that interrupts the wait says nothing about the connection, so the poll is repeated.
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(os_error_text(errno));
  if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
  // Being writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or
  // for example ECONNREFUSED.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket_fd.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return std::unexpected(os_error_text(errno));
  if (error != 0) return std::unexpected(os_error_text(error));
  return {};
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

enum class RequestFailure { Tls, Timeout, Http };

// The order matters. The message is checked first, so a time-out whose text mentions a handshake
// counts as Tls. A failure while connecting also counts as Tls, because the TCP probe has
// succeeded just before. Only what is left can be Timeout or Http.
RequestFailure classify_request_failure(const http::Error& error) {
  auto lower = utf8::to_lower(error.message);
  if (contains_any(lower, {"tls", "ssl", "handshake", "syscall", "eof", "connection reset"}))
    return RequestFailure::Tls;
  if (error.connecting) return RequestFailure::Tls;
  if (error.kind == http::ErrorKind::Timeout) return RequestFailure::Timeout;
  return RequestFailure::Http;
}

std::string service_domain(std::string_view host) {
  auto dot = host.find('.');
  return std::string(dot == std::string_view::npos ? host : host.substr(dot + 1));
}

}  // namespace

NetworkDiagnosisSettings default_network_diagnosis_settings() {
  NetworkDiagnosisSettings settings;
  settings.host = VELMORA_DREAMINA_WEB_HOST;
  settings.domain = service_domain(settings.host);
  return settings;
}

Json DreaminaNetworkDiagnosis::to_json() const {
  auto step = [](const DiagnosisStep& s) {
    Json out = Json::object();
    out["ok"] = s.ok;
    out["detail"] = s.detail;
    return out;
  };
  Json out = Json::object();
  out["dns"] = step(dns);
  out["tcp"] = step(tcp);
  out["tls"] = step(tls);
  out["http"] = step(http);
  out["overallAdvice"] = overall_advice;
  return out;
}

std::string dns_advice(std::string_view host) {
  return fmt::format(
      "DNS 无法解析 {}。请检查：是否断网 / 是否有 hosts 劫持 / DNS 配置是否正常（尝试切到 "
      "223.5.5.5 或 1.1.1.1 重试）。",
      host);
}

std::string tcp_advice(std::string_view host) {
  return fmt::format(
      "TCP 连接到 {}:443 失败。可能是防火墙 / 路由器阻止出站，或该 IP "
      "段被运营商屏蔽。建议：切到 4G/5G 手机热点，或暂时关闭 VPN / 代理再试。",
      host);
}

std::string tls_advice(std::string_view domain) {
  return fmt::format(
      "TLS 握手被中断 \u2014\u2014 这是即梦 CLI 无法生图的根因。常见原因：\n"
      "1. 本机防火墙 / 杀软拦截字节跳动域名；\n"
      "2. VPN / 代理未放行 {}；\n"
      "3. 当前网络/运营商对该域做 TLS 层干扰。\n"
      "建议：关闭 VPN 或代理、切到 4G/5G 手机热点、换一个网络重试；同时在设置中核对 CLI "
      "版本是否为当前发布版。",
      domain);
}

DreaminaNetworkDiagnosis diagnose_dreamina_network(const NetworkDiagnosisSettings& settings) {
  auto resolve = [&] {
    return settings.resolve ? settings.resolve(settings.host, settings.port)
                            : resolve_host(settings.host, settings.port);
  };
  DreaminaNetworkDiagnosis d;

  auto first = resolve();
  // A lookup that succeeds with an empty list is also a failure, since front() below needs an
  // address.
  if (!first)
    d.dns = {false, "DNS 解析失败：" + first.error()};
  else if (first->empty())
    d.dns = {false, "域名无可用 IP"};
  else
    d.dns = {true, "解析到 " + first->front()};
  if (!d.dns.ok) {
    d.tcp = {false, "未开始（DNS 失败）"};
    d.tls = {false, "未开始"};
    d.http = {false, "未开始"};
    d.overall_advice = dns_advice(settings.host);
    return d;
  }

  // A second, independent lookup for the connection itself.
  auto second = resolve();
  // This lookup can fail although the first one succeeded, and then the failure is booked on the
  // TCP step. Only the first address is tried, and it may differ from the one shown in the DNS
  // step.
  if (!second || second->empty()) {
    d.tcp = {false, "DNS 结果为空"};
  } else if (auto connected = probe_tcp(second->front(), settings.port, settings.connect_timeout);
             !connected) {
    d.tcp = {false, "TCP 连接失败：" + connected.error()};
  } else {
    d.tcp = {true, "TCP 443 端口连通（" + second->front() + "）"};
  }
  if (!d.tcp.ok) {
    d.tls = {false, "未开始（TCP 失败）"};
    d.http = {false, "未开始"};
    d.overall_advice = tcp_advice(settings.host);
    return d;
  }

  // A new client for this call: its own connection, the system proxy settings.
  http::ClientOptions options;
  options.limits.connect_timeout = settings.connect_timeout;
  options.limits.total_timeout = settings.request_timeout;
  options.ca_file = settings.ca_file;
  http::Client client(options);
  // The URL carries the host name and not the probed address, so the client may reach the service
  // through another one.
  auto url = settings.port == kDiagnosisPort
                 ? fmt::format("https://{}/", settings.host)
                 : fmt::format("https://{}:{}/", settings.host, settings.port);
  auto request = http::Request::get(url);
  // The body is not wanted: any status line settles the request.
  request.skip_failure_body = true;
  request.max_body_bytes = 0;
  auto reply = client.send(request);
  // A reply passes both steps whatever its status, so a 403 is reported as "HTTP 403" with the
  // all-clear advice.
  if (reply) {
    d.tls = {true, "TLS 握手成功"};
    d.http = {true, fmt::format("HTTP {}", reply->status)};
    d.overall_advice = std::string(kAllClearAdvice);
    return d;
  }
  switch (classify_request_failure(reply.error())) {
    case RequestFailure::Tls:
      d.tls = {false, "TLS 握手失败：" + reply.error().message};
      d.http = {false, "未开始（TLS 失败）"};
      d.overall_advice = tls_advice(settings.domain);
      break;
    // A time-out does not show whether the handshake was finished, so it is booked on the TLS step
    // and gets the TLS advice.
    case RequestFailure::Timeout:
      d.tls = {false, "请求超时：" + reply.error().message};
      d.http = {false, "未开始（超时）"};
      d.overall_advice = tls_advice(settings.domain);
      break;
    // TLS is reported as working by elimination: the error did not look like a TLS, connection or
    // time-out failure.
    case RequestFailure::Http:
      d.tls = {true, "TLS 握手成功"};
      d.http = {false, "HTTP 请求失败：" + reply.error().message};
      d.overall_advice = std::string(kHttpAdvice);
      break;
  }
  return d;
}

CommandResult dreamina_network_diagnose(AppHandle& app) {
  // The diagnosis works on its own copy of the settings, as its probes can take many seconds.
  NetworkDiagnosisSettings settings = app.state().get<NetworkDiagnosisSettings>();
  return diagnose_dreamina_network(settings).to_json();
}

}  // namespace velmora::dreamina
