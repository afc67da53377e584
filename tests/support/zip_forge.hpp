#pragma once
// A ZIP writer for tests that writes exactly what it is told, including what no honest writer
// would: repeated names, sizes that do not match the data, encryption flags, odd methods.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct ForgedEntry {
  std::string name;
  std::string content;  // the uncompressed bytes
  bool deflate = true;  // otherwise stored
  // Written into both headers in place of the content's real length.
  std::optional<std::uint32_t> declared_size;
  std::optional<std::uint16_t> method;  // written in place of 0 (stored) or 8 (deflate)
  bool encrypted = false;               // sets the traditional-encryption flag
  // Written as the entry's data in place of the compressed content (for streams made elsewhere).
  std::optional<std::string> raw_data;
};

std::string forge_zip(const std::vector<ForgedEntry>& entries);
void write_forged_zip(const std::filesystem::path& path, const std::vector<ForgedEntry>& entries);

// Raw deflate of the bytes (no zlib header), as a ZIP entry carries it.
std::string raw_deflate(const std::string& bytes);
// A raw deflate stream of `length` zero bytes, made without holding them all in memory.
std::string raw_deflate_zeros(std::uint64_t length);

}  // namespace velmora::test
