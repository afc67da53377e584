#pragma once
// Checking the path from this machine to the Dreamina web service in four steps (name lookup,
// TCP connection, TLS handshake, HTTP request), stopping at the first that fails, with a verdict
// per step and one advice text for the user.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/dreamina/limits.hpp"
#include "util/json.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::dreamina {

inline constexpr std::uint16_t kDiagnosisPort = 443;

// The addresses of a host in the resolver's order, as text without a port, or the resolver's
// description of its failure.
using DiagnosisResolver = std::function<std::expected<std::vector<std::string>, std::string>(
    const std::string& host, std::uint16_t port)>;

// Managed state of the application: the service the diagnosis probes.
struct NetworkDiagnosisSettings {
  std::string host;    // the Dreamina web service host
  std::string domain;  // the service domain the TLS advice names
  // The settings below are replaced only by tests.
  std::uint16_t port = kDiagnosisPort;
  std::string ca_file;  // trusted certificates in place of the system's store
  std::chrono::milliseconds connect_timeout = kDiagnosisConnectTimeout;
  std::chrono::milliseconds request_timeout = kDiagnosisRequestTimeout;
  DiagnosisResolver resolve;  // empty: the system resolver
};

// The build's service host, and the domain derived from it (the host without its first label).
NetworkDiagnosisSettings default_network_diagnosis_settings();

struct DiagnosisStep {
  bool ok = false;
  std::string detail;
  bool operator==(const DiagnosisStep&) const = default;
};

struct DreaminaNetworkDiagnosis {
  DiagnosisStep dns, tcp, tls, http;
  std::string overall_advice;
  Json to_json() const;
};

// The advice texts.
std::string dns_advice(std::string_view host);
std::string tcp_advice(std::string_view host);
std::string tls_advice(std::string_view domain);
inline constexpr std::string_view kHttpAdvice =
    "TLS 握手通了但 HTTP 层失败。可能是服务端短时维护 / 限流，稍后重试即可。";
inline constexpr std::string_view kAllClearAdvice =
    "网络通畅。若即梦生图仍失败，可能是账号积分不足或账号被限流；请在网页端登录核对。";

DreaminaNetworkDiagnosis diagnose_dreamina_network(const NetworkDiagnosisSettings& settings);

// With the application's settings (the build's defaults unless a test replaced them).
CommandResult dreamina_network_diagnose(AppHandle& app);

}  // namespace velmora::dreamina
