#include "commands/portability/settings_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/app_handle.hpp"
#include "commands/portability/import_staging.hpp"
#include "util/atomic_file.hpp"
#include "util/named_file.hpp"
#include "util/path_limit.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {
constexpr std::string_view kTooLarge = "size-limit:settings file is too large";

// The permission bits of the regular file that a write to `target` replaces (a link there is
// replaced itself, not followed); none when there is no such file, and a new one gets 0644.
std::optional<mode_t> replaced_file_mode(const HeldFolder& folder,
                                         const std::filesystem::path& target) {
  struct stat info {};
  if (!target.has_filename() ||
      ::fstatat(folder.fd(), target.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode))
    return std::nullopt;
  return info.st_mode & 0777;
}

// The partial file was made with the replaced file's bits, less those the umask takes: never
// wider than the file it replaced. What the umask took is given back to the file now in place,
// when it is still the regular file written (a failure leaves it with the narrower bits).
void restore_mode(const HeldFolder& folder, const std::filesystem::path& target, mode_t mode) {
  int fd = ::openat(folder.fd(), target.filename().c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) != mode)
    ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

CommandResult read_portability_text_file(const std::string& path) {
  // Opened without waiting (a FIFO), judged on the descriptor (a device, a folder) and read no
  // further than the limit, so that no file can hold the serial command thread.
  if (auto refused = path_text_refusal(path)) return fail("read-failed:" + *refused);
  auto file = NamedFile::open(path);
  if (!file) return fail("read-failed:" + file.error().message);
  if (file->size() > kMaxSettingsFileBytes) return fail(std::string(kTooLarge));
  auto text = file->read_all(kMaxSettingsFileBytes);
  if (!text) {
    // The file may have grown since its size was looked at.
    if (text.error().kind == NamedFileError::Kind::TooLarge) return fail(std::string(kTooLarge));
    return fail("read-failed:" + text.error().message);
  }
  if (!utf8::is_valid(*text)) return fail("read-failed:stream did not contain valid UTF-8");
  return Json(std::move(*text));
}

CommandResult write_portability_text_file(const std::string& path, const std::string& content,
                                          AppHandle& app) {
  if (content.size() > kMaxSettingsFileBytes) return fail(std::string(kTooLarge));
  if (auto refused = path_text_refusal(path)) return fail("write-failed:" + *refused);
  std::filesystem::path target(path);
  if (path.empty() || !target.has_relative_path())
    return fail("write-failed:destination has no parent directory");
  std::filesystem::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail("write-failed:" + ec.message());
  }
  // The partial file stands in the user's folder: it is recorded until it has been renamed, so
  // that a run killed meanwhile does not leave it there.
  const std::string partial =
      partial_sibling_path(target, PartialName::UuidOnly).filename().string();
  auto held = HeldFolder::open(folder.empty() ? std::filesystem::path(".") : folder);
  if (!held) {
    const auto where = target.parent_path() / partial;
    return fail("write-failed:failed to create " + where.string() + ": " +
                std::strerror(held.error()));
  }
  auto ledger = outside_partial_files(app.paths());
  if (!ledger) return fail("write-failed:" + ledger.error());
  auto recorded = ledger->record(*held, partial);
  if (!recorded) return fail("write-failed:" + recorded.error());
  const auto kept_mode = replaced_file_mode(*held, target);
  auto written =
      write_file_atomically_through(target, *held, partial, content, kept_mode.value_or(0644));
  if (!written) return fail("write-failed:" + written.error());
  if (kept_mode) restore_mode(*held, target, *kept_mode);
  return Json(nullptr);
}

}  // namespace velmora
