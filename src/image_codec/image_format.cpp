/*
 * Identifies image formats by their leading bytes and translates between formats, stored
 * extensions and names. Detection goes by content alone; extensions play no part in it.
 * format_for_extension searches the results of format_extension, so the two cannot disagree. The
 * functions share no state. A format added after Avif also needs the loop bound in
 * format_for_extension moved.
 */
#include "image_codec/image_format.hpp"

#include <cstring>

namespace velmora::codec {
namespace {

// The size test comes first, so content shorter than the signature is a mismatch and memcmp stays
// within the bytes.
bool starts_with(ByteView bytes, std::string_view prefix, std::size_t offset = 0) {
  return bytes.size() >= offset + prefix.size() &&
         std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::optional<ImageFormat> detect_format(ByteView b) {
  using namespace std::string_view_literals;
  if (starts_with(b, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (starts_with(b, "\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (starts_with(b, "GIF87a"sv) || starts_with(b, "GIF89a"sv)) return ImageFormat::Gif;
  // RIFF is a general container: a four-byte size follows it, and the kind of content stands at
  // offset 8.
  if (starts_with(b, "RIFF"sv) && starts_with(b, "WEBP"sv, 8)) return ImageFormat::WebP;
  // These signatures contain zero bytes. The sv suffix takes the length from the literal; a plain
  // C string would end at the first zero.
  if (starts_with(b, "MM\x00*"sv) || starts_with(b, "II*\x00"sv)) return ImageFormat::Tiff;
  if (starts_with(b, "DDS "sv)) return ImageFormat::Dds;
  if (starts_with(b, "BM"sv)) return ImageFormat::Bmp;
  if (starts_with(b, "\x00\x00\x01\x00"sv)) return ImageFormat::Ico;
  if (starts_with(b, "#?RADIANCE"sv)) return ImageFormat::Hdr;
  if (starts_with(b, "\x76\x2f\x31\x01"sv)) return ImageFormat::OpenExr;
  if (starts_with(b, "farbfeld"sv)) return ImageFormat::Farbfeld;
  if (starts_with(b, "qoif"sv)) return ImageFormat::Qoi;
  // An AVIF file starts with a four-byte box size, so the type and brand begin at offset 4. Other
  // brands are not recognised.
  if (starts_with(b, "ftypavif"sv, 4)) return ImageFormat::Avif;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return ImageFormat::Pnm;
  return std::nullopt;
}

std::string_view format_extension(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "png";
    case ImageFormat::Jpeg:
      return "jpg";
    case ImageFormat::Gif:
      return "gif";
    case ImageFormat::WebP:
      return "webp";
    case ImageFormat::Pnm:
      return "pnm";
    case ImageFormat::Tiff:
      return "tiff";
    case ImageFormat::Dds:
      return "dds";
    case ImageFormat::Bmp:
      return "bmp";
    case ImageFormat::Ico:
      return "ico";
    case ImageFormat::Hdr:
      return "hdr";
    case ImageFormat::OpenExr:
      return "exr";
    case ImageFormat::Farbfeld:
      return "ff";
    case ImageFormat::Qoi:
      return "qoi";
    case ImageFormat::Avif:
      return "avif";
  }
  // Reached only by a value that is no enumerator.
  return "png";
}

// The match is exact and case-sensitive: "jpg" finds Jpeg, while "jpeg" and "JPG" find nothing.
std::optional<ImageFormat> format_for_extension(std::string_view extension) {
  // The formats are numbered from Png to Avif, the last.
  for (int i = 0; i <= static_cast<int>(ImageFormat::Avif); ++i) {
    auto format = static_cast<ImageFormat>(i);
    if (format_extension(format) == extension) return format;
  }
  return std::nullopt;
}

// These names differ from the extensions ("Jpeg" against "jpg") and cannot be passed to
// format_for_extension.
std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
      return "Png";
    case ImageFormat::Jpeg:
      return "Jpeg";
    case ImageFormat::Gif:
      return "Gif";
    case ImageFormat::WebP:
      return "WebP";
    case ImageFormat::Pnm:
      return "Pnm";
    case ImageFormat::Tiff:
      return "Tiff";
    case ImageFormat::Dds:
      return "Dds";
    case ImageFormat::Bmp:
      return "Bmp";
    case ImageFormat::Ico:
      return "Ico";
    case ImageFormat::Hdr:
      return "Hdr";
    case ImageFormat::OpenExr:
      return "OpenExr";
    case ImageFormat::Farbfeld:
      return "Farbfeld";
    case ImageFormat::Qoi:
      return "Qoi";
    case ImageFormat::Avif:
      return "Avif";
  }
  return "unknown";
}

}  // namespace velmora::codec
