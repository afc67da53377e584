/*
 * Finds a packed file by its key and unpacks its brotli stream anew for each request. The shared
 * table is built once from the generated array and count; it copies only the entries' pointers and
 * sizes, so the packed bytes must outlive it.
 */
#include "shell/core/asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

#include "base/app_config.hpp"

// Generated at build time from ui/ (tools/asset_pack.cpp).
extern "C" const velmora::PackedAsset velmora_packed_assets[];
extern "C" const std::size_t velmora_packed_asset_count;

namespace velmora {

AssetTable::AssetTable(std::vector<PackedAsset> entries) : entries_(std::move(entries)) {}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  // A linear search with an exact, case-sensitive match; the first of two equal keys wins.
  for (const auto& e : entries_)
    if (key == e.key) return brotli_decompress({e.data, e.size});
  return std::nullopt;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data) {
  // The deleter frees the decoder on each return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // The output starts at the size of the compressed data and grows as needed.
  std::string out(std::max<std::size_t>(data.size(), 64), '\0');
  std::size_t available_in = data.size();
  const std::uint8_t* next_in = data.data();
  std::size_t written = 0;
  for (;;) {
    // Recomputed on each pass, because growing the string may move its buffer.
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // The stream ended before the input did, so extra bytes follow it.
      if (available_in != 0) return std::nullopt;
      out.resize(written);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // 100 bytes grow to 200, then 400. The starting minimum of 64 means doubling always makes
      // room.
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // corrupt, or input ended before the stream did
  }
}

std::shared_ptr<const AssetTable> packaged_asset_table() {
  static const auto table = std::make_shared<const AssetTable>(std::vector<PackedAsset>(
      velmora_packed_assets, velmora_packed_assets + velmora_packed_asset_count));
  return table;
}

}  // namespace velmora
