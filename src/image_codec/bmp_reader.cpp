// BMP device-independent bitmaps of our own: 1, 4 and 8-bit palettes (also RLE4 and RLE8),
// 16-bit, 24-bit and 32-bit pixels with optional bit-field masks. RGB unless an alpha mask is
// given; bitmaps inside icons are always RGBA and honour the icon's AND mask.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "image_codec/readers.hpp"

namespace velmora::codec::detail {
namespace {

// Compression codes that read_dib_header accepts; 4, 5 and anything above 6 are refused there.
constexpr std::uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3,
                        kBiAlphaBitfields = 6;

std::unexpected<std::string> bmp_error(std::string_view what) {
  return std::unexpected(fmt::format("Format error decoding Bmp: {}", what));
}

// One normalised form for the 12-byte header and the longer ones, so that decode_dib need not care
// which was read. Width and height are 64-bit so that negating the lowest 32-bit height cannot
// overflow.
struct DibHeader {
  std::uint32_t header_size = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;  // the image's own height (halved inside icons)
  bool top_down = false;
  std::uint16_t bpp = 0;
  std::uint32_t compression = kBiRgb;
  std::uint32_t colors_used = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // r, g, b, a
  std::size_t palette_offset = 0;         // from the start of the DIB header
  unsigned palette_entry = 4;
};

// The bytes must start at the DIB header, not at the file header. On success both sides lie in
// 1..0x7fffffff, the bit depth fits the compression, and 16-bit and 32-bit images without bit
// fields have default masks; the callers rely on this without testing again.
std::expected<DibHeader, std::string> read_dib_header(ByteView bytes, bool in_icon) {
  ByteReader r(bytes);
  if (!r.has(4)) return bmp_error("truncated header");
  DibHeader h;
  h.header_size = r.u32le();
  // The short header has unsigned 16-bit sides, so its rows are never top-down, and its palette
  // entries take 3 bytes instead of 4.
  if (h.header_size == 12) {
    if (!r.has(8)) return bmp_error("truncated header");
    h.width = r.u16le();
    h.height = r.u16le();
    r.skip(2);
    h.bpp = r.u16le();
    h.palette_entry = 3;
  } else if (h.header_size >= 40) {
    if (!r.has(36)) return bmp_error("truncated header");
    // Both sides are signed here: a negative height means that the top row comes first, while a
    // negative width is left as it is and refused by the size check below.
    h.width = static_cast<std::int32_t>(r.u32le());
    h.height = static_cast<std::int32_t>(r.u32le());
    r.skip(2);
    h.bpp = r.u16le();
    h.compression = r.u32le();
    r.skip(12);
    h.colors_used = r.u32le();
    r.skip(4);
    std::size_t mask_count = 0;
    // Headers of 52 bytes or more hold the masks themselves; shorter ones have them only when the
    // compression asks for them.
    if (h.header_size >= 56)
      mask_count = 4;
    else if (h.header_size >= 52)
      mask_count = 3;
    else if (h.compression == kBiBitfields)
      mask_count = 3;
    else if (h.compression == kBiAlphaBitfields)
      mask_count = 4;
    if (!r.has(mask_count * 4)) return bmp_error("truncated bit masks");
    for (std::size_t i = 0; i < mask_count; ++i) h.masks[i] = r.u32le();
    h.palette_offset = h.header_size;
    // After a 40-byte header the masks stand between header and palette, which moves the palette
    // to 52 or 56. Longer headers already count them in their size.
    if (h.header_size == 40 && (h.compression == kBiBitfields)) h.palette_offset += 12;
    if (h.header_size == 40 && (h.compression == kBiAlphaBitfields)) h.palette_offset += 16;
  } else {
    return bmp_error("unsupported header size");
  }
  if (h.header_size == 12) h.palette_offset = 12;
  // The sign is taken off before the halving and the range check, which both expect a positive
  // height.
  if (h.height < 0) {
    h.top_down = true;
    h.height = -h.height;
  }
  // An icon's header counts the colour rows and the AND mask rows together: 64 stands for a
  // picture 32 rows high. A height of 1 becomes 0 and is refused below.
  if (in_icon) h.height /= 2;
  if (h.width <= 0 || h.height <= 0 || h.width > 0x7fffffff || h.height > 0x7fffffff)
    return bmp_error("invalid image size");
  switch (h.bpp) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      return bmp_error("unsupported bit depth");
  }
  bool masked = h.compression == kBiBitfields || h.compression == kBiAlphaBitfields;
  if (h.compression == kBiRle8 && h.bpp != 8) return bmp_error("invalid compression");
  if (h.compression == kBiRle4 && h.bpp != 4) return bmp_error("invalid compression");
  if (masked && h.bpp != 16 && h.bpp != 32) return bmp_error("invalid compression");
  if (h.compression > kBiBitfields && h.compression != kBiAlphaBitfields)
    return bmp_error("unsupported compression");
  // Without bit fields the layout is fixed, so masks read from a long header are overwritten: 5
  // bits a channel for 16-bit pixels, one byte a channel for 32-bit ones. The top byte counts as
  // alpha only inside icons.
  if (!masked) {
    if (h.bpp == 16) {
      h.masks[0] = 0x7c00, h.masks[1] = 0x03e0, h.masks[2] = 0x001f, h.masks[3] = 0;
    } else if (h.bpp == 32) {
      h.masks[0] = 0x00ff0000, h.masks[1] = 0x0000ff00, h.masks[2] = 0x000000ff;
      h.masks[3] = in_icon ? 0xff000000 : 0;
    }
  }
  return h;
}

// A channel taken out of a pixel by its mask, scaled to 8 bits.
inline std::uint8_t masked_channel(std::uint32_t pixel, std::uint32_t mask) {
  // An empty mask must leave here: its 32 trailing zeros would make the shift below undefined.
  if (mask == 0) return 0;
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  std::uint32_t value = (pixel & mask) >> shift;
  // Wide channels keep their top 8 bits, so 1023 of 10 bits gives 255. Narrow ones are scaled with
  // rounding: under mask 0x7c00 a value of 16 gives (16 * 255 + 15) / 31 = 132, and 31 gives 255.
  if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
  std::uint32_t max = (1u << bits) - 1;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

// Expands RLE-coded indices into a bottom-up index buffer of width x height.
std::expected<void, std::string> expand_rle(ByteReader r, std::size_t end, bool four_bit,
                                            std::uint32_t width, std::uint32_t height,
                                            std::vector<std::uint8_t>& indices) {
  // The write position, with row 0 being the first row in the file. It may move outside the image,
  // so each write tests both x and y.
  std::uint32_t x = 0, y = 0;
  // Data that ends between two codes counts as finished, just like the end marker; pixels not
  // reached keep the index the caller filled in.
  while (r.pos() + 2 <= end) {
    std::uint8_t count = r.u8(), value = r.u8();
    // A run repeats one byte, or alternates its two halves for 4-bit data: count 5 with 0x12 gives
    // 1, 2, 1, 2, 1. It is cut off at the row's end and does not wrap into the next.
    if (count > 0) {
      for (unsigned i = 0; i < count && x < width; ++i, ++x)
        if (y < height)
          indices[std::size_t{y} * width + x] =
              four_bit ? ((i & 1) ? (value & 15) : (value >> 4)) : value;
      continue;
    }
    if (value == 0) {
      x = 0, ++y;
    } else if (value == 1) {
      return {};
    } else if (value == 2) {
      if (r.pos() + 2 > end) return bmp_error("truncated RLE data");
      x += r.u8();
      y += r.u8();
    } else {
      // Values from 3 up announce that many literal indices. Five 4-bit indices take 3 bytes, and
      // the skip below adds one more because literals are padded to an even length.
      std::size_t bytes = four_bit ? (value + 1u) / 2 : value;
      if (r.pos() + bytes > end) return bmp_error("truncated RLE data");
      for (unsigned i = 0; i < value; ++i) {
        std::uint8_t b = r.here()[four_bit ? i / 2 : i];
        std::uint8_t index = four_bit ? ((i & 1) ? (b & 15) : (b >> 4)) : b;
        if (x < width && y < height) indices[std::size_t{y} * width + x] = index;
        ++x;
      }
      r.skip(bytes + (bytes & 1));
    }
  }
  return {};
}

}  // namespace

// The casts lose nothing, as read_dib_header has limited both sides to 31 bits.
ProbeResult probe_dib(ByteView bytes, bool in_icon) {
  auto h = read_dib_header(bytes, in_icon);
  if (!h) return std::unexpected(h.error());
  return Dimensions{static_cast<std::uint32_t>(h->width), static_cast<std::uint32_t>(h->height)};
}

// Here pixel_offset counts from the DIB header, and 0 inside an icon means that the pixels follow
// the palette. Header, budget, palette and data size are checked in that order before the pixels
// are allocated.
DecodeResult decode_dib(ByteView bytes, std::size_t pixel_offset, bool in_icon,
                        std::uint64_t budget) {
  auto parsed = read_dib_header(bytes, in_icon);
  if (!parsed) return std::unexpected(parsed.error());
  const DibHeader& h = *parsed;
  const auto width = static_cast<std::uint32_t>(h.width);
  const auto height = static_cast<std::uint32_t>(h.height);
  const bool alpha = in_icon || (h.bpp >= 16 && h.masks[3] != 0);
  const PixelLayout layout = alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
  const bool rle = h.compression == kBiRle8 || h.compression == kBiRle4;
  // RLE needs one more byte per pixel for the index buffer: a 100x100 RGB image counts as 40000
  // bytes instead of 30000.
  auto ok = check_budget(width, height, bytes_per_pixel(layout) + (rle ? 1 : 0), budget);
  if (!ok) return std::unexpected(ok.error());

  std::vector<std::array<std::uint8_t, 3>> palette;
  if (h.bpp <= 8) {
    // A colour count of 0 means the full palette for the depth, such as 16 entries for 4 bits.
    std::size_t count = h.colors_used ? std::min<std::size_t>(h.colors_used, 256) : 1u << h.bpp;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = h.palette_offset + i * h.palette_entry;
      // A palette cut short by the end of the data is used as far as it goes; only an empty one is
      // an error.
      if (at + 3 > bytes.size()) break;
      palette.push_back({bytes[at + 2], bytes[at + 1], bytes[at]});
    }
    if (palette.empty()) return bmp_error("missing palette");
  }
  if (in_icon && pixel_offset == 0) pixel_offset = h.palette_offset + palette.size() * 4;
  if (pixel_offset > bytes.size()) return bmp_error("pixel data out of range");

