#pragma once
// Video generation through the Dreamina tool from a prompt, one image, or a first and last frame.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/dreamina/flag_rules.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::dreamina {

inline constexpr std::uint32_t kVideoPollDefault = 180;

inline constexpr std::string_view kFrames2VideoImages =
    "Dreamina frames2video requires exactly two images.";
inline constexpr std::string_view kImage2VideoImage = "Dreamina image2video requires one image.";

// One builder for "text2video", "image2video" and "frames2video".
Built<ArgList> build_dreamina_video_args(std::string_view subcommand, const std::string& prompt,
                                         const std::vector<std::string>& image_paths,
                                         const std::optional<std::string>& model_version,
                                         const std::optional<std::string>& ratio,
                                         std::optional<std::uint32_t> duration,
                                         const std::optional<std::string>& video_resolution,
                                         std::optional<std::int64_t> session_id,
                                         std::uint32_t poll_seconds);

CommandResult dreamina_text2video(std::string prompt, std::optional<std::string> model_version,
                                  std::optional<std::string> ratio,
                                  std::optional<std::uint32_t> duration,
                                  std::optional<std::string> video_resolution,
                                  std::optional<std::int64_t> session_id,
                                  std::optional<std::uint32_t> poll_seconds, AppHandle& app);

CommandResult dreamina_image2video(std::string prompt, std::string image_path,
                                   std::optional<std::string> model_version,
                                   std::optional<std::uint32_t> duration,
                                   std::optional<std::string> video_resolution,
                                   std::optional<std::int64_t> session_id,
                                   std::optional<std::uint32_t> poll_seconds, AppHandle& app);

CommandResult dreamina_frames2video(std::string prompt, std::string first_path,
                                    std::string last_path, std::optional<std::string> model_version,
                                    std::optional<std::uint32_t> duration,
                                    std::optional<std::string> video_resolution,
                                    std::optional<std::int64_t> session_id,
                                    std::optional<std::uint32_t> poll_seconds, AppHandle& app);

}  // namespace velmora::dreamina
