// The texts of the storyboard sheet and crop payloads: the colour ("#RRGGBB", "#RRGGBBAA") and
// the aspect ratio ("<w>:<h>"), and the crop rectangle they lead to. The input's first line is
// the colour, the second the ratio; the next four bytes give the image size and any 32 after them
// an explicit rectangle (four doubles). A crop rectangle always lies inside the image and is at
// least one pixel.
#include <cstdint>
#include <cstring>
#include <string>

#include "commands/image/crop.hpp"
#include "commands/image/sheet/merge.hpp"
#include "support/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  (void)media::parse_css_color(input.until('\n'));
  std::string ratio(input.until('\n'));
  (void)media::parse_aspect_ratio(ratio);
  std::uint32_t width = 1 + input.byte() * 37 + input.byte();
  std::uint32_t height = 1 + input.byte() * 37 + input.byte();

  media::CropImageSourcePayload payload;
  payload.source = "x";
  payload.aspect_ratio = ratio;
  if (input.rest().size() >= 4 * sizeof(double)) {
    double v[4];
    std::memcpy(v, input.rest().data(), sizeof v);
    payload.crop_x = v[0], payload.crop_y = v[1], payload.crop_width = v[2],
    payload.crop_height = v[3];
  }
  auto rect = media::crop_rectangle(payload, width, height);
  fuzz::check(rect.width >= 1 && rect.height >= 1, "an empty crop");
  fuzz::check(rect.x < width && rect.width <= width - rect.x, "a crop wider than the image");
  fuzz::check(rect.y < height && rect.height <= height - rect.y, "a crop taller than the image");
  return 0;
}
