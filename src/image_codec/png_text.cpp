/*
 * Walks a PNG held in memory chunk by chunk, turns a text chunk into its text, and lays out the
 * data of a new iTXt chunk. The walk passes the visitor views into the PNG bytes, so those bytes
 * must outlive any chunk a caller keeps. Decoding is a separate step, so a caller can pick a chunk
 * by keyword and pay for inflating just that one. Errors come back as strings, and an error late
 * in the walk does not undo earlier visits.
 */
#include "image_codec/png_text.hpp"

#include <zlib.h>

#include <cstring>

#include <fmt/format.h>

#include "image_codec/limits.hpp"

namespace velmora::codec {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Reads four bytes, which the caller has already checked are there. Plain range comparisons keep
// the answer independent of the locale.
bool is_chunk_type(const std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(p[i]);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Inflates one zlib stream through a fixed buffer, so memory grows with the text really produced
// and not with a size the data claims. Bytes after the end of the stream are ignored.
std::expected<std::string, std::string> inflate_text(std::string_view data, std::size_t cap) {
  // The zeroed fields make zlib use its default allocator.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::unexpected("the inflater failed to start");
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char buffer[16384];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - stream.avail_out;
    if (status != Z_OK && status != Z_STREAM_END && !(status == Z_BUF_ERROR && produced > 0)) {
      std::string cause = status == Z_BUF_ERROR
                              ? "the compressed text ends early"
                              : (stream.msg ? stream.msg : "corrupt deflate stream");
      inflateEnd(&stream);
      return std::unexpected(cause);
    }
    // Checked before appending, so `out` never grows past the cap; a text of exactly `cap` bytes
    // still passes.
    if (out.size() + produced > cap) {
      inflateEnd(&stream);
      return std::unexpected(
          fmt::format("the decompressed text exceeds the limit of {} bytes", cap));
    }
    out.append(buffer, produced);
    // No output and no input left means that another call could make no progress, so the loop ends
    // here with an error.
    if (status != Z_STREAM_END && produced == 0 && stream.avail_in == 0) {
      inflateEnd(&stream);
      return std::unexpected("the compressed text ends early");
    }
  }
  inflateEnd(&stream);
  return out;
}

}  // namespace

std::expected<void, std::string> for_each_png_text_chunk(
    ByteView png, const std::function<void(const PngTextChunk&)>& visit) {
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0)
    return std::unexpected("invalid PNG signature");
  std::size_t pos = 8;
  bool first = true;
  while (true) {
    // `pos` never passes the end of the data, so this subtraction cannot wrap. Eight bytes cover
    // the length and type fields read next.
    if (png.size() - pos < 8) return std::unexpected("unexpected end of file before image data");
    const std::uint32_t length = get_u32(png.data() + pos);
    const std::uint8_t* type = png.data() + pos + 4;
    if (!is_chunk_type(type)) return std::unexpected("invalid chunk type");
    const std::string_view type_text(reinterpret_cast<const char*>(type), 4);
    if (length > kMaxPngChunkLength)
      return std::unexpected(fmt::format("chunk {} is longer than the format allows", type_text));
    // The 4 is the checksum after the data. Passing this test makes the reads below and the step
    // to the next chunk stay inside the file.
    if (png.size() - pos - 8 < std::size_t{length} + 4)
      return std::unexpected(fmt::format("chunk {} is truncated", type_text));
    if (first && type_text != "IHDR") return std::unexpected("the first chunk is not IHDR");
    first = false;
    // The walk ends before the checksum of the image data is computed, though that first IDAT
    // chunk must be complete to get here.
    if (type_text == "IDAT") return {};
    const std::uint8_t* data = type + 4;
    const std::uint32_t stored = get_u32(data + length);
    // The checksum covers type and data but not the length field; the inner call's result seeds
    // the outer one.
    const auto computed = static_cast<std::uint32_t>(crc32(crc32(0L, type, 4), data, length));
    if (stored != computed)
      return std::unexpected(fmt::format("CRC error in chunk {}: expected {:08x}, found {:08x}",
                                         type_text, stored, computed));
    if (type_text == "IEND") return std::unexpected("the file has no image data");
    if (type_text == "tEXt" || type_text == "zTXt" || type_text == "iTXt") {
      const std::string_view content(reinterpret_cast<const char*>(data), length);
      const auto zero = content.find('\0');
      if (zero != std::string_view::npos)
        visit(PngTextChunk{type_text, content.substr(0, zero), content.substr(zero + 1)});
    }
    // Length, type and checksum take 12 bytes: a chunk at 8 with 13 data bytes puts the next one
    // at 33.
    pos += 12 + std::size_t{length};
  }
}

std::expected<std::string, std::string> png_chunk_text(const PngTextChunk& chunk,
                                                       std::size_t max_text_bytes) {
  std::string_view body = chunk.body;
  // Text stored uncompressed is no longer than its chunk, so the cap is not applied to it.
  if (chunk.type == "tEXt") return std::string(body);
  if (chunk.type == "zTXt") {
    if (body.empty()) return std::unexpected("missing compression method");
    if (body[0] != 0) return std::unexpected("unknown compression method");
    return inflate_text(body.substr(1), max_text_bytes);
  }
  // iTXt: compression flag, method, language tag, translated keyword, text.
  if (body.size() < 2) return std::unexpected("missing compression flag or method");
  const auto flag = static_cast<unsigned char>(body[0]);
  const auto method = static_cast<unsigned char>(body[1]);
  if (flag > 1) return std::unexpected("invalid compression flag");
  body.remove_prefix(2);
  // Drops the language tag and the translated keyword with their zeros. After flag and method, the
  // bytes "en", zero, zero, "Hi" leave "Hi".
  for (int field = 0; field < 2; ++field) {
    const auto zero = body.find('\0');
    if (zero == std::string_view::npos)
      return std::unexpected(field == 0 ? "unterminated language tag"
                                        : "unterminated translated keyword");
    body.remove_prefix(zero + 1);
  }
  if (flag == 0) return std::string(body);
  // The method byte matters just for compressed text, so it is not looked at when the flag is 0.
  if (method != 0) return std::unexpected("unknown compression method");
  return inflate_text(body, max_text_bytes);
}

std::string itxt_chunk_data(std::string_view keyword, std::string_view utf8_text) {
  std::string data(keyword);
  // The explicit count is needed because the literal is made of zeros and would otherwise append
  // nothing.
  data.append("\0\0\0\0\0", 5);  // separator, flag, method, language tag end, translated end
  data.append(utf8_text);
  return data;
}

}  // namespace velmora::codec
