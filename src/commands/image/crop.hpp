#pragma once
// Image crop: an explicit rectangle in source pixels, or the largest centred rectangle of an
// aspect ratio, always clamped to at least 1x1 inside the image.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::media {

struct CropImageSourcePayload {
  std::string source;
  std::optional<std::string> aspect_ratio;
  std::optional<double> crop_x;
  std::optional<double> crop_y;
  std::optional<double> crop_width;
  std::optional<double> crop_height;

  static std::expected<CropImageSourcePayload, std::string> read(const Json& value);
};

struct CropRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CropRect&) const = default;
};

// "<w>:<h>" as width divided by height; nothing for "free", unreadable or non-positive parts.
std::optional<double> parse_aspect_ratio(std::string_view text);

// The rectangle that the payload selects in an image of width x height.
CropRect crop_rectangle(const CropImageSourcePayload& payload, std::uint32_t width,
                        std::uint32_t height);

}  // namespace velmora::media
