// TIFF through libtiff, read from memory. Contiguous 8- and 16-bit grey and RGB images (with or
// without alpha) keep their layout; every other kind is read as 8-bit RGBA.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image_codec/readers.hpp"

namespace velmora::codec::detail {
namespace {

struct TiffSource {
  ByteView bytes;
  toff_t pos = 0;
  char message[256] = {};
};

tsize_t tiff_read(thandle_t handle, tdata_t out, tsize_t size) {
  auto* s = static_cast<TiffSource*>(handle);
  if (s->pos >= s->bytes.size()) return 0;
  auto n = std::min<toff_t>(static_cast<toff_t>(size), s->bytes.size() - s->pos);
  std::memcpy(out, s->bytes.data() + s->pos, n);
  s->pos += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) {
  return 0;
}
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* s = static_cast<TiffSource*>(handle);
  toff_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
  s->pos = base + offset;
  return s->pos;
}
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t handle) {
  return static_cast<TiffSource*>(handle)->bytes.size();
}
int tiff_map(thandle_t, tdata_t*, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

int tiff_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->message[0] == 0) std::vsnprintf(s->message, sizeof s->message, format, args);
  return 1;
}
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffHandle {
  TIFF* tiff = nullptr;
  ~TiffHandle() {
    if (tiff) TIFFClose(tiff);
  }
};

std::string tiff_failure(const TiffSource& s, const char* fallback) {
  return std::string("Format error decoding Tiff: ") + (s.message[0] ? s.message : fallback);
}

bool open_tiff(TiffSource& source, TiffHandle& h) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &source);
  h.tiff = TIFFClientOpenExt("memory", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close,
                             tiff_size, tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  return h.tiff != nullptr;
}

// Opens the file and reads its size.
ProbeResult open_with_size(TiffSource& source, TiffHandle& h) {
  if (!open_tiff(source, h)) return std::unexpected(tiff_failure(source, "unreadable header"));
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(h.tiff, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(h.tiff, TIFFTAG_IMAGELENGTH, &height))
    return std::unexpected(tiff_failure(source, "missing image size"));
  return Dimensions{width, height};
}

// The native layout of a contiguous striped grey or RGB image, if it is one.
std::optional<PixelLayout> native_layout(TIFF* tiff) {
  std::uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
                format = SAMPLEFORMAT_UINT, extra_count = 0;
  std::uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
  if (TIFFIsTiled(tiff) || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT)
    return std::nullopt;
  if (bits != 8 && bits != 16) return std::nullopt;
  const bool wide = bits == 16;
  // An extra sample counts as alpha only when it is marked as (associated or not) alpha.
  const bool alpha = extra_count == 1 && extra &&
                     (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  if (photometric == PHOTOMETRIC_MINISBLACK) {
    if (samples == 1) return wide ? PixelLayout::L16 : PixelLayout::L8;
    if (samples == 2 && alpha) return wide ? PixelLayout::La16 : PixelLayout::La8;
  } else if (photometric == PHOTOMETRIC_RGB) {
    if (samples == 3) return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
    if (samples == 4 && alpha) return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
  }
  return std::nullopt;
}

}  // namespace

ProbeResult probe_tiff(ByteView bytes) {
  TiffSource source{bytes};
  TiffHandle h;
  return open_with_size(source, h);
}

DecodeResult decode_tiff(ByteView bytes, std::uint64_t budget) {
  TiffSource source{bytes};
  TiffHandle h;
  auto size = open_with_size(source, h);
  if (!size) return std::unexpected(size.error());
  const auto [width, height] = *size;

  if (auto layout = native_layout(h.tiff)) {
    Image image{width, height, *layout, {}};
    auto ok = check_budget(width, height, bytes_per_pixel(*layout), budget);
    if (!ok) return std::unexpected(ok.error());
    if (static_cast<std::uint64_t>(TIFFScanlineSize64(h.tiff)) != image.row_bytes())
      return std::unexpected(tiff_failure(source, "unexpected row size"));
    image.pixels.resize(image.row_bytes() * height);
    for (std::uint32_t row = 0; row < height; ++row)
      if (TIFFReadScanline(h.tiff, image.pixels.data() + row * image.row_bytes(), row) < 0)
        return std::unexpected(tiff_failure(source, "unreadable row"));
    return image;
  }

  auto ok = check_budget(width, height, 4, budget);
  if (!ok) return std::unexpected(ok.error());
  Image image = blank_image(width, height, PixelLayout::Rgba8);
  // Asking for the file's own orientation keeps the rows as stored, like the striped path above;
  // the codec turns both upright alike.
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(h.tiff, TIFFTAG_ORIENTATION, &orientation);
  if (!TIFFReadRGBAImageOriented(h.tiff, width, height,
                                 reinterpret_cast<std::uint32_t*>(image.pixels.data()), orientation,
                                 0))
    return std::unexpected(tiff_failure(source, "unsupported image kind"));
  // libtiff packs each pixel as ABGR in a 32-bit word, which is R, G, B, A in memory on a
  // little-endian machine.
  return image;
}

}  // namespace velmora::codec::detail
