#pragma once
// URL parsing after the WHATWG URL Standard, as browsers parse what a page hands over: scheme and
// host lower-cased, the scheme's default port dropped, "." and ".." segments resolved, IPv4 in all
// its number forms and IPv6 literals normalised, international names turned into ASCII, and the
// characters a URL may not hold percent-encoded. A relative reference is resolved against a base.
//
// Special schemes (http, https, ws, wss, ftp, file) get the full treatment; other schemes keep
// their path as written and have an opaque origin ("null").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  // The serialised host: a lower-case ASCII name, a dotted IPv4 address or "[v6]"; empty when
  // the URL has none.
  std::string host;
  bool has_host = false;
  std::optional<std::uint16_t> port;  // nothing for the scheme's default port
  std::string path;                   // "/a/b" for hierarchical URLs; as written when opaque
  bool opaque_path = false;           // "mailto:x", "data:..." and the like
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;

  bool is_special() const;
  // The whole URL in its normal form.
  std::string href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for every other URL.
  std::string origin() const;
  // The explicit port, else the scheme's default (443 for https and wss, 21 for ftp, else 80).
  std::uint16_t port_or_default() const;
  // The host without IPv6 brackets, as a socket address or a resolver takes it.
  std::string host_for_socket() const;
};

// Parses `text`, relative to `base` when given. Nothing when the text is not a valid URL.
std::optional<Url> parse_url(std::string_view text, const Url* base = nullptr);
inline std::optional<Url> parse_absolute_url(std::string_view text) {
  return parse_url(text);
}

// The default port of a special scheme; nothing for other schemes and for "file".
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace velmora
