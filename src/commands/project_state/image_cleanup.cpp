#include "commands/project_state/image_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/project_state/failure.hpp"
#include "commands/project_state/image_refs.hpp"
#include "commands/project_state/media_walk.hpp"
#include "commands/project_state/project_commands.hpp"
#include "util/ascii_case.hpp"
#include "util/atomic_file.hpp"
#include "util/file_stamp.hpp"
#include "util/private_folders.hpp"
#include "util/utf8.hpp"

namespace velmora::project_state {
namespace {

namespace fs = std::filesystem;

// The last name of a "/"-separated key, ignoring trailing separators and "." components; none
// when the key ends in "..", or holds no name at all.
std::optional<std::string> last_key_component(std::string_view key) {
  std::size_t end = key.size();
  while (end > 0) {
    std::size_t start = key.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view part = key.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") return std::string(part);
    if (start == 0) break;
    end = start - 1;
  }
  return std::nullopt;
}

struct References {
  std::unordered_set<std::string> keys;
  std::unordered_set<std::string> names;
  bool empty() const { return keys.empty() && names.empty(); }
};

}  // namespace

std::expected<StoredImageRefs, std::string> read_stored_image_refs(sqlite::Connection& connection) {
  auto query = connection.prepare("SELECT DISTINCT path FROM project_image_refs");
  if (!query) return failure("Failed to prepare image refs query: ", query.error());
  if (auto params = query->expect_parameter_count(0); !params)
    return failure("Failed to query image refs: ", params.error());
  StoredImageRefs paths;
  for (;;) {
    auto row = query->step();
    if (!row) return failure("Failed to decode image ref row: ", row.error());
    if (!*row) return paths;
    auto path = query->column_text(0);
    if (!path) return failure("Failed to decode image ref row: ", path.error());
    paths.insert(std::move(*path));
  }
}

namespace {

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// fs::canonical of many paths in few folders: each folder is resolved once, and then only the
// path's last name is looked at. A last name that is a symbolic link, or a path that does not
// end in a plain name, is resolved whole.
class CanonicalPaths {
 public:
  std::optional<fs::path> of(const fs::path& path) {
    fs::path name = path.filename();
    fs::path folder = path.parent_path();
    if (name.empty() || name == "." || name == ".." || folder.empty()) return canonical_path(path);
    auto [it, fresh] = folders_.try_emplace(folder.native());
    if (fresh) it->second = canonical_path(folder);
    // A folder that does not resolve fails the whole path as well.
    if (!it->second) return std::nullopt;
    fs::path joined = *it->second / name;
    struct stat info {};
    if (::lstat(joined.c_str(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) return canonical_path(joined);
    return joined;
  }

 private:
  std::unordered_map<std::string, std::optional<fs::path>> folders_;
};

std::optional<std::string> canonical_key(const fs::path& canonical) {
  return normalize_image_ref_key(utf8::decode_lossy(canonical.native()));
}

// The file that an "asset://localhost/" address names (percent-encoded or not), read as the
// bundle's export reads it; none for any other text.
std::optional<std::string> asset_address_path(std::string_view stored) {
  if (!utf8::trim_white_space(stored).starts_with("asset://localhost/")) return std::nullopt;
  return local_media_path(stored);
}

// The comparison key of a stored text: its own, or, for an asset address (which has none), the
// key of the file it names.
std::optional<std::string> stored_key(const std::string& stored) {
  if (auto key = normalize_image_ref_key(stored)) return key;
  if (auto path = asset_address_path(stored)) return normalize_image_ref_key(*path);
  return std::nullopt;
}

// Where a stored text names a file on disk.
std::string stored_local_path(const std::string& stored) {
  if (auto path = asset_address_path(stored)) return std::move(*path);
  return decode_local_path(stored);
}

// The references that the stored texts name as written: their keys and last names.
References written_references(const std::unordered_set<std::string>& paths) {
  References refs;
  for (const auto& stored : paths) {
    if (auto key = stored_key(stored)) {
      if (auto name = last_key_component(*key)) refs.names.insert(std::move(*name));
      refs.keys.insert(std::move(*key));
    }
  }
  return refs;
}

// Adds what the stored paths resolve to on disk (one look at the disk per path).
void add_resolved_references(const std::unordered_set<std::string>& paths,
                             CanonicalPaths& canonical_paths, References& refs) {
  for (const auto& stored : paths) {
    if (auto canonical = canonical_paths.of(stored_local_path(stored))) {
      if (auto key = canonical_key(*canonical)) refs.keys.insert(std::move(*key));
      if (auto name = file_name_key(*canonical)) refs.names.insert(std::move(*name));
    }
  }
}

bool is_referenced(const std::string& file, const References& refs,
                   CanonicalPaths& canonical_paths) {
  if (utf8::is_valid(file)) {
    auto key = normalize_image_ref_key(file);
    if (key && refs.keys.contains(*key)) return true;
  }
  const fs::path path(file);
  if (auto canonical = canonical_paths.of(path)) {
    auto key = canonical_key(*canonical);
    if (key && refs.keys.contains(*key)) return true;
  }
  auto name = file_name_key(path);
  return name && refs.names.contains(*name);
}

// Whether the stem of a file name (no separator in it) is 32 hexadecimal digits. The stem is what
// precedes the last '.', or the whole name when that '.' comes first or there is none, as
// std::filesystem has it; a name read from a folder needs no path made of it.
bool is_managed_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  if (stem.size() != 32) return false;
  for (char c : stem)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::chrono::system_clock::time_point modified_at(const struct stat& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

// Whole seconds since the last modification; none for a time later than now.
std::optional<std::chrono::seconds> age_of(const struct stat& info,
                                           std::chrono::system_clock::time_point now) {
  auto modified = modified_at(info);
  if (modified > now) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified);
}

constexpr const char* kClockFileName = ".cleanup-clock";

// Said once a run: every later pass would say the same.
void warn_without_clock(const std::string& why) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  log::write(log::Level::Warn, kProjectStateLogTarget,
             "old unreferenced images are not being removed: the images folder has no clock",
             {log::field("reason", why)});
}

std::string os_text(int number) {
  return std::error_code(number, std::generic_category()).message();
}

// Stamps the clock's file in `folder` (made when missing), when it is a file of its own that this
// process may write: a link is never followed, a FIFO never waited on, and a file with another
// name as well is not touched. Answers the time stamped, or why there is none.
std::expected<std::chrono::system_clock::time_point, std::string> stamp_clock(
    const HeldFolder& folder) {
  int fd = ::openat(folder.fd(), kClockFileName,
                    O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    kPrivateFileMode);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected("a symbolic link, which is not followed");
    if (errno == ENXIO) return std::unexpected("not a regular file");  // a FIFO nobody reads
    return std::unexpected(os_text(errno));
  }
  struct stat info {};
  std::string why;
  if (::fstat(fd, &info) != 0) {
    why = os_text(errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
  } else if (info.st_nlink != 1) {
    why = "a file with another name as well";
  } else if (auto stamped = stamp_modified_now(fd); !stamped) {
    why = os_text(stamped.error());
  } else {
    ::close(fd);
    return modified_at(*stamped);
  }
  ::close(fd);
  return std::unexpected(std::move(why));
}

}  // namespace

std::expected<std::chrono::system_clock::time_point, std::string> file_system_now(
    const fs::path& folder) {
  const fs::path clock = folder / kClockFileName;
  auto held = HeldFolder::open(folder);
  if (!held)
    return std::unexpected(fmt::format("the folder {} cannot be opened: {}",
                                       utf8::decode_lossy(folder.native()), os_text(held.error())));
  auto stamped = stamp_clock(*held);
  if (stamped) return stamped;
  // The entry under the clock's name goes (a folder only when it is empty), through the folder
  // held open, and a new file is made in its place.
  const std::string shown = utf8::decode_lossy(clock.native());
  struct stat entry {};
  if (::fstatat(held->fd(), kClockFileName, &entry, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fmt::format("{} cannot be made: {}", shown, stamped.error()));
  if (::unlinkat(held->fd(), kClockFileName, S_ISDIR(entry.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT)
    return std::unexpected(fmt::format("{} cannot be stamped ({}) nor removed ({})", shown,
                                       stamped.error(), os_text(errno)));
  auto fresh = stamp_clock(*held);
  if (!fresh)
    return std::unexpected(fmt::format("{} cannot be stamped ({}) nor made anew ({})", shown,
                                       stamped.error(), fresh.error()));
  return fresh;
}

std::optional<std::string> file_name_key(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!utf8::is_valid(name.native())) return std::nullopt;
  return ascii_lower(name.native());
}

bool is_managed_image_name(const fs::path& file_name) {
  return is_managed_name(file_name.filename().native());
}

std::expected<void, std::string> cleanup_unreferenced_images(const AppPaths& paths,
                                                             sqlite::Connection& connection,
                                                             const Clock& now) {
  auto stored = read_stored_image_refs(connection);
  if (!stored) return std::unexpected(stored.error());
  auto found = find_unreferenced_images(paths, *stored);
  if (!found) return std::unexpected(found.error());
  return remove_old_images(*found, now);
}

std::expected<std::vector<fs::path>, std::string> find_unreferenced_images(
    const AppPaths& paths, const StoredImageRefs& stored) {
  // A file is referenced when any stored path names it, as written or as it resolves. The
  // references as written are checked first; only the files they leave need the stored paths
  // resolved on disk, which costs a look at the disk per stored path.
  CanonicalPaths canonical_paths;
  References refs = written_references(stored);
  bool resolved = false;
  auto resolve = [&] {
    if (!resolved) add_resolved_references(stored, canonical_paths, refs);
    resolved = true;
  };
  std::vector<fs::path> found;
  // Without a single usable reference there is nothing to compare against: a database that
  // holds only web or inline images must not empty the folder.
  if (refs.empty()) resolve();
  if (refs.empty()) return found;

  auto dir = paths.app_data_dir();
  if (!dir) return failure("Failed to resolve app data dir: ", dir.error());
  fs::path images = *dir / "images";
  std::error_code ec = make_private_directories(images);
  if (ec) return failure("Failed to create images dir: ", ec.message());

  // The files that could go: regular files of the folder itself (symbolic links are never
  // followed) with the media store's names.
  std::vector<std::string> candidates;
  std::string folder_prefix = images.native();
  folder_prefix += fs::path::preferred_separator;
  DIR* folder = ::opendir(images.c_str());
  if (folder == nullptr)
    return failure("Failed to read images dir: ",
                   std::error_code(errno, std::generic_category()).message());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (entry == nullptr) break;
    std::string_view name(entry->d_name);
    if (!is_managed_name(name)) continue;
    std::string file = folder_prefix;
    file += name;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      regular = ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) candidates.push_back(std::move(file));
  }
  int read_error = errno;
  ::closedir(folder);
  if (read_error != 0)
    return failure("Failed to iterate images dir: ",
                   std::error_code(read_error, std::generic_category()).message());
  if (candidates.empty()) return found;

  std::erase_if(candidates,
                [&](const std::string& file) { return is_referenced(file, refs, canonical_paths); });
  if (candidates.empty()) return found;
  resolve();
  for (auto& file : candidates)
    if (!is_referenced(file, refs, canonical_paths)) found.emplace_back(std::move(file));
  return found;
}

std::expected<void, std::string> remove_old_images(const std::vector<fs::path>& files,
                                                   const Clock& now) {
  if (files.empty()) return {};
  // Read once, before any file is judged: a file stored during the pass is younger than it. A
  // folder whose clock cannot be read has no file old enough, as a file whose metadata cannot be
  // read is skipped.
  const auto folder_now = now(files.front().parent_path());
  if (!folder_now) {
    warn_without_clock(folder_now.error());
    return {};
  }
  for (const auto& file : files) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    auto age = age_of(info, *folder_now);
    if (!age || *age < kMinUnreferencedImageAge) continue;
    std::error_code remove_ec;
    fs::remove(file, remove_ec);
    if (remove_ec) return failure("Failed to delete unreferenced image: ", remove_ec.message());
  }
  return {};
}

namespace {

// Whether the key `key` is the folder key `folder` or lies below it, component by component.
bool key_within(std::string_view key, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty() || !key.starts_with(folder)) return false;
  return key.size() == folder.size() || folder.back() == '/' || key[folder.size()] == '/';
}

}  // namespace

