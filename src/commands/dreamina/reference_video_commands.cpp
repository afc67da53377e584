#include "commands/dreamina/reference_video_commands.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "commands/dreamina/cli_runner.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

bool within(double value, double low, double high) {
  return value >= low && value <= high;
}

// A transition duration entry as its flag text: a number of 1 to 8 seconds.
Built<std::string> transition_seconds(const std::string& entry) {
  auto value = parse_decimal_number(entry);
  if (!value)
    return std::unexpected(fmt::format("Invalid Dreamina transition duration: {}.", entry));
  if (!within(*value, kMinTransitionSeconds, kMaxTransitionSeconds))
    return std::unexpected(std::string(kTransitionDurationRange));
  return seconds_text(*value);
}

const MultimodalLimits& multimodal_limits(const std::optional<std::string>& model_version) {
  if (model_version && utf8::trim_white_space(*model_version) == kSeedance25Model)
    return kSeedance25Limits;
  return kDefaultMultimodalLimits;
}

}  // namespace

std::string seconds_text(double seconds) {
  auto text = record::format_float(seconds);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

std::optional<double> parse_decimal_number(std::string_view text) {
  text = utf8::trim_white_space(text);
  // from_chars takes a leading "-" but no "+", and reads "nan(...)" forms that are no number here.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: too large reads as infinite, too small as zero.
    auto exponent = text.find_first_of("eE");
    bool tiny = exponent != std::string_view::npos && text.substr(exponent + 1).starts_with('-');
    double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return text.starts_with('-') ? -magnitude : magnitude;
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

Built<ArgList> build_multiframe2video_args(
    const std::vector<std::string>& image_paths, const std::optional<std::string>& prompt,
    std::optional<double> duration,
    const std::optional<std::vector<std::string>>& transition_prompts,
    const std::optional<std::vector<std::string>>& transition_durations,
    const std::string& video_resolution, std::optional<std::int64_t> session_id,
    std::uint32_t poll_seconds) {
  auto images = clean_path_list(image_paths);
  if (!images) return std::unexpected(std::move(images.error()));
  const std::size_t n = images->size();
  if (n < kMinMultiframeImages || n > kMaxMultiframeImages)
    return std::unexpected(std::string(kMultiframeImageCount));
  auto resolution = utf8::trim_white_space(video_resolution);
  if (resolution != "720p" && resolution != "1080p")
    return std::unexpected(std::string(kMultiframeResolution));
  auto images_flag = joined_paths_flag("images", *images);
  if (!images_flag) return std::unexpected(std::move(images_flag.error()));
  ArgList args{"multiframe2video", std::move(*images_flag)};

  if (n == 2) {
    auto text = prompt ? utf8::trim_white_space(*prompt) : std::string_view{};
    if (text.empty()) return std::unexpected(std::string(kTwoImagePrompt));
    args.push_back("--prompt=" + std::string(text));
    if (duration) {
      if (!within(*duration, kMinTwoImageSeconds, kMaxTwoImageSeconds))
        return std::unexpected(std::string(kTwoImageDuration));
      args.push_back("--duration=" + seconds_text(*duration));
    }
  } else {
    static const std::vector<std::string> none;
    const auto& prompts = transition_prompts ? *transition_prompts : none;
    bool prompts_ok = prompts.size() == n - 1;
    for (const auto& entry : prompts)
      prompts_ok = prompts_ok && !utf8::trim_white_space(entry).empty();
    if (!prompts_ok)
      return std::unexpected(fmt::format(
          "Dreamina {}-image multiframe mode requires exactly {} non-empty transition prompts.", n,
          n - 1));
    for (const auto& entry : prompts)
      args.push_back("--transition-prompt=" + std::string(utf8::trim_white_space(entry)));
    if (transition_durations && !transition_durations->empty()) {
      if (transition_durations->size() != n - 1)
        return std::unexpected(fmt::format(
            "Dreamina {}-image multiframe mode requires exactly {} transition durations or none.",
            n, n - 1));
      for (const auto& entry : *transition_durations) {
        auto seconds = transition_seconds(entry);
        if (!seconds) return std::unexpected(std::move(seconds.error()));
        args.push_back("--transition-duration=" + *seconds);
      }
    }
  }
  args.push_back("--video_resolution=" + std::string(resolution));
  return finish_generation_args(std::move(args), session_id, poll_seconds);
}

Built<ArgList> build_multimodal2video_args(
    const std::string& prompt, const std::vector<std::string>& image_paths,
    const std::vector<std::string>& video_paths, const std::vector<std::string>& audio_paths,
    const std::optional<std::string>& model_version, const std::optional<std::string>& ratio,
    std::optional<std::uint32_t> duration, const std::optional<std::string>& video_resolution,
    std::optional<std::int64_t> session_id, std::uint32_t poll_seconds) {
  auto cleaned_images = clean_path_list(image_paths);
  if (!cleaned_images) return std::unexpected(std::move(cleaned_images.error()));
  auto cleaned_videos = clean_path_list(video_paths);
  if (!cleaned_videos) return std::unexpected(std::move(cleaned_videos.error()));
  auto cleaned_audios = clean_path_list(audio_paths);
  if (!cleaned_audios) return std::unexpected(std::move(cleaned_audios.error()));
  const auto &images = *cleaned_images, &videos = *cleaned_videos, &audios = *cleaned_audios;
  const auto& limits = multimodal_limits(model_version);
  const std::size_t total = images.size() + videos.size() + audios.size();
  if (images.size() > limits.images || videos.size() > limits.videos ||
      audios.size() > limits.audios || total > limits.total)
    return std::unexpected(std::string(kMultimodalLimitsExceeded));
  if (limits.audio_alone_enough && total == 0)
    return std::unexpected(std::string(kSeedance25NeedsReference));
  if (!limits.audio_alone_enough && images.empty() && videos.empty())
    return std::unexpected(std::string(kSeedance20NeedsReference));

  ArgList args{"multimodal2video"};
  if (auto text = utf8::trim_white_space(prompt); !text.empty())
    args.push_back("--prompt=" + std::string(text));
  for (const auto& path : images) args.push_back("--image=" + path);
  for (const auto& path : videos) args.push_back("--video=" + path);
  for (const auto& path : audios) args.push_back("--audio=" + path);
  push_optional_flag(args, "model_version", model_version);
  push_ratio_flag(args, ratio);
  if (duration) args.push_back(fmt::format("--duration={}", *duration));
  push_optional_flag(args, "video_resolution", video_resolution);
  return finish_generation_args(std::move(args), session_id, poll_seconds);
}

CommandResult dreamina_multiframe2video(
    std::vector<std::string> image_paths, std::optional<std::string> prompt,
    std::optional<double> duration, std::optional<std::vector<std::string>> transition_prompts,
    std::optional<std::vector<std::string>> transition_durations, std::string video_resolution,
    std::optional<std::int64_t> session_id, std::optional<std::uint32_t> poll_seconds,
    AppHandle& app) {
  return submit_generation(
      build_multiframe2video_args(image_paths, prompt, duration, transition_prompts,
                                  transition_durations, video_resolution, session_id,
                                  poll_seconds.value_or(kReferenceVideoPollDefault)),
      app);
}

CommandResult dreamina_multimodal2video(
    std::string prompt, std::vector<std::string> image_paths, std::vector<std::string> video_paths,
    std::vector<std::string> audio_paths, std::optional<std::string> model_version,
    std::optional<std::string> ratio, std::optional<std::uint32_t> duration,
    std::optional<std::string> video_resolution, std::optional<std::int64_t> session_id,
    std::optional<std::uint32_t> poll_seconds, AppHandle& app) {
  return submit_generation(
      build_multimodal2video_args(prompt, image_paths, video_paths, audio_paths, model_version,
                                  ratio, duration, video_resolution, session_id,
                                  poll_seconds.value_or(kReferenceVideoPollDefault)),
      app);
}

}  // namespace velmora::dreamina
