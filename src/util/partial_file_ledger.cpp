#include "util/partial_file_ledger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/named_file.hpp"
#include "util/private_folders.hpp"
#include "util/uuid.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kUuidLength = 36;
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::uint64_t kMaxRecordBytes = 4096;

bool is_uuid_text(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Removes a regular file (never a folder, never what a link points at).
bool remove_regular_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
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

PartialFileLedger::Entry::~Entry() {
  if (!record_.empty()) ::unlink(record_.c_str());
}

std::expected<PartialFileLedger::Entry, std::string> PartialFileLedger::record(
    const fs::path& partial) const {
  std::error_code ec = make_private_directories(folder_);
  if (ec) return std::unexpected(ec.message());
  fs::path record = folder_ / new_uuid_v4();
  fs::path absolute = fs::absolute(partial, ec);
  if (ec) return std::unexpected(ec.message());
  // The writer's process id first: a sweep leaves the records of its own process alone.
  std::string text = std::to_string(::getpid()) + "\n" + absolute.string();
  if (auto written = write_file_atomically(record, text, kPrivateFileMode); !written)
    return std::unexpected(written.error());
  return Entry(std::move(record));
}

std::size_t PartialFileLedger::sweep() const {
  std::size_t removed = 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder_, ec))) return 0;
  for (fs::directory_iterator it(folder_, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path record = it->path();
    if (!is_uuid_text(record.filename().string())) {
      // A record's own partial sibling, left by a run killed while it wrote the record.
      if (record.filename().string().ends_with(kPartialSuffix)) remove_regular_file(record);
      continue;
    }
    auto text = read_named_file(record, kMaxRecordBytes);
    std::size_t line = text ? text->find('\n') : std::string::npos;
    if (line != std::string::npos && text->substr(0, line) == std::to_string(::getpid())) continue;
    if (line != std::string::npos) {
      fs::path partial(text->substr(line + 1));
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
  }
  return removed;
}

}  // namespace velmora
