#include "commands/dreamina/image_commands.hpp"

#include "commands/dreamina/cli_runner.hpp"
#include "util/utf8.hpp"

namespace velmora::dreamina {

Built<ArgList> build_text2image_args(const std::string& prompt,
                                     const std::optional<std::string>& model_version,
                                     const std::optional<std::string>& ratio,
                                     const std::optional<std::string>& resolution_type,
                                     std::optional<std::int64_t> session_id,
                                     std::uint32_t poll_seconds) {
  ArgList args{"text2image", "--prompt=" + prompt};
  push_optional_flag(args, "model_version", model_version);
  push_ratio_flag(args, ratio);
  push_optional_flag(args, "resolution_type", resolution_type);
  return finish_generation_args(std::move(args), session_id, poll_seconds);
}

Built<ArgList> build_image2image_args(const std::string& prompt,
                                      const std::vector<std::string>& image_paths,
                                      const std::optional<std::string>& model_version,
                                      const std::optional<std::string>& ratio,
                                      const std::optional<std::string>& resolution_type,
                                      std::optional<std::int64_t> session_id,
                                      std::uint32_t poll_seconds) {
  auto images = clean_path_list(image_paths);
  if (!images) return std::unexpected(std::move(images.error()));
  if (images->size() < kMinImage2ImageImages || images->size() > kMaxImage2ImageImages)
    return std::unexpected(std::string(kImage2ImageCount));
  auto images_flag = joined_paths_flag("images", *images);
  if (!images_flag) return std::unexpected(std::move(images_flag.error()));
  ArgList args{"image2image", "--prompt=" + prompt, std::move(*images_flag)};
  push_optional_flag(args, "model_version", model_version);
  push_ratio_flag(args, ratio);
  push_optional_flag(args, "resolution_type", resolution_type);
  return finish_generation_args(std::move(args), session_id, poll_seconds);
}

Built<ArgList> build_image_upscale_args(const std::string& image_path,
                                        const std::optional<std::string>& resolution_type,
                                        std::optional<std::int64_t> session_id,
                                        std::uint32_t poll_seconds) {
  auto image = utf8::trim_white_space(image_path);
  if (image.empty()) return std::unexpected(std::string(kUpscaleNeedsImage));
  if (auto checked = check_input_path(image); !checked)
    return std::unexpected(std::move(checked.error()));
  ArgList args{"image_upscale", "--image=" + std::string(image)};
  push_optional_flag(args, "resolution_type", resolution_type);
  return finish_generation_args(std::move(args), session_id, poll_seconds);
}

CommandResult dreamina_text2image(std::string prompt, std::optional<std::string> model_version,
                                  std::optional<std::string> ratio,
                                  std::optional<std::string> resolution_type,
                                  std::optional<std::int64_t> session_id,
                                  std::optional<std::uint32_t> poll_seconds, AppHandle& app) {
  return submit_generation(
      build_text2image_args(prompt, model_version, ratio, resolution_type, session_id,
                            poll_seconds.value_or(kText2ImagePollDefault)),
      app);
}

CommandResult dreamina_image2image(std::string prompt, std::vector<std::string> image_paths,
                                   std::optional<std::string> model_version,
                                   std::optional<std::string> ratio,
                                   std::optional<std::string> resolution_type,
                                   std::optional<std::int64_t> session_id,
                                   std::optional<std::uint32_t> poll_seconds, AppHandle& app) {
  return submit_generation(
      build_image2image_args(prompt, image_paths, model_version, ratio, resolution_type, session_id,
                             poll_seconds.value_or(kImage2ImagePollDefault)),
      app);
}

CommandResult dreamina_image_upscale(std::string image_path,
                                     std::optional<std::string> resolution_type,
                                     std::optional<std::int64_t> session_id,
                                     std::optional<std::uint32_t> poll_seconds, AppHandle& app) {
  return submit_generation(build_image_upscale_args(image_path, resolution_type, session_id,
                                                    poll_seconds.value_or(kUpscalePollDefault)),
                           app);
}

}  // namespace velmora::dreamina
