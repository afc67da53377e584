// Readers of our own for farbfeld, QOI (through the single-header libqoi) and DDS.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "image_codec/readers.hpp"

#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>

namespace velmora::codec::detail {

// ---- farbfeld: "farbfeld", width and height as 32-bit big-endian, then RGBA16 big-endian ----

ProbeResult probe_farbfeld(ByteView bytes) {
  // 8 bytes of format name and two 4-byte sizes make up the 16-byte header. decode_farbfeld relies
  // on this check when it subtracts 16 from the file size.
  if (bytes.size() < 16) return std::unexpected("Format error decoding Farbfeld: truncated header");
  ByteReader r(bytes);
  r.skip(8);
  std::uint32_t w = r.u32be();
  return Dimensions{w, r.u32be()};
}

DecodeResult decode_farbfeld(ByteView bytes, std::uint64_t budget) {
  auto dims = probe_farbfeld(bytes);
  if (!dims) return std::unexpected(dims.error());
  // 8 bytes per pixel: four samples of 16 bits. The check comes before the pixel buffer is sized.
  auto ok = check_budget(dims->width, dims->height, 8, budget);
  if (!ok) return std::unexpected(ok.error());
  const std::size_t samples = std::size_t{dims->width} * dims->height * 4;
  // Compares whole samples available with samples needed; bytes after the last pixel are ignored.
  if ((bytes.size() - 16) / 2 < samples)
    return std::unexpected("Format error decoding Farbfeld: truncated pixel data");
  Image image{dims->width, dims->height, PixelLayout::Rgba16, {}};
  image.pixels.resize(samples * 2);
  const std::uint8_t* src = bytes.data() + 16;
  for (std::size_t i = 0; i < samples; ++i) {
    // Builds the value from its big-endian bytes, 0x12 0x34 giving 0x1234, and the copy below
    // stores it in the machine's own byte order.
    auto v = static_cast<std::uint16_t>(src[2 * i] << 8 | src[2 * i + 1]);
    std::memcpy(image.pixels.data() + 2 * i, &v, 2);
  }
  return image;
}

// ---- QOI ----

ProbeResult probe_qoi(ByteView bytes) {
  // The header is 14 bytes; its last one, the colour space, is not read.
  if (bytes.size() < 14) return std::unexpected("Format error decoding Qoi: truncated header");
  ByteReader r(bytes);
  r.skip(4);
  std::uint32_t w = r.u32be();
  std::uint32_t h = r.u32be();
  std::uint8_t channels = r.u8();
  // decode_qoi depends on this range when it takes the channel count straight from byte 12 and
  // picks the layout from it.
  if (channels != 3 && channels != 4)
    return std::unexpected("Format error decoding Qoi: invalid channel count");
  return Dimensions{w, h};
}

DecodeResult decode_qoi(ByteView bytes, std::uint64_t budget) {
  auto dims = probe_qoi(bytes);
  if (!dims) return std::unexpected(dims.error());
  const unsigned channels = bytes[12];
  auto ok = check_budget(dims->width, dims->height, channels, budget);
  if (!ok) return std::unexpected(ok.error());
  // qoi_decode takes the size as an int, so a larger file could not be passed to it.
  if (bytes.size() > 0x7fffffff)
    return std::unexpected("Format error decoding Qoi: file too large");
  // libqoi repeats the last pixel when the data ends early, so a header alone would cost the
  // time and memory of the image it declares. One byte of data yields at most one run of 62
  // pixels, between the 14-byte header and the 8-byte end marker.
  constexpr std::uint64_t header_and_end = 14 + 8, max_run = 62;
  // Files no longer than header and end marker count as having no data, since the unsigned
  // subtraction would wrap.
  const std::uint64_t data_bytes =
      bytes.size() > header_and_end ? bytes.size() - header_and_end : 0;
  // A 30-byte file has 8 data bytes and so at most 496 pixels; one that declares 100x100 is
  // refused before libqoi allocates anything.
  if (std::uint64_t{dims->width} * dims->height > data_bytes * max_run)
    return std::unexpected("Format error decoding Qoi: truncated image data");
  qoi_desc desc;
  void* pixels =
      qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, static_cast<int>(channels));
  if (!pixels) return std::unexpected("Format error decoding Qoi: invalid image data");
  Image image{desc.width, desc.height, channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8, {}};
  auto* p = static_cast<std::uint8_t*>(pixels);
  // The pixels are copied into the image before libqoi's own buffer is released with the matching
  // QOI_FREE.
  image.pixels.assign(p, p + image.row_bytes() * image.height);
  QOI_FREE(pixels);
  return image;
}

// ---- DDS: the header, uncompressed RGB(A) and the DXT1, DXT3 and DXT5 block formats ----

