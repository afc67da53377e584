// Radiance RGBE of our own: header lines, the resolution line "-Y <h> +X <w>", flat or
// run-length coded scanlines; decoded to 32-bit float RGB.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "image_codec/readers.hpp"

namespace velmora::codec::detail {
namespace {

std::unexpected<std::string> hdr_error(std::string_view what) {
  return std::unexpected(fmt::format("Format error decoding Hdr: {}", what));
}

// data_offset is the index of the first byte after the resolution line, where decode_hdr starts
// reading scanlines.
struct HdrHeader {
  std::uint32_t width = 0, height = 0;
  std::size_t data_offset = 0;
};

std::expected<HdrHeader, std::string> read_hdr_header(ByteView b) {
  std::size_t pos = 0;
  // Yields the next line without its newline and moves pos past it. A last line that lacks the
  // newline counts as missing, because the scanline data has to follow it.
  auto line = [&]() -> std::optional<std::string> {
    if (pos >= b.size()) return std::nullopt;
    std::size_t start = pos;
    while (pos < b.size() && b[pos] != '\n') ++pos;
    if (pos >= b.size()) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b.data()) + start, pos - start);
    ++pos;
    return s;
  };
  for (std::size_t count = 0;; ++count) {
    auto l = line();
    // The count bound stops a file made of endless short lines from being scanned to its end as a
    // header.
    if (!l || count > 1024) return hdr_error("truncated header");
    if (l->empty()) break;
    if (l->starts_with("FORMAT=") && *l != "FORMAT=32-bit_rle_rgbe")
      return hdr_error("unsupported pixel format");
  }
  auto res = line();
  if (!res) return hdr_error("missing resolution line");
  unsigned long h = 0, w = 0;
  char extra = 0;
  // The trailing %c makes sscanf return 3 when anything follows the width, so "-Y 2 +X 3x" is
  // refused. The range tests come before the values are narrowed to 32 bits.
  if (std::sscanf(res->c_str(), "-Y %lu +X %lu%c", &h, &w, &extra) != 2 || h > 0xffffffffu ||
      w > 0xffffffffu)
    return hdr_error("unsupported resolution line");
  return HdrHeader{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), pos};
}

// Reads one scanline of RGBE quadruples.
bool read_scanline(ByteReader& r, std::uint32_t width, std::uint8_t* rgbe) {
  // A run-length coded scanline opens with 2, 2 and the width in two bytes, high byte first: 1000
  // is stored as 3, 232. Anything else falls through to the flat form below.
  if (width >= 8 && width < 0x8000 && r.has(4) && r.here()[0] == 2 && r.here()[1] == 2 &&
      !(r.here()[2] & 0x80)) {
    if ((std::uint32_t{r.here()[2]} << 8 | r.here()[3]) != width) return false;
    r.skip(4);
    // The components are stored one plane after another (red, green, blue, exponent), while rgbe
    // interleaves them, hence the index 4 * x + c.
    for (int c = 0; c < 4; ++c) {
      std::uint32_t x = 0;
      while (x < width) {
        if (!r.has(1)) return false;
        std::uint8_t count = r.u8();
        // A count byte above 128 is a run: 131 repeats the next byte 3 times. From 1 to 128 it
        // announces that many literal bytes. Both branches check x + count against the width
        // first, so writes stay inside the row.
        if (count > 128) {
          count = static_cast<std::uint8_t>(count - 128);
          if (!r.has(1) || x + count > width) return false;
          std::uint8_t v = r.u8();
          for (unsigned i = 0; i < count; ++i) rgbe[4 * (x++) + c] = v;
        } else {
          if (count == 0 || !r.has(count) || x + count > width) return false;
          for (unsigned i = 0; i < count; ++i) rgbe[4 * (x++) + c] = r.u8();
        }
      }
    }
    return true;
  }
  // Flat quadruples, with the old run-length marker (1, 1, 1, n) repeating the last one.
  std::uint32_t x = 0;
  // Markers that follow each other directly supply higher bytes of the repeat count: (1, 1, 1, 4)
  // and then (1, 1, 1, 1) repeat the pixel 4 and then 256 times. An ordinary pixel resets this.
  int shift = 0;
  while (x < width) {
    if (!r.has(4)) return false;
    const std::uint8_t* q = r.here();
    r.skip(4);
    if (q[0] == 1 && q[1] == 1 && q[2] == 1) {
      // A marker at the start of a row has no earlier pixel to repeat.
      if (x == 0) return false;
      std::uint64_t count = std::uint64_t{q[3]} << shift;
      if (x + count > width) return false;
      for (std::uint64_t i = 0; i < count; ++i, ++x)
        std::memcpy(rgbe + 4 * x, rgbe + 4 * (x - 1), 4);
      shift += 8;
    } else {
      std::memcpy(rgbe + 4 * x, q, 4);
      ++x;
      shift = 0;
    }
  }
  return true;
}

}  // namespace

ProbeResult probe_hdr(ByteView bytes) {
  auto h = read_hdr_header(bytes);
  if (!h) return std::unexpected(h.error());
  return Dimensions{h->width, h->height};
}

DecodeResult decode_hdr(ByteView bytes, std::uint64_t budget) {
  auto h = read_hdr_header(bytes);
  if (!h) return std::unexpected(h.error());
  // Twelve bytes are three floats per pixel; the check precedes the allocation, since the header
  // alone sets the size.
  auto ok = check_budget(h->width, h->height, 12, budget);
  if (!ok) return std::unexpected(ok.error());
  Image image{h->width, h->height, PixelLayout::Rgb32F, {}};
  image.pixels.resize(image.row_bytes() * h->height);
  std::vector<std::uint8_t> rgbe(std::size_t{h->width} * 4);
  ByteReader r(bytes);
  r.seek(h->data_offset);
  for (std::uint32_t y = 0; y < h->height; ++y) {
    if (!read_scanline(r, h->width, rgbe.data())) return hdr_error("invalid scanline data");
    float* out = reinterpret_cast<float*>(image.pixels.data() + y * image.row_bytes());
    for (std::uint32_t x = 0; x < h->width; ++x) {
      const std::uint8_t* q = &rgbe[4 * x];
      // The exponent byte is shared by the three channels: 136 is the bias 128 plus 8, as the
      // mantissas are in 256ths. Exponent 129 with mantissa 128 gives 128 * 2^-7 = 1.0. A zero
      // exponent means black.
      float f = q[3] ? std::ldexp(1.0f, int{q[3]} - 136) : 0.0f;
      out[3 * x] = q[0] * f;
      out[3 * x + 1] = q[1] * f;
      out[3 * x + 2] = q[2] * f;
    }
  }
  return image;
}

}  // namespace velmora::codec::detail
