#include "commands/image/media/local_address.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "network/host_lookup.hpp"
#include "util/ascii_case.hpp"
#include "util/url.hpp"

namespace velmora::media {
namespace {

// True when the first `bits` bits of `address` are those of `prefix`.
bool starts_with_bits(const unsigned char* address, const unsigned char* prefix, int bits) {
  int whole = bits / 8;
  if (std::memcmp(address, prefix, static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned mask = (0xffu << (8 - rest)) & 0xffu;
  return (address[whole] & mask) == (prefix[whole] & mask);
}

struct Ipv4Range {
  std::array<unsigned char, 4> prefix;
  int bits;
};

// Everything a download has no business reaching: this host, private and shared networks,
// link-local, the protocol assignments, the benchmarking networks (routed inside many private
// networks), and 224/3: multicast, the reserved block and the broadcast address.
constexpr Ipv4Range kLocalIpv4[] = {
    {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},    {{100, 64, 0, 0}, 10}, {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12}, {{192, 0, 0, 0}, 24},  {{192, 168, 0, 0}, 16},
    {{198, 18, 0, 0}, 15},  {{224, 0, 0, 0}, 3},
};

bool is_local_ipv4(const unsigned char a[4]) {
  return std::any_of(std::begin(kLocalIpv4), std::end(kLocalIpv4), [&](const Ipv4Range& range) {
    return starts_with_bits(a, range.prefix.data(), range.bits);
  });
}

// How an IPv6 range is judged: as a whole, or by the IPv4 address it carries.
enum class Judge {
  Local,
  Ipv4AtByte12,  // the last 32 bits: mapped, translated and well-known NAT64 addresses
  Ipv4AtByte2,   // 6to4: the 32 bits after the prefix
  Nat64Local,    // the local-use NAT64 prefix, whose IPv4 address may sit in several places
};

struct Ipv6Range {
  std::array<unsigned char, 16> prefix;
  int bits;
  Judge judge;
};

constexpr Ipv6Range kIpv6Ranges[] = {
    // ::, ::1 and the IPv4-compatible ::a.b.c.d forms, none of which is a public address (a
    // stack that still maps the last ones to IPv4 would reach 127.0.0.1 by ::127.0.0.1)
    {{}, 96, Judge::Local},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, Judge::Ipv4AtByte12},     // ::ffff:0:0/96
    {{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96, Judge::Ipv4AtByte12},     // ::ffff:0:0:0/96
    {{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96, Judge::Ipv4AtByte12},  // 64:ff9b::/96
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48, Judge::Nat64Local},                      // 64:ff9b:1::/48
    {{0x01, 0x00}, 64, Judge::Local},                                          // 100::/64 discard
    {{0x20, 0x02}, 16, Judge::Ipv4AtByte2},                                    // 2002::/16 6to4
    {{0xfc}, 7, Judge::Local},                                                 // fc00::/7
    {{0xfe, 0x80}, 10, Judge::Local},                                          // fe80::/10
    {{0xfe, 0xc0}, 10, Judge::Local},  // fec0::/10, the old site-local networks
    {{0xff}, 8, Judge::Local},         // ff00::/8 multicast
};

// The local-use NAT64 prefix may be 48 to 96 bits long, and the gateway's length is not known
// here, so the address is judged at each place that fits it: the last 32 bits (a 96-bit prefix),
// and bytes 9 to 12 when byte 8 and bytes 13 to 15 are zero (a 64-bit prefix). A 48- or 56-bit
// prefix leaves the last 32 bits zero, which read as 0.0.0.0 and are local already.
bool is_local_nat64_local_use(const unsigned char v6[16]) {
  if (is_local_ipv4(v6 + 12)) return true;
  bool fits_64 = v6[8] == 0 && v6[13] == 0 && v6[14] == 0 && v6[15] == 0;
  return fits_64 && is_local_ipv4(v6 + 9);
}

bool is_local_ipv6(const unsigned char v6[16]) {
  for (const auto& range : kIpv6Ranges) {
    if (!starts_with_bits(v6, range.prefix.data(), range.bits)) continue;
    switch (range.judge) {
      case Judge::Local:
        return true;
      case Judge::Ipv4AtByte12:
        return is_local_ipv4(v6 + 12);
      case Judge::Ipv4AtByte2:
        return is_local_ipv4(v6 + 2);
      case Judge::Nat64Local:
        return is_local_nat64_local_use(v6);
    }
  }
  return false;
}

}  // namespace

bool is_local_ip_address(std::string_view address) {
  std::string text(address);
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return is_local_ipv4(v4);
  unsigned char v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
  return is_local_ipv6(v6);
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
