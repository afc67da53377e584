#include "commands/image/register.hpp"

#include "commands/image/media/source_commands.hpp"

namespace velmora {
namespace {
using namespace rows;
// Records whose readers come with the handlers; kept as JSON until then.
using MediaNetworkRouteDto = OpaqueRecord<"MediaNetworkRouteDto">;
using CropImageSourcePayload = OpaqueRecord<"CropImageSourcePayload">;
using MergeStoryboardImagesPayload = OpaqueRecord<"MergeStoryboardImagesPayload">;
using RenameLocalMediaFilesPayload = OpaqueRecord<"RenameLocalMediaFilesPayload">;
using StoryboardImageMetadata = OpaqueRecord<"StoryboardImageMetadata">;
}  // namespace

void register_image_commands(CommandRows& t) {
  t.push_back(command("load_image", Async, &media::load_image, arg<Text>("filePath")));
  t.push_back(command("load_audio_source_data_url", Async, &media::load_audio_source_data_url,
                      arg<Text>("source")));
  t.push_back(command("load_video_source_data_url", Async, &media::load_video_source_data_url,
                      arg<Text>("source")));
  t.push_back(pending("persist_image_source", Async, arg<Text>("source"), app));
  t.push_back(
      pending("persist_image_binary", Async, arg<Bytes>("bytes"), arg<OptText>("extension"), app));
  t.push_back(pending("persist_video_source", Async, arg<Text>("source"),
                      arg<OptTextMap>("headers"),
                      arg<std::optional<MediaNetworkRouteDto>>("network"), app));
  t.push_back(pending("prepare_node_image_source", Async, arg<Text>("source"),
                      arg<OptU32>("maxPreviewDimension"), app));
  t.push_back(pending("prepare_node_image_source_with_headers", Async, arg<Text>("source"),
                      arg<OptTextMap>("headers"),
                      arg<std::optional<MediaNetworkRouteDto>>("network"),
                      arg<OptU32>("maxPreviewDimension"), app));
  t.push_back(pending("prepare_node_image_binary", Async, arg<Bytes>("bytes"),
                      arg<OptText>("extension"), arg<OptU32>("maxPreviewDimension"), app));
  t.push_back(
      pending("save_image_source_to_path", Async, arg<Text>("source"), arg<Text>("targetPath")));
  t.push_back(pending("save_image_source_to_directory", Async, arg<Text>("source"),
                      arg<Text>("targetDir"), arg<OptText>("suggestedFileName")));
  t.push_back(pending("save_image_source_to_downloads", Async, arg<Text>("source"),
                      arg<OptText>("suggestedFileName")));
  t.push_back(pending("save_image_source_to_app_debug_dir", Async, arg<Text>("source"),
                      arg<OptText>("category"), arg<OptText>("suggestedFileName"), app));
  t.push_back(
      pending("save_video_source_to_path", Async, arg<Text>("source"), arg<Text>("targetPath")));
  t.push_back(pending("save_video_source_to_directory", Async, arg<Text>("source"),
                      arg<Text>("targetDir"), arg<OptText>("suggestedFileName")));
  t.push_back(
      pending("save_audio_source_to_path", Async, arg<Text>("source"), arg<Text>("targetPath")));
  t.push_back(pending("rename_local_media_files", Async,
                      arg<RenameLocalMediaFilesPayload>("payload"), app));
  t.push_back(pending("crop_image_source", Async, arg<CropImageSourcePayload>("payload"), app));
  t.push_back(pending("split_image_source", Async, arg<Text>("source"), arg<U32>("rows"),
                      arg<U32>("cols"), arg<OptU32>("lineThickness"), app));
  t.push_back(pending("split_image", Async, arg<Text>("imageBase64"), arg<U32>("rows"),
                      arg<U32>("cols"), arg<OptU32>("lineThickness")));
  t.push_back(
      pending("merge_storyboard_images", Async, arg<MergeStoryboardImagesPayload>("payload"), app));
  t.push_back(pending("embed_storyboard_image_metadata", Async, arg<Text>("source"),
                      arg<StoryboardImageMetadata>("metadata"), app));
  t.push_back(pending("read_storyboard_image_metadata", Async, arg<Text>("source")));
  t.push_back(pending("read_system_clipboard", Async));
  t.push_back(pending("copy_image_source_to_clipboard", Async, arg<Text>("source")));
}

}  // namespace velmora
