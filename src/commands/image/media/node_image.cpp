/*
 * Stores an image, makes a smaller PNG preview where one is needed and reports both paths with the
 * reduced aspect ratio. prepare_image_source runs the steps in order: it finds the format and
 * size, stores the original bytes, and then either reuses that path as the preview or decodes,
 * shrinks, encodes and stores a second image. The resize functions form a chain in which
 * preview_image tries the one-pass decoder first, then resize_image_fast, then resize_to_fit.
 * Failures travel as texts in std::expected, and format_image_failure adds a hint when the
 * supposed image is really JSON, HTML or plain text.
 */
#include "commands/image/media/node_image.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/image/media/image_log.hpp"
#include "commands/image/media/media_sources.hpp"
#include "commands/image/media/media_store.hpp"
#include "commands/image/media/media_types.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "image_codec/resize.hpp"

namespace velmora::media {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps a computed side within 1 and the largest 32-bit value before the cast, since casting a
// double outside the target's range is undefined.
std::uint32_t round_side(double value) {
  double r = std::round(value);  // halves away from zero
  // Written as a negation so that NaN, which fails each comparison, also gives 1.
  if (!(r >= 1.0)) return 1;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

std::uint32_t preview_limit(std::optional<std::uint32_t> requested) {
  if (!requested) return kDefaultPreviewDimension;
  return std::clamp(*requested, kMinPreviewDimension, kMaxPreviewDimension);
}

std::string reduced_aspect_ratio(std::uint32_t width, std::uint32_t height) {
  // A zero on both sides would make the divisor zero. With 1920x1080 the divisor is 120 and the
  // result "16:9".
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  std::uint32_t g = std::gcd(width, height);
  return fmt::format("{}:{}", width / g, height / g);
}

std::string format_image_failure(std::string_view what, std::string_view codec_error,
                                 std::string_view bytes, std::string_view extension) {
  std::string text = fmt::format("{}: {} (ext={}, bytes={})", what, codec_error,
                                 normalize_image_extension(extension), bytes.size());
  auto snippet = body_text_snippet(bytes, kFailureSnippetChars);
  // A body that is not UTF-8 gives no snippet, and the text then ends with the extension and byte
  // count.
  if (!snippet) return text;
  // The tests run from the most specific to the most general, because JSON and HTML would pass as
  // plain text too. An empty body matches none of them and adds no hint.
  std::string_view head = skip_bom_and_white_space(*snippet);
  if (head.starts_with('{') || head.starts_with('['))
    text += "; body looks like JSON: " + *snippet;
  else if (sniff_html_body(*snippet))
    text += "; body looks like HTML/error page: " + *snippet;
  else if (looks_like_plain_text(*snippet))
    text += "; text preview: " + *snippet;
  return text;
}

std::expected<codec::Image, std::string> resize_image_fast(
    const codec::Image& image, std::uint32_t width, std::uint32_t height,
    std::optional<codec::ResizeRegion> region) {
  if (image.width == 0 || image.height == 0)
    return std::unexpected(
        "Failed to create source image for fast resize: the "
        "source image has no pixels");
  auto out =
      codec::resize_triangle(image, width, height, codec::AlphaHandling::Premultiplied, region);
  if (!out) return std::unexpected("Failed to run fast image resize: " + out.error());
  // The product is taken in 64 bits, as two 32-bit sides can overflow 32 bits. With a region the
  // buffer holds only that region, so its area is the one to compare.
  const auto wanted = region ? std::uint64_t{region->width} * region->height
                             : std::uint64_t{std::max(width, 1u)} * std::max(height, 1u);
  // Four bytes per pixel: code that reads the result as RGBA would run past the end of a shorter
  // buffer.
  if (out->pixels.size() < wanted * 4)
    return std::unexpected("Failed to build RGBA image from resized buffer");
  return out;
}

// The smaller of the two side ratios wins, so neither side exceeds its limit: 4000x3000 into
// 512x512 gives ratios 0.128 and about 0.171, hence 512x384. A ratio above 1 enlarges: 100x50 into
// 400x400 gives 400x200.
FitSize fit_inside(const codec::Image& image, std::uint32_t width, std::uint32_t height) {
  const double w = std::max(image.width, 1u), h = std::max(image.height, 1u);
  const double ratio = std::min(std::max(width, 1u) / w, std::max(height, 1u) / h);
  return {round_side(w * ratio), round_side(h * ratio)};
}

std::expected<codec::Image, std::string> resize_to_fit(const codec::Image& image,
                                                       std::uint32_t width, std::uint32_t height,
                                                       std::optional<codec::ResizeRegion> region) {
  const FitSize fit = fit_inside(image, width, height);
  // At equal size no filtering is needed. The region then has the same coordinates in the fitted
  // picture as in the source, so a plain crop yields it.
  if (fit.width == image.width && fit.height == image.height) {
    if (!region) return codec::to_rgba8(image);
    return codec::to_rgba8(
        codec::crop_image(image, region->x, region->y, region->width, region->height));
  }
  return codec::resize_triangle(image, fit.width, fit.height, codec::AlphaHandling::Straight,
                                region);
}

// Only a failure of the second, plain decode sets decode_failed; prepare_image_source uses that
// flag to choose whether to describe the body in the error text.
std::expected<codec::Image, PreviewFailure> preview_image(codec::ByteView bytes,
                                                          std::uint32_t width,
                                                          std::uint32_t height) {
  auto preview = codec::decode_resized(bytes, width, height);
  if (!preview) {
    // Told apart the plain way: a decode that fails, or a resize that falls back.
    auto image = codec::decode_image(bytes);
    if (!image) return std::unexpected(PreviewFailure{image.error(), true});
    preview = resize_image_fast(*image, width, height);
    // Reached only when the fast resize failed. This one keeps the image's own aspect ratio, so
    // its result can be smaller than width x height on one side.
    if (!preview) preview = resize_to_fit(*image, width, height);
    if (!preview) return std::unexpected(PreviewFailure{preview.error(), false});
  }
  return std::move(*preview);
}

std::expected<std::string, std::string> encode_png_bytes(const codec::Image& image) {
  auto png = codec::encode_png(image);
  if (!png) return std::unexpected("Failed to encode image as PNG: " + png.error());
  return png;
}

std::expected<PrepareNodeImageResult, std::string> prepare_image_source(
    AppHandle& app, std::string_view bytes, std::string_view extension_hint, std::uint32_t limit,
    std::string_view label) {
  const auto start = Clock::now();
  const auto view = codec::as_bytes(bytes);
  auto format = codec::detect_format(view);
  // The bytes outrank the hint: a PNG sent with the hint "jpg" is stored as a PNG. The hint
  // decides for AVIF and for formats that are not recognised.
  std::string extension = format && *format != codec::ImageFormat::Avif
                              ? std::string(codec::format_extension(*format))
                              : normalize_image_extension(extension_hint);
  // The size is read before anything is stored, so a body without a readable image header leaves
  // no file behind.
  auto dims = codec::probe_dimensions(view);
  if (!dims)
    return std::unexpected(
        format_image_failure("Failed to parse image dimensions", dims.error(), bytes, extension));
  const auto probe_ms = elapsed_ms(start);
  const std::uint32_t width = std::max(dims->width, 1u), height = std::max(dims->height, 1u);

  const auto persist_start = Clock::now();
  auto image_path = persist_generated_image(app, bytes, extension);
  if (!image_path) return std::unexpected(image_path.error());
  const auto persist_ms = elapsed_ms(persist_start);

  const std::uint32_t longest = std::max(width, height);
  const std::string aspect = reduced_aspect_ratio(width, height);
  // Two ways to skip the preview: the image is within the limit, or it is light in both bytes and
  // pixels. With a limit of 512, a 1600x1200 image of 500,000 bytes is skipped, while one of
  // 3,000,000 bytes gets a preview.
  if (longest <= limit || (bytes.size() <= kPreviewHeavyBytes && longest <= kPreviewHeavySide)) {
    log::info(kImageLogTarget,
              "prepare_node_image done [{}]: bytes={}, ext={}, size={}x{}, "
              "max_preview={}, "
              "probe={}ms, decode=0ms, persist_original={}ms, resize=0ms, "
              "bypass_preview=true, "
              "total={}ms",
              label, bytes.size(), extension, width, height, limit, probe_ms, persist_ms,
              elapsed_ms(start));
    // Both paths name the one stored file.
    return PrepareNodeImageResult{*image_path, *image_path, aspect};
  }

  const auto decode_start = Clock::now();
  // The longest side lands on the limit and the other follows: 1600x1200 with 512 gives a scale of
  // 0.32 and 512x384. round_side keeps the short side of a very narrow image at 1 or more.
  const double scale = static_cast<double>(limit) / longest;
  const std::uint32_t target_w = round_side(width * scale), target_h = round_side(height * scale);
  auto preview = preview_image(view, target_w, target_h);
  if (!preview) {
    // The body is described only when decoding failed; after a resize failure the bytes are known
    // to be an image.
    if (preview.error().decode_failed)
      return std::unexpected(format_image_failure("Failed to decode image source",
                                                  preview.error().text, bytes, extension));
    return std::unexpected(preview.error().text);
  }
  // Decoding and resizing run as one pass: "decode" covers both, "resize" the encoding and store.
  const auto decode_ms = elapsed_ms(decode_start);
  const auto resize_start = Clock::now();
  auto png = codec::encode_png(*preview);
  if (!png) return std::unexpected("Failed to encode preview image: " + png.error());
  auto preview_path = persist_generated_image(app, *png, "png");
  if (!preview_path) return std::unexpected(preview_path.error());
  const auto resize_ms = elapsed_ms(resize_start);

  log::info(kImageLogTarget,
            "prepare_node_image done [{}]: bytes={}, ext={}, size={}x{}, "
            "max_preview={}, "
            "probe={}ms, decode={}ms, persist_original={}ms, resize={}ms, total={}ms",
            label, bytes.size(), extension, width, height, limit, probe_ms, decode_ms, persist_ms,
            resize_ms, elapsed_ms(start));
  return PrepareNodeImageResult{*image_path, *preview_path, aspect};
}

// An error from resolving the source is passed on unchanged; only a decode error gets the prefix.
std::expected<codec::Image, std::string> load_decoded_image_source(std::string_view source,
                                                                   network::ClientCache& clients) {
  auto media = load_image_source_bytes(source, clients);
  if (!media) return std::unexpected(media.error());
  auto image = codec::decode_image(codec::as_bytes(media->bytes));
  if (!image) return std::unexpected("Failed to decode image source: " + image.error());
  return image;
}

Json to_json(const PrepareNodeImageResult& result) {
  Json out = Json::object();
  out["imagePath"] = result.image_path;
  out["previewImagePath"] = result.preview_image_path;
  out["aspectRatio"] = result.aspect_ratio;
  return out;
}

}  // namespace velmora::media
