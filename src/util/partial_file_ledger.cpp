#include "util/partial_file_ledger.hpp"
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/limits.hpp"
#include "util/private_folders.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kUuidLength = 36;
constexpr std::string_view kPartialSuffix = ".partial";

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Removes a regular file (never a folder, never what a link points at).
bool remove_regular_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

std::string os_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// At most kMaxLedgerRecordBytes of an open record.
std::string read_record(int fd) {
  std::string text(kMaxLedgerRecordBytes, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace

bool is_partial_file_name(const std::string& name) {
  std::string_view n = name;
  if (n.size() < 1 + kUuidLength + kPartialSuffix.size() || n.front() != '.') return false;
  if (!is_uuid_text(n.substr(1, kUuidLength))) return false;
  n.remove_prefix(1 + kUuidLength);
  if (!n.starts_with(kPartialSuffix)) return false;
  n.remove_prefix(kPartialSuffix.size());
  if (n.empty()) return true;
  return n.size() == 7 && n.front() == '.' &&
         std::all_of(n.begin() + 1, n.end(), [](char c) { return is_alnum(c); });
}

std::expected<PartialFileLedger::Entry, std::string> PartialFileLedger::record(
    const fs::path& partial) const {
  std::error_code ec = make_private_directories(folder_);
  if (ec) return std::unexpected(ec.message());
  fs::path absolute = fs::absolute(partial, ec);
  if (ec) return std::unexpected(ec.message());
  // The writer's process id first, for whoever reads the record.
  const std::string text = std::to_string(::getpid()) + "\n" + absolute.string();
  // Written under a hidden name and locked before its first byte, then renamed into place: a
  // record is never seen without its text or without its lock. A sweep that removes the hidden
  // file between its creation and the lock makes this try again under a new name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string id = new_uuid_v4();
    const fs::path staged = folder_ / ("." + id + std::string(kPartialSuffix));
    const fs::path record = folder_ / id;
    int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    kPrivateFileMode);
    if (fd < 0) return std::unexpected(os_error("failed to create " + staged.string()));
    auto fail = [&](std::string why) {
      ::unlink(staged.c_str());
      ::close(fd);
      return std::unexpected(std::move(why));
    };
    if (::flock(fd, LOCK_EX) != 0) return fail(os_error("failed to lock " + staged.string()));
    if (!still_named(fd, staged)) {
      ::close(fd);
      continue;
    }
    if (!write_all(fd, text) || ::fsync(fd) != 0)
      return fail(os_error("failed to write " + staged.string()));
    if (::rename(staged.c_str(), record.c_str()) != 0)
      return fail(os_error("failed to name " + record.string()));
    if (int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return Entry(record, fd);
  }
  return std::unexpected("failed to record " + absolute.string());
}

std::size_t PartialFileLedger::sweep() const {
  std::size_t removed = 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder_, ec))) return 0;
  for (fs::directory_iterator it(folder_, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path record = it->path();
    if (!is_uuid_text(record.filename().string())) {
      // A record being written, or one that a run killed while it wrote the record left.
      if (record.filename().string().ends_with(kPartialSuffix)) {
        if (int fd = lock_if_abandoned(record, O_RDONLY); fd >= 0) {
          remove_regular_file(record);
          ::close(fd);
        }
      }
      continue;
    }
    // Records of running processes are locked; records of an ended one (or written before the
    // records were locked) are not, and hold the writer's process id and the partial file's path.
    const int fd = lock_if_abandoned(record, O_RDONLY);
    if (fd < 0) {
      if (errno != EWOULDBLOCK) ::unlink(record.c_str());  // not a record that can be read
      continue;
    }
    const std::string text = read_record(fd);
    const std::size_t line = text.find('\n');
    // A NUL byte ends a path for the system: the name judged below would not be the file removed.
    if (line != std::string::npos && text.find('\0', line) == std::string::npos) {
      fs::path partial(text.substr(line + 1));
      std::string name = partial.filename().string();
      if (partial.is_absolute() && is_partial_file_name(name) &&
          name.size() == 1 + kUuidLength + kPartialSuffix.size()) {
        removed += remove_regular_file(partial);
        std::error_code list_ec;
        for (fs::directory_iterator sib(partial.parent_path(), list_ec);
             !list_ec && sib != fs::directory_iterator(); sib.increment(list_ec)) {
          std::string sibling = sib->path().filename().string();
          if (sibling.size() == name.size() + 7 && sibling.starts_with(name) &&
              is_partial_file_name(sibling))
            removed += remove_regular_file(sib->path());
        }
      }
    }
    ::unlink(record.c_str());
    ::close(fd);
  }
  return removed;
}

}  // namespace velmora
