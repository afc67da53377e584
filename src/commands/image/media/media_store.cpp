#include "commands/image/media/media_store.hpp"

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/app_handle.hpp"
#include "commands/image/media/media_types.hpp"
#include "util/ascii_case.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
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

std::expected<std::filesystem::path, std::string> resolve_images_dir(AppHandle& app) {
  return resolve_media_dir(app, "images");
}

std::expected<std::filesystem::path, std::string> resolve_videos_dir(AppHandle& app) {
  return resolve_media_dir(app, "videos");
}

std::expected<std::string, std::string> store_content(const std::filesystem::path& dir,
                                                      std::string_view bytes,
                                                      std::string_view extension,
                                                      std::string_view failure_prefix) {
  std::filesystem::path path = dir / fmt::format("{}.{}", digest::md5_hex(bytes), extension);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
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
