// PNG through libpng: palettes and low bit depths expanded, tRNS turned into alpha, 16-bit kept.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image_codec/readers.hpp"

namespace velmora::codec::detail {
namespace {

struct PngSource {
  ByteView bytes;
  std::size_t pos = 0;
  char message[256] = {};
};

void png_fail(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}
void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->bytes.size() - source->pos < count) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, source->bytes.data() + source->pos, count);
  source->pos += count;
}

struct PngHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

PixelLayout layout_for(int color_type, int depth) {
  bool wide = depth == 16;
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return wide ? PixelLayout::L16 : PixelLayout::L8;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return wide ? PixelLayout::La16 : PixelLayout::La8;
    case PNG_COLOR_TYPE_RGB:
      return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
    default:
      return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
  }
}

// The libpng calls, in two steps that each catch libpng's longjmp. They hold no objects with
// destructors, so a jump out of them skips nothing.
bool read_png_header(PngHandles& h, PngSource& source, bool decode, Dimensions& dims, int& passes) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  png_set_read_fn(h.png, &source, png_read_bytes);
  png_set_user_limits(h.png, 0x7fffffff, 0x7fffffff);
  // No chunk is refused for its length alone: a long text or profile does not stop the picture.
  png_set_chunk_malloc_max(h.png, 0);
  // The pixels need neither text nor a colour profile: those chunks, before the image data and
  // after it, are skipped unread, so none of them is ever inflated (the metadata readers have
  // their own capped reader of text chunks).
  static constexpr png_byte kUnusedChunks[] = "tEXt\0zTXt\0iTXt\0iCCP";
  png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks, 4);
  png_read_info(h.png, h.info);
  dims.width = png_get_image_width(h.png, h.info);
  dims.height = png_get_image_height(h.png, h.info);
  if (!decode) return true;
  int color_type = png_get_color_type(h.png, h.info);
  int depth = png_get_bit_depth(h.png, h.info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(h.png);
  if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(h.png);
  if (png_get_valid(h.png, h.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(h.png);
  if (depth == 16) png_set_swap(h.png);  // native little-endian order
  passes = png_set_interlace_handling(h.png);
  png_read_update_info(h.png, h.info);
  return true;
}

// Row by row into the image, once per interlace pass, so no table of row pointers is held (for a
// one-pixel-wide image it would be eight times the pixels).
bool read_png_rows(PngHandles& h, std::uint8_t* pixels, std::size_t row, std::uint32_t height,
                   int passes) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t r = 0; r < height; ++r) png_read_row(h.png, pixels + r * row, nullptr);
  png_read_end(h.png, nullptr);
  return true;
}

std::expected<Image, std::string> read_png(ByteView bytes, bool decode, std::uint64_t budget,
                                           Dimensions& dims) {
  PngSource source{bytes};
  PngHandles h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_fail, png_ignore_warning);
  if (!h.png) return std::unexpected("Failed to create the PNG reader");
  h.info = png_create_info_struct(h.png);
  if (!h.info) return std::unexpected("Failed to create the PNG reader");
  auto failure = [&] {
    return std::unexpected(std::string("Format error decoding Png: ") + source.message);
  };
  int passes = 1;
  if (!read_png_header(h, source, decode, dims, passes)) return failure();
  if (!decode) return Image{};

  Image image;
  image.width = dims.width;
  image.height = dims.height;
  image.layout = layout_for(png_get_color_type(h.png, h.info), png_get_bit_depth(h.png, h.info));
  auto ok = check_budget(dims.width, dims.height, bytes_per_pixel(image.layout), budget);
  if (!ok) return std::unexpected(ok.error());
  const std::size_t row = image.row_bytes();
  if (png_get_rowbytes(h.png, h.info) != row)
    return std::unexpected("Format error decoding Png: unexpected row size");
  image.pixels.resize(row * image.height);
  if (!read_png_rows(h, image.pixels.data(), row, image.height, passes)) return failure();
  return image;
}

}  // namespace

ProbeResult probe_png(ByteView bytes) {
  Dimensions dims;
  auto r = read_png(bytes, false, 0, dims);
  if (!r) return std::unexpected(r.error());
  return dims;
}

DecodeResult decode_png(ByteView bytes, std::uint64_t budget) {
  Dimensions dims;
  return read_png(bytes, true, budget, dims);
}

}  // namespace velmora::codec::detail
