#pragma once
// Node images: the full-size image stored as it came, a PNG preview when the image is large and
// heavy, and the reduced aspect ratio.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/image/media/limits.hpp"
#include "image_codec/image.hpp"
#include "image_codec/resize.hpp"
#include "network/client_cache.hpp"
#include "util/json.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::media {

inline constexpr std::uint32_t kDefaultPreviewDimension = 512;
// An image above the preview limit gets a preview only when it is heavy: more bytes than this,
// or a longest side above kPreviewHeavySide.
inline constexpr std::size_t kPreviewHeavyBytes = 2'000'000;
inline constexpr std::uint32_t kPreviewHeavySide = 2048;
// The longest text preview that a failure text quotes.
inline constexpr std::size_t kFailureSnippetChars = 240;

struct PrepareNodeImageResult {
  std::string image_path;
  std::string preview_image_path;
  std::string aspect_ratio;
};

Json to_json(const PrepareNodeImageResult& result);

// Absent gives 512; a given value is clamped to 64..4096.
std::uint32_t preview_limit(std::optional<std::uint32_t> requested);

// "<w>:<h>" reduced by the greatest common divisor; a zero side counts as 1.
std::string reduced_aspect_ratio(std::uint32_t width, std::uint32_t height);

// "<what>: <codec error> (ext=<ext>, bytes=<n>)" with a JSON, HTML or text hint when the body
// reads as text.
std::string format_image_failure(std::string_view what, std::string_view codec_error,
                                 std::string_view bytes, std::string_view extension);

// 8-bit RGBA of exactly the target size (sides at least 1), filtered with the triangle kernel on
// premultiplied alpha. With `region`, only that part of the resized picture is computed (the
// same pixels as cutting it out of the whole), so a frame far larger than its cell costs no more
// than the cell.
std::expected<codec::Image, std::string> resize_image_fast(
    const codec::Image& image, std::uint32_t width, std::uint32_t height,
    std::optional<codec::ResizeRegion> region = {});

struct FitSize {
  std::uint32_t width = 1, height = 1;
};

// The largest size inside width x height with the image's aspect ratio, each side at least 1.
FitSize fit_inside(const codec::Image& image, std::uint32_t width, std::uint32_t height);

// The codec's plain resize: the triangle kernel without premultiplying, to fit_inside of the
// target; then 8-bit RGBA. `region` is a part of that fitted picture, as above.
std::expected<codec::Image, std::string> resize_to_fit(
    const codec::Image& image, std::uint32_t width, std::uint32_t height,
    std::optional<codec::ResizeRegion> region = {});

struct PreviewFailure {
  std::string text;
  bool decode_failed = false;  // the codec's decode error; otherwise the command's own text
};

// The preview pixels of an image: decoded whole and resized to width x height as
// resize_image_fast does (resize_to_fit when that fails). Decoding and resizing run as one pass.
std::expected<codec::Image, PreviewFailure> preview_image(codec::ByteView bytes,
                                                          std::uint32_t width,
                                                          std::uint32_t height);

// The source resolved and decoded, or "Failed to decode image source: <codec error>".
std::expected<codec::Image, std::string> load_decoded_image_source(std::string_view source,
                                                                   network::ClientCache& clients);

// PNG bytes of a decoded image, or "Failed to encode image as PNG: <codec error>".
std::expected<std::string, std::string> encode_png_bytes(const codec::Image& image);

// The shared body of the three node-image commands. `label` names the command in the log line.
std::expected<PrepareNodeImageResult, std::string> prepare_image_source(
    AppHandle& app, std::string_view bytes, std::string_view extension_hint, std::uint32_t limit,
    std::string_view label);

}  // namespace velmora::media
