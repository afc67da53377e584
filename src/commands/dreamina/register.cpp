#include "commands/dreamina/register.hpp"

#include "commands/dreamina/image_commands.hpp"
#include "commands/dreamina/login_commands.hpp"
#include "commands/dreamina/network_diagnosis.hpp"
#include "commands/dreamina/reference_staging.hpp"
#include "commands/dreamina/reference_video_commands.hpp"
#include "commands/dreamina/task_commands.hpp"
#include "commands/dreamina/video_commands.hpp"

namespace velmora {
namespace {
using namespace rows;
}  // namespace

void register_dreamina_commands(CommandRows& t) {
  t.push_back(command("check_dreamina_login", Async, &dreamina::check_dreamina_login, app));
  t.push_back(command("dreamina_oauth_start", Async, &dreamina::dreamina_oauth_start, app));
  t.push_back(command("dreamina_oauth_check", Async, &dreamina::dreamina_oauth_check,
                      arg<Text>("deviceCode"), arg<OptU32>("pollSeconds"), app));
  t.push_back(command("dreamina_session_list", Async, &dreamina::dreamina_session_list,
                      arg<OptU32>("limit"), app));
  t.push_back(command("dreamina_session_create", Async, &dreamina::dreamina_session_create,
                      arg<OptText>("name"), app));
  t.push_back(command("dreamina_session_rename", Async, &dreamina::dreamina_session_rename,
                      arg<I64>("sessionId"), arg<Text>("name"), app));
  t.push_back(command("dreamina_session_delete", Async, &dreamina::dreamina_session_delete,
                      arg<I64>("sessionId"), app));
  t.push_back(command("dreamina_text2image", Async, &dreamina::dreamina_text2image,
                      arg<Text>("prompt"), arg<OptText>("modelVersion"), arg<OptText>("ratio"),
                      arg<OptText>("resolutionType"), arg<OptI64>("sessionId"),
                      arg<OptU32>("pollSeconds"), app));
  t.push_back(command(
      "dreamina_image2image", Async, &dreamina::dreamina_image2image, arg<Text>("prompt"),
      arg<TextList>("imagePaths"), arg<OptText>("modelVersion"), arg<OptText>("ratio"),
      arg<OptText>("resolutionType"), arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds"), app));
  t.push_back(command("dreamina_image_upscale", Async, &dreamina::dreamina_image_upscale,
                      arg<Text>("imagePath"), arg<OptText>("resolutionType"),
                      arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds"), app));
  t.push_back(command("dreamina_text2video", Async, &dreamina::dreamina_text2video,
                      arg<Text>("prompt"), arg<OptText>("modelVersion"), arg<OptText>("ratio"),
                      arg<OptU32>("duration"), arg<OptText>("videoResolution"),
                      arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds"), app));
  t.push_back(command("dreamina_image2video", Async, &dreamina::dreamina_image2video,
                      arg<Text>("prompt"), arg<Text>("imagePath"), arg<OptText>("modelVersion"),
                      arg<OptU32>("duration"), arg<OptText>("videoResolution"),
                      arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds"), app));
  t.push_back(command("dreamina_frames2video", Async, &dreamina::dreamina_frames2video,
                      arg<Text>("prompt"), arg<Text>("firstPath"), arg<Text>("lastPath"),
                      arg<OptText>("modelVersion"), arg<OptU32>("duration"),
                      arg<OptText>("videoResolution"), arg<OptI64>("sessionId"),
                      arg<OptU32>("pollSeconds"), app));
  t.push_back(command("dreamina_multiframe2video", Async, &dreamina::dreamina_multiframe2video,
                      arg<TextList>("imagePaths"), arg<OptText>("prompt"),
                      arg<OptNumber>("duration"), arg<OptTextList>("transitionPrompts"),
                      arg<OptTextList>("transitionDurations"), arg<Text>("videoResolution"),
                      arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds"), app));
  t.push_back(command(
      "dreamina_multimodal2video", Async, &dreamina::dreamina_multimodal2video, arg<Text>("prompt"),
      arg<TextList>("imagePaths"), arg<TextList>("videoPaths"), arg<TextList>("audioPaths"),
      arg<OptText>("modelVersion"), arg<OptText>("ratio"), arg<OptU32>("duration"),
      arg<OptText>("videoResolution"), arg<OptI64>("sessionId"), arg<OptU32>("pollSeconds"), app));
  t.push_back(command("dreamina_query_result", Async, &dreamina::dreamina_query_result,
                      arg<Text>("submitId"), arg<OptText>("downloadDir"), app));
  t.push_back(command("dreamina_list_task", Async, &dreamina::dreamina_list_task,
                      arg<OptText>("submitId"), app));
  t.push_back(command("dreamina_stage_reference_image", Async,
                      &dreamina::dreamina_stage_reference_image, arg<Text>("dataUrl")));
  t.push_back(command("dreamina_stage_reference_media", Async,
                      &dreamina::dreamina_stage_reference_media, arg<Text>("dataUrl"),
                      arg<OptText>("extension")));
  t.push_back(
      command("dreamina_network_diagnose", Async, &dreamina::dreamina_network_diagnose, app));
}

}  // namespace velmora
