/*
 * Turns an image into a complete PNG file in memory. Rows are brought into file byte order,
 * filtered one by one into a single buffer, compressed in one call and then cut into IDAT chunks.
 * Filtering works on the unfiltered bytes of the current and previous row, so both must already be
 * in file order. The chunk helper frames the header, the caller's chunks and the image data alike,
 * and the order of those calls is the order in the file.
 */
#include "image_codec/png_writer.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "image_codec/limits.hpp"

namespace velmora::codec {
namespace {

constexpr int kCompressionLevel = 6;

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Maps channels to PNG colour types: grey 0, grey with alpha 4, RGB 2, RGB with alpha 6.
std::uint8_t color_type(PixelLayout layout) {
  switch (channel_count(layout)) {
    case 1:
      return 0;
    case 2:
      return 4;
    case 3:
      return 2;
    default:
      return 6;
  }
}

// Predicts a byte from its left (a), upper (b) and upper-left (c) neighbours by taking the one
// nearest to a + b - c. For 50, 60 and 52 the estimate is 58, the distances are 8, 2 and 6, and b
// wins. Ties must go to a, then b, then c, as decoders do the same.
inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  int p = int{a} + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Filters one row with each of the five filters and keeps the one with the smallest sum of
// absolute values, the usual heuristic.
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, unsigned bpp,
                std::uint8_t* out, std::uint8_t* scratch) {
  std::uint64_t best_sum = UINT64_MAX;
  for (int type = 0; type < 5; ++type) {
    // Each filter type has its own slot of n + 1 bytes in `scratch`, which therefore needs five of
    // them.
    std::uint8_t* dst = type == 0 ? scratch : scratch + (n + 1) * type;
    dst[0] = static_cast<std::uint8_t>(type);
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Neighbours outside the image count as zero. The left one is a whole pixel back, so a byte
      // is compared with the same byte of the same channel.
      std::uint8_t a = i >= bpp ? row[i - bpp] : 0;
      std::uint8_t b = prev ? prev[i] : 0;
      std::uint8_t c = (prev && i >= bpp) ? prev[i - bpp] : 0;
      std::uint8_t v = row[i];
      switch (type) {
        case 1:
          v = static_cast<std::uint8_t>(v - a);
          break;
        case 2:
          v = static_cast<std::uint8_t>(v - b);
          break;
        case 3:
          // The sum is formed as an int, so 200 and 100 average to 150 without losing the carry.
          v = static_cast<std::uint8_t>(v - ((a + b) >> 1));
          break;
        case 4:
          v = static_cast<std::uint8_t>(v - paeth(a, b, c));
          break;
        default:
          break;
      }
      dst[i + 1] = v;
      // Takes the filtered byte as a signed difference: 250 stands for -6 and adds 6.
      sum += v < 128 ? v : 256 - v;
    }
    // The strict comparison keeps the lower filter type on a tie. Type 0 beats the starting value,
    // so `out` is filled in any case.
    if (sum < best_sum) {
      best_sum = sum;
      std::memcpy(out, dst, n + 1);
    }
  }
}

}  // namespace

void append_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length field counts the data alone, while the checksum below starts at the type.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::size_t start = out.size();
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start),
                    static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

std::expected<std::string, std::string> encode_png(const Image& image,
                                                   std::span<const PngChunk> after_header) {
  const unsigned depth = bytes_per_channel(image.layout);
  if (depth == 4)
    return std::unexpected(
        fmt::format("PNG cannot hold the pixel layout {}", layout_name(image.layout)));
  if (image.width == 0 || image.height == 0 || image.width > 0x7fffffff ||
      image.height > 0x7fffffff)
    return std::unexpected(
        fmt::format("PNG cannot hold an image of {}x{} pixels", image.width, image.height));
  const std::size_t row = image.row_bytes();
  if (image.pixels.size() < row * image.height)
    return std::unexpected("The pixel buffer is smaller than the image");
  const unsigned bpp = bytes_per_pixel(image.layout);

  // Filtered rows, each with its filter byte; 16-bit samples in network byte order.
  std::vector<std::uint8_t> filtered((row + 1) * image.height);
  std::vector<std::uint8_t> scratch((row + 1) * 5);
  std::vector<std::uint8_t> swapped, prev_swapped;
  // The second buffer keeps the previous row in swapped form, so no row is swapped twice.
  if (depth == 2) swapped.resize(row), prev_swapped.resize(row);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + y * row;
    const std::uint8_t* prev = y ? image.pixels.data() + (y - 1) * row : nullptr;
    if (depth == 2) {
      // Last round's row becomes the previous one, and its old buffer is overwritten with the
      // current row.
      std::swap(swapped, prev_swapped);
      for (std::size_t i = 0; i < row; i += 2) swapped[i] = src[i + 1], swapped[i + 1] = src[i];
      src = swapped.data();
      prev = y ? prev_swapped.data() : nullptr;
    }
    filter_row(src, prev, row, bpp, filtered.data() + y * (row + 1), scratch.data());
  }

  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
      libdeflate_alloc_compressor(kCompressionLevel), libdeflate_free_compressor);
  if (!compressor) return std::unexpected("Failed to allocate the PNG compressor");
  // The bound is the worst-case size, so the one-shot compression has room even for data that does
  // not shrink.
  std::string compressed(libdeflate_zlib_compress_bound(compressor.get(), filtered.size()), '\0');
  std::size_t size = libdeflate_zlib_compress(compressor.get(), filtered.data(), filtered.size(),
                                              compressed.data(), compressed.size());
  if (size == 0) return std::unexpected("Failed to compress the PNG image data");
  compressed.resize(size);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, image.width);
  put_u32(ihdr, image.height);
  // Bit depth per channel: 1 byte gives 8 and 2 bytes give 16.
  ihdr.push_back(static_cast<char>(depth * 8));
  ihdr.push_back(static_cast<char>(color_type(image.layout)));
  ihdr.append(3, '\0');  // compression, filter method, no interlacing
  out.reserve(compressed.size() + 1024);
  append_png_chunk(out, "IHDR", ihdr);
  // These stand before the image data, where for_each_png_text_chunk, which stops at the first
  // IDAT, can find them.
  for (const auto& chunk : after_header) append_png_chunk(out, chunk.type, chunk.data);
  // The pieces form one zlib stream that readers join again, so a cut may fall anywhere; the last
  // piece may be shorter.
  for (std::size_t at = 0; at < compressed.size(); at += kMaxIdatChunkBytes)
    append_png_chunk(out, "IDAT", std::string_view(compressed).substr(at, kMaxIdatChunkBytes));
  append_png_chunk(out, "IEND", {});
  return out;
}

}  // namespace velmora::codec
