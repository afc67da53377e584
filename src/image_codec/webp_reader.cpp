// WebP through libwebp: RGB or RGBA as the file says; an animation gives its first frame as RGBA.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image_codec/readers.hpp"

namespace velmora::codec::detail {
namespace {

// Wording for the libwebp status codes; the default also covers VP8_STATUS_OK, which the callers
// here filter out beforehand.
const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return "unknown error";
  }
}

std::string webp_error(VP8StatusCode status) {
  return std::string("Format error decoding WebP: ") + webp_status_text(status);
}

}  // namespace

// Reads only the header through WebPGetFeatures, so no pixel memory is needed. For an animation
// the size is that of the canvas, not of a single frame.
ProbeResult probe_webp(ByteView bytes) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_error(status));
  return Dimensions{static_cast<std::uint32_t>(features.width),
                    static_cast<std::uint32_t>(features.height)};
}

DecodeResult decode_webp(ByteView bytes, std::uint64_t budget) {
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_error(status));
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);

  // Animations need their own path because libwebp's simple decode calls do not handle them.
  if (features.has_animation) {
    // The animation decoder keeps its own canvas as well as the frame handed back.
    auto ok = check_budget(width, height, 8, budget);
    // Leaving here needs no cleanup, since the decoder does not exist yet.
    if (!ok) return std::unexpected(ok.error());
    // WebPData only points at the caller's bytes, so they must stay alive until the decoder is
    // deleted.
    WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    // Init fills in the defaults, so it has to run before the two fields are set.
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    // WebPAnimDecoderNew reports failure only as null, with no status, so a general bitstream
    // error stands in for it.
    if (!decoder) return std::unexpected(webp_error(VP8_STATUS_BITSTREAM_ERROR));
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    // On success frame points at a full canvas owned by the decoder, not at memory to free here.
    if (!WebPAnimDecoderGetNext(decoder, &frame, &timestamp)) {
      WebPAnimDecoderDelete(decoder);
      return std::unexpected(webp_error(VP8_STATUS_BITSTREAM_ERROR));
    }
    Image image{width, height, PixelLayout::Rgba8, {}};
    // The copy must come before the delete below, which frees the buffer behind frame.
    image.pixels.assign(frame, frame + image.row_bytes() * height);
    WebPAnimDecoderDelete(decoder);
    return image;
  }

  Image image{width, height, features.has_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8, {}};
  // The budget is checked before the resize, so an oversized header is refused before its pixels
  // are allocated.
  auto ok = check_budget(width, height, bytes_per_pixel(image.layout), budget);
  if (!ok) return std::unexpected(ok.error());
  image.pixels.resize(image.row_bytes() * height);
  const int stride = static_cast<int>(image.row_bytes());
  // The call must match the layout chosen above: four bytes a pixel with alpha, three without.
  // Both return null on failure.
  std::uint8_t* done = features.has_alpha
                           ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.pixels.data(),
                                                image.pixels.size(), stride)
                           : WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(),
                                               image.pixels.size(), stride);
  if (!done) return std::unexpected(webp_error(VP8_STATUS_BITSTREAM_ERROR));
  return image;
}

}  // namespace velmora::codec::detail
