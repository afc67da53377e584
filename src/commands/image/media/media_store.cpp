#include "commands/image/media/media_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "commands/image/media/media_types.hpp"
#include "util/ascii_case.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/file_stamp.hpp"
#include "util/partial_file_ledger.hpp"
#include "util/private_folders.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

bool is_safe_extension(std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxStoredExtensionChars) return false;
  for (char c : extension)
    if (!is_ascii_alnum(c)) return false;
  return true;
}

std::expected<std::filesystem::path, std::string> resolve_media_dir(AppHandle& app,
                                                                    std::string_view name) {
  auto base = app.paths().app_data_dir();
  if (!base) return std::unexpected("Failed to resolve app data dir: " + base.error());
  std::filesystem::path dir = *base / name;
  std::error_code ec = make_private_directories(dir);
  if (ec) return std::unexpected(fmt::format("Failed to create {} dir: {}", name, ec.message()));
  return dir;
}

}  // namespace

std::string stored_image_extension(std::string_view extension) {
  std::string normalised = normalize_image_extension(extension);
  return is_safe_extension(normalised) ? normalised : "png";
}

std::string stored_video_extension(std::string_view extension) {
  std::string normalised = normalize_video_extension(extension);
  return is_safe_extension(normalised) ? normalised : "mp4";
}

std::size_t sweep_store_partial_files(const std::filesystem::path& app_data_dir) {
  auto data = HeldFolder::open(app_data_dir);
  if (!data) return 0;
  std::size_t removed = remove_abandoned_partial_files(*data);
  // Never through a link: only the store's own folders are swept.
  for (const char* name : {"images", "videos"})
    if (auto folder = HeldFolder::open_in(*data, name))
      removed += remove_abandoned_partial_files(*folder);
  return removed;
}

std::expected<std::filesystem::path, std::string> resolve_images_dir(AppHandle& app) {
  return resolve_media_dir(app, "images");
}

std::expected<std::filesystem::path, std::string> resolve_videos_dir(AppHandle& app) {
  return resolve_media_dir(app, "videos");
}

namespace {

// Whether the open file holds exactly `bytes` from its current offset to its end.
bool holds_exactly(int fd, std::string_view bytes) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return bytes.empty();
    auto got = static_cast<std::size_t>(n);
    if (got > bytes.size() || std::memcmp(buffer, bytes.data(), got) != 0) return false;
    bytes.remove_prefix(got);
  }
}

// Keeps the entry that stands under the content name when it is a regular file holding exactly
// the bytes, and stamps it as stored now (stamp_modified_now), so that the clean-up of
// unreferenced images judges it as young as a file written now. Anything else there (a damaged or
// partial file, a link, which is never followed, or another kind of entry), or a file that cannot
// be stamped, is not kept. Comparing costs a read of no more bytes than have just been hashed.
bool reuse_stored_entry(const std::filesystem::path& path, std::string_view bytes) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != bytes.size())
    return false;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool kept = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<std::uint64_t>(info.st_size) == bytes.size() &&
              holds_exactly(fd, bytes) && stamp_modified_now(fd).has_value();
  ::close(fd);
  return kept;
}

}  // namespace

std::expected<std::string, std::string> store_content(const std::filesystem::path& dir,
                                                      std::string_view bytes,
                                                      std::string_view extension,
                                                      std::string_view failure_prefix) {
  std::filesystem::path path = dir / fmt::format("{}.{}", digest::md5_hex(bytes), extension);
  if (!reuse_stored_entry(path, bytes)) {
    // The new file replaces what stands there in one rename, as a first store writes it; a
    // folder under the name is not replaced, and the store fails.
    auto written = write_file_atomically(path, bytes, kPrivateFileMode);
    if (!written) return std::unexpected(std::string(failure_prefix) + written.error());
  }
  return utf8::decode_lossy(path.string());
}

std::expected<std::string, std::string> persist_generated_image(AppHandle& app,
                                                                std::string_view bytes,
                                                                std::string_view extension) {
  auto dir = resolve_images_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return store_content(*dir, bytes, stored_image_extension(extension),
                       "Failed to persist generated image: ");
}

std::expected<std::string, std::string> persist_generated_video(AppHandle& app,
                                                                std::string_view bytes,
                                                                std::string_view extension) {
  auto dir = resolve_videos_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return store_content(*dir, bytes, stored_video_extension(extension),
                       "Failed to persist generated video: ");
}

}  // namespace velmora::media
