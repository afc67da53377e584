#pragma once
// The image codec: header probe and full decode of the readable formats, with the decode budget
// checked before any pixel buffer is allocated.
#include <cstdint>
#include <expected>
#include <string>

#include "image_codec/image.hpp"
#include "image_codec/image_format.hpp"
#include "image_codec/limits.hpp"

namespace velmora::codec {

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Width and height from the header alone, as the picture stands upright (an EXIF orientation that
// turns it a quarter swaps them); the pixels are not decoded. Fails for content of no recognised
// format, for AVIF (no reader) and for a header the format's reader rejects.
std::expected<Dimensions, std::string> probe_dimensions(ByteView bytes);

// The whole image (the first frame of an animation) in the file's own pixel layout, turned
// upright by the file's EXIF orientation.
std::expected<Image, std::string> decode_image(ByteView bytes,
                                               std::uint64_t budget = kMaxDecodeBytes);

// decode_image followed by the triangle resize with premultiplied alpha to width x height, with
// the same result; a JPEG that needs no turning is resized row by row as it decodes, so its
// pixels are never held whole (the budget still refuses what decode_image would).
std::expected<Image, std::string> decode_resized(ByteView bytes, std::uint32_t width,
                                                 std::uint32_t height,
                                                 std::uint64_t budget = kMaxDecodeBytes);

}  // namespace velmora::codec
