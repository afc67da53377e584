#include "commands/external_agent/session/agent_roots.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "commands/external_agent/programs/child_environment.hpp"
#include "platform/process/process_tree.hpp"
#include "util/held_lock.hpp"
#include "util/private_folders.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

std::expected<void, std::string> ensure_one_private_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(process::os_error_text(errno));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(process::os_error_text(errno));
  if (S_ISLNK(info.st_mode))
    return std::unexpected(path.string() + " is a symbolic link, not a private folder");
  if (!S_ISDIR(info.st_mode)) return std::unexpected(path.string() + " is not a folder");
  if (info.st_uid != ::geteuid())
    return std::unexpected(path.string() + " belongs to another user");
  return {};
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void remove_isolated_credential(const fs::path& folder) {
  int home =
      ::open((folder / "codex-home").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (home < 0) return;
  struct stat info {};
  if (::fstatat(home, "auth.json", &info, AT_SYMLINK_NOFOLLOW) == 0)
    ::unlinkat(home, "auth.json", S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0);
  ::close(home);
}

std::expected<process::UniqueFd, int> hold_folder_in_use(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  process::UniqueFd held(fd);
  // Waits only for a sweep that holds the folder while it removes what is stale in it.
  while (::flock(fd, LOCK_SH) != 0)
    if (errno != EINTR) return std::unexpected(errno);
  if (!still_named(fd, folder)) return std::unexpected(ENOENT);
  return held;
}

fs::path provisional_workspace_root() {
  if (auto runtime_dir = present_env("XDG_RUNTIME_DIR");
      runtime_dir && fs::path(*runtime_dir).is_absolute())
    return fs::path(*runtime_dir) / kWorkspaceRootRelative;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  return temp / ("velmora-" + std::to_string(::geteuid())) / "external-agents";
}

std::expected<void, std::string> ensure_private_folder(const fs::path& path, int owned) {
  fs::path anchor = path;
  std::vector<fs::path> walk;
  for (int i = 0; i < owned && anchor.has_relative_path(); ++i) {
    walk.insert(walk.begin(), anchor);
    anchor = anchor.parent_path();
  }
  std::error_code ec;
  if (!anchor.empty()) ec = make_private_directories(anchor);
  if (ec) return std::unexpected(process::os_error_text(ec.value()));
  for (const auto& folder : walk)
    if (auto checked = ensure_one_private_folder(folder); !checked) return checked;
  return {};
}

void sweep_stale_workspaces(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
    const std::string name = entry.path().filename().string();
    std::int64_t max_age = 0;
    bool credential = true;
    if (name.size() >= kCodexWorkspacePrefix.size() && starts_with(name, kCodexWorkspacePrefix)) {
      max_age = kMaxCodexWorkspaceAgeSeconds;
    } else if (starts_with(name, kDiagnosticHomePrefix)) {
      // A probe's home lives only as long as its probe holds it: one found free was left by a
      // crash.
      max_age = 0;
    } else if (starts_with(name, kConnectionWorkspacePrefix)) {
      // A connection's workspace is held as long as its connection lives, which ends with its
      // instance: one found free was left by an end that did not release it.
      max_age = 0;
      credential = false;
    } else if (starts_with(name, kTemporaryWorkspacePrefix)) {
      max_age = kMaxTemporaryWorkspaceAgeSeconds;
      credential = false;
    } else {
      continue;
    }
    // A folder that a session or a probe of a living instance holds is theirs, credential copy
    // and all. The sweep holds a free one itself while it works in it, so that a session that
    // takes it up meanwhile waits for it and then finds what is left.
    int fd = lock_if_abandoned(entry.path(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) continue;
    process::UniqueFd held(fd);
    if (credential) remove_isolated_credential(entry.path());
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (changed > now) continue;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - changed).count();
    if (age < max_age) continue;
    std::error_code remove_ec;
    fs::remove_all(entry.path(), remove_ec);
  }
}

}  // namespace velmora::agent
