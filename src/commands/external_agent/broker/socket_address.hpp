#pragma once
// Numeric socket addresses as the broker's peers and the bridge write them: "a.b.c.d:port" or
// "[v6]:port". Host names are never resolved.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::agent {

struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::uint16_t port = 0;
};

// The address, or nothing when the text is not a numeric address with a port.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// IPv4 with first octet 127, or exactly the IPv6 address ::1 (an IPv4-mapped address is not).
bool is_loopback(const SocketAddress& address);
// The same for a bare numeric address without a port; false when it does not parse.
bool is_loopback_ip(std::string_view ip);

}  // namespace velmora::agent
