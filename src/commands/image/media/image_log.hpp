#pragma once
#include <chrono>
#include <cstdint>
#include <string_view>

namespace velmora::media {

// The log target of the image and media commands.
inline constexpr std::string_view kImageLogTarget = "velmora_lib::image";

// Whole milliseconds since `start`, truncated, for the commands' completion lines.
inline std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace velmora::media
