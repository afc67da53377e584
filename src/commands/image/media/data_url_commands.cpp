#include "commands/image/media/data_url_commands.hpp"

#include "base/log.hpp"
#include "commands/image/media/media_sources.hpp"
#include "util/media_table.hpp"

namespace velmora::media {
namespace {

// The MIME type of load_image: the path's ending, compared as written (".PNG" is not ".png");
// any other ending gives image/png.
std::string_view mime_for_path(std::string_view path) {
  const MediaRow* row = find_media_by_ending(MediaList::LoadedImage, path, LetterCase::AsWritten);
  return row ? row->type : "image/png";
}

}  // namespace

CommandResult load_image(std::string file_path) {
  // Refused as its open would be, before the text is copied, decoded or logged.
  if (auto fault = local_path_input_fault(file_path))
    return fail("Failed to read file: " + path_fault_os_text(*fault));
  std::string path = normalize_local_path_input(file_path);
  log::info(kImageLog, "Loading image from: {}", path);
  auto url = local_file_data_url(path, mime_for_path(path), kMaxImageFileBytes);
  if (!url) return fail("Failed to read file: " + url.error());
  return Json(std::move(*url));
}

CommandResult load_audio_source_data_url(std::string source, MediaClients& clients) {
  auto url = audio_source_data_url(source, clients);
  if (!url) return fail(url.error());
  return Json(std::move(*url));
}

CommandResult load_video_source_data_url(std::string source, MediaClients& clients) {
  auto url = video_source_data_url(source, clients);
  if (!url) return fail(url.error());
  return Json(std::move(*url));
}

}  // namespace velmora::media
