#pragma once
// Image formats recognised from the leading bytes of a file.
#include <optional>
#include <string_view>

#include "image_codec/image.hpp"

namespace velmora::codec {

enum class ImageFormat {
  Png,
  Jpeg,
  Gif,
  WebP,
  Pnm,
  Tiff,
  Dds,
  Bmp,
  Ico,
  Hdr,
  OpenExr,
  Farbfeld,
  Qoi,
  Avif,  // recognised, but there is no reader for it
};

// The format whose signature the bytes start with; nothing for any other content.
std::optional<ImageFormat> detect_format(ByteView bytes);

// The extension under which content of this format is stored ("png", "jpg", ...).
std::string_view format_extension(ImageFormat format);
// The format whose extension (as format_extension gives it) this is; nothing for any other text.
std::optional<ImageFormat> format_for_extension(std::string_view extension);

std::string_view format_name(ImageFormat format);

}  // namespace velmora::codec
