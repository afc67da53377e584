#include "util/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "util/ascii_case.hpp"

namespace velmora {
namespace {

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<int> UrlParts::effective_port() const {
  if (port) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

std::optional<UrlParts> parse_absolute_url(std::string_view text) {
  std::size_t colon = 0;
  while (colon < text.size() && is_scheme_char(text[colon], colon == 0)) ++colon;
  if (colon == 0 || colon >= text.size() || text[colon] != ':') return std::nullopt;

  UrlParts parts;
  parts.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const bool special = parts.scheme == "http" || parts.scheme == "https";
  if (special) {
    // The web's URL rules take any run of slashes (or backslashes) after a special scheme as
    // the start of the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (!rest.starts_with("//")) {
    // A URL without an authority ("mailto:x"): everything is path and query.
    auto q = rest.find('?');
    parts.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
    if (auto hash = parts.query.find('#'); hash != std::string::npos) parts.query.erase(hash);
    return parts;
  } else {
    rest.remove_prefix(2);
  }

  std::string normalised = parts.scheme + "://" + std::string(rest);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, normalised.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  parts.host = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (auto port = url_part(url.get(), CURLUPART_PORT)) parts.port = std::stoi(*port);
  parts.path = url_part(url.get(), CURLUPART_PATH).value_or(special ? "/" : "");
  parts.query = url_part(url.get(), CURLUPART_QUERY).value_or("");
  if (special && parts.host.empty()) return std::nullopt;
  return parts;
}

bool same_origin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && ascii_lower(a.host) == ascii_lower(b.host) &&
         a.effective_port() == b.effective_port();
}

}  // namespace velmora
