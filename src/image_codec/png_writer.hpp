#pragma once
// The PNG writer: the signature, IHDR, any chunks the caller adds, IDAT and IEND, nothing else.
// Rows are filtered adaptively and compressed with libdeflate, so the same pixels always give the
// same bytes.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "image_codec/image.hpp"

namespace velmora::codec {

struct PngChunk {
  std::string type;  // four ASCII letters
  std::string data;
};

// PNG bytes of an 8-bit or 16-bit image in its own layout; float layouts have no PNG form.
std::expected<std::string, std::string> encode_png(const Image& image,
                                                   std::span<const PngChunk> after_header = {});

// Appends one chunk: length, type, data and the CRC-32 of type and data.
void append_png_chunk(std::string& out, std::string_view type, std::string_view data);

}  // namespace velmora::codec
