// The image commands that start from a media source: store, node image, crop and grid split.
#include <chrono>

#include "base/log.hpp"
#include "commands/image/grid_split.hpp"
#include "commands/image/image_commands.hpp"
#include "commands/image/media/image_log.hpp"
#include "commands/image/media/media_sources.hpp"
#include "commands/image/media/media_store.hpp"
#include "commands/image/media/node_image.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

using Clock = std::chrono::steady_clock;

// The result is a view into `source`, so the string must outlive it. The commands below pass a
// by-value parameter, or a member of one, which lives until they return.
std::string_view trimmed(const std::string& source) {
  return utf8::trim_white_space(source);
}

}  // namespace

// ---- media store ----

CommandResult persist_image_source(std::string source, AppHandle& app) {
  std::string_view text = trimmed(source);
  if (text.empty()) return fail("Image source is empty");
  // The clients come from the managed state, so repeated commands share the same pooled
  // connections.
  auto media = load_image_source_bytes(text, app.state().get<MediaClients>());
  if (!media) return fail(media.error());
  // The folder is looked up only after the source has loaded, so a source that cannot be read is
  // reported first.
  auto dir = resolve_images_dir(app);
  if (!dir) return fail(dir.error());
  // stored_image_extension has the last word on the file ending; the loader's extension is only
  // its input. The final argument is the text that introduces a storage error.
  auto path = store_content(*dir, media->bytes, stored_image_extension(media->extension),
                            "Failed to persist image source: ");
  if (!path) return fail(path.error());
  return Json(*path);
}

// Unlike load_video_source_data_url, this passes the caller's headers and network route on to the
// resolver, stores the bytes and returns the path instead of the content.
CommandResult persist_video_source(std::string source, std::optional<MediaHeaders> headers,
                                   std::optional<MediaNetworkRouteDto> network, AppHandle& app) {
  // Started before the source is resolved, so the elapsed time logged at the end covers loading as
  // well as storing.
  const auto start = Clock::now();
  std::string_view text = trimmed(source);
  if (text.empty()) return fail("Video source is empty");
  auto media = resolve_video_source(text, headers, network, app.state().get<MediaClients>());
  if (!media) return fail(media.error());
  auto path = persist_generated_video(app, media->bytes, media->extension);
  if (!path) return fail(path.error());
  log::info(kImageLogTarget, "persist_video_source done: bytes={}, ext={}, elapsed={}ms",
            media->bytes.size(), media->extension, elapsed_ms(start));
  return Json(*path);
}

// ---- node images ----

namespace {

// Shared body of the two commands below. `headers` and `network` are pointers to optionals: null
// means that the command has no such parameters, while a pointer to an empty optional means that
// the caller left them out. Both must be null or both set, because `*network` is read whenever
// `headers` is set. `command` appears in the log line and `label` goes to prepare_image_source.
CommandResult prepare_from_source(std::string_view command, std::string_view label,
                                  const std::string& source,
                                  const std::optional<MediaHeaders>* headers,
                                  const std::optional<MediaNetworkRouteDto>* network,
                                  std::optional<std::uint32_t> max_preview_dimension,
                                  AppHandle& app) {
  const auto start = Clock::now();
  const std::uint32_t limit = preview_limit(max_preview_dimension);
  std::string_view text = trimmed(source);
  if (text.empty()) return fail("Image source is empty");
  MediaClients& clients = app.state().get<MediaClients>();
  // The choice depends on the pointer, not on whether the map holds anything:
  // prepare_node_image_source_with_headers takes the resolve_image_source branch even when its
  // headers are empty.
  auto media = headers ? resolve_image_source(text, *headers, *network, clients)
                       : load_image_source_bytes(text, clients);
  if (!media) return fail(media.error());
  // Taken before the preview work, so in the log line total minus resolve_source is roughly the
  // time spent in prepare_image_source.
  const auto resolve_ms = elapsed_ms(start);
  auto result = prepare_image_source(app, media->bytes, media->extension, limit, label);
  if (!result) return fail(result.error());
  log::info(kImageLogTarget, "{} resolved: bytes={}, ext={}, resolve_source={}ms, total={}ms",
            command, media->bytes.size(), media->extension, resolve_ms, elapsed_ms(start));
  return to_json(*result);
}

}  // namespace

