#include "shell/core/page_protocol.hpp"

#include "shell/core/asset_table.hpp"
#include "base/log.hpp"
#include "util/media_table.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

constexpr std::string_view kTarget = "velmora_lib::shell::assets";

// Steps 1 to 4 of the lookup: the path without one trailing "/", decoded, without its leading
// "/", and its components joined again behind a leading "/". Empty means the entry page.
std::string request_key_path(std::string_view url_path) {
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  std::string path = utf8::decode_lossy(percent_decode(url_path));
  if (path.empty()) return "index.html";
  path.erase(0, 1);
  std::string joined;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part = std::string_view(path).substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    start = end + 1;
  }
  return joined;
}

}  // namespace

std::optional<PackagedFile> find_packaged_file(const AssetTable& assets,
                                               std::string_view url_path) {
  std::string path = request_key_path(url_path);
  std::string key = "/" + path;
  // A missing key and a stream that does not decompress both fall through to the next candidate.
  if (auto bytes = assets.get(key)) return PackagedFile{key, std::move(*bytes)};
  log::debug(kTarget, "Asset `{}` not found; fallback to {}.html", log::escaped(path),
             log::escaped(path));
  if (auto bytes = assets.get(key + ".html")) return PackagedFile{key + ".html", std::move(*bytes)};
  log::debug(kTarget, "Asset `{}` not found; fallback to {}/index.html", log::escaped(path),
             log::escaped(path));
  if (auto bytes = assets.get(key + "/index.html"))
    return PackagedFile{key + "/index.html", std::move(*bytes)};
  log::debug(kTarget, "Asset `{}` not found; fallback to index.html", log::escaped(path));
  if (auto bytes = assets.get("/index.html")) return PackagedFile{"/index.html", std::move(*bytes)};
  return std::nullopt;
}

std::string_view packaged_content_type(std::string_view key) {
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  // The ending is compared as written: a packaged file's name is ours, in lower case.
  const MediaRow* row =
      find_media_by_extension(MediaList::PackagedPage, ext, LetterCase::AsWritten);
  return row ? row->type : "application/octet-stream";
}

SchemeResponse serve_packaged_page(const AssetTable& assets, std::string_view url_path) {
  SchemeResponse response;
  auto file = find_packaged_file(assets, url_path);
  if (!file) {
    response.status = 404;  // only a table without a readable entry page
    response.content_type = "text/plain";
    return response;
  }
  response.content_type = packaged_content_type(file->key);
  response.body = std::move(file->bytes);
  return response;
}

}  // namespace velmora
