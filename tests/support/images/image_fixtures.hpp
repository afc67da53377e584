#pragma once
// Small images written by the formats' own encoders, for the image tests and the benchmarks. Pixels
// follow a fixed pattern (see pattern_value) so that a decoded image can be checked.
#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::test {

// Channel c of pixel (x, y) of the pattern.
inline std::uint8_t pattern_value(std::uint32_t x, std::uint32_t y, unsigned c) {
  return static_cast<std::uint8_t>((x * 7 + y * 13 + c * 61) & 0xff);
}

// libjpeg-turbo; `grey` gives one channel. Quality 90.
std::string make_jpeg(std::uint32_t width, std::uint32_t height, bool grey = false);
// A JPEG whose pixels are noise, so its size grows with its area.
std::string make_noisy_jpeg(std::uint32_t width, std::uint32_t height, int quality);
// A photograph-like JPEG: smooth gradients with some noise.
std::string make_photo_jpeg(std::uint32_t width, std::uint32_t height, int quality);
// libpng: colour type and bit depth as PNG names them (0 grey, 2 RGB, 3 palette, 4 grey+alpha,
// 6 RGBA), pattern pixels, optional extra bytes in an ancillary chunk "quIl" to reach a size.
std::string make_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                     std::size_t pad_to_bytes = 0);
// The same PNG with another width and height in its IHDR (CRC updated), pixels unchanged.
std::string with_png_size(std::string png, std::uint32_t width, std::uint32_t height);
// giflib: a 4-colour palette, pixel (x, y) has index (x + y) % 4, index 3 transparent.
std::string make_gif(std::uint32_t width, std::uint32_t height);
// libwebp, lossless; RGBA when `alpha`.
std::string make_webp(std::uint32_t width, std::uint32_t height, bool alpha);
// libtiff: 16-bit RGB, uncompressed.
std::string make_tiff16(std::uint32_t width, std::uint32_t height);
// libqoi, RGBA.
std::string make_qoi(std::uint32_t width, std::uint32_t height);
// OpenEXR, half RGBA.
std::string make_exr(std::uint32_t width, std::uint32_t height);

// Formats without an encoder package, written byte by byte.
std::string make_bmp24(std::uint32_t width, std::uint32_t height);
std::string make_ico_with_bmp(std::uint32_t size);
std::string make_ppm16(std::uint32_t width, std::uint32_t height);
std::string make_farbfeld(std::uint32_t width, std::uint32_t height);
std::string make_hdr(std::uint32_t width, std::uint32_t height);
std::string make_dds_dxt1(std::uint32_t width, std::uint32_t height);

// Writes bytes to a file.
void write_bytes(const std::filesystem::path& path, const std::string& bytes);

}  // namespace velmora::test
