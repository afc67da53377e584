#include "commands/external_agent/broker/socket_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace velmora::agent {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> parse_ip(std::string_view ip, bool v6) {
  SocketAddress out;
  out.v6 = v6;
  std::string text(ip);
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), out.bytes.data()) != 1)
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::optional<SocketAddress> address;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = parse_ip(text.substr(1, close - 1), true);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address = parse_ip(text.substr(0, colon), false);
    port = text.substr(colon + 1);
  }
  auto number = parse_port(port);
  if (!address || !number) return std::nullopt;
  address->port = *number;
  return address;
}

bool is_loopback(const SocketAddress& address) {
  if (!address.v6) return address.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopbackV6;
}

bool is_loopback_ip(std::string_view ip) {
  auto address = parse_ip(ip, ip.find(':') != std::string_view::npos);
  return address && is_loopback(*address);
}

}  // namespace velmora::agent
