#include "base/logging/log_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/user_folders.hpp"
#include "util/private_folders.hpp"

namespace velmora::log {
namespace {

std::string per_user_temp_name() {
  return "velmora-" + std::to_string(::getuid());
}

// A folder inside the shared temporary folder that only this user controls: created 0700, or an
// existing real folder (never a link) owned by this user, whose mode is then narrowed to 0700.
bool ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

// The per-user folder below the temporary folder when `candidate` lies in it, else nothing.
std::optional<std::filesystem::path> private_temp_root(const std::filesystem::path& candidate) {
  std::filesystem::path root = candidate.parent_path();
  if (root.filename() != per_user_temp_name()) return std::nullopt;
  return root;
}

// The candidate as the writer can use it once it is there: a folder (below the shared temporary
// folder, a real folder inside a per-user folder that is a real folder of this user) in which
// this process may create files. A folder of another user, or one on a read-only file system,
// exists and still takes no log file.
bool usable(const std::filesystem::path& candidate) {
  struct stat st {};
  if (auto root = private_temp_root(candidate)) {
    if (::lstat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      return false;
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  } else if (::stat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return false;
  }
  return ::faccessat(AT_FDCWD, candidate.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool prepare(const std::filesystem::path& candidate) {
  if (auto root = private_temp_root(candidate)) {
    if (make_private_directories(root->parent_path()) || !ensure_private_folder(*root))
      return false;
    if (::mkdir(candidate.c_str(), 0700) != 0 && errno != EEXIST) return false;
  } else if (make_private_directories(candidate)) {
    return false;
  }
  return usable(candidate);
}

}  // namespace

std::vector<std::filesystem::path> log_directory_candidates() {
  std::vector<std::filesystem::path> candidates;
  auto state_home = folders::user_state_home();
  if (state_home && folders::user_data_home())
    candidates.push_back(*state_home / "velmora" / "logs");
  candidates.push_back(folders::temp_dir() / per_user_temp_name() / "logs");
  return candidates;
}

std::optional<std::filesystem::path> resolve_log_directory(
    const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates)
    if (prepare(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_log_directory() {
  return resolve_log_directory(log_directory_candidates());
}

std::optional<std::filesystem::path> find_log_directory(
    const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates)
    if (usable(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace velmora::log
