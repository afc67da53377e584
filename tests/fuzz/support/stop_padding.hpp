#pragma once
// Texts for the JSON harnesses that ask the reading's stop question inside the text.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/limits.hpp"

namespace velmora::fuzz {

// The text with white space before its value (after its byte order mark, if it begins with one)
// such that the reading first asks the stop question `at` characters into it.
inline std::string padded_for_stop(std::string_view text, std::size_t at) {
  static const std::string white = [] {
    std::string spaces(static_cast<std::size_t>(kJsonStopBytes), ' ');
    for (std::size_t i = 60; i < spaces.size(); i += 61) spaces[i] = '\n';
    return spaces;
  }();
  const std::size_t mark = text.starts_with('\xEF') ? std::min<std::size_t>(3, text.size()) : 0;
  std::string out;
  out.reserve(white.size() + text.size());
  out.append(text.substr(0, mark));
  out.append(white, 0, white.size() - std::min(at, white.size()));
  out.append(text.substr(mark));
  return out;
}

}  // namespace velmora::fuzz
