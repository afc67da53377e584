#include "commands/image/media/local_address.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "network/host_lookup.hpp"
#include "util/ascii_case.hpp"
#include "util/url.hpp"

namespace velmora::media {
namespace {

// Everything a download has no business reaching: this host, private and shared networks,
// link-local, multicast, the reserved block and the broadcast address.
bool is_local_ipv4(const unsigned char a[4]) {
  return a[0] == 0 || a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && (a[1] & 0xc0) == 64) ||  // 100.64/10, carrier-grade NAT
         a[0] >= 224;                             // 224/4 multicast, 240/4 and broadcast
}

}  // namespace

bool is_local_ip_address(std::string_view address) {
  std::string text(address);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return is_local_ipv4(v4);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  // ::/96 holds ::, ::1 and the IPv4-compatible ::a.b.c.d forms, none of which is a public
  // address (a stack that still maps the last ones to IPv4 would reach 127.0.0.1 by ::127.0.0.1).
  static constexpr unsigned char kZero[12] = {};
  if (std::memcmp(v6, kZero, 12) == 0) return true;
  if ((v6[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;  // fe80::/10
  if (v6[0] == 0xff) return true;                            // ff00::/8 multicast
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kMapped, 12) == 0) return is_local_ipv4(v6 + 12);
  return false;
}

bool is_local_url_host(const Url& url) {
  if (url.host.empty()) return false;
  std::string host = ascii_lower(url.host);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  return is_local_ip_address(url.host_for_socket());
}

std::optional<std::vector<std::string>> system_host_addresses(const std::string& host, int port) {
  auto addresses = network::resolve_with_system(host, static_cast<std::uint16_t>(port));
  if (!addresses || addresses->empty()) return std::nullopt;
  return std::move(*addresses);
}

HostCheck check_host(const Url& url, const HostResolver& resolver) {
  HostCheck check;
  if (is_local_url_host(url)) {
    check.local = true;
    check.resolved = true;
    return check;
  }
  if (url.host.empty()) return check;
  std::string host = url.host_for_socket();
  unsigned char probe[16];
  if (inet_pton(AF_INET, host.c_str(), probe) == 1 ||
      inet_pton(AF_INET6, host.c_str(), probe) == 1) {
    check.resolved = true;  // a public address literal: nothing to resolve
    return check;
  }
  auto addresses = resolver(host, url.port_or_default());
  if (!addresses) return check;
  check.resolved = true;
  for (const auto& address : *addresses)
    if (is_local_ip_address(address)) check.local = true;
  check.addresses = std::move(*addresses);
  return check;
}

}  // namespace velmora::media
