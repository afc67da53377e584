#pragma once
// A decoded image in the pixel layout its file holds: grey, grey with alpha, RGB or RGBA, with
// 8-bit, 16-bit or 32-bit float channels. Pixels are packed row by row without padding; 16-bit
// and float channels are stored in the machine's byte order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::codec {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

enum class PixelLayout { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

std::string_view layout_name(PixelLayout layout);
unsigned channel_count(PixelLayout layout);
unsigned bytes_per_channel(PixelLayout layout);
inline unsigned bytes_per_pixel(PixelLayout layout) {
  return channel_count(layout) * bytes_per_channel(layout);
}
bool has_alpha(PixelLayout layout);

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  std::vector<std::uint8_t> pixels;

  std::size_t row_bytes() const { return std::size_t{width} * bytes_per_pixel(layout); }
};

// An image of the given size and layout with every byte zero.
Image blank_image(std::uint32_t width, std::uint32_t height, PixelLayout layout);

// A copy in 8-bit RGBA: grey is replicated, a missing alpha is opaque, 16-bit channels are
// rounded down to 8 bits and float channels are clamped to 0..1 and scaled.
Image to_rgba8(const Image& image);

// Pixels x to x + count - 1 of row y converted as to_rgba8 does, written to `out` (4 bytes each).
void rgba8_row(const Image& image, std::uint32_t y, std::uint32_t x, std::uint32_t count,
               std::uint8_t* out);

// The rectangle cut out without resampling, in the same layout. The rectangle is clamped to the
// image: x and y to at most the width and height, the size to what remains right of x and below y.
Image crop_image(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                 std::uint32_t height);

}  // namespace velmora::codec
