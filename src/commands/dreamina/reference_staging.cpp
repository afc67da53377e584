#include "commands/dreamina/reference_staging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "commands/dreamina/cli_locate.hpp"
#include "platform/process/process_tree.hpp"
#include "util/ascii_case.hpp"
#include "util/base64.hpp"
#include "util/private_folders.hpp"
#include "util/time.hpp"
#include "util/url_readers.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

using process::os_error_text;

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates the file exclusively under the first free name of this millisecond and writes it.
std::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& dir,
                                                                 std::string_view extension,
                                                                 std::string_view bytes) {
  auto millis = now_unix_millis();
  for (int attempt = 0; attempt < kMaxStagingNameAttempts; ++attempt) {
    auto name = attempt == 0 ? fmt::format("ref-{}.{}", millis, extension)
                             : fmt::format("ref-{}-{}.{}", millis, attempt, extension);
    auto path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    kPrivateFileMode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("write failed: " + os_error_text(errno));
    }
    auto written = write_all(fd, bytes);
    if (::close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
    if (!written) {
      ::unlink(path.c_str());
      return std::unexpected("write failed: " + written.error());
    }
    return path;
  }
  return std::unexpected("write failed: " + os_error_text(EEXIST));
}

}  // namespace

std::optional<std::filesystem::path> dreamina_staging_dir() {
  namespace fs = std::filesystem;
  constexpr const char* kStaging = "velmora/dreamina-staging";
  if (auto xdg = present_env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
    return fs::path(*xdg) / kStaging;
  if (auto home = present_env("HOME")) return fs::path(*home) / ".local/share" / kStaging;
  if (auto appdata = present_env("APPDATA")) return fs::path(*appdata) / kStaging;
  if (auto local = present_env("LOCALAPPDATA")) return fs::path(*local) / kStaging;
  if (auto profile = present_env("USERPROFILE"))
    return fs::path(*profile) / "AppData/Local" / kStaging;
  return std::nullopt;
}

std::expected<std::string, std::string> decode_base64_standard(std::string_view text) {
  const std::string compact = utf8::without_white_space(text);
  std::string out;
  out.reserve(compact.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int pending = 0;
  for (unsigned char c : compact) {
    if (c == '=') break;
    int value = base64::alphabet_value(static_cast<char>(c));
    if (value < 0) return std::unexpected(fmt::format("unexpected byte 0x{:x}", c));
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xff));
    }
  }
  return out;
}

std::string keep_ascii_alnum(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() == n) break;
    if (is_ascii_alnum(c)) out += c;
  }
  return out;
}

std::expected<std::string, std::string> stage_reference(std::string_view data_url,
                                                        std::string_view extension) {
  // Whatever the header says, the payload is taken as Base64.
  constexpr DataUrlRule kRule{.prefix = DataUrlRule::Prefix::First,
                              .marker = DataUrlRule::Marker::Unread};
  auto url = read_data_url(data_url, kRule);
  if (!url && url.error() == DataUrlFault::NotDataUrl) return std::unexpected("not a data URL");
  if (!url) return std::unexpected("invalid data URL");
  auto bytes = decode_base64_standard(url->payload);
  if (!bytes) return std::unexpected("base64 decode failed: " + bytes.error());
  auto dir = dreamina_staging_dir();
  if (!dir) return std::unexpected("HOME not set");
  std::error_code ec = make_private_directories(*dir);
  if (ec) return std::unexpected("mkdir failed: " + os_error_text(ec.value()));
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
  auto kept = keep_ascii_alnum(extension.value_or("bin"), kMaxStagedExtensionChars);
  if (kept.empty()) kept = "bin";
  auto path = stage_reference(data_url, kept);
  if (!path) return fail(std::move(path.error()));
  return Json(std::move(*path));
}

}  // namespace velmora::dreamina
