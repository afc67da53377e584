#include "commands/image/media/local_address.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "network/host_lookup.hpp"
#include "network/interface_addresses.hpp"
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

// How the addresses of a range are judged: local or global as a whole, or by the IPv4 address
// that they carry.
enum class Judge {
  Local,
  Global,         // a globally reachable block inside a range that is not
  Ipv4AtByte12,   // the last 32 bits: mapped, translated and well-known NAT64 addresses
  Ipv4AtByte2,    // 6to4: the 32 bits after the prefix
  Nat64LocalUse,  // the local-use NAT64 prefix, whose IPv4 address may sit in several places
  TeredoClient,   // Teredo: the client's address, inverted, in the last 32 bits
};

struct RangeText {
  const char* prefix;
  int bits;
  Judge judge;
};

// Every block of the IPv4 special-purpose address registry that is not globally reachable, with
// the globally reachable ones inside them, and 224/3: multicast, the reserved block and the
// limited broadcast address. The longest range that holds an address decides. The anycast
// addresses of the protocol assignments (port control, TURN, service registration), which the
// registry calls globally reachable, stay local: the nearest server that answers them is often
// the user's own router.
constexpr RangeText kIpv4Ranges[] = {
    {"0.0.0.0", 8, Judge::Local},        // this network
    {"10.0.0.0", 8, Judge::Local},       // private use
    {"100.64.0.0", 10, Judge::Local},    // shared address space
    {"127.0.0.0", 8, Judge::Local},      // loopback
    {"169.254.0.0", 16, Judge::Local},   // link-local
    {"172.16.0.0", 12, Judge::Local},    // private use
    {"192.0.0.0", 24, Judge::Local},     // protocol assignments
    {"192.0.2.0", 24, Judge::Local},     // documentation
    {"192.88.99.2", 32, Judge::Local},   // 6a44 relay anycast
    {"192.168.0.0", 16, Judge::Local},   // private use
    {"198.18.0.0", 15, Judge::Local},    // benchmarking
    {"198.51.100.0", 24, Judge::Local},  // documentation
    {"203.0.113.0", 24, Judge::Local},   // documentation
    {"224.0.0.0", 3, Judge::Local},
};

// The same for IPv6, and the older blocks that reach no public host either: the IPv4-compatible
// ::a.b.c.d forms (a stack that still maps them to IPv4 would reach 127.0.0.1 by ::127.0.0.1),
// the IPv4-translated form, the site-local networks and multicast.
constexpr RangeText kIpv6Ranges[] = {
    {"::", 96, Judge::Local},                   // ::, ::1 and the IPv4-compatible forms
    {"::ffff:0:0", 96, Judge::Ipv4AtByte12},    // IPv4-mapped
    {"::ffff:0:0:0", 96, Judge::Ipv4AtByte12},  // IPv4-translated
    {"64:ff9b::", 96, Judge::Ipv4AtByte12},     // NAT64
    {"64:ff9b:1::", 48, Judge::Nat64LocalUse},  // local-use NAT64
    {"100::", 64, Judge::Local},                // discard-only
    {"100:0:0:1::", 64, Judge::Local},          // dummy prefix
    {"2001::", 23, Judge::Local},               // protocol assignments
    {"2001::", 32, Judge::TeredoClient},        // Teredo
    {"2001:3::", 32, Judge::Global},            // AMT
    {"2001:4:112::", 48, Judge::Global},        // AS112
    {"2001:20::", 28, Judge::Global},           // ORCHIDv2
    {"2001:30::", 28, Judge::Global},           // drone remote ID entity tags
    {"2001:db8::", 32, Judge::Local},           // documentation
    {"2002::", 16, Judge::Ipv4AtByte2},         // 6to4
    {"3fff::", 20, Judge::Local},               // documentation
    {"5f00::", 16, Judge::Local},               // segment routing identifiers
    {"fc00::", 7, Judge::Local},                // unique local
    {"fe80::", 10, Judge::Local},               // link-local
    {"fec0::", 10, Judge::Local},               // site-local
    {"ff00::", 8, Judge::Local},                // multicast
};

template <std::size_t Size>
struct Range {
  std::array<unsigned char, Size> prefix;
  int bits;
  Judge judge;
};

template <std::size_t Size, std::size_t Rows>
std::vector<Range<Size>> parse_ranges(const RangeText (&rows)[Rows]) {
  std::vector<Range<Size>> ranges;
  for (const auto& row : rows) {
    Range<Size> range{{}, row.bits, row.judge};
    if (inet_pton(Size == 4 ? AF_INET : AF_INET6, row.prefix, range.prefix.data()) != 1)
      std::abort();  // the tables above are fixed text
    ranges.push_back(range);
  }
  return ranges;
}

const std::vector<Range<4>>& ipv4_ranges() {
  static const auto ranges = parse_ranges<4>(kIpv4Ranges);
  return ranges;
}
const std::vector<Range<16>>& ipv6_ranges() {
  static const auto ranges = parse_ranges<16>(kIpv6Ranges);
  return ranges;
}

// The judgement of the longest range that holds `address`; nothing when none does.
template <std::size_t Size>
std::optional<Judge> longest_match(const std::vector<Range<Size>>& ranges,
                                   const unsigned char* address) {
  const Range<Size>* best = nullptr;
  for (const auto& range : ranges)
    if (starts_with_bits(address, range.prefix.data(), range.bits) &&
        (best == nullptr || range.bits > best->bits))
      best = &range;
  if (best == nullptr) return std::nullopt;
  return best->judge;
}

