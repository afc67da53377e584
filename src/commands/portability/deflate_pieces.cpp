#include "commands/portability/deflate_pieces.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace velmora {
namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread: making one costs more than compressing a small piece.
libdeflate_compressor* thread_compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kDeflatePieceLevel));
  if (!compressor) throw std::bad_alloc();
  return compressor.get();
}

// A complete deflate stream whose last block is marked final.
std::string deflate_final(std::string_view bytes) {
  libdeflate_compressor* c = thread_compressor();
  std::string out(libdeflate_deflate_compress_bound(c, bytes.size()), '\0');
  std::size_t n =
      libdeflate_deflate_compress(c, bytes.data(), bytes.size(), out.data(), out.size());
  if (n == 0) throw std::runtime_error("deflate output exceeded its bound");
  out.resize(n);
  return out;
}

// Stored blocks without the final mark; the stream before them ends on a byte boundary.
std::string stored_open(std::string_view bytes) {
  constexpr std::size_t kMaxStoredBlockBytes = 65535;
  std::string out;
  out.reserve(bytes.size() + (bytes.size() / kMaxStoredBlockBytes + 1) * 5);
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), kMaxStoredBlockBytes);
    auto len = static_cast<std::uint16_t>(n);
    auto nlen = static_cast<std::uint16_t>(~len);
    out.push_back('\0');  // BFINAL 0, BTYPE 00, padding to the byte
    out.push_back(static_cast<char>(len & 0xff));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(nlen & 0xff));
    out.push_back(static_cast<char>(nlen >> 8));
    out.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return out;
}

// Compressed blocks ending in a sync flush: byte-aligned, no final mark.
std::string deflate_open(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, kDeflatePieceLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  std::string out(deflateBound(&z, bytes.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, Z_SYNC_FLUSH);
  std::size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  if (r != Z_OK || z.avail_in != 0) throw std::runtime_error("deflate of a piece failed");
  out.resize(n);
  return out;
}

}  // namespace

std::uint64_t deflate_piece_count(std::uint64_t size) {
  return size == 0 ? 1 : (size + kDeflatePieceBytes - 1) / kDeflatePieceBytes;
}

DeflatedPiece deflate_piece(std::string_view bytes, bool last) {
  DeflatedPiece piece;
  piece.crc = static_cast<std::uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()));
  piece.data = deflate_final(bytes);
  if (last) return piece;
  // libdeflate cannot leave a stream open, so its output only decides: media that does not
  // shrink is stored, anything else is compressed again by zlib up to a sync flush.
  if (piece.data.size() + piece.data.size() / 64 >= bytes.size())
    piece.data = stored_open(bytes);
  else
    piece.data = deflate_open(bytes);
  return piece;
}

std::uint32_t combine_crc32(std::uint32_t a, std::uint32_t b, std::uint64_t b_length) {
  return static_cast<std::uint32_t>(crc32_combine64(a, b, static_cast<z_off64_t>(b_length)));
}

}  // namespace velmora
