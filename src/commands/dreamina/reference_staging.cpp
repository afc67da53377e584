/*
 * Decodes the payload of a data URL and stores it as a new file in the application's staging
 * folder, answering with the file's path. Both commands go through stage_reference, which decodes
 * first, then opens the folder and lastly writes under a free name. The folder is held open from
 * its checks to the write, so both work on the same folder. Partial files left by an interrupted
 * write are removed by the sweep, which opens the same folders but creates none.
 */
#include "commands/dreamina/reference_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "commands/dreamina/cli_locate.hpp"
#include "platform/process/process_tree.hpp"
#include "util/ascii_case.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/partial_file_ledger.hpp"
#include "util/private_folders.hpp"
#include "util/time.hpp"
#include "util/url_readers.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

using process::os_error_text;

namespace fs = std::filesystem;

constexpr const char* kAppFolderName = "velmora";
// The two names are shared by the staging, the sweep and dreamina_staging_dir, which must all mean
// the same folder.
constexpr const char* kStagingFolderName = "dreamina-staging";

// The folder that the staging folder's own two ("velmora/dreamina-staging") lie in.
std::optional<fs::path> staging_base() {
  // The first usable variable wins. A relative XDG_DATA_HOME is passed over, as it would depend on
  // the working directory. With only HOME=/home/a set, the base is /home/a/.local/share.
  if (auto xdg = present_env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg);
  if (auto home = present_env("HOME")) return fs::path(*home) / ".local/share";
  if (auto appdata = present_env("APPDATA")) return fs::path(*appdata);
  if (auto local = present_env("LOCALAPPDATA")) return fs::path(*local);
  if (auto profile = present_env("USERPROFILE")) return fs::path(*profile) / "AppData/Local";
  return std::nullopt;
}

// The staging folder, made when missing, held open. The user's folder that it lies in may be
// reached through links; the two folders of the application's own below it are not: a link in the
// place of either is refused, so that nothing is staged in whatever folder the link names.
std::expected<HeldFolder, std::string> hold_staging_folder(const fs::path& base) {
  auto failed = [](int number) {
    return std::unexpected("mkdir failed: " + os_error_text(number));
  };
  if (std::error_code ec = make_private_directories(base)) return failed(ec.value());
  auto opened = HeldFolder::open(base);
  if (!opened) return failed(opened.error());
  // Holds the folder reached so far: the base, then the application's folder, then the staging
  // folder. Each inner folder is opened through the one held before it takes its place.
  std::optional<HeldFolder> folder(std::move(*opened));
  for (const char* name : {kAppFolderName, kStagingFolderName}) {
    auto inner = make_private_folder_in(*folder, name);
    if (!inner) {
      // The folder is refused in either case; this look at the entry itself, without following it,
      // only picks the clearer message for a link.
      struct stat info {};
      if (::fstatat(folder->fd(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return std::unexpected(
            fmt::format("mkdir failed: {} is a symbolic link, which is not followed",
                        utf8::decode_lossy((folder->path() / name).native())));
      return failed(inner.error());
    }
    folder.emplace(std::move(*inner));
  }
  return std::move(*folder);
}

// Writes the file under the first free name of this millisecond: through a hidden partial file
// that is moved into place once whole, so that the name never shows a file cut short (by a full
// disk, or by the end of the process).
std::expected<fs::path, std::string> write_new_file(const HeldFolder& dir,
                                                    std::string_view extension,
                                                    std::string_view bytes) {
  // Read once, so that all attempts share the time and differ only in the counter, which ends at
  // 999.
  auto millis = now_unix_millis();
  for (int attempt = 0; attempt < kMaxStagingNameAttempts; ++attempt) {
    auto name = attempt == 0 ? fmt::format("ref-{}.{}", millis, extension)
                             : fmt::format("ref-{}-{}.{}", millis, attempt, extension);
    auto path = dir.path() / name;
    const std::string partial =
        partial_sibling_path(path, PartialName::WithTarget).filename().string();
    // Tells a name already in use from other failures. Only a used name is worth another attempt;
    // a full disk would fail under the next name as well.
    bool taken = false;
    auto written =
        write_file_atomically_in(dir, path, partial, bytes, kPrivateFileMode, false, &taken);
    if (written) return path;
    if (!taken)
      return std::unexpected("write failed: " + os_error_text(written.error().error_number));
  }
  return std::unexpected("write failed: " + os_error_text(EEXIST));
}

}  // namespace

// Gives 0 when no base is known or one of the folders cannot be opened, so it can run before
// anything was ever staged.
std::size_t sweep_staging_partial_files() {
  auto base = staging_base();
  if (!base) return 0;
  auto above = HeldFolder::open(*base);
  if (!above) return 0;
  auto app = HeldFolder::open_in(*above, kAppFolderName);
  if (!app) return 0;
  auto staging = HeldFolder::open_in(*app, kStagingFolderName);
  if (!staging) return 0;
  return remove_abandoned_partial_files(*staging);
}

// Only builds the path; the folder need not exist yet.
std::optional<std::filesystem::path> dreamina_staging_dir() {
  auto base = staging_base();
  if (!base) return std::nullopt;
  return *base / kAppFolderName / kStagingFolderName;
}

// Each character adds six bits, and a byte is written as soon as eight are waiting. "TQ==" gives
// 12 bits: the byte "M" and four left over, which are dropped. Reading stops at the first "=", and
// text without padding decodes the same way.
std::expected<std::string, std::string> decode_base64_standard(std::string_view text) {
  const std::string compact = utf8::without_white_space(text);
  std::string out;
  // Four characters make three bytes, and the extra three cover an unfinished last group.
  out.reserve(compact.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int pending = 0;
  for (unsigned char c : compact) {
    if (c == '=') break;
    int value = base64::alphabet_value(static_cast<char>(c));
    if (value < 0) return std::unexpected(fmt::format("unexpected byte 0x{:x}", c));
    // Bits already written move up and fall out of the unsigned value without harm. At most 12 of
    // its low bits are ever waiting.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xff));
    }
  }
  return out;
}

// Dropping dots and slashes keeps the result a plain part of a file name: "../a.jpeg" becomes
// "ajpeg".
std::string keep_ascii_alnum(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() == n) break;
    if (is_ascii_alnum(c)) out += c;
  }
  return out;
}

