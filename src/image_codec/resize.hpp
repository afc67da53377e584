#pragma once
// The separable triangle-filter resizer for 8-bit RGBA results. Its support widens with the
// downscale factor, so every source pixel contributes when an image shrinks.
//
// The resizer reads the source one row at a time, top to bottom, and keeps only the output, one
// filtered row and the few output rows still being summed, so its memory follows the output
// (or the part of it asked for) plus one source row, whatever the source's shape.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "image_codec/codec.hpp"
#include "image_codec/image.hpp"

namespace velmora::codec {

enum class AlphaHandling {
  Premultiplied,  // colour multiplied by alpha before filtering and divided out after
  Straight,       // every channel filtered on its own
};

// A rectangle of the resized picture; only its pixels are computed.
struct ResizeRegion {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The image (any layout, converted as to_rgba8 does) resized to exactly width x height (each
// side at least 1), or only `region` of that picture, clipped to it. Fails when the output and
// the working buffers together would pass `budget`.
std::expected<Image, std::string> resize_triangle(const Image& image, std::uint32_t width,
                                                  std::uint32_t height, AlphaHandling alpha,
                                                  std::optional<ResizeRegion> region = {},
                                                  std::uint64_t budget = kMaxDecodeBytes);

// A source that hands over its rows in order: `read_row(y)` is called for rows y ascending, once
// each, and answers row y as 8-bit RGB or RGBA (`channels` 3 or 4), or null when it failed.
// `skip_rows(n)` passes over n rows that the result does not need.
struct RowSource {
  std::uint32_t width = 0, height = 0;
  unsigned channels = 4;
  bool premultiply = false;  // true only when some alpha is below 255
  std::function<const std::uint8_t*(std::uint32_t y)> read_row;
  std::function<bool(std::uint32_t count)> skip_rows;
};

// As above, reading from a row source. Fails when the source fails or the budget is passed.
std::expected<Image, std::string> resize_rows(RowSource& source, std::uint32_t width,
                                              std::uint32_t height,
                                              std::optional<ResizeRegion> region = {},
                                              std::uint64_t budget = kMaxDecodeBytes);

}  // namespace velmora::codec
