/*
 * Decides which log records pass, from a comma-separated list such as "info,net=debug". Parsing
 * turns each piece into a target prefix and a least level, and notes the most verbose level of
 * all, so that the check can turn away records below it without a scan. A variable that is unset
 * or does not parse gives the default directives.
 */
#include "base/logging/filter.hpp"

#include <algorithm>
#include <cctype>

#include "util/ascii_case.hpp"

namespace velmora::log {
namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A level name into `out` (nothing for "off"); false for an unknown word.
bool parse_level(std::string_view word, std::optional<Level>& out) {
  constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, level] : names) {
    if (ascii_iequals(word, name)) {
      out = level;
      return true;
    }
  }
  // "off" succeeds with an empty level, which differs from an unknown word only by the return
  // value.
  out.reset();
  return ascii_iequals(word, "off");
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::ranges::none_of(target, [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '=' || c == ',';
  });
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  while (true) {
    std::size_t comma = directives.find(',');
    std::string_view piece = trim_ascii(directives.substr(0, comma));
    if (!piece.empty()) {
      Directive d;
      std::size_t eq = piece.find('=');
      // Without "=" the whole piece is a level and the target stays empty, a prefix of every
      // target.
      std::string_view level_text = piece;
      if (eq != std::string_view::npos) {
        std::string_view target = trim_ascii(piece.substr(0, eq));
        if (!valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        level_text = trim_ascii(piece.substr(eq + 1));
      }
      if (!parse_level(level_text, d.min)) return std::nullopt;
      // A smaller level is more verbose: "info,net=debug" leaves Debug here. "off" does not count,
      // so a list of only "off" leaves this empty and blocks every record.
      if (d.min && (!filter.most_verbose_ || *d.min < *filter.most_verbose_))
        filter.most_verbose_ = d.min;
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

LogFilter LogFilter::default_filter() {
  return *parse(kDefaultDirectives);
}

LogFilter LogFilter::from_variable(const char* value) {
  if (value != nullptr)
    if (auto parsed = parse(value)) return *parsed;
  return default_filter();
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  if (!most_verbose_ || level < *most_verbose_) return false;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // This compares plain text, so "net" also matches "network".
    if (!target.starts_with(d.target)) continue;
    // The longest prefix wins; among equal ones the later directive.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // With "info,net=off", the target "net::http" matches both, "net" wins with 3 characters against
  // 0, and its empty level rejects even errors.
  return best != nullptr && best->min && level >= *best->min;
}

}  // namespace velmora::log
