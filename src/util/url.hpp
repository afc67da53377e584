#pragma once
// The parts of an absolute URL that the HTTP layer needs: scheme, host, port, path and query.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct UrlParts {
  std::string scheme;       // lower case
  std::string host;         // empty when the URL has none; IPv6 addresses in brackets
  std::optional<int> port;  // the explicit port, if any
  std::string path;         // "/" for an http(s) URL without a path
  std::string query;        // the text after "?", without it

  // The port that a connection uses: the explicit one or the scheme's default (80, 443).
  std::optional<int> effective_port() const;
};

// An absolute URL starts with a scheme (an ASCII letter, then letters, digits, "+", "-" or ".")
// and ":". Surrounding white space is not removed. Nothing when the text is not such a URL, or
// when an http or https URL has a malformed authority. "localhost:8080" parses with the scheme
// "localhost".
std::optional<UrlParts> parse_absolute_url(std::string_view text);

// Same scheme, host (ASCII case-insensitive) and effective port.
bool same_origin(const UrlParts& a, const UrlParts& b);

}  // namespace velmora