CommandResult prepare_node_image_source(std::string source,
                                        std::optional<std::uint32_t> max_preview_dimension,
                                        AppHandle& app) {
  // Null pointers select the plain loader, which takes no headers or route.
  return prepare_from_source("prepare_node_image_source", "source", source, nullptr, nullptr,
                             max_preview_dimension, app);
}

CommandResult prepare_node_image_source_with_headers(
    std::string source, std::optional<MediaHeaders> headers,
    std::optional<MediaNetworkRouteDto> network, std::optional<std::uint32_t> max_preview_dimension,
    AppHandle& app) {
  // The addresses of the by-value parameters stay valid for the whole call, as prepare_from_source
  // finishes before this function returns.
  return prepare_from_source("prepare_node_image_source_with_headers", "source-with-headers",
                             source, &headers, &network, max_preview_dimension, app);
}

// ---- crop ----

CommandResult crop_image_source(CropImageSourcePayload payload, AppHandle& app) {
  // A view into payload.source, so the payload must not be moved from while `text` is in use.
  std::string_view text = trimmed(payload.source);
  if (text.empty()) return fail("Image source is empty");
  auto image = load_decoded_image_source(text, app.state().get<MediaClients>());
  if (!image) return fail(image.error());
  // The rectangle is worked out against the decoded width and height, so decoding has to come
  // first.
  CropRect rect = crop_rectangle(payload, image->width, image->height);
  auto png = codec::encode_png(codec::crop_image(*image, rect.x, rect.y, rect.width, rect.height));
  if (!png) return fail("Failed to encode cropped image: " + png.error());
  // The crop is stored as PNG whatever format the source had, hence the fixed extension.
  auto path = persist_generated_image(app, *png, "png");
  if (!path) return fail(path.error());
  return Json(*path);
}

// ---- grid split ----

CommandResult split_image_source(std::string source, std::uint32_t rows, std::uint32_t cols,
                                 std::optional<std::uint32_t> line_thickness, AppHandle& app) {
  const auto start = Clock::now();
  std::string_view text = trimmed(source);
  if (text.empty()) return fail("Image source is empty");
  // From here on only the normalised request is used, both for the log line and for the geometry;
  // the raw arguments are not read again.
  const auto request = GridRequest::normalised(rows, cols, line_thickness);
  log::info(kImageLogTarget, "Splitting source image into {}x{}, line thickness={}", request.rows,
            request.cols, request.thickness);
  auto media = load_image_source_bytes(text, app.state().get<MediaClients>());
  if (!media) return fail(media.error());
  // The decode time reported is the time until the source bytes were in hand.
  const auto fetched_ms = elapsed_ms(start);
  // Loading and decoding are separate steps here, which keeps a failed load and a failed decode
  // apart in the error text.
  auto image = codec::decode_image(codec::as_bytes(media->bytes));
  if (!image) return fail("Failed to decode source image: " + image.error());
  // Needs the real pixel size, so a grid that does not suit the image is refused only after
  // decoding, but before any tile is stored.
  auto geometry = grid_geometry(request, image->width, image->height);
  if (!geometry) return fail(geometry.error());
  Json paths = Json::array();
  // Tiles are encoded and handed over one by one, so the lambda stores each PNG as it arrives. A
  // path is appended only after its file has been stored, which keeps the array in the order in
  // which the tiles were delivered.
  auto done = for_each_png_tile(*image, *geometry, "Failed to encode split image: ",
                                [&](std::string png) -> std::expected<void, std::string> {
                                  auto path = persist_generated_image(app, png, "png");
                                  if (!path) return std::unexpected(path.error());
                                  paths.push_back(std::move(*path));
                                  return {};
                                });
  // The caller gets either the whole array or an error text, never a partial array.
  if (!done) return fail(done.error());
  log::info(kImageLogTarget, "split_image_source done: {} frames, decode={}ms, total={}ms",
            paths.size(), fetched_ms, elapsed_ms(start));
  return paths;
}

}  // namespace velmora::media
