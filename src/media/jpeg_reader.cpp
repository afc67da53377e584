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

#include "media/readers.hpp"

namespace velmora::codec::detail {
namespace {

// `mgr` has to stay the first member: libjpeg only knows a pointer to it, and jpeg_fail casts that
// pointer back to the whole JpegError to reach the jump buffer and the message.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// Stands in for libjpeg's error_exit, which must not return to its caller. The text is formatted
// into the JpegError before the jump, so it is still there for jpeg_error_text afterwards.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
// Drops warnings and trace messages, so they neither reach stderr nor stop a decode.
void jpeg_quiet(j_common_ptr, int) {}

struct JpegHandle {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  // Set only once jpeg_create_decompress has returned, so the destructor never destroys a
  // decompressor that was not created.
  bool created = false;
  ~JpegHandle() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// libjpeg leaves through longjmp: these steps hold no objects with destructors.
bool read_jpeg_header(JpegHandle& h, ByteView bytes, bool decode) {
  // The error manager comes first because creating the decompressor can already fail.
  // jpeg_std_error fills in every handler, so the two replacements must follow it.
  h.cinfo.err = jpeg_std_error(&h.err.mgr);
  h.err.mgr.error_exit = jpeg_fail;
  h.err.mgr.emit_message = jpeg_quiet;
  // A libjpeg error lands here with the value 1. The jump target is valid only while this function
  // runs, so read_jpeg_rows sets its own.
  if (setjmp(h.err.jump)) return false;
  jpeg_create_decompress(&h.cinfo);
  h.created = true;
  // libjpeg reads straight from `bytes` without a copy, so the buffer must outlive the last row
  // read.
  jpeg_mem_src(&h.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&h.cinfo, TRUE);
  if (!decode) return true;
  switch (h.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      h.cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    // libjpeg turns YCCK into CMYK but neither of them into RGB; read_jpeg_rows does that last
    // step.
    case JCS_CMYK:
    case JCS_YCCK:
      h.cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      h.cinfo.out_color_space = JCS_RGB;
      break;
  }
  // Fills in the output size without starting the decoder, so decode_jpeg can check the budget and
  // allocate first.
  jpeg_calc_output_dimensions(&h.cinfo);
  return true;
}

bool read_jpeg_rows(JpegHandle& h, std::uint8_t* out, std::size_t row_bytes,
                    std::uint8_t* cmyk_row) {
  if (setjmp(h.err.jump)) return false;
  jpeg_start_decompress(&h.cinfo);
  const bool cmyk = h.cinfo.out_color_space == JCS_CMYK;
  const bool inverted = h.cinfo.saw_Adobe_marker;
  while (h.cinfo.output_scanline < h.cinfo.output_height) {
    // Worked out before the read, because jpeg_read_scanlines advances output_scanline.
    std::uint8_t* dst = out + std::size_t{h.cinfo.output_scanline} * row_bytes;
    JSAMPROW row = cmyk ? cmyk_row : dst;
    jpeg_read_scanlines(&h.cinfo, &row, 1);
    if (cmyk) {
      for (JDIMENSION x = 0; x < h.cinfo.output_width; ++x) {
        unsigned c = cmyk_row[4 * x], m = cmyk_row[4 * x + 1], y = cmyk_row[4 * x + 2],
                 k = cmyk_row[4 * x + 3];
        // The products below need 255 to mean no ink. Samples with an Adobe marker are taken as
        // stored that way; others are flipped. Adding 127 rounds to nearest: c = 200, k = 128
        // gives 25727 / 255 = 100.
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        dst[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
        dst[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        dst[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
      }
    }
  }
  jpeg_finish_decompress(&h.cinfo);
  return true;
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
  image.layout = h.cinfo.out_color_space == JCS_GRAYSCALE ? PixelLayout::L8 : PixelLayout::Rgb8;
  // Runs before the pixel buffer is allocated, so a small file that declares huge dimensions is
  // refused without claiming the memory.
  auto ok = check_budget(image.width, image.height, bytes_per_pixel(image.layout), budget);
  if (!ok) return std::unexpected(ok.error());
  image.pixels.resize(image.row_bytes() * image.height);
  // Owned here and not in read_jpeg_rows, where a longjmp would skip the vector's destructor. Only
  // CMYK output uses it.
  std::vector<std::uint8_t> cmyk_row(std::size_t{image.width} * 4);
  if (!read_jpeg_rows(h, image.pixels.data(), image.row_bytes(), cmyk_row.data()))
    return std::unexpected(jpeg_error_text(h));
  return image;
}

}  // namespace velmora::codec::detail
