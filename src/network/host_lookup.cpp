/*
 * Resolves a host name through getaddrinfo and turns the resulting list into distinct address
 * strings. The call blocks until the resolver answers.
 */
#include "network/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace velmora::network {

std::expected<std::vector<std::string>, LookupFailure> resolve_with_system(const std::string& host,
                                                                           std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once per type, such as stream and
  // datagram.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); code != 0)
    return std::unexpected(LookupFailure{code, code == EAI_SYSTEM ? errno : 0});
  // Takes ownership only after success, since a failed lookup leaves no list to free.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, &freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (entry->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, text,
                sizeof text);
    else if (entry->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr, text,
                sizeof text);
    else
      continue;
    std::string address(text);
    // Keeps the first occurrence, so the resolver's order of preference survives.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(std::move(address));
  }
  return addresses;
}

}  // namespace velmora::network
