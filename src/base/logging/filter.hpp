#pragma once
// The directive filter of the log: a comma-separated list of directives, each a level ("info")
// or a target prefix, "=" and a level ("velmora=debug"). A record passes when it is at least as
// severe as the level of the most specific directive that matches its target: the one with the
// longest matching target prefix, a directive without a target matching every record. A record
// that no directive matches does not pass. Levels: trace, debug, info, warn, error, off (any
// letter case).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace velmora::log {

inline constexpr std::string_view kDefaultDirectives = "info,velmora=debug";
// The environment variable whose directives replace the default when every one of them parses.
inline constexpr const char* kFilterVariable = "VELMORA_LOG";

class LogFilter {
 public:
  // Nothing when a directive does not parse or the list holds no directive.
  static std::optional<LogFilter> parse(std::string_view directives);
  // The default filter.
  static LogFilter default_filter();
  // The directives of `variable` when it is set and parses, else the default.
  static LogFilter from_variable(const char* value);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;        // empty: every target
    std::optional<Level> min;  // nothing: off
  };
  std::vector<Directive> directives_;
  std::optional<Level> most_verbose_;  // the lowest level any directive lets through
};

}  // namespace velmora::log
