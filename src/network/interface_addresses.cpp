/*
 * Copies the addresses out of the kernel's interface list, sorted by family into raw bytes in
 * network order. Entries of other families are skipped, and the list is freed on return.
 */
#include "network/interface_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace velmora::network {

std::expected<InterfaceAddresses, int> read_interface_addresses() {
  ifaddrs* found = nullptr;
  if (getifaddrs(&found) != 0) return std::unexpected(errno);
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(found, &freeifaddrs);
  InterfaceAddresses addresses;
  for (const ifaddrs* entry = found; entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* address = entry->ifa_addr;
    // An interface without an address is still listed, with a null pointer here.
    if (address == nullptr) continue;
    if (address->sa_family == AF_INET) {
      auto& bytes = addresses.ipv4.emplace_back();
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
                  bytes.size());
    } else if (address->sa_family == AF_INET6) {
      // Only the 16 address bytes are kept; the scope of a link-local address is dropped.
      auto& bytes = addresses.ipv6.emplace_back();
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                  bytes.size());
    }
  }
  return addresses;
}

}  // namespace velmora::network
