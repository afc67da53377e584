/*
 * Describes pixel layouts and builds images from them: blank, cropped, or converted to 8-bit RGBA.
 * Pixel and row sizes derive from channel_count and bytes_per_channel, so a new layout must be
 * added to both switches before any offset is right. to_rgba8 calls rgba8_row for each row, which
 * copies the common 8-bit layouts directly and sends the others through channel8. Source images
 * are only read, and no memory budget is checked here, so callers have to do that first.
 */
#include "image_codec/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora::codec {

std::string_view layout_name(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
      return "L8";
    case PixelLayout::La8:
      return "La8";
    case PixelLayout::Rgb8:
      return "Rgb8";
    case PixelLayout::Rgba8:
      return "Rgba8";
    case PixelLayout::L16:
      return "L16";
    case PixelLayout::La16:
      return "La16";
    case PixelLayout::Rgb16:
      return "Rgb16";
    case PixelLayout::Rgba16:
      return "Rgba16";
    case PixelLayout::Rgb32F:
      return "Rgb32F";
    case PixelLayout::Rgba32F:
      return "Rgba32F";
  }
  // Reached only by a value that is no enumerator. Without a default label, compilers can warn
  // when a new layout is left out.
  return "unknown";
}

unsigned channel_count(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::L16:
      return 1;
    case PixelLayout::La8:
    case PixelLayout::La16:
      return 2;
    case PixelLayout::Rgb8:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgb32F:
      return 3;
    case PixelLayout::Rgba8:
    case PixelLayout::Rgba16:
    case PixelLayout::Rgba32F:
      return 4;
  }
  return 4;
}

unsigned bytes_per_channel(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8:
    case PixelLayout::La8:
    case PixelLayout::Rgb8:
    case PixelLayout::Rgba8:
      return 1;
    case PixelLayout::L16:
    case PixelLayout::La16:
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16:
      return 2;
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F:
      return 4;
  }
  return 1;
}

bool has_alpha(PixelLayout layout) {
  unsigned n = channel_count(layout);
  // Layouts with two or four channels are the ones that carry alpha, as the last channel.
  return n == 2 || n == 4;
}

Image blank_image(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  Image image{width, height, layout, {}};
  image.pixels.assign(image.row_bytes() * height, 0);
  return image;
}

namespace {

// One channel value of any depth as 8 bits.
inline std::uint8_t channel8(const std::uint8_t* p, unsigned depth) {
  if (depth == 1) return *p;
  if (depth == 2) {
    std::uint16_t v;
    // Pixels lie in a byte vector, so memcpy is used rather than reading through a cast pointer.
    std::memcpy(&v, p, 2);
    // Scales 0..65535 to 0..255, rounding to nearest: 128 gives 0, 129 gives 1 and 65535 gives
    // 255.
    return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
  }
  float f;
  std::memcpy(&f, p, 4);
  if (!(f > 0.0f)) return 0;  // also NaN
  // With both ends cut off, infinities included, the rounded product fits a byte: 0.5 becomes
  // 127.5 and then 128.
  if (f >= 1.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(f * 255.0f));
}

}  // namespace

// Nothing is clamped here: y must be below the height and x + count at most the width.
void rgba8_row(const Image& image, std::uint32_t y, std::uint32_t x, std::uint32_t count,
               std::uint8_t* out) {
  const unsigned channels = channel_count(image.layout);
  const unsigned depth = bytes_per_channel(image.layout);
  const unsigned stride = channels * depth;
  const std::uint8_t* src = image.pixels.data() + y * image.row_bytes() + std::size_t{x} * stride;
  std::uint8_t* dst = out;
  if (image.layout == PixelLayout::Rgba8) {
    std::memcpy(dst, src, std::size_t{count} * 4);
    return;
  }
  // A shortcut for a common layout, with the same result as the general loop below.
  if (image.layout == PixelLayout::Rgb8) {
    for (std::uint32_t i = 0; i < count; ++i, src += 3, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = 255;
    }
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i, src += stride, dst += 4) {
    if (channels <= 2) {
      std::uint8_t l = channel8(src, depth);
      dst[0] = dst[1] = dst[2] = l;
      dst[3] = channels == 2 ? channel8(src + depth, depth) : 255;
    } else {
      dst[0] = channel8(src, depth);
      dst[1] = channel8(src + depth, depth);
      dst[2] = channel8(src + 2 * depth, depth);
      dst[3] = channels == 4 ? channel8(src + 3 * depth, depth) : 255;
    }
  }
}

Image to_rgba8(const Image& image) {
  Image out{image.width, image.height, PixelLayout::Rgba8, {}};
  if (image.layout == PixelLayout::Rgba8) {
    out.pixels = image.pixels;
    return out;
  }
  out.pixels.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rgba8_row(image, y, 0, image.width, out.pixels.data() + std::size_t{y} * image.width * 4);
  return out;
}

Image crop_image(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                 std::uint32_t height) {
  // The corner is clamped before the size so that the unsigned subtractions cannot wrap. For an
  // image 10 wide, x = 12 becomes 10 and the width 0, giving an empty result.
  x = std::min(x, image.width);
  y = std::min(y, image.height);
  width = std::min(width, image.width - x);
  height = std::min(height, image.height - y);
  Image out{width, height, image.layout, {}};
  const std::size_t bpp = bytes_per_pixel(image.layout);
  // Rows of the result are narrower than those of the source, so each side of the copy steps by
  // its own row size.
  const std::size_t row = out.row_bytes();
  out.pixels.resize(row * height);
  for (std::uint32_t r = 0; r < height; ++r)
    std::memcpy(out.pixels.data() + r * row,
                image.pixels.data() + (std::size_t{y} + r) * image.row_bytes() + x * bpp, row);
  return out;
}

}  // namespace velmora::codec
