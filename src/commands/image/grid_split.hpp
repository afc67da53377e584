#pragma once
// Grid split: a storyboard grid image cut back into rows x cols tiles, with divider lines of a
// given thickness between neighbouring tiles.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/image/media/limits.hpp"
#include "image_codec/image.hpp"

namespace velmora::media {

inline constexpr std::string_view kLinesTooThick = "分割线过粗，无法完成切割";

struct GridRequest {
  std::uint32_t rows = 1, cols = 1, thickness = 0;
  // 0 rows or cols count as 1, an absent thickness as 0.
  static GridRequest normalised(std::uint32_t rows, std::uint32_t cols,
                                std::optional<std::uint32_t> thickness);
};

struct GridGeometry {
  std::uint32_t effective_thickness = 0;
  std::vector<std::uint32_t> xs, widths;   // one per column
  std::vector<std::uint32_t> ys, heights;  // one per row
};

// `n` sizes (n at least 1) adding up to `length`; the first `length mod n` are one larger.
std::vector<std::uint32_t> split_length_evenly(std::uint32_t length, std::uint32_t n);

// The tiles of a width x height image, or the too-thick text when a direction has fewer pixels
// than tiles.
std::expected<GridGeometry, std::string> grid_geometry(const GridRequest& request,
                                                       std::uint32_t width, std::uint32_t height);

// Cuts out every tile in row-major order, encodes it as PNG and hands it to `visit`, one at a
// time. A failed encoding answers `encode_failure` followed by the cause; a failed visit stops.
std::expected<void, std::string> for_each_png_tile(
    const codec::Image& image, const GridGeometry& geometry, std::string_view encode_failure,
    const std::function<std::expected<void, std::string>(std::string png)>& visit);

}  // namespace velmora::media
