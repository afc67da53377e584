/*
 * Parses absolute URLs and references against a base into a Url whose parts are already normalised
 * and escaped, and writes a Url back as text. parse_url cleans the input, looks for a scheme and
 * picks a route: file, authority, opaque path or relative reference. The routes with an authority
 * meet in parse_after_authority_start, which fills in user, host and port, then query and
 * fragment, then the path with its dot segments resolved. The scheme has to be set first, because
 * is_special decides which slashes count, how hosts are read and what is escaped. Invalid input
 * gives no URL rather than a partial one.
 */
#include "util/url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/ascii_case.hpp"
#include "util/percent.hpp"

namespace velmora {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_slash(char c, bool special) {
  return c == '/' || (special && c == '\\');
}

// The sets are not simply nested: Fragment escapes the backtick but not "#", while Query escapes
// "#" but not the backtick.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// "%" is in none of the sets, so escapes already in the input stay as they are and "%20" doesn't
// turn into "%2520".
bool needs_encoding(unsigned char c, EncodeSet set) {
  // Bytes above ASCII are escaped in every set, one by one, so a two-byte UTF-8 character becomes
  // two escapes.
  if (c < 0x20 || c >= 0x7f) return true;
  if (set == EncodeSet::C0) return false;
  bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::Fragment) return fragment;
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  // Userinfo escapes the delimiters of an authority, so an "@" or ":" inside a name or password
  // can't shift the host when the text from href is parsed again.
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set))
      out += fmt::format("%{:02X}", c);
    else
      out += ch;
  }
  return out;
}

// One number of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    // A lone "0" doesn't get here and stays decimal; "010" is octal and gives 8.
    part.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" has nothing left at this point, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (is_digit(c))
      digit = c - '0';
    else if (radix == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (radix == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    // Catches 8 and 9 in an octal number, so "09" is invalid.
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Stopping here keeps the next multiplication within 64 bits however long the input is. The
    // exact range is checked in parse_ipv4.
    if (value > 0xffffffffULL * 256) return std::nullopt;  // far past any valid address
  }
  return value;
}

// Keeps empty parts: "a..b" gives three parts and an empty host gives one empty part. The result
// therefore has at least one element, and callers use back() without a check.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

// Accepts one to four numbers and writes them as four decimal bytes; the last number fills all the
// bytes that the others leave.
std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With four numbers the last must be below 1 << 8, with two below 1 << 24, and a single one
  // below 1 << 32.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // For "1.258" this is (1 << 24) + 258, which is written as 1.0.1.2.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255,
                     (address >> 8) & 255, address & 255);
}

// "[...]" with the address in the standard's form: lower-case hex, the longest run of two or
// more zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view inner) {
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string text(inner);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Starting at length 1 leaves a single zero piece uncompressed, and the strict comparison below
  // keeps the first of two equally long runs.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A piece before the run has already written its own colon, so one more makes "::"; at the
      // start both are needed. 2001:db8:0:0:0:0:0:1 becomes "2001:db8:", then ":", then "1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool is_forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  // strchr also finds the terminating NUL, but a zero byte has already returned above.
  return std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lower = ascii_lower(domain);
    // Plain ASCII only needs lowering, but a label starting with "xn--" holds encoded Unicode that
    // ICU has to validate.
    bool punycode = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
    if (!punycode) return lower;
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // A result too long for this buffer makes ICU report an overflow, and the name is then refused.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the result is judged, so the failure return below doesn't leak it.
  uidna_close(idna);
  // Label length limits are not checked by browsers (beStrict is false).
  auto ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Two kinds of failure are kept apart: `status` tells whether the call worked, `info.errors`
  // what is wrong with the name itself.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Brackets mean IPv6 in any scheme. Hosts of special schemes are domains or IPv4 addresses; in
// other schemes the host is opaque text that keeps its case and its escapes.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (c == '\0' || std::strchr("\t\n\r #/:<>?@[\\]^|", c) != nullptr) return std::nullopt;
    return encode(input, EncodeSet::C0);
  }
  // Decoded before the IDNA step, so "%65xample.com" and "example.com" give the same host.
  std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  // Checked after decoding and mapping, because both can bring in delimiters: "a%2Fb" holds a
  // slash only by now.
  for (char c : *ascii)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// The escaped spelling counts as a dot too; otherwise "%2e%2e" would stay in the path as an
