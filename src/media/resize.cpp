/*
 * Resizes an image in two passes, first along x and then along y, with the weights of each axis
 * worked out once by compute_taps. The first pass turns the needed source rows into float RGBA,
 * optionally premultiplied, and stores them at the target width in `rows`. The second blends those
 * rows into each output row, divides the alpha back out and rounds to bytes only there, so no
 * precision is lost between the passes. The result is RGBA even for an RGB source.
 */
#include "media/resize.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::codec {
namespace {

// The contributions of the source pixels to each output pixel along one axis.
struct Taps {
  std::vector<std::uint32_t> first;  // first source index per output pixel
  std::vector<std::uint32_t> count;  // number of source pixels per output pixel
  std::vector<float> weights;        // `stride` weights per output pixel, normalised
  std::size_t stride = 0;
};

Taps compute_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  // When enlarging, the scale is below 1 but the triangle keeps radius 1, so the result
  // interpolates between neighbours; a narrower one could miss every source pixel.
  const double filter_scale = std::max(scale, 1.0);
  const double support = filter_scale;  // the triangle's radius is 1 at unit scale
  Taps taps;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(taps.stride * out_size, 0.0f);
  std::vector<double> w(taps.stride);
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(center - support + 0.5);
    auto hi = static_cast<std::int64_t>(center + support + 0.5);
    // Near the borders the window is cut to the image, and dividing by `total` makes up for the
    // lost weights, so edges do not darken.
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in_size);
    std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 0));
    // Keeps the writes to `w` and to this pixel's block of `weights` within `stride` entries.
    n = std::min(n, taps.stride);
    double total = 0;
    for (std::size_t k = 0; k < n; ++k) {
      double x =
          (static_cast<double>(lo + static_cast<std::int64_t>(k)) - center + 0.5) / filter_scale;
      x = std::abs(x);
      w[k] = x < 1.0 ? 1.0 - x : 0.0;
      total += w[k];
    }
    if (total <= 0) {  // can only happen at the far edges: take the nearest pixel
      lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(center), 0, in_size - 1);
      n = 1;
      w[0] = total = 1.0;
    }
    taps.first[i] = static_cast<std::uint32_t>(lo);
    taps.count[i] = static_cast<std::uint32_t>(n);
    for (std::size_t k = 0; k < n; ++k)
      taps.weights[i * taps.stride + k] = static_cast<float>(w[k] / total);
  }
  return taps;
}

// Lets resize_triangle skip premultiplying when it would change nothing. Any layout but Rgb8 is
// read as four bytes per pixel with alpha last.
bool fully_opaque(const Image& image) {
  if (image.layout == PixelLayout::Rgb8) return true;
  const std::uint8_t* p = image.pixels.data();
  const std::size_t n = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < n; ++i)
    if (p[4 * i + 3] != 255) return false;
  return true;
}

inline std::uint8_t to_u8(float v) {
  // Written as a negation so that NaN also becomes 0. Both bounds are tested before the cast,
  // since converting an out-of-range float to an integer is undefined; 127.5 becomes 128.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

Image resize_triangle(const Image& image, std::uint32_t width, std::uint32_t height,
                      AlphaHandling alpha) {
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  const std::uint32_t in_w = std::max(image.width, 1u), in_h = std::max(image.height, 1u);
  // An empty source has no pixels to sample, so the answer is a blank image of the asked size.
  if (image.width == 0 || image.height == 0) return blank_image(width, height, PixelLayout::Rgba8);
  const bool premultiply = alpha == AlphaHandling::Premultiplied && !fully_opaque(image);

  // Source rows as floats, premultiplied where asked, converted lazily row by row.
  const Taps horizontal = compute_taps(in_w, width);
  const Taps vertical = compute_taps(in_h, height);

  // Only the source rows that some output row reads are filtered horizontally.
  std::vector<float> rows(std::size_t{in_h} * width * 4, 0.0f);
  std::vector<float> source_row(std::size_t{in_w} * 4);
  // Marks rows by the vertical taps; unmarked ones stay zero in `rows` and are never read by the
  // second pass.
  std::vector<bool> needed(in_h, false);
  for (std::uint32_t i = 0; i < height; ++i)
    for (std::uint32_t k = 0; k < vertical.count[i]; ++k) needed[vertical.first[i] + k] = true;

  const bool rgb = image.layout == PixelLayout::Rgb8;
  const std::size_t in_bpp = rgb ? 3 : 4;
  for (std::uint32_t y = 0; y < in_h; ++y) {
    if (!needed[y]) continue;
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * in_w * in_bpp;
    if (rgb) {
      for (std::uint32_t x = 0; x < in_w; ++x) {
        source_row[4 * x] = src[3 * x];
        source_row[4 * x + 1] = src[3 * x + 1];
        source_row[4 * x + 2] = src[3 * x + 2];
        source_row[4 * x + 3] = 255.0f;
      }
    } else {
      for (std::uint32_t x = 0; x < in_w; ++x) {
        float a = src[4 * x + 3];
        // Weighs colour by coverage, so the hidden colour of transparent pixels does not bleed
        // into visible neighbours. A value of 200 at alpha 51 is stored as 40.
        float m = premultiply ? a / 255.0f : 1.0f;
        source_row[4 * x] = src[4 * x] * m;
        source_row[4 * x + 1] = src[4 * x + 1] * m;
        source_row[4 * x + 2] = src[4 * x + 2] * m;
        source_row[4 * x + 3] = a;
      }
    }
    float* out = rows.data() + std::size_t{y} * width * 4;
    for (std::uint32_t i = 0; i < width; ++i) {
      const float* w = horizontal.weights.data() + i * horizontal.stride;
      const float* s = source_row.data() + std::size_t{horizontal.first[i]} * 4;
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < horizontal.count[i]; ++k)
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * s[4 * k + c];
      for (int c = 0; c < 4; ++c) out[4 * i + c] = acc[c];
    }
  }

  Image result{width, height, PixelLayout::Rgba8, {}};
  result.pixels.resize(std::size_t{width} * height * 4);
  std::vector<float> acc(std::size_t{width} * 4);
  // Adds whole weighted rows into `acc`, one source row after another, instead of walking down
  // each column.
  for (std::uint32_t j = 0; j < height; ++j) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = vertical.weights.data() + j * vertical.stride;
    for (std::uint32_t k = 0; k < vertical.count[j]; ++k) {
      const float* row = rows.data() + std::size_t{vertical.first[j] + k} * width * 4;
      const float wk = w[k];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += wk * row[i];
    }
    std::uint8_t* dst = result.pixels.data() + std::size_t{j} * width * 4;
    for (std::uint32_t i = 0; i < width; ++i) {
      float a = acc[4 * i + 3];
      std::uint8_t a8 = to_u8(a);
      if (premultiply) {
        // Divides by the unrounded alpha, which matches the filtered colour: 40 at alpha 51
        // returns to 200. An alpha that rounds to 0 gives zero colour, which also avoids a
        // division by zero.
        float unmul = a8 ? 255.0f / a : 0.0f;
        for (int c = 0; c < 3; ++c) dst[4 * i + c] = a8 ? to_u8(acc[4 * i + c] * unmul) : 0;
      } else {
        for (int c = 0; c < 3; ++c) dst[4 * i + c] = to_u8(acc[4 * i + c]);
      }
      dst[4 * i + 3] = a8;
    }
  }
  return result;
}

}  // namespace velmora::codec
