#include "util/partial_file_ledger.hpp"
#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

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

// Removes the regular file `name` of a folder (never a folder, never what a link points at).
bool remove_regular_file(const HeldFolder& folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  return ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
}

// The names in a folder; none when it cannot be listed.
std::vector<std::string> entries_of(const HeldFolder& folder) {
  std::vector<std::string> names;
  int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// "<name>.XXXXXX": a sibling that an archive writer made of the partial file `name`.
bool is_sibling_of(std::string_view sibling, std::string_view name) {
  if (sibling.size() != name.size() + 7 || !sibling.starts_with(name)) return false;
  sibling.remove_prefix(name.size());
  return sibling.front() == '.' &&
         std::all_of(sibling.begin() + 1, sibling.end(), [](char c) { return is_alnum(c); });
}

// Removes the partial file `name` of a folder and the siblings an archive writer made of it;
// gives how many files went.
std::size_t remove_partial_files(const HeldFolder& folder, const std::string& name) {
  std::size_t removed = remove_regular_file(folder, name);
  for (const std::string& sibling : entries_of(folder))
    if (is_sibling_of(sibling, name)) removed += remove_regular_file(folder, sibling);
  return removed;
}

// What the first line of a record says of the partial file's folder.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};
struct FirstLine {
  bool well_formed = false;
  std::optional<FolderIdentity> folder;  // nothing in a record of the process id alone
};

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "<pid>" or "<pid> <device> <inode>", in decimal digits.
FirstLine read_first_line(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t start = 0;;) {
    std::size_t blank = line.find(' ', start);
    words.push_back(line.substr(start, blank == std::string_view::npos ? blank : blank - start));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (words.size() != 1 && words.size() != 3) return {};
  for (std::string_view word : words)
    if (!decimal(word)) return {};
  if (words.size() == 1) return {true, std::nullopt};
  auto device = decimal(words[1]), inode = decimal(words[2]);
  if (static_cast<dev_t>(*device) != *device || static_cast<ino_t>(*inode) != *inode) return {};
  return {true, FolderIdentity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)}};
}

bool has_identity(const HeldFolder& folder, const FolderIdentity& identity) {
  return folder.device() == identity.device && folder.inode() == identity.inode;
}

