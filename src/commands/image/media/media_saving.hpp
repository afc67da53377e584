#pragma once
// Saving media where the user wants them: to a path picked in a save dialog (an existing file is
// replaced), into a folder (never over an existing file: a free numbered name is taken instead),
// into the Downloads folder, or into the debug folder of the application data folder. The bytes
// are written exactly as the resolver fetched them, always through a partial sibling that is
// renamed into place, so an interrupted save never leaves a half-written file under the final name.
// The partial sibling is recorded (`partials`) while it exists, so that the next start removes one
// that a killed run left in the user's folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "commands/image/media/limits.hpp"
#include "commands/image/media/remote_download.hpp"

namespace velmora {
class AppHandle;
class PartialFileLedger;
}

namespace velmora::media {

// Name prefixes (followed by the time in milliseconds) of files saved without a usable name.
inline constexpr std::string_view kImageSavePrefix = "storyboard-";
inline constexpr std::string_view kVideoSavePrefix = "storyboard-video-";
inline constexpr std::string_view kDebugSavePrefix = "debug-";
// The debug subfolder when no category is given.
inline constexpr std::string_view kDefaultDebugCategory = "grid";
// The mode of a file saved where the user chose; the debug folder's files are private instead.
inline constexpr unsigned kSavedFileMode = 0644;

// The written path as text, or the error text of the command the operation stands for.
using SaveResult = std::expected<std::string, std::string>;

// Writes `bytes` into the existing `folder` as "<stem>.<extension>", or as its first free
// numbered sibling when that name is taken, atomically and never over an existing entry. `stem`
// is used as given (pass it through sanitize_file_stem first); a stem that is not a plain file
// name (empty, ".", "..", or holding "/" or NUL) is refused. Answers the path written, or the
// cause of the failure (the system's description). `mode` is that of the new file.
std::expected<std::filesystem::path, std::string> save_bytes_to_directory(
    std::string_view bytes, const std::filesystem::path& folder, std::string_view stem,
    std::string_view extension, const PartialFileLedger& partials,
    unsigned mode = kSavedFileMode);

// `path` unchanged when its file name has an extension (a last dot that is not its first
// character; an empty extension after a final dot counts), else with the normalised image
// extension of `extension` added. A path without a file name stays unchanged.
std::filesystem::path ensure_target_extension(const std::filesystem::path& path,
                                              std::string_view extension);

// The save operations, callable without the command layer; remote sources are downloaded with
// `clients`, and the partial files are recorded in `partials`.
SaveResult save_image_to_path(std::string_view source, std::string_view target_path,
                              network::ClientCache& clients, const PartialFileLedger& partials);
SaveResult save_video_to_path(std::string_view source, std::string_view target_path,
                              network::ClientCache& clients, const PartialFileLedger& partials);
SaveResult save_audio_to_path(std::string_view source, std::string_view target_path,
                              network::ClientCache& clients, const PartialFileLedger& partials);
SaveResult save_image_to_directory(std::string_view source, std::string_view target_dir,
                                   const std::optional<std::string>& suggested_file_name,
                                   network::ClientCache& clients,
                                   const PartialFileLedger& partials);
SaveResult save_video_to_directory(std::string_view source, std::string_view target_dir,
                                   const std::optional<std::string>& suggested_file_name,
                                   network::ClientCache& clients,
                                   const PartialFileLedger& partials);
SaveResult save_image_to_downloads(std::string_view source,
                                   const std::optional<std::string>& suggested_file_name,
                                   network::ClientCache& clients,
                                   const PartialFileLedger& partials);
SaveResult save_image_to_app_debug_dir(AppHandle& app, std::string_view source,
                                       const std::optional<std::string>& category,
                                       const std::optional<std::string>& suggested_file_name,
                                       const PartialFileLedger& partials);

// The commands.
CommandResult save_image_source_to_path(std::string source, std::string target_path,
                                        AppHandle& app);
CommandResult save_video_source_to_path(std::string source, std::string target_path,
                                        AppHandle& app);
CommandResult save_audio_source_to_path(std::string source, std::string target_path,
                                        AppHandle& app);
CommandResult save_image_source_to_directory(std::string source, std::string target_dir,
                                             std::optional<std::string> suggested_file_name,
                                             AppHandle& app);
CommandResult save_video_source_to_directory(std::string source, std::string target_dir,
                                             std::optional<std::string> suggested_file_name,
                                             AppHandle& app);
CommandResult save_image_source_to_downloads(std::string source,
                                             std::optional<std::string> suggested_file_name,
                                             AppHandle& app);
CommandResult save_image_source_to_app_debug_dir(std::string source,
                                                 std::optional<std::string> category,
                                                 std::optional<std::string> suggested_file_name,
                                                 AppHandle& app);

}  // namespace velmora::media