  // Uncompressed rows must all be in the file, which is checked before the pixels are allocated:
  // a small file must not cost the memory of the image its header declares.
  const std::size_t stride = ((std::size_t{width} * h.bpp + 31) / 32) * 4;
  // The offset was checked above, so the subtraction cannot wrap. RLE data is exempt because its
  // length does not follow from the header.
  if (!rle && bytes.size() - pixel_offset < stride * height)
    return bmp_error("truncated pixel data");

  Image image{width, height, layout, {}};
  image.pixels.assign(image.row_bytes() * height, alpha ? 0 : 0);
  const unsigned out_bpp = bytes_per_pixel(layout);
  // Takes rows in file order and turns them over unless the file is top-down: with height 3, file
  // row 0 lands in row 2.
  auto put = [&](std::uint32_t x, std::uint32_t file_row, std::uint8_t r, std::uint8_t g,
                 std::uint8_t b, std::uint8_t a) {
    std::uint32_t y = h.top_down ? file_row : height - 1 - file_row;
    std::uint8_t* p = image.pixels.data() + std::size_t{y} * image.row_bytes() + x * out_bpp;
    p[0] = r, p[1] = g, p[2] = b;
    if (alpha) p[3] = a;
  };
  // An index past the palette falls back to entry 0, which exists because an empty palette was
  // refused above.
  auto from_palette = [&](unsigned index) -> const std::array<std::uint8_t, 3>& {
    return palette[index < palette.size() ? index : 0];
  };

