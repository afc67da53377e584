/*
 * Parses version texts strictly and looks up window records by label. The version parser strips
 * the optional tails first, then passes each number to the plain decimal parser, so one malformed
 * piece rejects the whole text.
 */
#include "base/app_config.hpp"

#include <charconv>

namespace velmora {

std::optional<std::uint64_t> parse_plain_decimal(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow past 64 bits and trailing characters: "12a" stops at the "a", short of the
  // end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // The build part is cut first because it may itself hold a dash: "1.2.3+a-b" has build "a-b" and
  // no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = parse_plain_decimal(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

const WindowConfig* AppContext::find_window(std::string_view label) const {
  for (const auto& w : config.windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace velmora
