/*
 * Finds the EXIF orientation (1 to 8) of an image file and turns decoded pixels upright by it.
 * file_orientation picks a walker for JPEG segments, PNG chunks or WebP chunks; each walks to the
 * EXIF block and hands it to tiff_orientation, which also reads TIFF files directly. Missing or
 * malformed data yields 1, meaning no change, and never an error. orient_upright then mirrors or
 * reverses the image in place for 2 to 4, or fills a second image with its sides swapped for 5 to
 * 8.
 */
#include "image_codec/orientation.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "image_codec/readers.hpp"

namespace velmora::codec {
namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShortType = 3;
// The length is explicit because a view made from the literal alone would stop at the first zero
// byte.
constexpr std::string_view kExifHeader("Exif\0\0", 6);

bool starts_with(ByteView data, std::string_view prefix) {
  return data.size() >= prefix.size() &&
         std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// An EXIF block as PNG and WebP carry it: the TIFF structure, which some writers put behind the
// "Exif\0\0" header that JPEG uses.
ByteView without_exif_header(ByteView data) {
  return starts_with(data, kExifHeader) ? data.subspan(kExifHeader.size()) : data;
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// The first EXIF APP1 segment before the scan decides, as JPEG readers take it.
std::uint8_t jpeg_orientation(ByteView b) {
  // Starts behind the two-byte start-of-image marker.
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return 1;
    const std::uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // the scan, or the end, comes first
    const std::size_t length = std::size_t{b[pos + 2]} << 8 | b[pos + 3];
    // The length counts its own two bytes but not the marker: 10 means 8 bytes of data and a next
    // segment at pos + 12. Below 2, the subtraction for the data size would wrap.
    if (length < 2 || b.size() - pos - 2 < length) return 1;
    ByteView data = b.subspan(pos + 4, length - 2);
    // Other content also uses APP1, such as XMP; without the EXIF header the segment is passed
    // over.
    if (marker == 0xE1 && starts_with(data, kExifHeader))
      return tiff_orientation(data.subspan(kExifHeader.size()));
    pos += 2 + length;
  }
  return 1;
}

// An eXIf chunk before the image data.
std::uint8_t png_orientation(ByteView b) {
  std::size_t pos = 8;
  // Twelve bytes are an empty chunk: length, type and CRC. Testing the size against pos first
  // keeps the unsigned subtraction from wrapping.
  while (b.size() >= pos && b.size() - pos >= 12) {
    const std::uint32_t length = be32(b.data() + pos);
    const auto type = std::string_view(reinterpret_cast<const char*>(b.data() + pos + 4), 4);
    if (type == "IDAT" || type == "IEND" || b.size() - pos - 12 < length) return 1;
    if (type == "eXIf") return tiff_orientation(without_exif_header(b.subspan(pos + 8, length)));
    pos += 12 + std::size_t{length};
  }
  return 1;
}

// The EXIF chunk of an extended WebP file.
std::uint8_t webp_orientation(ByteView b) {
  std::size_t pos = 12;
  // The padding byte may be absent at the end of the file, leaving pos one past the size; the
  // first test catches that before the subtraction.
  while (b.size() >= pos && b.size() - pos >= 8) {
    const auto type = std::string_view(reinterpret_cast<const char*>(b.data() + pos), 4);
    const std::uint32_t length = le32(b.data() + pos + 4);
    if (b.size() - pos - 8 < length) return 1;
    if (type == "EXIF") return tiff_orientation(without_exif_header(b.subspan(pos + 8, length)));
    // Chunks are padded to an even length: 5 bytes of data advance pos by 8 + 5 + 1 = 14.
    pos += 8 + std::size_t{length} + (length & 1);
  }
  return 1;
}

// Groups the bytes of one pixel so that the algorithms move it whole, keeping the channel order
// and the byte order within a channel.
template <std::size_t N>
struct Pixel {
  std::uint8_t bytes[N];
};

template <std::size_t N>
void mirror_each_row(Image& image) {
  auto* p = reinterpret_cast<Pixel<N>*>(image.pixels.data());
  for (std::uint32_t y = 0; y < image.height; ++y, p += image.width)
    std::reverse(p, p + image.width);
}

template <std::size_t N>
void reverse_pixels(Image& image) {
  // Rows have no padding, so reversing the whole array is a turn by 180 degrees.
  auto* p = reinterpret_cast<Pixel<N>*>(image.pixels.data());
  std::reverse(p, p + std::size_t{image.width} * image.height);
}

void reverse_rows(Image& image) {
  const std::size_t row = image.row_bytes();
  std::uint8_t* p = image.pixels.data();
  // bottom is exclusive. With 5 rows, 0 and 4 and then 1 and 3 are swapped, and the middle row
  // stays.
  for (std::uint32_t top = 0, bottom = image.height; top + 1 < bottom; ++top, --bottom)
    std::swap_ranges(p + top * row, p + (top + 1) * row, p + (bottom - 1) * row);
}

// Orientations 5 to 8: output pixel (x, y) is stored pixel (column c, row r) with c = y or
// width - 1 - y and r = x or height - 1 - x. Done in square tiles to keep both sides in cache.
template <std::size_t N>
void turn_quarter(const Image& in, Image& out, std::uint8_t orientation) {
  // For orientation 6, output pixel (0, 0) has c = 0 and r = height - 1: the stored bottom left
  // corner moves to the top left, a clockwise quarter turn.
  const bool flip_column = orientation == 7 || orientation == 8;
  const bool flip_row = orientation == 6 || orientation == 7;
  const auto* src = reinterpret_cast<const Pixel<N>*>(in.pixels.data());
  auto* dst = reinterpret_cast<Pixel<N>*>(out.pixels.data());
  constexpr std::uint32_t kTile = 32;
  for (std::uint32_t y0 = 0; y0 < out.height; y0 += kTile)
    for (std::uint32_t x0 = 0; x0 < out.width; x0 += kTile) {
      const std::uint32_t y1 = std::min(y0 + kTile, out.height);
      const std::uint32_t x1 = std::min(x0 + kTile, out.width);
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::size_t c = flip_column ? in.width - 1 - y : y;
        Pixel<N>* out_row = dst + std::size_t{y} * out.width;
        for (std::uint32_t x = x0; x < x1; ++x) {
          const std::size_t r = flip_row ? in.height - 1 - x : x;
          out_row[x] = src[r * in.width + c];
        }
      }
    }
}

template <std::size_t N>
void orient_pixels(Image& image, Image& turned, std::uint8_t orientation) {
  switch (orientation) {
    case 2:
      mirror_each_row<N>(image);
      break;
    case 3:
      reverse_pixels<N>(image);
      break;
    case 4:
      reverse_rows(image);
      break;
    // Receives 5 to 8, as orient_upright returns early for values outside 2 to 8. Only this case
    // uses turned, which must already have its swapped size.
    default:
      turn_quarter<N>(image, turned, orientation);
      break;
  }
}

}  // namespace

