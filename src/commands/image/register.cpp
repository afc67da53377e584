/*
 * Fills the command table with the image and media operations, tying each command name to its
 * function. A row holds the name, the Async mark, the function pointer and then one descriptor per
 * function parameter, in parameter order. arg<T>("key") describes a value sent by the caller under
 * that key, while app and the Managed constants describe objects the application supplies. The
 * names and keys are the interface callers use, so renaming one breaks them even though the C++
 * still compiles.
 */
#include "commands/image/register.hpp"

#include "commands/image/clipboard_commands.hpp"
#include "commands/image/image_commands.hpp"
#include "commands/image/media/data_url_commands.hpp"
#include "commands/image/media/friendly_names.hpp"
#include "commands/image/media/media_saving.hpp"
#include "commands/image/media/remote_download.hpp"
#include "commands/image/sheet/merge.hpp"
#include "commands/image/storyboard_metadata.hpp"
#include "commands/project_state/project_db.hpp"

namespace velmora {
namespace {
using namespace rows;
// The records read from the command arguments.
using media::CropImageSourcePayload;
using media::MediaHeaders;
using media::MediaNetworkRouteDto;
using media::MergeStoryboardImagesPayload;
using media::RenameLocalMediaFilesPayload;
// Descriptors for parameters that the caller does not send. They are constants of this file, so
// several rows can use the same one.
inline constexpr Managed<clipboard::ClipboardSlot> clipboards{"clipboard"};
// Fills the MediaClients& parameters. Functions that take the app instead, such as
// persist_image_source, fetch the same type through app.state().
inline constexpr Managed<media::MediaClients> clients{"clients"};
inline constexpr Managed<ProjectDb> db{"db"};
using media::StoryboardImageMetadata;
}  // namespace

// Rows are only appended, so whatever the table already holds stays in place.
void register_image_commands(CommandRows& t) {
  // The key is the caller's spelling, "filePath", not the C++ parameter name file_path; only the
  // position links the two.
  t.push_back(command("load_image", Async, &media::load_image, arg<Text>("filePath")));
  t.push_back(command("load_audio_source_data_url", Async, &media::load_audio_source_data_url,
                      arg<Text>("source"), clients));
  t.push_back(command("load_video_source_data_url", Async, &media::load_video_source_data_url,
                      arg<Text>("source"), clients));
  // Takes the app rather than `clients`, because the function needs the images folder as well as
  // the clients.
  t.push_back(command("persist_image_source", Async, &media::persist_image_source,
                      arg<Text>("source"), app));
  t.push_back(command("persist_image_binary", Async, &media::persist_image_binary,
                      arg<Bytes>("bytes"), arg<OptText>("extension"), app));
  // Both optionals may be left out by the caller, in which case the function receives empty values
  // and passes them on.
  t.push_back(command("persist_video_source", Async, &media::persist_video_source,
                      arg<Text>("source"), arg<std::optional<MediaHeaders>>("headers"),
                      arg<std::optional<MediaNetworkRouteDto>>("network"), app));
  t.push_back(command("prepare_node_image_source", Async, &media::prepare_node_image_source,
                      arg<Text>("source"), arg<OptU32>("maxPreviewDimension"), app));
  // Headers and network come before maxPreviewDimension here, as in the function's signature, so
  // this row is not simply the one above with two arguments added at the end.
  t.push_back(command("prepare_node_image_source_with_headers", Async,
                      &media::prepare_node_image_source_with_headers, arg<Text>("source"),
                      arg<std::optional<MediaHeaders>>("headers"),
                      arg<std::optional<MediaNetworkRouteDto>>("network"),
                      arg<OptU32>("maxPreviewDimension"), app));
  t.push_back(command("prepare_node_image_binary", Async, &media::prepare_node_image_binary,
                      arg<Bytes>("bytes"), arg<OptText>("extension"),
                      arg<OptU32>("maxPreviewDimension"), app));
  t.push_back(command("save_image_source_to_path", Async, &media::save_image_source_to_path,
                      arg<Text>("source"), arg<Text>("targetPath"), app));
  // The directory is required, but the file name is optional.
  t.push_back(command("save_image_source_to_directory", Async,
                      &media::save_image_source_to_directory, arg<Text>("source"),
                      arg<Text>("targetDir"), arg<OptText>("suggestedFileName"), app));
  t.push_back(command("save_image_source_to_downloads", Async,
                      &media::save_image_source_to_downloads, arg<Text>("source"),
                      arg<OptText>("suggestedFileName"), app));
  t.push_back(command("save_image_source_to_app_debug_dir", Async,
                      &media::save_image_source_to_app_debug_dir, arg<Text>("source"),
                      arg<OptText>("category"), arg<OptText>("suggestedFileName"), app));
  t.push_back(command("save_video_source_to_path", Async, &media::save_video_source_to_path,
                      arg<Text>("source"), arg<Text>("targetPath"), app));
  t.push_back(command("save_video_source_to_directory", Async,
                      &media::save_video_source_to_directory, arg<Text>("source"),
                      arg<Text>("targetDir"), arg<OptText>("suggestedFileName"), app));
  t.push_back(command("save_audio_source_to_path", Async, &media::save_audio_source_to_path,
                      arg<Text>("source"), arg<Text>("targetPath"), app));
  // The one row that is given the project database, in addition to the app.
  t.push_back(command("rename_local_media_files", Async, &media::rename_local_media_files,
                      arg<RenameLocalMediaFilesPayload>("payload"), app, db));
  t.push_back(command("crop_image_source", Async, &media::crop_image_source,
                      arg<CropImageSourcePayload>("payload"), app));
  // Rows and cols have the same type, so swapping their descriptors would still compile and would
  // turn a 2x3 split into a 3x2 one.
  t.push_back(command("split_image_source", Async, &media::split_image_source, arg<Text>("source"),
                      arg<U32>("rows"), arg<U32>("cols"), arg<OptU32>("lineThickness"), app));
  // Receives the image itself as text and no app, unlike split_image_source, which needs the app
  // to reach the clients and to store its tiles.
  t.push_back(command("split_image", Async, &media::split_image, arg<Text>("imageBase64"),
                      arg<U32>("rows"), arg<U32>("cols"), arg<OptU32>("lineThickness")));
  // The whole request is one object whose field names are set in
  // MergeStoryboardImagesPayload::read, so a new field there needs no change to this row.
  t.push_back(command("merge_storyboard_images", Async, &media::merge_storyboard_images,
                      arg<MergeStoryboardImagesPayload>("payload"), app));
  t.push_back(command("embed_storyboard_image_metadata", Async,
                      &media::embed_storyboard_image_metadata, arg<Text>("source"),
                      arg<StoryboardImageMetadata>("metadata"), app));
  t.push_back(command("read_storyboard_image_metadata", Async,
                      &media::read_storyboard_image_metadata, arg<Text>("source"), clients));
  t.push_back(command("read_system_clipboard", Async, &media::read_system_clipboard, clipboards));
  // Two managed values in a row: the clipboard slot comes first and the clients second, matching
  // the function's parameters.
  t.push_back(command("copy_image_source_to_clipboard", Async,
                      &media::copy_image_source_to_clipboard, arg<Text>("source"), clipboards,
                      clients));
}

}  // namespace velmora
