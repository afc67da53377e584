/*
 * Carries a storyboard's grid size and frame notes inside a PNG, as JSON in a text chunk under one
 * keyword. Embedding decodes a source image, encodes it again as an RGBA PNG with that chunk and
 * stores the result; reading walks the text chunks, turns the chosen one into UTF-8 and parses it.
 * Both directions share the kMetadata table, which keeps the member names in step. Absent metadata
 * reads as JSON null, while damaged metadata is an error.
 */
#include "commands/image/storyboard_metadata.hpp"

#include <iterator>

#include <fmt/format.h>

#include "commands/image/media/media_sources.hpp"
#include "commands/image/media/media_store.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_text.hpp"
#include "image_codec/png_writer.hpp"
#include "util/record_table.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

// Latin-1 byte values equal their Unicode code points, so 0xE9 becomes the two bytes C3 A9. The
// unsigned loop variable keeps bytes above 0x7F from turning negative.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) utf8::append_code_point(out, c);
  return out;
}

using Metadata = StoryboardImageMetadata;
// The quoted names are the stored format: after renaming one, images already written could no
// longer be read.
constexpr record::Table kMetadata{
    "StoryboardImageMetadata",
    record::Rules{.refuse_repeated_members = true},
    record::required("gridRows", &Metadata::grid_rows),
    record::required("gridCols", &Metadata::grid_cols),
    record::required("frameNotes", &Metadata::frame_notes),
};

}  // namespace

std::expected<StoryboardImageMetadata, std::string> StoryboardImageMetadata::read(
    const Json& value) {
  return kMetadata.read(value);
}

Json to_json(const StoryboardImageMetadata& metadata) {
  return kMetadata.write(metadata);
}

std::expected<std::string, std::string> write_png_with_metadata(
    const codec::Image& image, const StoryboardImageMetadata& metadata) {
  // Notes arrive as JSON strings, so they are valid UTF-8 and the compact text cannot fail.
  const std::string text = dump_json(to_json(metadata));
  codec::Image rgba = image.layout == codec::PixelLayout::Rgba8 ? image : codec::to_rgba8(image);
  // iTXt holds UTF-8, whereas tEXt and zTXt are Latin-1 and could not carry, say, Chinese notes.
  const codec::PngChunk chunk{"iTXt", codec::itxt_chunk_data(kStoryboardMetadataKeyword, text)};
  auto png = codec::encode_png(rgba, std::span(&chunk, 1));
  if (!png) return std::unexpected("Failed to encode PNG pixels: " + png.error());
  return png;
}

// Three outcomes: a record, an empty optional when no chunk has the keyword, or an error.
std::expected<std::optional<StoryboardImageMetadata>, std::string> read_png_metadata(
    std::string_view png) {
  // The first chunk under the keyword of each type, in the order the types are searched; the
  // other chunks are only checked.
  constexpr std::string_view kSearchOrder[] = {"tEXt", "iTXt", "zTXt"};
  std::optional<codec::PngTextChunk> first[std::size(kSearchOrder)];
  auto walked =
      codec::for_each_png_text_chunk(codec::as_bytes(png), [&](const codec::PngTextChunk& chunk) {
        if (chunk.keyword != kStoryboardMetadataKeyword) return;
        // Keeps the earliest chunk of each type. Type outranks position in the file: a tEXt chunk
        // is used even if an iTXt chunk comes before it.
        for (std::size_t i = 0; i < std::size(kSearchOrder); ++i)
          if (chunk.type == kSearchOrder[i] && !first[i]) first[i] = chunk;
      });
  if (!walked) return std::unexpected("Failed to decode PNG metadata: " + walked.error());
  // The first chunk found decides the result. If it is damaged the error is returned, and the
  // remaining types are not tried.
  for (const auto& found : first) {
    if (!found) continue;
    const codec::PngTextChunk& chunk = *found;
    // The limit matters most for compressed text, where a small chunk can expand to a very large
    // one.
    auto raw = codec::png_chunk_text(chunk, kMaxMetadataTextBytes);
    const std::string prefix = fmt::format("Failed to decode {} metadata text: ", chunk.type);
    if (!raw) return std::unexpected(prefix + raw.error());
    std::string text;
    if (chunk.type == "iTXt") {
      if (!utf8::is_valid(*raw)) return std::unexpected(prefix + "invalid UTF-8");
      text = std::move(*raw);
    } else {
      text = latin1_to_utf8(*raw);
    }
    auto json = parse_json_text(text, {.reject_duplicate_keys = true});
    if (!json) return std::unexpected("Invalid storyboard metadata JSON: " + json.error().message);
    auto metadata = StoryboardImageMetadata::read(*json);
    if (!metadata) return std::unexpected("Invalid storyboard metadata JSON: " + metadata.error());
    return std::optional(std::move(*metadata));
  }
  return std::optional<StoryboardImageMetadata>{};
}

// The source is only read; the image with metadata is stored separately and its path returned.
CommandResult embed_storyboard_image_metadata(std::string source, StoryboardImageMetadata metadata,
                                              AppHandle& app) {
  std::string_view text = utf8::trim_white_space(source);
  if (text.empty()) return fail("Image source is empty");
  auto media = load_image_source_bytes(text, app.state().get<MediaClients>());
  if (!media) return fail(media.error());
  auto image = codec::decode_image(codec::as_bytes(media->bytes));
  if (!image) return fail("Failed to decode image for metadata embedding: " + image.error());
  auto png = write_png_with_metadata(*image, metadata);
  if (!png) return fail(png.error());
  auto path = persist_generated_image(app, *png, "png");
  if (!path) return fail(path.error());
  return Json(*path);
}

CommandResult read_storyboard_image_metadata(std::string source, MediaClients& clients) {
  std::string_view text = utf8::trim_white_space(source);
  if (text.empty()) return fail("Image source is empty");
  auto media = load_image_source_bytes(text, clients);
  if (!media) return fail(media.error());
  // Another image format is not an error here; it gives the same null as a PNG without metadata.
  if (media->extension != "png") return Json(nullptr);
  auto metadata = read_png_metadata(media->bytes);
  if (!metadata) return fail(metadata.error());
  // Two layers: the expected was checked above, and this tests the optional inside it.
  if (!*metadata) return Json(nullptr);
  return to_json(**metadata);
}

}  // namespace velmora::media