std::uint8_t tiff_orientation(ByteView t) {
  if (t.size() < 8) return 1;
  bool little = false;
  if (t[0] == 'I' && t[1] == 'I')
    little = true;
  else if (t[0] != 'M' || t[1] != 'M')
    return 1;
  auto u16 = [&](std::size_t at) -> std::uint16_t {
    return little ? static_cast<std::uint16_t>(t[at] | t[at + 1] << 8)
                  : static_cast<std::uint16_t>(t[at] << 8 | t[at + 1]);
  };
  auto u32 = [&](std::size_t at) { return little ? le32(t.data() + at) : be32(t.data() + at); };
  if (u16(2) != 42) return 1;
  // Held in 64 bits so that an offset near the 32-bit limit cannot wrap in the sums checked
  // against the size.
  const std::uint64_t directory = u32(4);
  if (directory + 2 > t.size()) return 1;
  const unsigned entries = u16(directory);
  for (unsigned i = 0; i < entries; ++i) {
    // Entries are 12 bytes each behind a two-byte count: with the directory at 8, entry 2 starts
    // at 8 + 2 + 24 = 34.
    const std::uint64_t entry = directory + 2 + 12ull * i;
    if (entry + 12 > t.size()) return 1;
    if (u16(entry) != kOrientationTag) continue;
    if (u16(entry + 2) != kShortType || u32(entry + 4) != 1) return 1;
    // A single short sits in the first two bytes of the four-byte value field in either byte
    // order, so it is read as 16 bits.
    const std::uint16_t value = u16(entry + 8);
    return value >= 1 && value <= 8 ? static_cast<std::uint8_t>(value) : 1;
  }
  return 1;
}

std::uint8_t file_orientation(ImageFormat format, ByteView bytes) {
  switch (format) {
    case ImageFormat::Jpeg:
      return jpeg_orientation(bytes);
    case ImageFormat::Tiff:
      return tiff_orientation(bytes);
    case ImageFormat::WebP:
      return webp_orientation(bytes);
    case ImageFormat::Png:
      return png_orientation(bytes);
    default:
      return 1;
  }
}

std::expected<Image, std::string> orient_upright(Image image, std::uint8_t orientation,
                                                 std::uint64_t budget) {
  // An upright image, an unknown orientation or an empty image comes back unchanged, without a
  // budget check.
  if (orientation < 2 || orientation > 8 || image.width == 0 || image.height == 0) return image;
  const unsigned bpp = bytes_per_pixel(image.layout);
  Image turned;
  if (swaps_sides(orientation)) {
    // The image and its turned copy exist together, hence twice the pixel size: 100x50 in Rgb8
    // counts as 30,000 bytes. Orientations 2 to 4 need no second image.
    auto ok = detail::check_budget(image.width, image.height, 2ull * bpp, budget);
    if (!ok) return std::unexpected(ok.error());
    turned = Image{image.height, image.width, image.layout, {}};
    turned.pixels.resize(image.pixels.size());
  }
  // Turns the pixel size into a template argument. Layouts of equal size share a case, such as La8
  // and L16, since whole pixels are moved and never interpreted. The default is Rgba32F with 16
  // bytes.
  switch (bpp) {
    case 1:
      orient_pixels<1>(image, turned, orientation);
      break;
    case 2:
      orient_pixels<2>(image, turned, orientation);
      break;
    case 3:
      orient_pixels<3>(image, turned, orientation);
      break;
    case 4:
      orient_pixels<4>(image, turned, orientation);
      break;
    case 6:
      orient_pixels<6>(image, turned, orientation);
      break;
    case 8:
      orient_pixels<8>(image, turned, orientation);
      break;
    case 12:
      orient_pixels<12>(image, turned, orientation);
      break;
    default:
      orient_pixels<16>(image, turned, orientation);
      break;
  }
  return swaps_sides(orientation) ? std::move(turned) : std::move(image);
}

}  // namespace velmora::codec