namespace {

// Bits of the pixel format's flags. decode_dds tests the FourCC bit first, so a file that sets it
// is handled as block-compressed even if the RGB bit is set too.
constexpr std::uint32_t kDdpfAlphaPixels = 0x1, kDdpfFourCC = 0x4, kDdpfRgb = 0x40;

// The fields of the header that decoding needs. The masks are in the order red, green, blue, alpha
// and are used only for uncompressed pixels.
struct DdsHeader {
  std::uint32_t width = 0, height = 0;
  std::uint32_t flags = 0, fourcc = 0, bit_count = 0;
  std::uint32_t masks[4] = {};
};

std::expected<DdsHeader, std::string> read_dds_header(ByteView bytes) {
  // 4 magic bytes and the 124-byte header; the pixel data starts right after them, so decode_dds
  // can subtract 128 from the size.
  if (bytes.size() < 128) return std::unexpected("Format error decoding Dds: truncated header");
  ByteReader r(bytes);
  r.skip(4);
  if (r.u32le() != 124) return std::unexpected("Format error decoding Dds: invalid header size");
  DdsHeader h;
  r.skip(4);
  // The file stores height before width.
  h.height = r.u32le();
  h.width = r.u32le();
  // Jumps to the pixel format structure, which starts with its own size, 32.
  r.seek(76);
  if (r.u32le() != 32) return std::unexpected("Format error decoding Dds: invalid pixel format");
  h.flags = r.u32le();
  h.fourcc = r.u32le();
  h.bit_count = r.u32le();
  for (auto& m : h.masks) m = r.u32le();
  return h;
}

// Packs four characters with the first in the lowest byte, to match a tag read as a little-endian
// number: "DXT1" becomes 0x31545844.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t(s[0]) | std::uint32_t(s[1]) << 8 | std::uint32_t(s[2]) << 16 |
         std::uint32_t(s[3]) << 24;
}

// Stretches 5, 6 and 5 bits to the full byte range, rounding down: 31 gives 255 and 16 gives 131
// for red.
void rgb565(std::uint16_t v, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(((v >> 11) & 31) * 255 / 31);
  out[1] = static_cast<std::uint8_t>(((v >> 5) & 63) * 255 / 63);
  out[2] = static_cast<std::uint8_t>((v & 31) * 255 / 31);
}

// One 4x4 colour block; `opaque_only` is set for DXT3/DXT5, whose colour part has no 1-bit alpha.
void decode_color_block(const std::uint8_t* b, bool opaque_only, std::uint8_t out[16][4]) {
  std::uint16_t c0 = static_cast<std::uint16_t>(b[0] | b[1] << 8);
  std::uint16_t c1 = static_cast<std::uint16_t>(b[2] | b[3] << 8);
  std::uint8_t palette[4][4];
  rgb565(c0, palette[0]);
  rgb565(c1, palette[1]);
  palette[0][3] = palette[1][3] = 255;
  for (int c = 0; c < 3; ++c) {
    // The order of the two raw 16-bit colours selects the mode: four colours with two blends at
    // thirds, or three colours with one midpoint and a transparent black entry. DXT3 and DXT5 use
    // four colours whatever the order.
    if (c0 > c1 || opaque_only) {
      palette[2][c] = static_cast<std::uint8_t>((2 * palette[0][c] + palette[1][c]) / 3);
      palette[3][c] = static_cast<std::uint8_t>((palette[0][c] + 2 * palette[1][c]) / 3);
    } else {
      palette[2][c] = static_cast<std::uint8_t>((palette[0][c] + palette[1][c]) / 2);
      palette[3][c] = 0;
    }
  }
  palette[2][3] = 255;
  palette[3][3] = (c0 > c1 || opaque_only) ? 255 : 0;
  std::uint32_t bits = std::uint32_t{b[4]} | std::uint32_t{b[5]} << 8 | std::uint32_t{b[6]} << 16 |
                       std::uint32_t{b[7]} << 24;
  // Two index bits per texel, lowest bits first, running left to right and top to bottom.
  for (int i = 0; i < 16; ++i) std::memcpy(out[i], palette[(bits >> (2 * i)) & 3], 4);
}

// Fills only the alpha bytes, so it has to run after decode_color_block, which writes all four
// channels.
void decode_dxt5_alpha(const std::uint8_t* b, std::uint8_t out[16][4]) {
  std::uint8_t a[8] = {b[0], b[1]};
  // With the first end value larger, six steps lie between the two: 255 and 0 give 218 at index 2.
  // Otherwise there are four steps, 0 and 255 giving 51 at index 2, and the last two entries are
  // fixed at 0 and 255.
  for (int i = 2; i < 8; ++i)
    a[i] = a[0] > a[1] ? static_cast<std::uint8_t>(((8 - i) * a[0] + (i - 1) * a[1]) / 7)
           : i < 6     ? static_cast<std::uint8_t>(((6 - i) * a[0] + (i - 1) * a[1]) / 5)
           : i == 6    ? 0
                       : 255;
  // Sixteen 3-bit indices fill 48 bits and cross byte borders, so the six bytes are joined before
  // being split.
  std::uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t{b[2 + i]} << (8 * i);
  for (int i = 0; i < 16; ++i) out[i][3] = a[(bits >> (3 * i)) & 7];
}

}  // namespace

