#pragma once
// Video generation through the Dreamina tool from many references: a chain of still images
// (multiframe) or a mix of image, video and audio references (multimodal).
#include <cstddef>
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

inline constexpr std::uint32_t kReferenceVideoPollDefault = 240;

// Multiframe: 2 to 20 images; two images take a prompt and a duration of 2 to 8 seconds, more
// take one transition prompt (and optionally one duration of 1 to 8 seconds) per step.
inline constexpr std::size_t kMinMultiframeImages = 2;
inline constexpr std::size_t kMaxMultiframeImages = 20;
inline constexpr double kMinTwoImageSeconds = 2;
inline constexpr double kMaxTwoImageSeconds = 8;
inline constexpr double kMinTransitionSeconds = 1;
inline constexpr double kMaxTransitionSeconds = 8;

inline constexpr std::string_view kMultiframeImageCount =
    "Dreamina multiframe2video requires 2-20 images.";
inline constexpr std::string_view kMultiframeResolution =
    "Dreamina multiframe2video resolution must be 720p or 1080p.";
inline constexpr std::string_view kTwoImagePrompt =
    "Dreamina two-image multiframe mode requires a prompt.";
inline constexpr std::string_view kTwoImageDuration =
    "Dreamina two-image duration must be between 2 and 8 seconds.";
inline constexpr std::string_view kTransitionDurationRange =
    "Dreamina transition durations must be between 1 and 8 seconds.";

// Multimodal reference limits (counts after cleaning, bounds included).
struct MultimodalLimits {
  std::size_t images, videos, audios, total;
  bool audio_alone_enough;  // else at least one image or video
};
inline constexpr std::string_view kSeedance25Model = "seedance2.5";
inline constexpr MultimodalLimits kSeedance25Limits{30, 10, 10, 50, true};
inline constexpr MultimodalLimits kDefaultMultimodalLimits{9, 3, 3, 12, false};

inline constexpr std::string_view kMultimodalLimitsExceeded =
    "Dreamina multimodal reference limits were exceeded.";
inline constexpr std::string_view kSeedance25NeedsReference =
    "Dreamina Seedance 2.5 requires at least one media reference.";
inline constexpr std::string_view kSeedance20NeedsReference =
    "Dreamina Seedance 2.0 requires an image or video reference.";

// Seconds as the flags carry them: the shortest decimal text that reads back as the same number,
// without exponent and without a fractional part when whole ("5", "2.5").
std::string seconds_text(double seconds);

// A whole trimmed text read as a decimal number: optional sign, fraction and exponent; the
// written forms of infinity and not-a-number are numbers too.
std::optional<double> parse_decimal_number(std::string_view text);

Built<ArgList> build_multiframe2video_args(
    const std::vector<std::string>& image_paths, const std::optional<std::string>& prompt,
    std::optional<double> duration,
    const std::optional<std::vector<std::string>>& transition_prompts,
    const std::optional<std::vector<std::string>>& transition_durations,
    const std::string& video_resolution, std::optional<std::int64_t> session_id,
    std::uint32_t poll_seconds);

Built<ArgList> build_multimodal2video_args(
    const std::string& prompt, const std::vector<std::string>& image_paths,
    const std::vector<std::string>& video_paths, const std::vector<std::string>& audio_paths,
    const std::optional<std::string>& model_version, const std::optional<std::string>& ratio,
    std::optional<std::uint32_t> duration, const std::optional<std::string>& video_resolution,
    std::optional<std::int64_t> session_id, std::uint32_t poll_seconds);

CommandResult dreamina_multiframe2video(
    std::vector<std::string> image_paths, std::optional<std::string> prompt,
    std::optional<double> duration, std::optional<std::vector<std::string>> transition_prompts,
    std::optional<std::vector<std::string>> transition_durations, std::string video_resolution,
    std::optional<std::int64_t> session_id, std::optional<std::uint32_t> poll_seconds,
    AppHandle& app);

CommandResult dreamina_multimodal2video(
    std::string prompt, std::vector<std::string> image_paths, std::vector<std::string> video_paths,
    std::vector<std::string> audio_paths, std::optional<std::string> model_version,
    std::optional<std::string> ratio, std::optional<std::uint32_t> duration,
    std::optional<std::string> video_resolution, std::optional<std::int64_t> session_id,
    std::optional<std::uint32_t> poll_seconds, AppHandle& app);

}  // namespace velmora::dreamina
