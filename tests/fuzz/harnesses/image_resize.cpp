// The preview decode against the whole decode: decode_resized must give what decode_image and
// the triangle resize give, for every format, the JPEG that is resized row by row as it decodes
// included. Both accept the same files, and the images they give are the same pixel for pixel.
// The first two bytes choose the preview's width and height (1 to 64 each), the rest is the file.
//
// The budget is the image codec harness's 32 MiB, for the same reason: a small file may declare a
// picture near the budget, and filling it under the sanitizers is slow without being a fault.
#include <cstdint>

#include "image_codec/codec.hpp"
#include "image_codec/resize.hpp"
#include "support/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size < 2) return 0;
  const std::uint32_t width = 1 + data[0] % 64, height = 1 + data[1] % 64;
  codec::ByteView bytes(data + 2, size - 2);
  constexpr std::uint64_t budget = 32ull * 1024 * 1024;

  auto preview = codec::decode_resized(bytes, width, height, budget);
  auto whole = codec::decode_image(bytes, budget);
  std::expected<codec::Image, std::string> expected = std::unexpected(std::string());
  if (whole)
    expected =
        codec::resize_triangle(*whole, width, height, codec::AlphaHandling::Premultiplied, {}, budget);
  else
    expected = std::unexpected(whole.error());

  fuzz::check(preview.has_value() == expected.has_value(),
              preview ? "the preview decodes a file that the whole decode refuses"
                      : "the preview refuses a file that the whole decode reads",
              preview ? expected.error() : preview.error());
  if (!preview) return 0;
  fuzz::check(preview->width == width && preview->height == height,
              "the preview has another size than asked");
  fuzz::check(preview->layout == expected->layout, "the preview has another pixel layout");
  fuzz::check(preview->pixels == expected->pixels, "the preview has other pixels");
  return 0;
}
