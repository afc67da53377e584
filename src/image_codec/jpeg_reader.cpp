// JPEG through libjpeg-turbo: grey stays grey, colour becomes RGB, CMYK and YCCK are converted
// to RGB. JPEG has no alpha.

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

// jpeglib.h expects size_t and FILE to be declared before it.
#include <jpeglib.h>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image_codec/readers.hpp"
#include "image_codec/resize.hpp"

namespace velmora::codec::detail {
namespace {

// mgr has to stay the first member: libjpeg knows only a pointer to it, which jpeg_fail casts back
// to the whole struct. message stays empty until a libjpeg error occurs.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg requires that error_exit does not return. This one stores the text and jumps to the
// latest setjmp, so each function that calls into libjpeg sets its own jump point first; one left
// by a function that has returned must not be used.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
// Drops warnings and trace messages, so damage that libjpeg can work around neither prints
// anything nor fails the decode.
void jpeg_quiet(j_common_ptr, int) {}

// Owns the decompressor. cinfo.err points into the same object, so a handle must not be copied or
// moved once its header is read.
struct JpegHandle {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  bool created = false;
  ~JpegHandle() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// libjpeg leaves through longjmp: these steps hold no objects with destructors.
bool read_jpeg_header(JpegHandle& h, ByteView bytes, bool decode) {
  // jpeg_std_error fills in the whole handler table, so the two replacements must come after it.
  // The table is needed before jpeg_create_decompress, which can itself report an error.
  h.cinfo.err = jpeg_std_error(&h.err.mgr);
  h.err.mgr.error_exit = jpeg_fail;
  h.err.mgr.emit_message = jpeg_quiet;
  // Returns 0 when set and 1 when jpeg_fail jumps back here.
  if (setjmp(h.err.jump)) return false;
  jpeg_create_decompress(&h.cinfo);
  h.created = true;
  // The bytes are not copied, so they must outlive the reading of the last row.
  jpeg_mem_src(&h.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&h.cinfo, TRUE);
  if (!decode) return true;
  switch (h.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      h.cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    // libjpeg converts YCCK to CMYK but not to RGB; the last step is left to cmyk_to_rgb.
    case JCS_CMYK:
    case JCS_YCCK:
      h.cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      h.cinfo.out_color_space = JCS_RGB;
      break;
  }
  // Fills in output_width and output_height before decompression starts, so callers can check the
  // budget and size their buffers.
  jpeg_calc_output_dimensions(&h.cinfo);
  return true;
}

// Grey decoded straight to RGB (libjpeg replicates the sample, as to_rgba8 would).
bool output_grey_as_rgb(JpegHandle& h) {
  if (setjmp(h.err.jump)) return false;
  // The output colour space can only be changed between reading the header and
  // jpeg_start_decompress.
  if (h.cinfo.out_color_space == JCS_GRAYSCALE) {
    h.cinfo.out_color_space = JCS_RGB;
    jpeg_calc_output_dimensions(&h.cinfo);
  }
  return true;
}

bool start_jpeg(JpegHandle& h) {
  if (setjmp(h.err.jump)) return false;
  jpeg_start_decompress(&h.cinfo);
  return true;
}

bool read_jpeg_row(JpegHandle& h, std::uint8_t* out) {
  if (setjmp(h.err.jump)) return false;
  JSAMPROW row = out;
  jpeg_read_scanlines(&h.cinfo, &row, 1);
  return true;
}

// Each colour is the product of ink and black, both counted as light let through. Adobe files
// already store them that way (inverted); others are turned round first. Stored 200 and 128 in an
// inverted file give (25600 + 127) / 255 = 100, where 127 rounds to nearest.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x) {
    unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    rgb[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
    rgb[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    rgb[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// Reads what is left of the scan past the rows used and the markers up to the end of the
// image, where libjpeg finds the faults that lie past the last row: a file the whole decode
// refuses there is refused by the row-by-row reading as well.
bool finish_jpeg(JpegHandle& h, std::uint8_t* spare_row) {
  while (h.cinfo.output_scanline < h.cinfo.output_height)
    if (!read_jpeg_row(h, spare_row)) return false;
  // The jump point set inside read_jpeg_row died with that call, so a new one is needed here.
  if (setjmp(h.err.jump)) return false;
  jpeg_finish_decompress(&h.cinfo);
  return true;
}

bool read_jpeg_rows(JpegHandle& h, std::uint8_t* out, std::size_t row_bytes,
                    std::uint8_t* cmyk_row) {
  if (!start_jpeg(h)) return false;
  const bool cmyk = h.cinfo.out_color_space == JCS_CMYK;
  // libjpeg advances output_scanline with each row it delivers, which moves both the loop and the
  // destination.
  while (h.cinfo.output_scanline < h.cinfo.output_height) {
    std::uint8_t* dst = out + std::size_t{h.cinfo.output_scanline} * row_bytes;
    // A CMYK row takes four bytes per pixel and would overrun the three-byte destination, so it
    // goes through the side buffer.
    if (!read_jpeg_row(h, cmyk ? cmyk_row : dst)) return false;
    if (cmyk) cmyk_to_rgb(cmyk_row, dst, h.cinfo.output_width, h.cinfo.saw_Adobe_marker);
  }
  return finish_jpeg(h, cmyk_row);
}

std::string jpeg_error_text(const JpegHandle& h) {
  return std::string("Format error decoding Jpeg: ") + h.err.message;
}

}  // namespace

ProbeResult probe_jpeg(ByteView bytes) {
  JpegHandle h;
  if (!read_jpeg_header(h, bytes, false)) return std::unexpected(jpeg_error_text(h));
  return Dimensions{h.cinfo.image_width, h.cinfo.image_height};
}

DecodeResult decode_jpeg(ByteView bytes, std::uint64_t budget) {
  JpegHandle h;
  if (!read_jpeg_header(h, bytes, true)) return std::unexpected(jpeg_error_text(h));
  Image image;
  image.width = h.cinfo.output_width;
  image.height = h.cinfo.output_height;
  // CMYK output is stored as Rgb8 as well, since it is converted row by row.
  image.layout = h.cinfo.out_color_space == JCS_GRAYSCALE ? PixelLayout::L8 : PixelLayout::Rgb8;
  auto ok = check_budget(image.width, image.height, bytes_per_pixel(image.layout), budget);
  if (!ok) return std::unexpected(ok.error());
  image.pixels.resize(image.row_bytes() * image.height);
  // Four bytes per pixel suffice for a row in any of the output colour spaces, so this also serves
  // as the spare row of finish_jpeg.
  std::vector<std::uint8_t> cmyk_row(std::size_t{image.width} * 4);
  if (!read_jpeg_rows(h, image.pixels.data(), image.row_bytes(), cmyk_row.data()))
    return std::unexpected(jpeg_error_text(h));
  return image;
}

DecodeResult decode_jpeg_resized(ByteView bytes, std::uint32_t width, std::uint32_t height,
                                 std::uint64_t budget) {
  JpegHandle h;
  if (!read_jpeg_header(h, bytes, true)) return std::unexpected(jpeg_error_text(h));
  // The same refusal as a whole decode, although the pixels are never held together.
  const unsigned stored_bpp = h.cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  auto ok = check_budget(h.cinfo.output_width, h.cinfo.output_height, stored_bpp, budget);
  if (!ok) return std::unexpected(ok.error());
  // Comes after the budget check, which has to see a grey image at one byte per pixel as
  // decode_jpeg does.
  if (!output_grey_as_rgb(h) || !start_jpeg(h)) return std::unexpected(jpeg_error_text(h));
  const bool cmyk = h.cinfo.out_color_space == JCS_CMYK;
  const JDIMENSION w = h.cinfo.output_width;
  std::vector<std::uint8_t> row(std::size_t{w} * (cmyk ? 4 : 3)),
      rgb(cmyk ? std::size_t{w} * 3 : 0);
  // The pointer refers to a buffer that the next call overwrites; null means libjpeg failed.
  auto next_row = [&]() -> const std::uint8_t* {
    if (!read_jpeg_row(h, row.data())) return nullptr;
    if (!cmyk) return row.data();
    cmyk_to_rgb(row.data(), rgb.data(), w, h.cinfo.saw_Adobe_marker);
    return rgb.data();
  };
  RowSource source;
  source.width = w;
  source.height = h.cinfo.output_height;
  source.channels = 3;
  // The row number is ignored: the decoder delivers rows strictly in order, so they must be asked
  // for from top to bottom, with gaps passed through skip_rows.
  source.read_row = [&](std::uint32_t) { return next_row(); };
  source.skip_rows = [&](std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i)
      if (!next_row()) return false;
    return true;
  };
  auto resized = resize_rows(source, width, height, {}, budget);
  if (!resized) {
    // A stored libjpeg message means that reading a row failed; without one, the resize itself
    // refused.
    if (h.err.message[0]) return std::unexpected(jpeg_error_text(h));
    return std::unexpected(resized.error());
  }
  if (!finish_jpeg(h, row.data())) return std::unexpected(jpeg_error_text(h));
  return resized;
}

}  // namespace velmora::codec::detail