bool is_image_file_referenced(const StoredImageRefs& stored, const fs::path& file) {
  CanonicalPaths canonical_paths;
  References refs = written_references(stored);
  if (is_referenced(file.native(), refs, canonical_paths)) return true;
  add_resolved_references(stored, canonical_paths, refs);
  return is_referenced(file.native(), refs, canonical_paths);
}

bool names_path_within(const StoredImageRefs& stored, const fs::path& folder) {
  std::vector<std::string> folder_keys;
  if (utf8::is_valid(folder.native()))
    if (auto key = normalize_image_ref_key(folder.native())) folder_keys.push_back(std::move(*key));
  CanonicalPaths canonical_paths;
  if (auto canonical = canonical_paths.of(folder))
    if (auto key = canonical_key(*canonical)) folder_keys.push_back(std::move(*key));
  if (folder_keys.empty()) return false;
  auto inside = [&](const std::optional<std::string>& key) {
    return key && std::any_of(folder_keys.begin(), folder_keys.end(),
                              [&](const std::string& f) { return key_within(*key, f); });
  };
  // As written first; only when none of them is inside are the stored paths resolved on disk.
  for (const auto& path : stored)
    if (inside(stored_key(path))) return true;
  for (const auto& path : stored)
    if (auto canonical = canonical_paths.of(stored_local_path(path)))
      if (inside(canonical_key(*canonical))) return true;
  return false;
}

}  // namespace velmora::project_state
