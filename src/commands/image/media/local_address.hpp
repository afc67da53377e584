#pragma once
// Which hosts count as local for the media download: every address that is not globally
// reachable, every address of this host's own interfaces, "localhost" and every "*.localhost"
// name.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
struct Url;
}

namespace velmora::media {

// True for the blocks of the IPv4 and IPv6 special-purpose address registries that are not
// globally reachable (loopback, private, shared, link-local, documentation, benchmarking,
// protocol assignments and the like; a globally reachable block inside one of them is not local),
// for multicast, reserved and broadcast addresses, ::/96, the old site-local fec0::/10, and for
// every address of this host's own interfaces, read anew for each call (when they cannot be read,
// every address is local). The IPv6 forms that carry an IPv4 address (mapped
// ::ffff:0:0/96, translated ::ffff:0:0:0/96, NAT64 64:ff9b::/96 and 64:ff9b:1::/48, 6to4
// 2002::/16, Teredo 2001::/32) are judged by that address. `address` is a numeric address (IPv6
// without brackets); any other text is not local.
bool is_local_ip_address(std::string_view address);

// "localhost" and "*.localhost" in any letter case, with or without trailing dots.
bool is_local_host_name(std::string_view host);

// The host itself is local: a local name (above), or a local IP literal.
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
  // Set when `local` holds only because this host's interface list could not be read (every
  // address then counts as local): the system's description of why it could not.
  std::optional<std::string> unreadable_interfaces;
  bool resolved = false;               // the name resolved (always true for literal hosts)
  std::vector<std::string> addresses;  // what the name resolved to (empty for literal hosts)
};
HostCheck check_host(const Url& url, const HostResolver& resolver);

}  // namespace velmora::media