// The extension goes into the file name as it is, so callers must pass a fixed one or one reduced
// by keep_ascii_alnum.
std::expected<std::string, std::string> stage_reference(std::string_view data_url,
                                                        std::string_view extension) {
  // Whatever the header says, the payload is taken as Base64.
  constexpr DataUrlRule kRule{.prefix = DataUrlRule::Prefix::First,
                              .marker = DataUrlRule::Marker::Unread};
  auto url = read_data_url(data_url, kRule);
  if (!url && url.error() == DataUrlFault::NotDataUrl) return std::unexpected("not a data URL");
  if (!url) return std::unexpected("invalid data URL");
  // Decoding comes before any work on the disk, so a bad payload leaves neither a folder nor a
  // file behind.
  auto bytes = decode_base64_standard(url->payload);
  if (!bytes) return std::unexpected("base64 decode failed: " + bytes.error());
  auto base = staging_base();
  if (!base) return std::unexpected("HOME not set");
  auto dir = hold_staging_folder(*base);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto path = write_new_file(*dir, extension, *bytes);
  if (!path) return std::unexpected(std::move(path.error()));
  return utf8::decode_lossy(path->string());
}

CommandResult dreamina_stage_reference_image(std::string data_url) {
  auto path = stage_reference(data_url, "png");
  if (!path) return fail(std::move(path.error()));
  return Json(std::move(*path));
}

CommandResult dreamina_stage_reference_media(std::string data_url,
                                             std::optional<std::string> extension) {
  // An absent extension becomes "bin" here. One without letters or digits, such as "...", is
  // reduced to nothing and gets "bin" on the next line, so the name never ends in a bare dot.
  auto kept = keep_ascii_alnum(extension.value_or("bin"), kMaxStagedExtensionChars);
  if (kept.empty()) kept = "bin";
  auto path = stage_reference(data_url, kept);
  if (!path) return fail(std::move(path.error()));
  return Json(std::move(*path));
}

}  // namespace velmora::dreamina
