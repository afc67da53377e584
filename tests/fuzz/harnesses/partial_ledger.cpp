// The sweep of the partial-file ledger over records that a killed run (or anything else) left in
// its folder: the input is the records, each after "\n%%\n"; a record's first byte chooses what
// it is in the ledger's folder (a record under a record's name, a record still being written, a
// link or a folder under a record's name, a file of another name) and the rest is its text, in
// which "$ROOT" is the harness's folder. That folder holds a user's folder with a file to keep,
// partial files and their siblings, and things named like partial files that are not (a link, a
// folder, upper-case letters), and a partial file that a live writer still records.
//
// Whatever the records say, the sweep removes only regular files named as partial files (no
// link, its target or a folder), each the file a record names or a sibling the archive writer
// made of it, never the live writer's file or record, and counts what it removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fuzz_support.hpp"
#include "util/partial_file_ledger.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr std::string_view kPartial = ".0b6e3a52-5c1f-4d2a-9e47-2f8d1c3b9a01.partial";
constexpr std::string_view kLinked = ".1c7f4b63-6d20-4e3b-8f58-3a9e2d4c0b12.partial";
constexpr std::string_view kFolder = ".2d805c74-7e31-4f4c-9069-4baf3e5d1c23.partial";
constexpr std::string_view kUpper = ".3E916D85-8F42-4A5D-A17A-5CB04F6E2D34.partial";
constexpr std::string_view kLive = ".4fa27e96-9053-4b6e-b28b-6dc15a7f3e45.partial";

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

// A file a record names: its folder (as the system finds it) and its name.
struct Named {
  fs::path folder;
  std::string name;
};

std::optional<Named> named_by(std::string_view text) {
  auto line = text.find('\n');
  if (line == std::string_view::npos) return std::nullopt;
  fs::path path(std::string(text.substr(line + 1)));
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return std::nullopt;
  return Named{folder, path.filename().string()};
}

// The file a record names, or an archive writer's sibling of it (".XXXXXX" added).
bool is_named(const fs::path& path, const std::vector<Named>& named) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  std::string name = path.filename().string();
  for (const auto& n : named)
    if (!ec && folder == n.folder && name.starts_with(n.name) &&
        (name.size() == n.name.size() || name.size() == n.name.size() + 7))
      return true;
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
  const fs::path root = fuzz::scratch_folder() / "ledger";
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

  PartialFileLedger ledger(records);
  auto live = ledger.record(user / kLive);
  if (!live) fuzz::fail("the live writer cannot record its file", live.error());
  write_file(user / kLive, "being written");
  const auto live_records = listing(records);

  fuzz::Cursor input(fuzz::as_text(data, size));
  std::size_t n = 0;
  bool names_live = false;
  std::vector<Named> named;
  for (std::string_view part : input.parts(fuzz::kPartSeparator)) {
    fuzz::Cursor record(part);
    const std::uint8_t kind = record.byte() % 5;
    const std::string text = fuzz::replace_all(record.rest(), "$ROOT", root.native());
    names_live = names_live || text.find(kLive.substr(1, 36)) != std::string::npos;
    const std::string name = record_name(n++);
    switch (kind) {
      case 0:
        write_file(records / name, text);
        if (auto file = named_by(text)) named.push_back(*file);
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
    fuzz::check(is_named(path, named), "the sweep removed a file that no record names",
                path.native());
    ++gone_partials;
  }
  fuzz::check(removed == gone_partials, "the sweep counts other files than it removed");
  fuzz::check(is_there(user / "keep.txt") && is_there(user / kFolder / "inside.txt"),
              "the sweep removed the user's files");
  if (!names_live) {
    fuzz::check(is_there(user / kLive), "the sweep removed a live writer's file");
    for (const auto& [path, entry] : live_records)
      fuzz::check(is_there(path), "the sweep removed a live writer's record", path.native());
  }
  return 0;
}