// ordinary segment.
bool is_single_dot(std::string_view s) {
  return s == "." || ascii_lower(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
  auto l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Appends the segments of `input` to `segments`, resolving dot segments.
void append_path(std::vector<std::string>& segments, std::string_view input, bool special,
                 bool is_file) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && !is_slash(input[end], special)) ++end;
    std::string_view segment = input.substr(start, end - start);
    bool last = end >= input.size();
    if (is_double_dot(segment)) {
      // ".." at the root has nothing to remove and is dropped. In a file URL a drive letter as the
      // only segment stays, so "C:/.." doesn't climb above the drive.
      if (!segments.empty() &&
          !(is_file && segments.size() == 1 && is_windows_drive_letter(segments.front())))
        segments.pop_back();
      // An empty last segment keeps the closing slash: "a/b/.." leaves "a" and "", joined as
      // "/a/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, EncodeSet::Path));
    }
    if (last) break;
    start = end + 1;
  }
}

// Undoes join_path: an empty path has no segments, while "/" has one empty segment, so the two
// stay distinct when joined again.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  std::string_view rest(path);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    auto slash = rest.find('/', start);
    segments.emplace_back(
        rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

// Parses "userinfo@host:port" into the URL. False when it is not valid.
bool parse_authority(std::string_view authority, Url& url) {
  bool special = url.is_special();
  // A file URL has no user and no port: its host may be dropped ("localhost"), which would leave
  // them standing before no host, a URL that does not parse.
  const bool file = url.scheme == "file";
  if (file && authority.find('@') != std::string_view::npos) return false;
  // The last "@" ends the user part, so "a@b@host" has the user "a@b", stored as "a%40b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon ends the name; later ones belong to the password and are escaped.
    auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    if (authority.empty()) return false;
  }
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  // Colons inside brackets belong to an IPv6 address and don't start the port.
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (file && port_text) return false;
  // A reference's authority replaces the base's whole, its port too.
  url.port.reset();
  // An empty host is allowed for file URLs and for schemes that are not special, and only without
  // a port.
  if (host_text.empty()) {
    if (special && !file) return false;
    if (port_text) return false;
    url.has_host = true;
    url.host.clear();
    return true;
  }
  auto host = parse_host(host_text, special);
  if (!host) return false;
  url.host = *host;
  url.has_host = true;
  if (file && url.host == "localhost") url.host.clear();
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value is at most 65535 before the next multiplication and
      // can't overflow, however many digits follow.
      if (port > 65535) return false;
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(port))
      url.port = static_cast<std::uint16_t>(port);
  }
  return true;
}

// Splits off "#fragment" and "?query" and stores them; returns what stands before them.
std::string_view take_query_and_fragment(std::string_view rest, Url& url) {
  // The fragment goes first because a "?" after "#" belongs to it. A part that is absent leaves
  // the field of `url` untouched, so callers that start from a copy of the base reset it
  // beforehand; one that is present but empty is stored as an empty string.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query =
        encode(rest.substr(q + 1), url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }
  return rest;
}

// After "scheme://" (or "//" of a scheme-relative reference): authority, path, query, fragment.
std::optional<Url> parse_after_authority_start(std::string_view rest, Url url) {
  bool special = url.is_special();
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end], special) && rest[end] != '?' && rest[end] != '#')
    ++end;
  if (!parse_authority(rest.substr(0, end), url)) return std::nullopt;
  rest.remove_prefix(end);
  // `url` may be a copy of the base, whose query and fragment must not carry over.
  url.query.reset();
  url.fragment.reset();
  std::string_view path = take_query_and_fragment(rest, url);
  std::vector<std::string> segments;
  if (!path.empty()) {
    // The scan above stopped at a slash, "?", "#" or the end, so a path that isn't empty starts
    // with a slash.
    path.remove_prefix(1);  // the slash after the authority
    append_path(segments, path, special, url.scheme == "file");
  }
  url.path = segments.empty() ? (special ? "/" : "") : join_path(segments);
  url.opaque_path = false;
  return url;
}

