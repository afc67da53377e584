#include "commands/dreamina/video_commands.hpp"

#include <fmt/format.h>

#include "commands/dreamina/cli_runner.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {
namespace {

// The trimmed paths when there are exactly `count` and none is blank, else `wrong_count`; a path
// check_input_path refuses is refused.
Built<std::vector<std::string>> exact_paths(const std::vector<std::string>& paths,
                                            std::size_t count, std::string_view wrong_count) {
  if (paths.size() != count) return std::unexpected(std::string(wrong_count));
  std::vector<std::string> trimmed;
  for (const auto& path : paths) {
    auto t = utf8::trim_white_space(path);
    if (t.empty()) return std::unexpected(std::string(wrong_count));
    trimmed.emplace_back(t);
  }
  for (const auto& path : trimmed)
    if (auto checked = check_input_path(path); !checked)
      return std::unexpected(std::move(checked.error()));
  return trimmed;
}

}  // namespace

Built<ArgList> build_dreamina_video_args(std::string_view subcommand, const std::string& prompt,
                                         const std::vector<std::string>& image_paths,
                                         const std::optional<std::string>& model_version,
                                         const std::optional<std::string>& ratio,
                                         std::optional<std::uint32_t> duration,
                                         const std::optional<std::string>& video_resolution,
                                         std::optional<std::int64_t> session_id,
                                         std::uint32_t poll_seconds) {
  ArgList args{std::string(subcommand)};
  if (subcommand == "frames2video") {
    auto frames = exact_paths(image_paths, 2, kFrames2VideoImages);
    if (!frames) return std::unexpected(std::move(frames.error()));
    args.push_back("--first=" + (*frames)[0]);
    args.push_back("--last=" + (*frames)[1]);
  } else if (subcommand == "image2video") {
    auto image = exact_paths(image_paths, 1, kImage2VideoImage);
    if (!image) return std::unexpected(std::move(image.error()));
    args.push_back("--image=" + (*image)[0]);
  }
  args.push_back("--prompt=" + prompt);
  push_optional_flag(args, "model_version", model_version);
  push_ratio_flag(args, ratio);
  if (duration) args.push_back(fmt::format("--duration={}", *duration));
  push_optional_flag(args, "video_resolution", video_resolution);
  return finish_generation_args(std::move(args), session_id, poll_seconds);
}

CommandResult dreamina_text2video(std::string prompt, std::optional<std::string> model_version,
                                  std::optional<std::string> ratio,
                                  std::optional<std::uint32_t> duration,
                                  std::optional<std::string> video_resolution,
                                  std::optional<std::int64_t> session_id,
                                  std::optional<std::uint32_t> poll_seconds, AppHandle& app) {
  return submit_generation(build_dreamina_video_args("text2video", prompt, {}, model_version, ratio,
                                                     duration, video_resolution, session_id,
                                                     poll_seconds.value_or(kVideoPollDefault)),
                           app);
}

CommandResult dreamina_image2video(std::string prompt, std::string image_path,
                                   std::optional<std::string> model_version,
                                   std::optional<std::uint32_t> duration,
                                   std::optional<std::string> video_resolution,
                                   std::optional<std::int64_t> session_id,
                                   std::optional<std::uint32_t> poll_seconds, AppHandle& app) {
  return submit_generation(
      build_dreamina_video_args("image2video", prompt, {image_path}, model_version, std::nullopt,
                                duration, video_resolution, session_id,
                                poll_seconds.value_or(kVideoPollDefault)),
      app);
}

CommandResult dreamina_frames2video(std::string prompt, std::string first_path,
                                    std::string last_path, std::optional<std::string> model_version,
                                    std::optional<std::uint32_t> duration,
                                    std::optional<std::string> video_resolution,
                                    std::optional<std::int64_t> session_id,
                                    std::optional<std::uint32_t> poll_seconds, AppHandle& app) {
  return submit_generation(
      build_dreamina_video_args("frames2video", prompt, {first_path, last_path}, model_version,
                                std::nullopt, duration, video_resolution, session_id,
                                poll_seconds.value_or(kVideoPollDefault)),
      app);
}

}  // namespace velmora::dreamina
