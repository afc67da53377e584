#pragma once
// Serving the packaged interface: a request path is mapped to a key of the asset table, with the
// fallbacks key + ".html", key + "/index.html" and "/index.html", so every path answers.
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/scheme.hpp"

namespace velmora {

class AssetTable;

struct PackagedFile {
  std::string key;
  std::string bytes;
};

// The file that answers a request path (percent-encoded, as in the URL); nothing only when the
// table has no readable "/index.html".
std::optional<PackagedFile> find_packaged_file(const AssetTable& assets, std::string_view url_path);

// The content type of a packaged file, from its extension.
std::string_view packaged_content_type(std::string_view key);

SchemeResponse serve_packaged_page(const AssetTable& assets, std::string_view url_path);

}  // namespace velmora
