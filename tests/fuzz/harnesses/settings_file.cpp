// The settings backup files, read at a path the page names (read_portability_text_file) and
// written there (write_portability_text_file).
//
// The input's first byte chooses what the path names, inside a folder of its own: a file that
// holds the rest of the input; that file grown past the 16 MiB limit (by a hole at its end, so
// nothing is read); a FIFO that no program writes to; a folder; or the rest of the input itself
// as a name in a folder of its own ("/" read as "_").
//
// A file is read exactly when it holds UTF-8, as its text, and is refused otherwise with
// "read-failed:stream did not contain valid UTF-8"; past the limit it is refused as too large, a
// FIFO and a folder are refused at once, and a name that holds a NUL byte or is too long for the
// system is refused in those words, by the read and the write alike. A text written (the page
// sends texts, so UTF-8) reads back as it was written, and no partial file stays beside it.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/portability/settings_files.hpp"
#include "support/fuzz_app.hpp"
#include "support/fuzz_support.hpp"
#include "util/path_limit.hpp"
#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

enum class Target { File, Grown, Fifo, Folder, Named };
constexpr Target kTargets[] = {Target::File, Target::Grown, Target::Fifo, Target::Folder,
                               Target::Named};

// In memory, the files and the application's own (its record of partial files): every write is
// synced.
fuzz::FuzzApp& settings_app() {
  static fuzz::FuzzApp* made = nullptr;
  if (made == nullptr) {
    made = new fuzz::FuzzApp(fuzz::memory_folder() / "app");
    std::atexit([] { delete made; });
  }
  return *made;
}

const fs::path& folder() {
  static const fs::path made = [] {
    const fs::path path = fuzz::memory_folder() / "settings";
    fs::create_directories(path / "folder");
    fs::create_directories(path / "named");
    fs::create_directories(path / "written");
    fuzz::check(::mkfifo((path / "fifo").c_str(), 0600) == 0, "no FIFO");
    return path;
  }();
  return made;
}

void write_file(const fs::path& path, std::string_view bytes, bool grown) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (grown) fs::resize_file(path, kMaxSettingsFileBytes + 1);
}

std::string text_of(const CommandResult& result) {
  const Json& value = result ? *result : result.error().value;
  fuzz::check(value.is_string(), "a reply that is not a text", dump_json(value));
  return value.get<std::string>();
}

// A name the system cannot take is refused in its words by the read and the write alike.
void check_refused_name(const std::string& name) {
  const auto fault = path_text_fault(name);
  if (!fault) return;
  const auto read = read_portability_text_file(name);
  fuzz::check(!read && text_of(read) == "read-failed:" + path_fault_text(*fault),
              "a name the system cannot take is read", text_of(read));
  const auto written = write_portability_text_file(name, "x", settings_app());
  fuzz::check(!written && text_of(written) == "write-failed:" + path_fault_text(*fault),
              "a name the system cannot take is written", text_of(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  const Target target = kTargets[input.byte() % std::size(kTargets)];
  const std::string_view bytes = input.rest();

  std::string path;
  switch (target) {
    case Target::File:
    case Target::Grown:
      path = (folder() / "file.json").string();
      write_file(path, bytes, target == Target::Grown);
      break;
    case Target::Fifo:
      path = (folder() / "fifo").string();
      break;
    case Target::Folder:
      path = (folder() / "folder").string();
      break;
    case Target::Named:
      // One name: a "/" would reach the files of the other targets.
      path = (folder() / "named").string() + "/" + fuzz::replace_all(bytes, "/", "_");
      check_refused_name(path);
      break;
  }
  const auto read = read_portability_text_file(path);
  const std::string reply = text_of(read);
  if (target == Target::File) {
    if (utf8::is_valid(bytes))
      fuzz::check(read && reply == bytes, "a UTF-8 file is not read as its text", reply);
    else
      fuzz::check(!read && reply == "read-failed:stream did not contain valid UTF-8",
                  "a file that is not UTF-8 is read", reply);
  } else if (target == Target::Grown) {
    fuzz::check(!read && reply == "size-limit:settings file is too large",
                "a file past the limit is read", reply);
  } else {
    fuzz::check(!read && reply.starts_with("read-failed:"), "what is no file is read", reply);
  }

  // The write, of a text, reads back.
  if (!utf8::is_valid(bytes)) return 0;
  const fs::path written = folder() / "written" / "settings.json";
  const auto wrote = write_portability_text_file(written.string(), std::string(bytes),
                                                 settings_app());
  if (!wrote) fuzz::fail("a text is not written", text_of(wrote));
  const auto again = read_portability_text_file(written.string());
  fuzz::check(again && text_of(again) == bytes, "a written text reads back as another");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(written.parent_path())) ++entries;
  fuzz::check(entries == 1, "a partial file stays beside the written one");
  return 0;
}
