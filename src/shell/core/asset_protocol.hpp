#pragma once
// Local files for the page: an asset URL carries the file's whole absolute path percent-encoded.
// Only regular files beneath the configured scope folders are served, with single byte ranges
// answered as 206 (at most 1,024,000 bytes for `asset://`, every byte asked for on the media
// endpoint) and several ranges as multipart/byteranges whose parts are read from the file as they
// are sent; overlapping and adjacent ranges are joined.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/limits.hpp"
#include "shell/core/scheme.hpp"

namespace velmora {

struct AppPaths;

// No cap: each range is answered whole (the media player asks for a range once and reads on).
inline constexpr std::uint64_t kWholeAssetRanges = UINT64_MAX;

// The scope patterns ("$APPDATA/**") with their folder variables bound to this user's folders.
class AssetScope {
 public:
  AssetScope(std::vector<std::string> patterns, const AppPaths& paths);

  // The path matches a pattern as written (no file-system access).
  bool allows(const std::filesystem::path& path) const;
  // The canonical path (symbolic links resolved) lies beneath the canonical form of a pattern's
  // folder, so a link inside the scope cannot lead out of it.
  bool allows_canonical(const std::filesystem::path& canonical) const;

 private:
  struct Root {
    std::string variable;
    std::filesystem::path folder;
  };
  std::optional<std::string> expand(const std::string& pattern, bool canonical) const;
  std::vector<std::string> patterns_;
  std::vector<Root> roots_;
};

// One byte range of a "range" header, before it is fitted to the file.
struct ByteRangeSpec {
  std::optional<std::uint64_t> first;  // absent: a suffix range of `last` bytes
  std::optional<std::uint64_t> last;
};
// "bytes=a-b, c-, -n"; nothing when the header is not a byte-range header.
std::optional<std::vector<ByteRangeSpec>> parse_range_header(std::string_view header);

// The content type of a local file, from its extension.
std::string_view local_file_content_type(const std::filesystem::path& path);

// Answers one asset request. `url_path` is the URL's path ("/%2Fhome%2Fu%2Fa.png"), `range` the
// request's range header, `page_origin` the origin of the page (for Access-Control-Allow-Origin),
// `max_range_bytes` the most bytes one range (single or joined) is answered with.
SchemeResponse serve_local_asset(const AssetScope& scope, std::string_view url_path,
                                 std::optional<std::string_view> range,
                                 std::string_view page_origin,
                                 std::uint64_t max_range_bytes = kMaxAssetRangeBytes);

}  // namespace velmora
