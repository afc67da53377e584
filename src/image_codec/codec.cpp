/*
 * Chooses a reader by the detected format of the bytes, runs its probe or its decoder and applies
 * the file's orientation to the result. The probe and the full decode both go through reader_for,
 * so they accept the same formats. A resize decodes and turns the whole image first, except for an
 * upright JPEG, which has a path of its own. The budget is handed down to each step that builds an
 * image, and check_budget is the common test for it. Nothing is kept between calls.
 */
#include "image_codec/codec.hpp"

#include <fmt/format.h>

#include "image_codec/orientation.hpp"
#include "image_codec/readers.hpp"
#include "image_codec/resize.hpp"

namespace velmora::codec {
namespace detail {

std::expected<void, std::string> check_budget(std::uint64_t width, std::uint64_t height,
                                              std::uint64_t bytes_each, std::uint64_t budget) {
  // Each factor is below 2^32 and bytes_each is small, so the product is checked stepwise.
  std::uint64_t pixels = width * height;
  // A product that wrapped would look small and pass, so overflow is found by dividing back and
  // replaced by the largest value.
  if (width != 0 && pixels / width != height) pixels = UINT64_MAX;
  // The division tests for overflow before multiplying, and a size of 0 is replaced by 1 there to
  // avoid dividing by zero. A need equal to the budget still passes.
  std::uint64_t needed =
      pixels > UINT64_MAX / (bytes_each ? bytes_each : 1) ? UINT64_MAX : pixels * bytes_each;
  if (needed > budget)
    return std::unexpected(fmt::format(
        "Memory limit exceeded: a {}x{} image needs {} bytes, more than the limit of {} bytes",
        width, height, needed, budget));
  return {};
}

}  // namespace detail

namespace {

using namespace detail;

// Probe and decoder of one format travel together, so that a format is added in a single place.
struct Reader {
  ProbeResult (*probe)(ByteView);
  DecodeResult (*decode)(ByteView, std::uint64_t);
};

// Unknown content and a known format without a reader give different errors. The switch has no
// default, so compilers that warn about unhandled enumerators can point out a new format.
std::expected<Reader, std::string> reader_for(ByteView bytes) {
  auto format = detect_format(bytes);
  if (!format) return std::unexpected("The image format could not be determined");
  switch (*format) {
    case ImageFormat::Png:
      return Reader{probe_png, decode_png};
    case ImageFormat::Jpeg:
      return Reader{probe_jpeg, decode_jpeg};
    case ImageFormat::Gif:
      return Reader{probe_gif, decode_gif};
    case ImageFormat::WebP:
      return Reader{probe_webp, decode_webp};
    case ImageFormat::Pnm:
      return Reader{probe_pnm, decode_pnm};
    case ImageFormat::Tiff:
      return Reader{probe_tiff, decode_tiff};
    case ImageFormat::Dds:
      return Reader{probe_dds, decode_dds};
    case ImageFormat::Bmp:
      return Reader{probe_bmp, decode_bmp};
    case ImageFormat::Ico:
      return Reader{probe_ico, decode_ico};
    case ImageFormat::Hdr:
      return Reader{probe_hdr, decode_hdr};
    case ImageFormat::OpenExr:
      return Reader{probe_exr, decode_exr};
    case ImageFormat::Farbfeld:
      return Reader{probe_farbfeld, decode_farbfeld};
    case ImageFormat::Qoi:
      return Reader{probe_qoi, decode_qoi};
    case ImageFormat::Avif:
      break;
  }
  return std::unexpected(fmt::format("The image format {} is not supported", format_name(*format)));
}

}  // namespace

std::expected<Dimensions, std::string> probe_dimensions(ByteView bytes) {
  auto reader = reader_for(bytes);
  if (!reader) return std::unexpected(reader.error());
  auto dims = reader->probe(bytes);
  // The format can be dereferenced because reader_for has already detected one in the same bytes.
  if (dims && swaps_sides(file_orientation(*detect_format(bytes), bytes)))
    std::swap(dims->width, dims->height);
  return dims;
}

std::expected<Image, std::string> decode_image(ByteView bytes, std::uint64_t budget) {
  auto reader = reader_for(bytes);
  if (!reader) return std::unexpected(reader.error());
  auto image = reader->decode(bytes, budget);
  if (!image) return image;
  // The turning is held to the same budget as the decoding, and the pixels are moved in to avoid a
  // copy.
  return orient_upright(std::move(*image), file_orientation(*detect_format(bytes), bytes), budget);
}

std::expected<Image, std::string> decode_resized(ByteView bytes, std::uint32_t width,
                                                 std::uint32_t height, std::uint64_t budget) {
  auto format = detect_format(bytes);
  // An empty format compares unequal to Jpeg, so it is not dereferenced; decode_image then reports
  // the error. Orientation 1 is upright, and the others need the whole image for turning.
  if (format == ImageFormat::Jpeg && file_orientation(*format, bytes) == 1)
    return decode_jpeg_resized(bytes, width, height, budget);
  auto image = decode_image(bytes, budget);
  if (!image) return image;
  return resize_triangle(*image, width, height, AlphaHandling::Premultiplied, {}, budget);
}

}  // namespace velmora::codec
