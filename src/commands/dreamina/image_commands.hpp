#pragma once
// Image generation through the Dreamina tool: text to image, image to image and upscaling.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/dreamina/flag_rules.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::dreamina {

inline constexpr std::uint32_t kText2ImagePollDefault = 60;
inline constexpr std::uint32_t kImage2ImagePollDefault = 120;
inline constexpr std::uint32_t kUpscalePollDefault = 120;
inline constexpr std::size_t kMinImage2ImageImages = 1;
inline constexpr std::size_t kMaxImage2ImageImages = 10;

inline constexpr std::string_view kImage2ImageCount =
    "Dreamina image2image requires 1-10 input images.";
inline constexpr std::string_view kUpscaleNeedsImage =
    "Dreamina image_upscale requires one input image.";

Built<ArgList> build_text2image_args(const std::string& prompt,
                                     const std::optional<std::string>& model_version,
                                     const std::optional<std::string>& ratio,
                                     const std::optional<std::string>& resolution_type,
                                     std::optional<std::int64_t> session_id,
                                     std::uint32_t poll_seconds);

Built<ArgList> build_image2image_args(const std::string& prompt,
                                      const std::vector<std::string>& image_paths,
                                      const std::optional<std::string>& model_version,
                                      const std::optional<std::string>& ratio,
                                      const std::optional<std::string>& resolution_type,
                                      std::optional<std::int64_t> session_id,
                                      std::uint32_t poll_seconds);

Built<ArgList> build_image_upscale_args(const std::string& image_path,
                                        const std::optional<std::string>& resolution_type,
                                        std::optional<std::int64_t> session_id,
                                        std::uint32_t poll_seconds);

CommandResult dreamina_text2image(std::string prompt, std::optional<std::string> model_version,
                                  std::optional<std::string> ratio,
                                  std::optional<std::string> resolution_type,
                                  std::optional<std::int64_t> session_id,
                                  std::optional<std::uint32_t> poll_seconds, AppHandle& app);

CommandResult dreamina_image2image(std::string prompt, std::vector<std::string> image_paths,
                                   std::optional<std::string> model_version,
                                   std::optional<std::string> ratio,
                                   std::optional<std::string> resolution_type,
                                   std::optional<std::int64_t> session_id,
                                   std::optional<std::uint32_t> poll_seconds, AppHandle& app);

CommandResult dreamina_image_upscale(std::string image_path,
                                     std::optional<std::string> resolution_type,
                                     std::optional<std::int64_t> session_id,
                                     std::optional<std::uint32_t> poll_seconds, AppHandle& app);

}  // namespace velmora::dreamina
