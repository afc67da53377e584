#pragma once
// PNG text chunks, read and written by our own chunk code: the chunks before the first image-data
// chunk with their checksums verified, the keyword of each tEXt, zTXt and iTXt chunk, and its text
// inflated under a size cap.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "image_codec/image.hpp"

namespace velmora::codec {

// A text chunk as it stands in the file: views of the bytes it was read from.
struct PngTextChunk {
  std::string_view type;     // "tEXt", "zTXt" or "iTXt"
  std::string_view keyword;  // Latin-1 bytes, as stored
  std::string_view body;     // the bytes after the keyword's zero separator
};

// Walks the chunks that stand before the first IDAT chunk, in file order, and hands each text
// chunk to `visit` as it comes, copying nothing: a caller keeps what it looks for. Fails for a
// missing signature, a first chunk that is not IHDR, a truncated or oversized chunk, a checksum
// that does not match, and a file that ends before its image data, whatever was visited before.
// Text chunks without a keyword separator are passed over (they can carry no keyword).
std::expected<void, std::string> for_each_png_text_chunk(
    ByteView png, const std::function<void(const PngTextChunk&)>& visit);

// The text of a chunk as stored: a tEXt chunk's Latin-1 bytes, a zTXt chunk's inflated Latin-1
// bytes, an iTXt chunk's UTF-8 bytes (inflated when its compression flag is set). Inflating stops
// with an error once the text would pass `max_text_bytes`.
std::expected<std::string, std::string> png_chunk_text(const PngTextChunk& chunk,
                                                       std::size_t max_text_bytes);

// The data of an uncompressed iTXt chunk: keyword, zero, flag 0, method 0, empty language tag and
// translated keyword (each ended by a zero), then the text.
std::string itxt_chunk_data(std::string_view keyword, std::string_view utf8_text);

}  // namespace velmora::codec
