#pragma once
// The media store: images and videos kept in the per-user data folder under content names
// "<md5>.<extension>", each written once and rewritten only when what stands under its name is
// not whole.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/image/media/limits.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::media {

// The normalised image extension when it is safe in a file name, else "png".
std::string stored_image_extension(std::string_view extension);
// The normalised video extension (always one of the known video extensions, else "mp4").
std::string stored_video_extension(std::string_view extension);

std::expected<std::filesystem::path, std::string> resolve_images_dir(AppHandle& app);
std::expected<std::filesystem::path, std::string> resolve_videos_dir(AppHandle& app);

// Stores the bytes as "<md5>.<extension>" in the folder and answers the path as text. A regular
// file of that name that holds exactly these bytes is kept, with its modification time set to now
// (it counts as stored now); anything else under the name is replaced. The write is atomic: a
// partial sibling renamed into place, so a content name never holds a truncated file. A failed
// write answers `failure_prefix` + cause.
std::expected<std::string, std::string> store_content(const std::filesystem::path& dir,
                                                      std::string_view bytes,
                                                      std::string_view extension,
                                                      std::string_view failure_prefix);

// The store operations the image commands call: the extension is normalised here.
std::expected<std::string, std::string> persist_generated_image(AppHandle& app,
                                                                std::string_view bytes,
                                                                std::string_view extension);
std::expected<std::string, std::string> persist_generated_video(AppHandle& app,
                                                                std::string_view bytes,
                                                                std::string_view extension);

// Removes what a killed run left in the store, `images` and `videos` of the data folder, and in
// the data folder itself (the counters' write): the partial files of writes whose process has
// ended (remove_abandoned_partial_files); a write of a living instance holds its partial file and
// stays. Gives how many files went.
std::size_t sweep_store_partial_files(const std::filesystem::path& app_data_dir);

}  // namespace velmora::media
