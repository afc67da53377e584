#pragma once
// The EXIF orientation of a file (JPEG APP1, TIFF's own first directory, the WebP EXIF chunk, the
// PNG eXIf chunk) and turning decoded pixels upright by it. Values are the EXIF ones, 1 to 8; 1
// (as stored) stands for a missing or unreadable tag.
#include <cstdint>
#include <expected>
#include <string>

#include "image_codec/image.hpp"
#include "image_codec/image_format.hpp"

namespace velmora::codec {

// The orientation of TIFF-structured data ("II*\0" or "MM\0*" and the first directory), as EXIF
// blocks and TIFF files hold it.
std::uint8_t tiff_orientation(ByteView tiff);

// The orientation that a file of this format declares.
std::uint8_t file_orientation(ImageFormat format, ByteView bytes);

// Orientations 5 to 8 turn the picture a quarter: its width and height trade places.
inline bool swaps_sides(std::uint8_t orientation) {
  return orientation >= 5 && orientation <= 8;
}

// The stored pixels turned upright. Orientations 2 to 4 work in place; 5 to 8 need a second
// buffer of the same size, which counts against `budget` together with the first.
std::expected<Image, std::string> orient_upright(Image image, std::uint8_t orientation,
                                                 std::uint64_t budget);

}  // namespace velmora::codec
