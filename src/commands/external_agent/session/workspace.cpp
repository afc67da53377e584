#include "commands/external_agent/session/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "commands/external_agent/programs/child_environment.hpp"
#include "commands/external_agent/programs/discovery.hpp"
#include "commands/external_agent/session/agent_roots.hpp"
#include "util/atomic_file.hpp"
#include "util/private_folders.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

using Code = AgentErrorCode;

std::string os_error(int number) {
  return process::os_error_text(number);
}

// The thread file of a candidate folder: a regular file (not a link) of at most 512 bytes, valid
// UTF-8; its content trimmed.
std::optional<std::string> read_thread_id(const fs::path& folder) {
  int fd =
      ::open((folder / kThreadIdFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  process::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxThreadIdFileBytes)
    return std::nullopt;
  std::string bytes(kMaxThreadIdFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxThreadIdFileBytes) return std::nullopt;
  bytes.resize(got);
  if (!utf8::is_valid(bytes)) return std::nullopt;
  return std::string(utf8::trim_white_space(bytes));
}

// Sets the folder's modification time to now; a failure is ignored (the folder is then swept by
// its older time).
void touch_folder(const fs::path& folder) {
  ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0);
}

std::expected<SessionWorkspace, ExternalAgentError> find_codex_workspace(
    const fs::path& root, const std::string& resume_id) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec)
    return std::unexpected(agent_error(
        Code::ProcessError, "Failed to inspect Codex session workspaces: " + os_error(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
    std::string name = entry.path().filename().string();
    if (name.size() < kCodexWorkspacePrefix.size() || !name.starts_with(kCodexWorkspacePrefix))
      continue;
    auto thread = read_thread_id(entry.path());
    if (!thread || *thread != resume_id) continue;
    // Not held: a sweep took the folder for stale and removed it while this looked it up.
    auto held = hold_folder_in_use(entry.path());
    if (!held) continue;
    touch_folder(entry.path());
    return SessionWorkspace(SessionWorkspace::Kind::Persistent, entry.path(), std::move(*held));
  }
  return std::unexpected(agent_error(Code::SessionNotFound,
                                     "The isolated Codex thread history is unavailable or has "
                                     "expired. Start a new conversation."));
}

}  // namespace

SessionWorkspace::SessionWorkspace(SessionWorkspace&& other) noexcept
    : kind_(other.kind_),
      path_(std::exchange(other.path_, fs::path())),
      hold_(std::move(other.hold_)) {}

SessionWorkspace& SessionWorkspace::operator=(SessionWorkspace&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    path_ = std::exchange(other.path_, fs::path());
    hold_ = std::move(other.hold_);
  }
  return *this;
}

SessionWorkspace::~SessionWorkspace() {
  release();
}

