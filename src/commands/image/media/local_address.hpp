#pragma once
// Which hosts count as local for the media download: loopback, private, shared, link-local,
// multicast, reserved and unspecified addresses, "localhost" and every "*.localhost" name.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
struct Url;
}

namespace velmora::media {

// True for 0.0.0.0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24, 192.168/16,
// 198.18/15, 224/4 (multicast) and 240/4 (reserved, 255.255.255.255 included); for ::/96 (::, ::1
// and the IPv4-compatible forms), 100::/64, fc00::/7, fe80::/10, fec0::/10 and ff00::/8
// (multicast); and for the IPv6 forms that carry an IPv4 address (mapped ::ffff:0:0/96,
// translated ::ffff:0:0:0/96, NAT64 64:ff9b::/96 and 64:ff9b:1::/48, 6to4 2002::/16) when that
// address is local. `address` is a numeric address (IPv6 without brackets); any other text is not
// local.
bool is_local_ip_address(std::string_view address);

// The host itself is local: "localhost" in any case, "*.localhost", or a local IP literal.
bool is_local_url_host(const Url& url);

// Resolves a host name and port to numeric addresses; nothing when resolution fails.
using HostResolver =
    std::function<std::optional<std::vector<std::string>>(const std::string& host, int port)>;

// The system resolver (network::resolve_with_system): nothing when the lookup fails or finds no
// address.
std::optional<std::vector<std::string>> system_host_addresses(const std::string& host, int port);

// The outcome of the local-address guard for one URL.
struct HostCheck {
  bool local = false;
  bool resolved = false;               // the name resolved (always true for literal hosts)
  std::vector<std::string> addresses;  // what the name resolved to (empty for literal hosts)
};
HostCheck check_host(const Url& url, const HostResolver& resolver);

}  // namespace velmora::media
