// The per-user folders as user-dirs.dirs names them: the input is the file (in the configuration
// folder of a home inside the scratch folder). Whatever it holds, a folder it names is an
// absolute path other than the home, and the three readings of it agree: the entry itself, the
// folder with its fallback, and the folders the save commands see (where an entry that switches a
// folder off leaves it unresolved).
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "platform/user_folders.hpp"
#include "support/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

const fs::path& home() {
  static const fs::path path = [] {
    fs::path home = fuzz::scratch_folder() / "home";
    fs::create_directories(home / ".config");
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    return home;
  }();
  return path;
}

// The folder a path names, however it is written ("/a/b/", "/a/./b", "/a/c/../b").
fs::path folder_of(const fs::path& path) {
  fs::path folder = path.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

void check_folder(std::string_view name, std::string_view fallback,
                  const std::optional<fs::path>& known) {
  auto entry = folders::user_dirs_entry(name);
  auto folder = folders::user_dir(name, fallback);
  fuzz::check(folder.has_value(), "a folder with a home is not resolved", name);
  if (!entry) {
    fuzz::check(*folder == home() / fallback, "a folder without an entry is not the fallback", name);
  } else if (entry->empty()) {
    fuzz::check(*folder == home() / fallback, "a switched-off folder is not the fallback", name);
  } else {
    fuzz::check(entry->is_absolute(), "an entry names a relative folder", entry->native());
    fuzz::check(folder_of(*entry) != folder_of(home()),
                "an entry names the home folder", entry->native());
    fuzz::check(*folder == *entry, "the folder is not its entry", name);
  }
  if (name == "DOWNLOAD" || name == "DESKTOP") {
    if (entry && entry->empty())
      fuzz::check(!known, "the save commands see a switched-off folder", name);
    else
      fuzz::check(known == folder, "the save commands see another folder", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = home();
  {
    std::ofstream out(root / ".config" / "user-dirs.dirs", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto known = folders::known_user_folders();
  fuzz::check(known.profile == root, "the profile is not the home");
  check_folder("DOWNLOAD", "Downloads", known.downloads);
  check_folder("DESKTOP", "Desktop", known.desktop);
  check_folder("DOCUMENTS", "Documents", std::nullopt);
  fuzz::check(folders::downloads_dir() == folders::user_dir("DOWNLOAD", "Downloads"),
              "the downloads folder is not the DOWNLOAD folder");
  return 0;
}
