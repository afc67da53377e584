/*
 * Wraps media bytes as "data:<mime>;base64,..." and returns that text as a JSON string. load_image
 * reads a local path and takes the type from its ending, while the audio and video commands trim
 * the source, refuse an empty one and hand it to a resolver with the shared clients. Their type
 * comes from the extension the resolver reports, not from the source text. Errors leave through
 * fail().
 */
#include "commands/image/media/source_commands.hpp"

#include "base/log.hpp"
#include "commands/image/media/media_sources.hpp"
#include "commands/image/media/media_types.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

std::string data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + base64::encode(bytes);
}

// The MIME type of load_image: the path's ending, compared as written.
std::string_view mime_for_path(std::string_view path) {
  if (path.ends_with(".png")) return "image/png";
  if (path.ends_with(".jpg") || path.ends_with(".jpeg")) return "image/jpeg";
  if (path.ends_with(".gif")) return "image/gif";
  if (path.ends_with(".webp")) return "image/webp";
  // Any other ending gets PNG as well, so "scan.JPG" is labelled image/png because the tests above
  // match lower case only.
  return "image/png";
}

}  // namespace

CommandResult load_image(std::string file_path) {
  std::string path = normalize_local_path_input(file_path);
  log::info(kImageLog, "Loading image from: {}", path);
  auto bytes = read_local_file(path);
  if (!bytes) return fail("Failed to read file: " + bytes.error());
  return Json(data_url(mime_for_path(path), *bytes));
}

CommandResult load_audio_source_data_url(std::string source, MediaClients& clients) {
  std::string_view trimmed = utf8::trim_white_space(source);
  if (trimmed.empty()) return fail("Audio source is empty");
  auto media = resolve_audio_source(trimmed, clients);
  if (!media) return fail(media.error());
  return Json(data_url(audio_mime_for_extension(media->extension), media->bytes));
}

CommandResult load_video_source_data_url(std::string source, MediaClients& clients) {
  std::string_view trimmed = utf8::trim_white_space(source);
  if (trimmed.empty()) return fail("Video source is empty");
  // The two empty optionals stand for headers and network route, which this command does not
  // accept.
  auto media = resolve_video_source(trimmed, std::nullopt, std::nullopt, clients);
  if (!media) return fail(media.error());
  return Json(data_url(video_mime_for_extension(media->extension), media->bytes));
}

}  // namespace velmora::media
