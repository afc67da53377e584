// The pixels a window's clipboard hands over, as decode_clipboard_image takes them for the
// clipboard commands: the input is four bytes of width and four of height (big-endian), then the
// RGBA bytes.
//
// Pixels are refused exactly when the buffer is shorter than width x height x 4 (with the
// refusal's own words), else only where a PNG cannot hold the sides; taken, they are a PNG of
// those sides and the first width x height x 4 bytes.
#include <cstdint>
#include <string>

#include "commands/image/clipboard_commands.hpp"
#include "support/fuzz_support.hpp"
#include "support/image_payload.hpp"

namespace {

std::uint32_t big_endian_32(velmora::fuzz::Cursor& input) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | input.byte();
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint32_t width = big_endian_32(input), height = big_endian_32(input);
  const std::string_view rgba = input.rest();
  auto payload = media::decode_clipboard_image(width, height, rgba);
  const unsigned __int128 needed = static_cast<unsigned __int128>(width) * height * 4;
  if (needed > rgba.size()) {
    fuzz::check(!payload && payload.error() == "Failed to decode clipboard image pixels",
                "pixels that the buffer does not hold are not refused as such",
                payload ? "taken" : payload.error());
    return 0;
  }
  if (!payload) {
    fuzz::check(width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff,
                "pixels the buffer holds were refused", payload.error());
    return 0;
  }
  fuzz::check_image_payload(*payload, width, height,
                            rgba.substr(0, static_cast<std::size_t>(needed)));
  return 0;
}
