#pragma once
// Placeholders for the command families that are not built yet: their arguments are extracted
// exactly as the real handlers will take them, and the call then answers that the command is not
// available yet, in the error form of its family.
#include <cstddef>
#include <string_view>

#include "base/command_spec.hpp"

namespace velmora {

template <std::size_t N>
struct FixedName {
  char value[N];
  constexpr FixedName(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) value[i] = text[i];
  }
  constexpr std::string_view view() const { return {value, N - 1}; }
};

// A record whose reader belongs to a later subsystem: accepted as an object or an array and kept
// as JSON until its own reader exists.
template <FixedName Name>
struct OpaqueRecord {
  Json value;
  static std::expected<OpaqueRecord, std::string> read(const Json& v) {
    if (!v.is_object() && !v.is_array())
      return std::unexpected(record::invalid_type(v, fmt::format("struct {}", Name.view())));
    return OpaqueRecord{v};
  }
};

// A handler that takes any arguments and answers "<command> is not available yet".
inline auto not_available(std::string_view name) {
  return [name](auto&&...) -> CommandResult {
    return fail(fmt::format("{} is not available yet", name));
  };
}

// The same for the agent commands, whose errors are {code, message, retryable} objects.
inline auto agent_not_available(std::string_view name) {
  return [name](auto&&...) -> CommandResult {
    Json error = Json::object();
    error["code"] = "runtime_unavailable";
    error["message"] = fmt::format("{} is not available yet", name);
    error["retryable"] = false;
    return std::unexpected(CommandError{std::move(error)});
  };
}

}  // namespace velmora
