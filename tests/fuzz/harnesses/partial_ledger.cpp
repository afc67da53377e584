// The sweep of the partial-file ledger over records that a killed run (or anything else) left in
// its folder: the input is the records, each after "\n%%\n"; a record's first byte chooses what
// it is in the ledger's folder (a record under a record's name, a record still being written, a
// link or a folder under a record's name, a file of another name) and the rest is its text, in
// which "$ROOT" is the harness's folder (in memory where the system has a memory folder) and
// "$ID(user)", "$ID(moved)" and "$ID(other)" are the device and inode of those folders in it. That
// folder holds a user's folder with a file to keep, partial files (one named after its target)
// and their siblings, and things named like partial files that are not (a link, a folder,
// upper-case letters), and a partial file that a live writer still records; beside it a folder
// that was renamed ("moved", once "gone"), another folder, and a link "swapped" to that other
// folder in the place of a folder that was moved away, each with a partial file of the same name.
//
// Whatever the records say, the sweep removes only regular files named as partial files (no
// link, its target or a folder), each the file a record names or a sibling the archive writer
// made of it, never the live writer's file or record, and counts what it removed. A record that
// names its folder's identity ("<pid> <device> <inode>" on its first line) has its file removed
// only from a folder of that identity, which is the folder its path names or one beside it (in
// the path's parent): never from another folder that answers to its path. A record of the process
// id alone has its path followed as it stands.
//
// And the sweep does its work: every record of an ended process (each but the live writer's) is
// gone afterwards, and so is the partial file that a well-formed record names, from the folder
// the record names as the rules above find it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fuzz_support.hpp"
#include "util/limits.hpp"
#include "util/partial_file_ledger.hpp"
#include "util/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr std::string_view kPartial = ".0b6e3a52-5c1f-4d2a-9e47-2f8d1c3b9a01.partial";
constexpr std::string_view kLinked = ".1c7f4b63-6d20-4e3b-8f58-3a9e2d4c0b12.partial";
constexpr std::string_view kFolder = ".2d805c74-7e31-4f4c-9069-4baf3e5d1c23.partial";
constexpr std::string_view kUpper = ".3E916D85-8F42-4A5D-A17A-5CB04F6E2D34.partial";
constexpr std::string_view kLive = ".4fa27e96-9053-4b6e-b28b-6dc15a7f3e45.partial";
constexpr std::string_view kTargeted = ".keep.txt.5ab38fa7-a164-4c7f-839c-7ed26b804f56.partial";

std::string record_name(std::size_t i) {
  char name[40];
  std::snprintf(name, sizeof name, "00000000-0000-4000-8000-%012zx", i);
  return name;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fuzz::fail("a fixture file cannot be written", path.native());
}

bool is_there(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Identity {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

std::string identity_text(const fs::path& folder) {
  auto id = identity_of(folder);
  if (!id) fuzz::fail("a fixture folder is missing", folder.native());
  return std::to_string(id->device) + " " + std::to_string(id->inode);
}

// A file a record names: its name and the folders it may be removed from, as the system finds
// them before the sweep: the folder its path names, or for a record with the folder's identity,
// that folder or the one of that identity beside it.
struct Named {
  std::string name;
  std::optional<Identity> identity;  // nothing for a record of the process id alone
  fs::path folder;                   // the recorded folder, resolved
  fs::path parent;                   // its parent, resolved
};

// A decimal number of 64 bits, as a record writes it.
std::optional<std::uint64_t> decimal(std::string_view word) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The first line: "<pid>", or "<pid> <device> <inode>"; nothing for any other.
std::optional<std::optional<Identity>> first_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t blank; (blank = line.find(' ', start)) != std::string_view::npos;
       start = blank + 1)
    words.emplace_back(line.substr(start, blank - start));
  words.emplace_back(line.substr(start));
  for (const auto& word : words)
    if (!decimal(word)) return std::nullopt;
  if (words.size() == 1) return std::optional<Identity>();
  if (words.size() != 3) return std::nullopt;
  return std::optional<Identity>(Identity{*decimal(words[1]), *decimal(words[2])});
}

