// The PNG text chunks of the storyboard metadata: the chunk reader (signature, chunk lengths,
// checksums, the chunks before the image data), each chunk's text inflated under its cap, and
// the metadata read from them. Round trip: metadata read from the input, and a note holding the
// text of the input's first text chunk, written into a PNG and read back, give the same values.
#include <cstdint>
#include <string>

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
  if (metadata && *metadata) check_round_trip(**metadata);
  if (first_text && utf8::is_valid(*first_text)) check_round_trip({1, 1, {*first_text}});
  return 0;
}
