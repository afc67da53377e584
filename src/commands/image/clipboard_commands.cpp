#include "commands/image/clipboard_commands.hpp"

#include <chrono>
#include <limits>

#include "base/log.hpp"
#include "commands/image/image_commands.hpp"
#include "commands/image/media/image_log.hpp"
#include "commands/image/media/node_image.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "platform/clipboard/tool_clipboard.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

codec::Image rgba_image(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  codec::Image image;
  image.width = width;
  image.height = height;
  image.layout = codec::PixelLayout::Rgba8;
  image.pixels.assign(reinterpret_cast<const std::uint8_t*>(rgba.data()),
                      reinterpret_cast<const std::uint8_t*>(rgba.data()) + rgba.size());
  return image;
}

clipboard::ImageCodec clipboard_codec() {
  return {
      .decode =
          [](std::string_view bytes) -> std::expected<clipboard::ClipboardImage, std::string> {
        auto decoded = codec::decode_image(codec::as_bytes(bytes));
        if (!decoded) return std::unexpected(decoded.error());
        codec::Image rgba = codec::to_rgba8(*decoded);
        return clipboard::ClipboardImage{
            rgba.width, rgba.height,
            std::string(reinterpret_cast<const char*>(rgba.pixels.data()), rgba.pixels.size())};
      },
      .encode_png =
          [](const clipboard::ClipboardImage& image) {
            return codec::encode_png(rgba_image(image.width, image.height, image.rgba));
          },
  };
}

Json byte_array(std::string_view bytes) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(bytes.size());
  for (unsigned char c : bytes) array.push_back(c);
  return array;
}

}  // namespace

std::shared_ptr<clipboard::ClipboardSlot> new_clipboard_slot() {
  return std::make_shared<clipboard::ClipboardSlot>(
      std::make_shared<clipboard::ToolClipboard>(clipboard_codec()));
}

std::expected<Json, std::string> decode_clipboard_image(std::uint32_t width, std::uint32_t height,
                                                        std::string_view rgba) {
  // The buffer must hold width x height x 4 bytes. That product can pass 64 bits (two sides of
  // 2^31 make 2^64, which wraps to 0), so the height is checked against the rows the buffer holds.
  if (width != 0 && height > rgba.size() / 4 / width)
    return std::unexpected(std::string("Failed to decode clipboard image pixels"));
  const std::size_t needed = std::size_t{width} * height * 4;
  auto png = encode_png_bytes(rgba_image(width, height, rgba.substr(0, needed)));
  if (!png) return std::unexpected(png.error());
  Json payload = Json::object();
  payload["bytes"] = byte_array(*png);
  payload["mimeType"] = "image/png";
  payload["fileName"] = kPastedImageFileName;
  return payload;
}

CommandResult read_system_clipboard(clipboard::ClipboardSlot& clipboards) {
  const auto start = std::chrono::steady_clock::now();
  auto board = clipboards.active();
  Json text = nullptr;
  if (auto read = board->read_text(); read && !utf8::trim_white_space(*read).empty())
    text = utf8::is_valid(*read) ? std::move(*read) : utf8::decode_lossy(*read);
  Json image = nullptr;
  if (auto read = board->read_image()) {
    auto payload = decode_clipboard_image(read->width, read->height, read->rgba);
    if (!payload) return fail(payload.error());
    image = std::move(*payload);
  }
  log::info(kImageLogTarget, "read_system_clipboard done: image={}, text={}, elapsed={}ms",
            !image.is_null(), !text.is_null(), elapsed_ms(start));
  Json answer = Json::object();
  answer["image"] = std::move(image);
  answer["text"] = std::move(text);
  return answer;
}

CommandResult copy_image_source_to_clipboard(std::string source,
                                             clipboard::ClipboardSlot& clipboards,
                                             MediaClients& clients) {
  const auto start = std::chrono::steady_clock::now();
  std::string_view text = utf8::trim_white_space(source);
  if (text.empty()) return fail("Image source is empty");
  auto decoded = load_decoded_image_source(text, clients);
  if (!decoded) return fail(decoded.error());
  codec::Image rgba = codec::to_rgba8(*decoded);
  clipboard::ClipboardImage image{
      rgba.width, rgba.height,
      std::string(reinterpret_cast<const char*>(rgba.pixels.data()), rgba.pixels.size())};
  if (auto written = clipboards.active()->write_image(image); !written)
    return fail("Failed to write image into clipboard: " + written.error());
  log::info(kImageLogTarget,
            "copy_image_source_to_clipboard done: width={}, height={}, elapsed={}ms", rgba.width,
            rgba.height, elapsed_ms(start));
  return Json(nullptr);
}

}  // namespace velmora::media
