// plugin:path: the user's and the application's folders by name, and path arithmetic.
#include <unistd.h>

#include <filesystem>

#include "platform/user_folders.hpp"
#include "shell/core/builtins/builtin_table.hpp"
#include "shell/core/shell_core.hpp"

namespace velmora {
namespace fs = std::filesystem;
namespace {

// A missing base stays missing; otherwise the identifier alone would turn into a relative path.
std::optional<fs::path> append_identifier(std::optional<fs::path> base) {
  if (!base) return std::nullopt;
  return *base / folders::kAppIdentifier;
}

// The link in /proc names the running binary, so the result does not depend on the working
// directory or on how the program was started.
std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return self.parent_path();
}

// Turns an unset path into nothing, so that resolve_directory reports the folder as not known
// instead of building a relative path on an empty base.
std::optional<fs::path> non_empty(const fs::path& p) {
  if (p.empty()) return std::nullopt;
  return p;
}

// The folder of a directory name; the outer nothing means the name is unknown.
std::optional<std::optional<fs::path>> directory(const ShellCore& shell, std::string_view name) {
  const AppPaths& p = shell.paths();
  // Names are matched exactly, including case. A new name needs a line here, or resolve_directory
  // rejects it as unknown.
  if (name == "appData") return non_empty(p.app_data);
  if (name == "appLocalData") return non_empty(p.app_local_data);
  if (name == "appCache") return append_identifier(folders::user_cache_home());
  if (name == "appConfig") return append_identifier(folders::user_config_home());
  if (name == "temp") return non_empty(p.temp);
  if (name == "download") return non_empty(p.downloads);
  if (name == "home") return folders::home_dir();
  if (name == "cache") return folders::user_cache_home();
  if (name == "config") return folders::user_config_home();
  if (name == "data") return folders::user_data_home();
  if (name == "localData") return folders::user_state_home();
  if (name == "desktop") return folders::user_dir("DESKTOP", "Desktop");
  if (name == "document") return folders::user_dir("DOCUMENTS", "Documents");
  if (name == "picture") return folders::user_dir("PICTURES", "Pictures");
  if (name == "video") return folders::user_dir("VIDEOS", "Videos");
  if (name == "audio") return folders::user_dir("MUSIC", "Music");
  if (name == "public") return folders::user_dir("PUBLICSHARE", "Public");
  if (name == "template") return folders::user_dir("TEMPLATES", "Templates");
  if (name == "executable" || name == "resource") return executable_dir();
  return std::nullopt;
}

BuiltinResult path_text(const fs::path& p) {
  return Json(p.string());
}

// Accepts relative and empty text as well; the operations using it work on the text of the path
// and do not require it to exist.
std::expected<fs::path, std::string> path_arg(const BuiltinCall& c) {
  auto path = required_arg<std::string>(c, "path");
  if (!path) return std::unexpected(path.error());
  return fs::path(*path);
}

std::expected<std::vector<std::string>, std::string> paths_arg(const BuiltinCall& c) {
  return required_arg<std::vector<std::string>>(c, "paths");
}

}  // namespace

void register_path_ops(BuiltinRegistry& r) {
  r.add("plugin:path|resolve_directory", [](const BuiltinCall& c) -> BuiltinResult {
    auto name = required_arg<std::string>(c, "directory");
    if (!name) return std::unexpected(name.error());
    auto relative = optional_arg<std::string>(c, "path");
    if (!relative) return std::unexpected(relative.error());
    auto folder = directory(c.shell, *name);
    // The outer optional tells whether the name is known, the inner one whether this user has such
    // a folder, hence two different errors.
    if (!folder) return std::unexpected(fmt::format("unknown directory `{}`", *name));
    if (!*folder)
      return std::unexpected(fmt::format("the {} folder is not known for this user", *name));
    fs::path result = **folder;
    if (*relative && !(*relative)->empty()) {
      fs::path rel(**relative);
      // Appending an absolute path would replace the folder: "/home/u" with "/etc" appended is
      // "/etc".
      if (rel.is_absolute()) return std::unexpected("the path to append must be relative");
      result /= rel;
    }
    return path_text(result.lexically_normal());
  });
  r.add("plugin:path|join", [](const BuiltinCall& c) -> BuiltinResult {
    auto parts = paths_arg(c);
    if (!parts) return std::unexpected(parts.error());
    // An absolute part discards what came before it, so ["a", "/b"] gives "/b", while ["a", "..",
    // "b"] gives "b". An empty list gives empty text.
    fs::path joined;
    for (const auto& p : *parts) joined /= p;
    return path_text(joined.lexically_normal());
  });
  r.add("plugin:path|resolve", [](const BuiltinCall& c) -> BuiltinResult {
    auto parts = paths_arg(c);
    if (!parts) return std::unexpected(parts.error());
    // Parts are placed under the working directory. If that cannot be read, the start is an empty
    // path and the result consists of the parts alone.
    std::error_code ec;
    fs::path resolved = fs::current_path(ec);
    for (const auto& p : *parts) resolved /= p;  // an absolute part starts over
    return path_text(resolved.lexically_normal());
  });
  r.add("plugin:path|normalize", [](const BuiltinCall& c) -> BuiltinResult {
    auto p = path_arg(c);
    if (!p) return std::unexpected(p.error());
    return path_text(p->lexically_normal());
  });
  r.add("plugin:path|dirname", [](const BuiltinCall& c) -> BuiltinResult {
    auto p = path_arg(c);
    if (!p) return std::unexpected(p.error());
    // A trailing slash survives normalizing and leaves an empty file name, so "/a/b/" needs two
    // steps up to reach "/a", where "/a/b" needs one. The root is its own parent and must take the
    // first branch.
    fs::path normal = p->lexically_normal();
    if (normal.has_filename() || normal == normal.root_path())
      return path_text(normal.parent_path());
    return path_text(normal.parent_path().parent_path());
  });
  r.add("plugin:path|basename", [](const BuiltinCall& c) -> BuiltinResult {
    auto p = path_arg(c);
    if (!p) return std::unexpected(p.error());
    auto ext = optional_arg<std::string>(c, "ext");
    if (!ext) return std::unexpected(ext.error());
    // With a trailing slash the name is taken from the parent: "/a/b/" gives "b". The root gives
    // empty text.
    fs::path normal = p->lexically_normal();
    std::string name =
        (normal.has_filename() ? normal.filename() : normal.parent_path().filename()).string();
    // The extension is cut as a plain suffix: "photo.png" becomes "photo" with ".png" but "photo."
    // with "png". A name equal to the suffix is kept, so that the result is never emptied by the
    // cut.
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext))
      name.resize(name.size() - (*ext)->size());
    return Json(name);
  });
  r.add("plugin:path|extname", [](const BuiltinCall& c) -> BuiltinResult {
    auto p = path_arg(c);
    if (!p) return std::unexpected(p.error());
    // The last extension counts, without its dot: "a.tar.gz" gives "gz". A name such as ".profile"
    // has none and gives empty text.
    std::string ext = p->extension().string();
    return Json(ext.empty() ? ext : ext.substr(1));
  });
  r.add("plugin:path|is_absolute", [](const BuiltinCall& c) -> BuiltinResult {
    auto p = path_arg(c);
    if (!p) return std::unexpected(p.error());
    return Json(p->is_absolute());
  });
}

}  // namespace velmora
