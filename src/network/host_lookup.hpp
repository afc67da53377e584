#pragma once
// Looking up the addresses of a host name with the system's resolver.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmora::network {

// Why a lookup failed: getaddrinfo's EAI_ code, and errno when that code is EAI_SYSTEM (else 0).
struct LookupFailure {
  int code = 0;
  int error_number = 0;
};

// getaddrinfo for stream sockets of any family, on the calling thread: the host's IPv4 and IPv6
// addresses as numeric text without a port, each once, in the resolver's order (possibly none).
std::expected<std::vector<std::string>, LookupFailure> resolve_with_system(const std::string& host,
                                                                           std::uint16_t port);

}  // namespace velmora::network
