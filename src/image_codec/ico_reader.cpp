// ICO containers of our own: the largest entry, a PNG or a BMP bitmap inside; always RGBA.
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "image_codec/image_format.hpp"
#include "image_codec/readers.hpp"

namespace velmora::codec::detail {
namespace {

// The sizes are those the directory states and serve to rank entries; the dimensions reported come
// from the embedded image.
struct IconEntry {
  std::uint32_t width, height;
  std::uint16_t bpp;
  std::uint32_t size, offset;
};

std::expected<IconEntry, std::string> best_entry(ByteView bytes) {
  ByteReader r(bytes);
  if (!r.has(6)) return std::unexpected("Format error decoding Ico: truncated header");
  r.skip(4);
  std::uint16_t count = r.u16le();
  if (count == 0) return std::unexpected("Format error decoding Ico: no images");
  std::optional<IconEntry> best;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (!r.has(16)) return std::unexpected("Format error decoding Ico: truncated directory");
    IconEntry e;
    e.width = r.u8();
    e.height = r.u8();
    // One byte cannot hold 256, so the directory writes it as 0.
    if (e.width == 0) e.width = 256;
    if (e.height == 0) e.height = 256;
    r.skip(4);
    e.bpp = r.u16le();
    e.size = r.u32le();
    e.offset = r.u32le();
    auto key = [](const IconEntry& x) {
      return std::tuple(std::uint64_t{x.width} * x.height, x.bpp);
    };
    // Area decides first, then colour depth: 48x48 at 8 bits beats 32x32 at 32 bits. The strict
    // comparison keeps the earlier of two equal entries.
    if (!best || key(e) > key(*best)) best = e;
  }
  // Only the chosen entry has its range checked, which the subspan calls in probe_ico and
  // decode_ico rely on. Comparing with what is left after the offset avoids a 32-bit sum that
  // could wrap.
  if (best->offset > bytes.size() || bytes.size() - best->offset < best->size)
    return std::unexpected("Format error decoding Ico: image data out of range");
  return *best;
}

}  // namespace

ProbeResult probe_ico(ByteView bytes) {
  auto e = best_entry(bytes);
  if (!e) return std::unexpected(e.error());
  ByteView data = bytes.subspan(e->offset, e->size);
  // The signature of the embedded data tells PNG from bitmap, as the directory does not.
  if (detect_format(data) == ImageFormat::Png) return probe_png(data);
  return probe_dib(data, true);
}

DecodeResult decode_ico(ByteView bytes, std::uint64_t budget) {
  auto e = best_entry(bytes);
  if (!e) return std::unexpected(e.error());
  ByteView data = bytes.subspan(e->offset, e->size);
  if (detect_format(data) == ImageFormat::Png) {
    auto png = decode_png(data, budget / 2);  // room for the RGBA copy
    if (!png) return png;
    return to_rgba8(*png);
  }
  return decode_dib(data, 0, true, budget);
}

}  // namespace velmora::codec::detail
