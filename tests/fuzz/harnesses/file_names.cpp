// The names that the page turns into file names: the stem of a name the user typed
// (resolve_desired_file_stem, through sanitize_file_stem) and the free path for it beside the
// entries already in a folder (unique_file_path), as a rename puts them together. The input holds
// three parts, parted by "\n%%\n":
//
//   <entries already in the folder, a line each>  <extension of the renamed file>  <desired name>
//
// An entry line names a file; "d " before the name makes it a folder and "l " a link to nothing.
// "*" names the wanted name itself and "*<n>" its n-th numbered sibling, which the fuzzer could not
// spell out otherwise.
//
// The stem holds no separator, control or forbidden character and no dot at either end, and is
// never a name of the content store (32 hexadecimal digits), with the extension or without it. The path stays directly in the folder, is the wanted path when
// that is free and else a numbered sibling of it, and no file (link followed) is ever found there.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "commands/image/media/file_names.hpp"
#include "commands/image/media/friendly_names.hpp"
#include "commands/project_state/image_cleanup.hpp"
#include "support/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr std::string_view kFriendly = "genimg_20250101_0001";
// Enough entries to take a wanted name and a run of its siblings, far fewer than the candidates
// unique_file_path tries, so that a free name always exists.
constexpr int kMaxEntries = 64;
constexpr int kMaxSibling = 64;

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool exists_at_all(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A name that stands for one entry of a folder.
bool is_single_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// "<stem>-<n>.<ext>" as the free-name search spells a sibling of `name`.
std::string sibling(std::string_view name, int n) {
  std::string stem(name), extension = "png";
  if (name != "..")
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
      stem = std::string(name.substr(0, dot));
      extension = std::string(name.substr(dot + 1));
    }
  return stem + "-" + std::to_string(n) + "." + extension;
}

void check_stem(const std::string& stem) {
  fuzz::check(!stem.empty(), "an empty stem");
  fuzz::check(stem.size() <= media::kMaxFileStemBytes + 2, "a stem past its length", stem);
  for (unsigned char c : stem)
    fuzz::check(
        c >= 0x20 && c != 0x7f &&
            std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) == std::string_view::npos,
        "a stem holds a character no file name may", stem);
  fuzz::check(stem.front() != '.' && stem.back() != '.', "a stem with a dot at its end", stem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::string_view entries = input.until(fuzz::kPartSeparator);
  std::string extension(input.until(fuzz::kPartSeparator));
  const std::string_view desired = input.rest();
  // The extension of a file that exists: one name's text after its last dot.
  std::erase_if(extension, [](char c) { return c == '/' || c == '.' || c == '\0'; });
  if (extension.size() > 32) extension.resize(32);

  check_stem(media::sanitize_file_stem(desired));
  const std::string stem = media::resolve_desired_file_stem(desired, std::string(kFriendly));
  check_stem(stem);
  const std::string wanted = extension.empty() ? stem : stem + "." + extension;
  fuzz::check(!project_state::is_managed_image_name(fs::path(stem)) &&
                  !project_state::is_managed_image_name(fs::path(wanted)),
              "a rename would take a name of the content store", wanted);

  const fs::path folder = fuzz::memory_folder() / "names";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  int made = 0;
  for (std::size_t at = 0; at <= entries.size() && made < kMaxEntries;) {
    std::size_t end = entries.find('\n', at);
    if (end == std::string_view::npos) end = entries.size();
    std::string_view line = entries.substr(at, end - at);
    at = end + 1;
    char kind = 'f';
    if (line.size() > 2 && line[1] == ' ' && (line[0] == 'd' || line[0] == 'l')) {
      kind = line[0];
      line.remove_prefix(2);
    }
    std::string name(line);
    if (line == "*") name = wanted;
    if (line.size() > 1 && line.size() <= 3 && line[0] == '*' &&
        line.find_first_not_of("0123456789", 1) == std::string_view::npos)
      name = sibling(wanted, std::stoi(std::string(line.substr(1))) % kMaxSibling + 1);
    if (!is_single_name(name)) continue;
    const fs::path entry = folder / name;
    if (exists_at_all(entry)) continue;
    if (kind == 'd')
      fs::create_directory(entry, ec);
    else if (kind == 'l')
      fs::create_symlink(folder / "nothing here", entry, ec);
    else
      std::ofstream(entry) << "x";
    ++made;
  }

  const fs::path target = folder / wanted;
  const fs::path chosen = media::unique_file_path(target);
  fuzz::check(chosen.parent_path() == folder, "the path left its folder", chosen.string());
  const std::string chosen_name = chosen.filename().string();
  fuzz::check(is_single_name(chosen_name), "the path names no entry of its folder", chosen_name);
  fuzz::check(!exists_following_links(chosen), "the path is taken", chosen_name);
  fuzz::check(!project_state::is_managed_image_name(chosen.filename()),
              "the path is a name of the content store", chosen_name);
  if (!exists_following_links(target)) {
    fuzz::check(chosen == target, "a free wanted path was not taken", chosen_name);
  } else {
    bool numbered = false;
    for (int n = 1; n <= made + 1 && !numbered; ++n) numbered = chosen_name == sibling(wanted, n);
    fuzz::check(numbered, "a taken path gave no numbered sibling of it", chosen_name);
  }
  return 0;
}