// After "file:": a host only after two slashes ("file://host/x"). With fewer slashes, or when a
// drive letter stands in the host's place ("file://C:/x"), the rest is the path under the empty
// host, so "file:///home/a" keeps "home" in its path.
std::optional<Url> parse_file_after_scheme(std::string_view rest, Url url) {
  if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end], true) && rest[end] != '?' && rest[end] != '#')
      ++end;
    if (!is_windows_drive_letter(rest.substr(0, end)))
      return parse_after_authority_start(rest, std::move(url));
  } else if (!rest.empty() && is_slash(rest[0], true)) {
    rest.remove_prefix(1);
  }
  return parse_after_authority_start("/" + std::string(rest), std::move(url));
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Writes the stored parts without escaping them again, since parsing has already done so.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host) {
    out += "//";
    // A password without a name is still written, as ":secret@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without a host, a path such as "//a" would be read back as an authority. The "/." in front
    // prevents that and disappears when the dot segments are resolved.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// File URLs and schemes that are not listed share the opaque origin "null", so two equal strings
// of that kind don't prove the same origin.
std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    std::string out = scheme + "://" + host;
    if (port) out += fmt::format(":{}", *port);
    return out;
  }
  return "null";
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  // A scheme without a default, file included, falls back to 80.
  return default_port(scheme).value_or(80);
}

// Brackets belong to URL syntax; address functions expect "::1", not "[::1]".
std::string Url::host_for_socket() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::optional<Url> parse_url(std::string_view text, const Url* base) {
  // Leading and trailing C0 controls and blanks go; tabs and line breaks go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view input(cleaned);

  std::size_t colon = std::string_view::npos;
  // A scheme starts with a letter and runs up to the first colon. Any other character ends the
  // scan, so "a/b:c" and "1:2" are relative references.
  if (!input.empty() && is_alpha(input[0])) {
    std::size_t i = 1;
    while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                                input[i] == '-' || input[i] == '.'))
      ++i;
    if (i < input.size() && input[i] == ':') colon = i;
  }

  if (colon != std::string_view::npos) {
    Url url;
    url.scheme = ascii_lower(input.substr(0, colon));
    std::string_view rest = input.substr(colon + 1);
    bool special = url.is_special();
    if (special) {
      bool two_slashes = rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true);
      if (!two_slashes && base != nullptr && base->scheme == url.scheme && url.scheme != "file")
        return parse_url(rest, base);  // "http:foo" against an http base is relative
      if (url.scheme == "file") return parse_file_after_scheme(rest, std::move(url));
      while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
      return parse_after_authority_start(rest, std::move(url));
    }
    if (rest.starts_with("//")) return parse_after_authority_start(rest.substr(2), std::move(url));
    std::string_view path = take_query_and_fragment(rest, url);
    if (path.starts_with('/')) {
      std::vector<std::string> segments;
      append_path(segments, path.substr(1), false, false);
      url.path = join_path(segments);
    } else {
      // With no leading slash the rest is one opaque string, as in "mailto:a@b": it isn't split
      // into segments, and dots in it are not resolved.
      url.opaque_path = true;
      url.path = encode(path, EncodeSet::C0);
    }
    return url;
  }

  // A relative reference.
  if (base == nullptr) return std::nullopt;
  // An opaque path has no segments to resolve against, so only a fragment can be applied to such a
  // base.
  if (base->opaque_path) {
    if (!input.starts_with('#')) return std::nullopt;
    Url url = *base;
    url.fragment = encode(input.substr(1), EncodeSet::Fragment);
    return url;
  }
  bool special = base->is_special();
  // Starts from everything the base has; each branch below must clear what the reference replaces.
  Url url = *base;
  if (input.size() >= 2 && is_slash(input[0], special) && is_slash(input[1], special)) {
    // parse_authority sets these only when it finds an "@", so without clearing them the base's
    // user and password would be passed on to the new host.
    url.username.clear();
    url.password.clear();
    return parse_after_authority_start(input.substr(2), std::move(url));
  }
  // The base's fragment is not inherited, even by an empty reference, which otherwise returns the
  // base with its query.
  url.fragment.reset();
  if (input.empty()) return url;
  if (input.starts_with('#')) {
    url.fragment = encode(input.substr(1), EncodeSet::Fragment);
    return url;
  }
  if (input.starts_with('?')) {
    url.query.reset();
    take_query_and_fragment(input, url);
    return url;
  }
  url.query.reset();
  std::string_view path = take_query_and_fragment(input, url);
  std::vector<std::string> segments;
  if (path.empty() || !is_slash(path[0], special)) {
    segments = split_path(base->path);
    // The base's last segment is replaced: "c" against "/a/b" gives "/a/c", and against "/a/b/",
    // whose last segment is empty, "/a/b/c".
    if (!segments.empty()) segments.pop_back();
    append_path(segments, path, special, url.scheme == "file");
  } else {
    // A leading slash starts again from the root, so none of the base's segments are used.
    append_path(segments, path.substr(1), special, url.scheme == "file");
  }
  url.path = segments.empty() ? (special ? "/" : "") : join_path(segments);
  return url;
}

}  // namespace velmora
