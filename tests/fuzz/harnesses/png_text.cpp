// The PNG text chunks of the storyboard metadata: the chunk reader (signature, chunk lengths,
// checksums, the chunks before the image data), each chunk's text inflated under its cap, and
// the metadata read from them. Round trip: metadata read from the input, and a note holding the
// text of the input's first text chunk, written into a PNG and read back, give the same values.
// The command read_storyboard_image_metadata, given a source that holds the input (a data URL of
// it, its file's path, its file's URL with white space around, by the input's length), answers
// what the reader answers: the metadata, nothing, or the reader's refusal; for a source that is no
// PNG by its type (a JPEG data URL) it answers nothing.
#include <cstdint>
#include <string>

#include "commands/image/media/media_sources.hpp"
#include "commands/image/storyboard_metadata.hpp"
#include "image_codec/png_text.hpp"
#include "support/fuzz_support.hpp"
#include "util/utf8.hpp"

namespace {

void check_round_trip(const velmora::media::StoryboardImageMetadata& metadata) {
  using namespace velmora;
  codec::Image pixel = codec::blank_image(1, 1, codec::PixelLayout::Rgba8);
  auto png = media::write_png_with_metadata(pixel, metadata);
  fuzz::check(png.has_value(), "the metadata cannot be written");
  auto read = media::read_png_metadata(*png);
  fuzz::check(read && *read && **read == metadata, "the written metadata reads back otherwise");
}

void check_command(std::string_view png,
                   const std::expected<std::optional<velmora::media::StoryboardImageMetadata>,
                                       std::string>& metadata) {
  using namespace velmora;
  static media::MediaClients clients;
  const fuzz::MemoryFile file(png);
  std::string source;
  bool png_type = true;
  switch (png.size() % 4) {
    case 0:
      source = media::data_url("image/png", png);
      break;
    case 1:
      source = file.path().string();
      break;
    case 2:
      source = " \tfile://" + file.path().string() + "\n";
      break;
    default:
      source = media::data_url("image/jpeg", png);
      png_type = false;
  }
  auto answer = media::read_storyboard_image_metadata(source, clients);
  if (!png_type || (metadata && !*metadata)) {
    fuzz::check(answer && answer->is_null(), "the command found metadata the reader does not");
  } else if (!metadata) {
    fuzz::check(!answer && answer.error().value == metadata.error(),
                "the command does not refuse as the reader does",
                answer ? answer->dump() : answer.error().value.dump());
  } else {
    fuzz::check(answer && *answer == media::to_json(**metadata),
                "the command answers other metadata than the reader");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  std::string_view png = fuzz::as_text(data, size);
  std::optional<std::string> first_text;
  auto walked =
      codec::for_each_png_text_chunk(codec::as_bytes(png), [&](const codec::PngTextChunk& chunk) {
        auto text = codec::png_chunk_text(chunk, media::kMaxMetadataTextBytes);
        if (text && !first_text) first_text = std::move(*text);
      });
  if (!walked) first_text.reset();  // a broken file has no text
  auto metadata = media::read_png_metadata(png);
  check_command(png, metadata);
  if (metadata && *metadata) check_round_trip(**metadata);
  if (first_text && utf8::is_valid(*first_text)) check_round_trip({1, 1, {*first_text}});
  return 0;
}