  if (rle) {
    std::vector<std::uint8_t> indices(std::size_t{width} * height, 0);
    ByteReader r(bytes);
    r.seek(pixel_offset);
    auto done = expand_rle(r, bytes.size(), h.compression == kBiRle4, width, height, indices);
    if (!done) return std::unexpected(done.error());
    for (std::uint32_t row = 0; row < height; ++row)
      for (std::uint32_t x = 0; x < width; ++x) {
        auto& c = from_palette(indices[std::size_t{row} * width + x]);
        put(x, row, c[0], c[1], c[2], 255);
      }
    return image;
  }

  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* src = bytes.data() + pixel_offset + row * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      switch (h.bpp) {
        case 1:
        case 4:
        case 8: {
          std::size_t bit = std::size_t{x} * h.bpp;
          // The leftmost pixel sits in the highest bits. For 4-bit data x = 3 starts at bit 12, so
          // the index is the low half of byte 1.
          unsigned index = (src[bit / 8] >> (8 - h.bpp - bit % 8)) & ((1u << h.bpp) - 1);
          auto& c = from_palette(index);
          put(x, row, c[0], c[1], c[2], 255);
          break;
        }
        case 24:
          put(x, row, src[3 * x + 2], src[3 * x + 1], src[3 * x], 255);
          break;
        case 16:
        case 32: {
          // Starting from zero leaves the upper half clear for 16-bit pixels. The copy avoids an
          // unaligned read and takes the file's little-endian order as the host's own.
          std::uint32_t v = 0;
          std::memcpy(&v, src + x * (h.bpp / 8), h.bpp / 8);
          put(x, row, masked_channel(v, h.masks[0]), masked_channel(v, h.masks[1]),
              masked_channel(v, h.masks[2]), h.masks[3] ? masked_channel(v, h.masks[3]) : 255);
          break;
        }
      }
    }
  }
  // An icon's AND mask follows the colour rows: a set bit makes the pixel transparent. 32-bit
  // icons carry their own alpha.
  if (in_icon && h.bpp < 32) {
    // The mask has one bit per pixel and its own padding to 4 bytes: a width of 48 gives 8 bytes a
    // row.
    const std::size_t mask_stride = ((std::size_t{width} + 31) / 32) * 4;
    const std::size_t mask_at = pixel_offset + stride * height;
    // A missing or short mask is no error; the alpha then stays as decoded.
    if (bytes.size() >= mask_at + mask_stride * height) {
      for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* m = bytes.data() + mask_at + row * mask_stride;
        // The mask rows run in the same direction as the colour rows, so they are turned over by
        // the same rule as in put.
        std::uint32_t y = h.top_down ? row : height - 1 - row;
        for (std::uint32_t x = 0; x < width; ++x)
          if ((m[x / 8] >> (7 - x % 8)) & 1)
            image.pixels[std::size_t{y} * image.row_bytes() + x * 4 + 3] = 0;
      }
    }
  }
  return image;
}

ProbeResult probe_bmp(ByteView bytes) {
  if (bytes.size() < 14) return bmp_error("truncated file header");
  return probe_dib(bytes.subspan(14), false);
}

// The file header stores the pixel offset at byte 10, counted from the start of the file, while
// decode_dib counts from the DIB header: 54 becomes 40. Offsets below 14 are refused first, as the
// subtraction would wrap.
DecodeResult decode_bmp(ByteView bytes, std::uint64_t budget) {
  if (bytes.size() < 14) return bmp_error("truncated file header");
  ByteReader r(bytes);
  r.skip(10);
  std::uint32_t offset = r.u32le();
  if (offset < 14 || offset > bytes.size()) return bmp_error("pixel data out of range");
  return decode_dib(bytes.subspan(14), offset - 14, false, budget);
}

}  // namespace velmora::codec::detail
