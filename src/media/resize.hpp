#pragma once
// The separable triangle-filter resizer for 8-bit RGBA. Its support widens with the downscale
// factor, so every source pixel contributes when an image shrinks.
#include <cstdint>

#include "media/image.hpp"

namespace velmora::codec {

enum class AlphaHandling {
  Premultiplied,  // colour multiplied by alpha before filtering and divided out after
  Straight,       // every channel filtered on its own
};

// `image` must be 8-bit RGBA or RGB (read as opaque RGBA); the result has exactly the target size
// (each side at least 1).
Image resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height,
                      AlphaHandling alpha);

}  // namespace velmora::codec