template <std::size_t Size>
bool contains(const std::vector<std::array<unsigned char, Size>>& list,
              const unsigned char* address) {
  return std::any_of(list.begin(), list.end(), [&](const auto& entry) {
    return std::memcmp(entry.data(), address, Size) == 0;
  });
}

// An address is local by its range or as one of this host's own; or it would not be, but this
// host's interface list could not be read, so it counts as local all the same.
enum class AddressVerdict { Public, Local, Undecided };

// Judges addresses by the ranges above and by this host's own interface addresses, read once when
// it is made: a connection to any of them stays on this host, whatever the range says. The list
// is read for every check (a few tens of microseconds), so an address added a moment ago counts.
// When it cannot be read every address is judged local, and one that the ranges alone would let
// through is told apart, so that its refusal can say why.
class LocalAddressJudge {
 public:
  LocalAddressJudge() {
    auto read = network::read_interface_addresses();
    if (read)
      own_ = std::move(*read);
    else
      unreadable_ = read.error();
  }

  // A numeric address (IPv6 without brackets); any other text is not local.
  AddressVerdict text(const std::string& address) const {
    bool local = false;
    unsigned char v4[4];
    unsigned char v6[16];
    if (inet_pton(AF_INET, address.c_str(), v4) == 1)
      local = ipv4(v4);
    else if (inet_pton(AF_INET6, address.c_str(), v6) == 1)
      local = ipv6(v6);
    else
      return AddressVerdict::Public;
    if (local) return AddressVerdict::Local;
    return unreadable_ ? AddressVerdict::Undecided : AddressVerdict::Public;
  }

  // The system's description of why the interface list could not be read.
  std::string unreadable_cause() const {
    return std::generic_category().message(unreadable_.value_or(0));
  }

 private:
  bool ipv4(const unsigned char a[4]) const {
    if (contains(own_.ipv4, a)) return true;
    return longest_match(ipv4_ranges(), a) == Judge::Local;
  }

  bool ipv6(const unsigned char v6[16]) const {
    if (contains(own_.ipv6, v6)) return true;
    auto judge = longest_match(ipv6_ranges(), v6);
    if (!judge) return false;
    switch (*judge) {
      case Judge::Local:
        return true;
      case Judge::Global:
        return false;
      case Judge::Ipv4AtByte12:
        return ipv4(v6 + 12);
      case Judge::Ipv4AtByte2:
        return ipv4(v6 + 2);
      case Judge::Nat64LocalUse:
        return nat64_local_use(v6);
      case Judge::TeredoClient: {
        unsigned char client[4];
        for (int i = 0; i < 4; ++i) client[i] = static_cast<unsigned char>(~v6[12 + i]);
        return ipv4(client);
      }
    }
    return true;
  }

  // The local-use NAT64 prefix may be 48 to 96 bits long, and the gateway's length is not known
  // here, so the address is judged at each place that fits it: the last 32 bits (a 96-bit
  // prefix), and bytes 9 to 12 when byte 8 and bytes 13 to 15 are zero (a 64-bit prefix). A 48- or
  // 56-bit prefix leaves the last 32 bits zero, which read as 0.0.0.0 and are local already.
  bool nat64_local_use(const unsigned char v6[16]) const {
    if (ipv4(v6 + 12)) return true;
    bool fits_64 = v6[8] == 0 && v6[13] == 0 && v6[14] == 0 && v6[15] == 0;
    return fits_64 && ipv4(v6 + 9);
  }

  network::InterfaceAddresses own_;  // empty when the list could not be read
  std::optional<int> unreadable_;    // the errno of that failure
};

bool is_ip_literal(const std::string& host) {
  unsigned char probe[16];
  return inet_pton(AF_INET, host.c_str(), probe) == 1 ||
         inet_pton(AF_INET6, host.c_str(), probe) == 1;
}

}  // namespace

bool is_local_host_name(std::string_view host) {
  std::string name = ascii_lower(host);
  while (name.ends_with('.')) name.pop_back();
  return name == "localhost" || name.ends_with(".localhost");
}

bool is_local_ip_address(std::string_view address) {
  return LocalAddressJudge().text(std::string(address)) != AddressVerdict::Public;
}

bool is_local_url_host(const Url& url) {
  if (url.host.empty()) return false;
  if (is_local_host_name(url.host)) return true;
  return is_local_ip_address(url.host_for_socket());
}

std::optional<std::vector<std::string>> system_host_addresses(const std::string& host, int port) {
  auto addresses = network::resolve_with_system(host, static_cast<std::uint16_t>(port));
  if (!addresses || addresses->empty()) return std::nullopt;
  return std::move(*addresses);
}

HostCheck check_host(const Url& url, const HostResolver& resolver) {
  HostCheck check;
  if (url.host.empty()) return check;
  if (is_local_host_name(url.host)) {
    check.local = true;
    check.resolved = true;
    return check;
  }
  std::string host = url.host_for_socket();
  const bool literal = is_ip_literal(host);
  if (!literal) {
    auto addresses = resolver(host, url.port_or_default());
    if (!addresses) return check;
    check.addresses = std::move(*addresses);
  }
  check.resolved = true;  // a literal host has nothing to resolve
  const std::vector<std::string> literal_host{host};
  LocalAddressJudge judge;
  bool surely_local = false, undecided = false;
  for (const auto& address : literal ? literal_host : check.addresses) {
    AddressVerdict verdict = judge.text(address);
    surely_local = surely_local || verdict == AddressVerdict::Local;
    undecided = undecided || verdict == AddressVerdict::Undecided;
  }
  check.local = surely_local || undecided;
  // One address that is local whatever the interfaces are decides it in the usual words.
  if (undecided && !surely_local) check.unreadable_interfaces = judge.unreadable_cause();
  return check;
}

}  // namespace velmora::media
