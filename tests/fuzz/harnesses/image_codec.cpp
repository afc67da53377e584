// The image codec's two entries over any bytes: the header probe and the full decode, for every
// format it reads (the seeds hold one file of each). A decoded image holds exactly its rows, and
// a file both entries read has one size for both.
//
// The decode runs under a budget of 32 MiB rather than the program's 512 MiB: a small RLE bitmap
// may rightly declare an image near the full budget (its runs and skips cover any size), and
// filling that many pixels under the sanitizers passes the fuzzer's time limit without any fault.
// The budget's own check is the same code at either size.
#include <cstdint>

#include "image_codec/codec.hpp"
#include "support/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  codec::ByteView bytes(data, size);
  auto probed = codec::probe_dimensions(bytes);
  constexpr std::uint64_t budget = 32ull * 1024 * 1024;
  auto image = codec::decode_image(bytes, budget);
  if (!image) return 0;
  fuzz::check(image->pixels.size() == image->row_bytes() * image->height,
              "the pixel buffer does not hold the image's rows");
  if (probed)
    fuzz::check(probed->width == image->width && probed->height == image->height,
                "the probe and the decode read other sizes");
  return 0;
}