// Reads only the header and does not judge the pixel format, so a size can be reported for a file
// that decode_dds refuses.
ProbeResult probe_dds(ByteView bytes) {
  auto h = read_dds_header(bytes);
  if (!h) return std::unexpected(h.error());
  return Dimensions{h->width, h->height};
}

DecodeResult decode_dds(ByteView bytes, std::uint64_t budget) {
  auto parsed = read_dds_header(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  const DdsHeader& h = *parsed;
  const std::uint8_t* data = bytes.data() + 128;
  const std::size_t available = bytes.size() - 128;

  if (h.flags & kDdpfFourCC) {
    int kind = h.fourcc == fourcc("DXT1")   ? 1
               : h.fourcc == fourcc("DXT3") ? 3
               : h.fourcc == fourcc("DXT5") ? 5
                                            : 0;
    if (!kind) return std::unexpected("Format error decoding Dds: unsupported compression");
    auto ok = check_budget(h.width, h.height, 4, budget);
    if (!ok) return std::unexpected(ok.error());
    // Sizes are rounded up to whole blocks: a width of 5 takes 2 blocks.
    const std::size_t bw = (std::size_t{h.width} + 3) / 4, bh = (std::size_t{h.height} + 3) / 4;
    const std::size_t block = kind == 1 ? 8 : 16;
    // Dividing the available bytes avoids multiplying the block count by the block size. Data
    // beyond the first image is ignored.
    if (available / block < bw * bh)
      return std::unexpected("Format error decoding Dds: truncated pixel data");
    Image image = blank_image(h.width, h.height, PixelLayout::Rgba8);
    std::uint8_t texels[16][4];
    for (std::size_t by = 0; by < bh; ++by)
      for (std::size_t bx = 0; bx < bw; ++bx) {
        const std::uint8_t* b = data + (by * bw + bx) * block;
        // DXT3 and DXT5 blocks begin with 8 bytes of alpha, followed by the colour part.
        decode_color_block(kind == 1 ? b : b + 8, kind != 1, texels);
        if (kind == 3)
          for (int i = 0; i < 16; ++i)
            texels[i][3] = static_cast<std::uint8_t>(((b[i / 2] >> (4 * (i & 1))) & 15) * 17);
        if (kind == 5) decode_dxt5_alpha(b, texels);
        for (int i = 0; i < 16; ++i) {
          std::size_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
          // Blocks at the right and bottom edges may reach past the image; those texels are
          // dropped.
          if (x < h.width && y < h.height)
            std::memcpy(image.pixels.data() + (y * h.width + x) * 4, texels[i], 4);
        }
      }
    return image;
  }

  if (!(h.flags & kDdpfRgb) || (h.bit_count != 24 && h.bit_count != 32))
    return std::unexpected("Format error decoding Dds: unsupported pixel format");
  // Alpha needs both the flag and a mask. Without them, a 32-bit file is returned as RGB and its
  // fourth byte is not used.
  const bool alpha = (h.flags & kDdpfAlphaPixels) && h.masks[3] != 0;
  Image image{h.width, h.height, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8, {}};
  auto ok = check_budget(h.width, h.height, bytes_per_pixel(image.layout), budget);
  if (!ok) return std::unexpected(ok.error());
  const std::size_t src_bpp = h.bit_count / 8;
  const std::size_t count = std::size_t{h.width} * h.height;
  if (available / src_bpp < count)
    return std::unexpected("Format error decoding Dds: truncated pixel data");
  image.pixels.resize(image.row_bytes() * h.height);
  auto channel = [](std::uint32_t v, std::uint32_t mask) -> std::uint8_t {
    // A zero mask must return early, as __builtin_ctz is undefined for 0 and the division below
    // would be by zero.
    if (!mask) return 0;
    int shift = __builtin_ctz(mask);
    std::uint32_t max = mask >> shift;
    // Scales the field by its own maximum, so masks narrower than 8 bits also reach 255. The
    // product is 64-bit because a wide mask would overflow 32 bits.
    return static_cast<std::uint8_t>(std::uint64_t{(v & mask) >> shift} * 255 / max);
  };
  const unsigned out_bpp = bytes_per_pixel(image.layout);
  for (std::size_t i = 0; i < count; ++i) {
    // Cleared for every pixel, since a 24-bit pixel fills only three of the four bytes.
    std::uint32_t v = 0;
    std::memcpy(&v, data + i * src_bpp, src_bpp);
    std::uint8_t* p = image.pixels.data() + i * out_bpp;
    for (int c = 0; c < 3; ++c) p[c] = channel(v, h.masks[c]);
    if (alpha) p[3] = channel(v, h.masks[3]);
  }
  return image;
}

}  // namespace velmora::codec::detail