// The folder of `identity`: the one `path` names when it is that folder, else the folder of that
// identity among the entries of the path's parent (the folder renamed beside its old name).
// Nothing when neither is: whatever answers to the path now is another folder.
std::optional<HeldFolder> find_folder(const fs::path& path, const FolderIdentity& identity) {
  if (auto named = HeldFolder::open(path); named && has_identity(*named, identity))
    return std::move(*named);
  auto parent = HeldFolder::open(path.parent_path());
  if (!parent) return std::nullopt;
  for (const std::string& name : entries_of(*parent)) {
    struct stat st {};
    if (::fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_dev != identity.device || st.st_ino != identity.inode)
      continue;
    if (auto moved = HeldFolder::open_in(*parent, name); moved && has_identity(*moved, identity))
      return std::move(*moved);
  }
  return std::nullopt;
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

bool is_recorded_partial_name(std::string_view name) {
  // ".<uuid>.partial" at the end, after "." alone or after ".<name>".
  constexpr std::size_t kTail = 1 + kUuidLength + kPartialSuffix.size();
  if (name.size() < kTail || name.front() != '.' || !name.ends_with(kPartialSuffix)) return false;
  std::string_view tail = name.substr(name.size() - kTail);
  if (tail.front() != '.' || !is_uuid_text(tail.substr(1, kUuidLength))) return false;
  return name.size() == kTail || name.size() > kTail + 1;
}

bool is_partial_file_name(const std::string& name) {
  std::string_view n = name;
  if (is_recorded_partial_name(n)) return true;
  return n.size() > 7 && is_recorded_partial_name(n.substr(0, n.size() - 7)) &&
         is_sibling_of(n, n.substr(0, n.size() - 7));
}

std::size_t remove_abandoned_partial_files(const HeldFolder& folder) {
  std::size_t removed = 0;
  for (const std::string& name : entries_of(folder))
    if (is_recorded_partial_name(name) && remove_if_abandoned(folder, name) == 0) ++removed;
  return removed;
}

std::expected<PartialFileLedger::Entry, std::string> PartialFileLedger::record(
    const HeldFolder& folder, const std::string& name) const {
  std::error_code ec = make_private_directories(folder_);
  if (ec) return std::unexpected(ec.message());
  fs::path absolute = fs::absolute(folder.path() / name, ec);
  if (ec) return std::unexpected(ec.message());
  // The writer's process id first, for whoever reads the record, then the folder's identity.
  const std::string text =
      fmt::format("{} {} {}\n{}", ::getpid(), folder.device(), folder.inode(), absolute.string());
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
  // The ledger's folder is never reached through a link: records found anywhere else name nothing
  // this application wrote.
  fs::path parent = folder_.parent_path();
  auto above = HeldFolder::open(parent.empty() ? fs::path(".") : parent);
  if (!above) return 0;
  auto ledger = HeldFolder::open_in(*above, folder_.filename().string());
  if (!ledger) return 0;
  std::size_t removed = 0;
  for (const std::string& name : entries_of(*ledger)) {
    if (!is_uuid_text(name)) {
      // A record being written, or one that a run killed while it wrote the record left.
      if (name.ends_with(kPartialSuffix)) (void)remove_if_abandoned(*ledger, name);
      continue;
    }
    // Records of running processes are locked; records of an ended one (or written before the
    // records were locked) are not, and hold the writer's process id and the partial file's path.
    auto record = AbandonedEntry::take(*ledger, name);
    if (!record) {
      // Not a record that can be read (a link, a FIFO), unless it is a living one or gone.
      if (record.error() != EWOULDBLOCK && record.error() != ENOENT)
        ::unlinkat(ledger->fd(), name.c_str(), 0);
      continue;
    }
    const std::string text = read_record(record->fd());
    const std::size_t line = text.find('\n');
    // A NUL byte ends a path for the system: the name judged below would not be the file removed.
    if (line != std::string::npos && text.find('\0', line) == std::string::npos) {
      const FirstLine first = read_first_line(std::string_view(text).substr(0, line));
      fs::path partial(text.substr(line + 1));
      std::string file = partial.filename().string();
      if (first.well_formed && partial.is_absolute() && is_recorded_partial_name(file)) {
        // A record of the process id alone follows its path as it stands.
        auto folder = [&]() -> std::optional<HeldFolder> {
          if (first.folder) return find_folder(partial.parent_path(), *first.folder);
          auto named = HeldFolder::open(partial.parent_path());
          if (!named) return std::nullopt;
          return std::move(*named);
        }();
        if (folder) removed += remove_partial_files(*folder, file);
      }
    }
    std::move(*record).remove();
  }
  return removed;
}

std::expected<void, AtomicWriteError> PartialFileLedger::write_atomically(
    const fs::path& target, std::string_view bytes, unsigned mode, PartialName naming,
    bool replace, bool* target_existed) const {
  if (target_existed != nullptr) *target_existed = false;
  const fs::path partial = partial_sibling_path(target, naming);
  const fs::path where = partial.parent_path().empty() ? fs::path(".") : partial.parent_path();
  auto failed = [&](int number, std::string_view what, std::string_view why) {
    return std::unexpected(AtomicWriteError{AtomicWriteError::Step::Write, number,
                                            fmt::format("{} {}: {}", what, partial.string(), why)});
  };
  auto folder = HeldFolder::open(where);
  if (!folder) return failed(folder.error(), "failed to create", std::strerror(folder.error()));
  const std::string name = partial.filename().string();
  errno = 0;
  auto entry = record(*folder, name);
  if (!entry) return failed(errno != 0 ? errno : EIO, "failed to record", entry.error());
  // The record goes once the write has ended: the partial file is renamed or removed by then.
  return write_file_atomically_in(*folder, target, name, bytes, mode, replace, target_existed);
}

}  // namespace velmora