std::optional<Named> named_by(std::string_view text) {
  auto line = text.find('\n');
  if (line == std::string_view::npos) return std::nullopt;
  auto first = first_line(text.substr(0, line));
  if (!first) return std::nullopt;
  fs::path path(std::string(text.substr(line + 1)));
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  fs::path parent = fs::weakly_canonical(path.parent_path().parent_path(), ec);
  if (ec) return std::nullopt;
  return Named{path.filename().string(), *first, folder, parent};
}

bool is_directory(const fs::path& path, struct stat& st, bool follow) {
  return (follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 &&
         S_ISDIR(st.st_mode);
}

// The regular file that a sweep must remove for the record `text` (read as the sweep reads it):
// its partial file in the folder its path names (links followed), or for a record with the
// folder's identity, in the folder of that identity, which is the one its path names or one
// beside it. Nothing for a record that is not well-formed or whose file is not there.
std::optional<fs::path> to_be_removed(std::string_view text) {
  text = text.substr(0, velmora::kMaxLedgerRecordBytes);
  auto line = text.find('\n');
  if (line == std::string_view::npos || text.find('\0', line) != std::string_view::npos)
    return std::nullopt;
  auto first = first_line(text.substr(0, line));
  fs::path path(std::string(text.substr(line + 1)));
  const std::string name = path.filename().string();
  if (!first || !path.is_absolute() || !is_recorded_partial_name(name)) return std::nullopt;
  std::optional<fs::path> folder;
  struct stat st {};
  const fs::path named = path.parent_path();
  if (is_directory(named, st, true) &&
      (!*first || Identity{st.st_dev, st.st_ino} == **first)) {
    folder = named;
  } else if (*first) {
    std::error_code ec;
    for (fs::directory_iterator it(named.parent_path(), ec), end; !ec && it != end;
         it.increment(ec))
      if (is_directory(it->path(), st, false) && Identity{st.st_dev, st.st_ino} == **first)
        folder = it->path();
  }
  if (!folder) return std::nullopt;
  if (::lstat((*folder / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *folder / name;
}

// The file a record names, or an archive writer's sibling of it (".XXXXXX" added), in a folder
// the record allows (`folders`: the identity of each folder as it was before the sweep).
bool is_named(const fs::path& path, const std::vector<Named>& named,
              const std::map<fs::path, Identity>& folders) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  std::string name = path.filename().string();
  for (const auto& n : named) {
    if (!name.starts_with(n.name) ||
        (name.size() != n.name.size() && name.size() != n.name.size() + 7))
      continue;
    if (!n.identity) {
      if (folder == n.folder) return true;
      continue;
    }
    auto id = folders.find(path.parent_path());
    if (id != folders.end() && id->second == *n.identity &&
        (folder == n.folder || folder.parent_path() == n.parent))
      return true;
  }
  return false;
}

struct Entry {
  bool regular = false;
  bool link = false;
};

// Every entry below `root`, never through a link.
std::map<fs::path, Entry> listing(const fs::path& root) {
  std::map<fs::path, Entry> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto status = it->symlink_status();
    entries[it->path()] = {fs::is_regular_file(status), fs::is_symlink(status)};
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = fuzz::memory_folder() / "ledger";
  std::error_code ec;
  fs::remove_all(root, ec);
  const fs::path records = root / "records", user = root / "user";
  fs::create_directories(user);
  write_file(user / "keep.txt", "the user's file");
  write_file(user / kPartial, "partial");
  write_file(user / (std::string(kPartial) + ".a1B2c3"), "archive sibling");
  write_file(user / (std::string(kPartial) + ".toolong1"), "not a sibling");
  fs::create_symlink(user / "keep.txt", user / kLinked);
  fs::create_directories(user / kFolder);
  write_file(user / kFolder / "inside.txt", "in a folder named like a partial file");
  write_file(user / kUpper, "upper-case");
  write_file(user / kTargeted, "partial, named after its target");

  // A folder renamed beside its old name, another folder, and a link to the other one in the
  // place of a folder that was moved away.
  const fs::path moved = root / "moved", other = root / "other", swapped = root / "swapped";
  for (const fs::path& folder : {moved, other}) {
    fs::create_directories(folder);
    write_file(folder / kPartial, "partial");
    write_file(folder / (std::string(kPartial) + ".d4E5f6"), "archive sibling");
  }
  fs::create_directory_symlink(other, swapped);

  PartialFileLedger ledger(records);
  auto held = HeldFolder::open(user);
  if (!held) fuzz::fail("the live writer cannot hold its folder", user.native());
  auto live = ledger.record(*held, std::string(kLive));
  if (!live) fuzz::fail("the live writer cannot record its file", live.error());
  write_file(user / kLive, "being written");
  const auto live_records = listing(records);

  fuzz::Cursor input(fuzz::as_text(data, size));
  std::size_t n = 0;
  bool names_live = false;
  std::vector<Named> named;
  std::vector<fs::path> removable;
  for (std::string_view part : input.parts(fuzz::kPartSeparator)) {
    fuzz::Cursor record(part);
    const std::uint8_t kind = record.byte() % 5;
    const std::string text =
        fuzz::replace_each(record.rest(), {{"$ROOT", root.native()},
                                           {"$ID(user)", identity_text(user)},
                                           {"$ID(moved)", identity_text(moved)},
                                           {"$ID(other)", identity_text(other)}});
    names_live = names_live || text.find(kLive.substr(1, 36)) != std::string::npos;
    const std::string name = record_name(n++);
    switch (kind) {
      case 0:
        write_file(records / name, text);
        if (auto file = named_by(text)) named.push_back(*file);
        if (auto file = to_be_removed(text)) removable.push_back(*file);
        break;
      case 1:
        write_file(records / ("." + name + ".partial"), text);
        break;
      case 2:
        fs::create_symlink(user / "keep.txt", records / name, ec);
        break;
      case 3:
        fs::create_directories(records / name, ec);
        write_file(records / name / "inner", text);
        break;
      default:
        write_file(records / ("notes-" + name), text);
        break;
    }
  }

  const auto before = listing(root);
  std::map<fs::path, Identity> folders;
  for (const auto& [path, entry] : before)
    if (auto id = identity_of(path.parent_path())) folders.emplace(path.parent_path(), *id);
  const std::size_t removed = ledger.sweep();
  const auto after = listing(root);

  std::size_t gone_partials = 0;
  for (const auto& [path, entry] : before) {
    if (after.contains(path)) continue;
    if (path.parent_path() == records) {
      // The ledger's own folder: records and records being written, never another file.
      std::string name = path.filename().string();
      fuzz::check(!name.starts_with("notes-"),
                  "the sweep removed a file of the ledger's folder that is no record", name);
      continue;
    }
    fuzz::check(entry.regular && !entry.link, "the sweep removed what is not a regular file",
                path.native());
    fuzz::check(is_partial_file_name(path.filename().string()),
                "the sweep removed a file not named as a partial file", path.native());
    fuzz::check(is_named(path, named, folders),
                "the sweep removed a file that no record names in that folder", path.native());
    ++gone_partials;
  }
  fuzz::check(removed == gone_partials, "the sweep counts other files than it removed");
  fuzz::check(is_there(user / "keep.txt") && is_there(user / kFolder / "inside.txt"),
              "the sweep removed the user's files");
  for (const fs::path& file : removable)
    fuzz::check(!is_there(file), "the sweep left the partial file of a well-formed record",
                file.native());
  for (const auto& [path, entry] : before) {
    // A record, or a record being written, under the ledger's names (a folder there is none).
    const std::string name = path.filename().string();
    const bool record = is_uuid_text(name) || (name.size() == 45 && name.ends_with(".partial") &&
                                               is_uuid_text(std::string_view(name).substr(1, 36)));
    if (path.parent_path() == records && record && !live_records.contains(path) &&
        (entry.regular || entry.link))
      fuzz::check(!is_there(path), "the sweep left a record of an ended process", name);
  }
  if (!names_live) {
    fuzz::check(is_there(user / kLive), "the sweep removed a live writer's file");
    for (const auto& [path, entry] : live_records)
      fuzz::check(is_there(path), "the sweep removed a live writer's record", path.native());
  }
  return 0;
}
