#pragma once
// The project store's error texts: a fixed description of the failed step followed by the cause.
#include <expected>
#include <string>
#include <string_view>

namespace velmora::project_state {

inline std::unexpected<std::string> failure(std::string_view what, std::string_view cause) {
  return std::unexpected(std::string(what) + std::string(cause));
}

}  // namespace velmora::project_state
