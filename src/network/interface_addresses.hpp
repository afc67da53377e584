#pragma once
// The IP addresses of this host's own network interfaces.
#include <array>
#include <expected>
#include <vector>

namespace velmora::network {

struct InterfaceAddresses {
  std::vector<std::array<unsigned char, 4>> ipv4;
  std::vector<std::array<unsigned char, 16>> ipv6;
};

// Every IPv4 and IPv6 address of every interface of this network namespace, up or down, as the
// kernel lists it now (getifaddrs); the errno of the failure when the list cannot be read.
std::expected<InterfaceAddresses, int> read_interface_addresses();

}  // namespace velmora::network
