#pragma once
// The packaged interface files: keys are absolute slash paths ("/index.html"), values are one
// complete brotli stream each, decompressed on every request.
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct PackedAsset {
  const char* key;
  const std::uint8_t* data;
  std::size_t size;
};

class AssetTable {
 public:
  explicit AssetTable(std::vector<PackedAsset> entries);

  // The file's bytes, decompressed into a new buffer; nothing when the key is absent or its stream
  // does not decompress completely.
  std::optional<std::string> get(std::string_view key) const;

  // Every key with its stored, still compressed data.
  std::span<const PackedAsset> list() const { return entries_; }

 private:
  std::vector<PackedAsset> entries_;
};

// Decompresses one complete brotli stream; nothing when it is truncated, corrupt or followed by
// extra bytes.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data);

// The asset table compiled into the program (see tools/asset_pack.cpp).
std::shared_ptr<const AssetTable> packaged_asset_table();

}  // namespace velmora