void SessionWorkspace::release() {
  if (kind_ == Kind::Temporary && !path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  path_.clear();
  hold_.reset();
}

std::expected<fs::path, std::string> make_temporary_folder(const fs::path& root,
                                                           std::string_view prefix) {
  std::string pattern = (root / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return std::unexpected(os_error(errno));
  return fs::path(buffer.data());
}

std::expected<HeldTemporaryFolder, std::string> make_held_temporary_folder(
    const fs::path& root, std::string_view prefix) {
  // A folder whose every sweep removes it, as a probe's, may go before its hold is taken: then
  // another name is drawn.
  for (int attempt = 1;; ++attempt) {
    auto folder = make_temporary_folder(root, prefix);
    if (!folder) return std::unexpected(folder.error());
    auto held = hold_folder_in_use(*folder);
    if (held) return HeldTemporaryFolder{std::move(*folder), std::move(*held)};
    if (held.error() != ENOENT || attempt == 4) {
      std::error_code ignored;
      fs::remove_all(*folder, ignored);
      return std::unexpected(os_error(held.error()));
    }
  }
}

std::expected<SessionWorkspace, ExternalAgentError> prepare_session_workspace(
    const fs::path& root, ExternalAgentRuntime runtime,
    const std::optional<std::string>& resume_id) {
  // The root's own folder and its parent are the private folders of the agent root.
  if (auto ready = ensure_private_folder(root, 2); !ready)
    return std::unexpected(
        agent_error(Code::ProcessError, "Failed to prepare session workspace: " + ready.error()));
  if (runtime == ExternalAgentRuntime::Claude) {
    auto folder = make_held_temporary_folder(root, kTemporaryWorkspacePrefix);
    if (!folder)
      return std::unexpected(agent_error(
          Code::ProcessError, "Failed to create isolated session workspace: " + folder.error()));
    return SessionWorkspace(SessionWorkspace::Kind::Temporary, std::move(folder->path),
                            std::move(folder->hold));
  }
  if (resume_id) return find_codex_workspace(root, *resume_id);
  fs::path folder = root / (std::string(kCodexWorkspacePrefix) + new_uuid_v4_simple());
  const auto failed = [](int number) {
    return std::unexpected(
        agent_error(Code::ProcessError,
                    "Failed to create persistent isolated Codex workspace: " + os_error(number)));
  };
  if (::mkdir(folder.c_str(), 0700) != 0) return failed(errno);
  auto held = hold_folder_in_use(folder);
  if (!held) {
    ::rmdir(folder.c_str());
    return failed(held.error());
  }
  touch_folder(folder);
  return SessionWorkspace(SessionWorkspace::Kind::Persistent, std::move(folder), std::move(*held));
}

std::expected<void, ExternalAgentError> persist_provider_thread_id(const fs::path& workspace,
                                                                   std::string_view thread_id) {
  auto written = write_file_atomically(workspace / kThreadIdFileName, thread_id, 0600);
  if (!written)
    return std::unexpected(
        agent_error(Code::ProcessError,
                    "Failed to persist isolated Codex thread metadata: " + written.error()));
  return {};
}

std::optional<fs::path> resolve_user_codex_home() {
  if (auto home = present_env("CODEX_HOME")) return fs::path(*home);
  if (auto home = resolve_agent_home_dir()) return *home / ".codex";
  return std::nullopt;
}

std::expected<fs::path, ExternalAgentError> prepare_isolated_codex_home(const fs::path& folder) {
  fs::path home = folder / kIsolatedCodexHomeName;
  struct stat info {};
  if (::lstat(home.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return home;
    return std::unexpected(agent_error(Code::PermissionDenied,
                                       "The isolated Codex home path is not a regular directory."));
  }
  if (errno != ENOENT)
    return std::unexpected(agent_error(
        Code::ProcessError, "Failed to inspect isolated Codex home: " + os_error(errno)));
  std::error_code ec = make_private_directories(folder);
  if (ec || (::mkdir(home.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST))
    return std::unexpected(
        agent_error(Code::ProcessError,
                    "Failed to create isolated Codex home: " + os_error(ec ? ec.value() : errno)));
  return home;
}

namespace {
constexpr std::string_view kNoCodexCredential =
    "Codex authentication is not available as an isolated auth.json credential store.";
}  // namespace

bool is_missing_codex_credential(const ExternalAgentError& error) {
  return error.code == Code::RuntimeUnavailable && error.message == kNoCodexCredential;
}

std::expected<void, ExternalAgentError> copy_codex_auth(const fs::path& user_home,
                                                        const fs::path& isolated_home) {
  const fs::path source_path = user_home / kCodexAuthFileName;
  struct stat info {};
  if (::lstat(source_path.c_str(), &info) != 0)
    return std::unexpected(agent_error(Code::RuntimeUnavailable, kNoCodexCredential));
  const auto not_regular = [] {
    return std::unexpected(agent_error(
        Code::RuntimeUnavailable,
        "Codex auth.json must be a regular non-symlink file before it can be isolated."));
  };
  if (!S_ISREG(info.st_mode)) return not_regular();

  const auto refresh_failed = [](int number) {
    return std::unexpected(
        agent_error(Code::ProcessError,
                    "Failed to refresh isolated Codex authentication: " + os_error(number)));
  };
  int home_fd = ::open(isolated_home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (home_fd < 0) return refresh_failed(errno);
  process::UniqueFd home(home_fd);
  // Whatever is there goes, a link included, without following it.
  struct stat existing {};
  if (::fstatat(home_fd, kCodexAuthFileName.data(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::unlinkat(home_fd, kCodexAuthFileName.data(),
                 S_ISDIR(existing.st_mode) ? AT_REMOVEDIR : 0) != 0)
    return refresh_failed(errno);

  const auto copy_failed = [](int number) {
    return std::unexpected(
        agent_error(Code::RuntimeUnavailable,
                    "Codex authentication could not be isolated without copying credentials: " +
                        os_error(number)));
  };
  int source_fd = ::open(source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (source_fd < 0) return errno == ELOOP ? not_regular() : copy_failed(errno);
  process::UniqueFd source(source_fd);
  if (::fstat(source_fd, &info) != 0) return copy_failed(errno);
  if (!S_ISREG(info.st_mode)) return not_regular();
  int dest_fd = ::openat(home_fd, kCodexAuthFileName.data(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (dest_fd < 0) return copy_failed(errno);
  process::UniqueFd dest(dest_fd);
  const auto fail_and_remove = [&](int number) {
    ::unlinkat(home_fd, kCodexAuthFileName.data(), 0);
    return copy_failed(number);
  };
  if (::fchmod(dest_fd, 0600) != 0) return fail_and_remove(errno);
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(source_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_and_remove(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dest_fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail_and_remove(errno);
      done += w;
    }
  }
  // A file system that reports a failed write only when the file is closed (a network share).
  if (::close(dest.release()) != 0) return fail_and_remove(errno);
  return {};
}

std::expected<fs::path, ExternalAgentError> isolate_codex_auth(const fs::path& workspace) {
  auto user_home = resolve_user_codex_home();
  if (!user_home)
    return std::unexpected(agent_error(Code::RuntimeUnavailable,
                                       "Codex authentication home could not be resolved safely."));
  auto home = prepare_isolated_codex_home(workspace);
  if (!home) return std::unexpected(home.error());
  if (auto copied = copy_codex_auth(*user_home, *home); !copied)
    return std::unexpected(copied.error());
  return home;
}

void set_codex_home_env(process::ChildCommand& command, const fs::path& codex_home) {
  apply_agent_environment(command, nullptr);
  command.set_env("CODEX_HOME", codex_home.string());
}

}  // namespace velmora::agent
