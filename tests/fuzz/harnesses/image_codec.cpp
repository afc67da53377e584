// The image codec's two entries over any bytes: the header probe and the full decode under the
// program's 512 MiB budget, for every format it reads (the seeds hold one file of each). A decoded
// image holds exactly its rows, and a file both entries read has one size for both.
#include <cstdint>

#include "media/codec.hpp"
#include "support/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  codec::ByteView bytes(data, size);
  auto probed = codec::probe_dimensions(bytes);
  auto image = codec::decode_image(bytes);
  if (!image) return 0;
  fuzz::check(image->pixels.size() == image->row_bytes() * image->height,
              "the pixel buffer does not hold the image's rows");
  if (probed)
    fuzz::check(probed->width == image->width && probed->height == image->height,
                "the probe and the decode read other sizes");
  return 0;
}
