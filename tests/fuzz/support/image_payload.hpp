#pragma once
// The image payload of the clipboard commands ({bytes, mimeType, fileName}), checked against the
// pixels it should hold.
#include <cstdint>
#include <string>
#include <string_view>

#include "commands/image/clipboard_commands.hpp"
#include "image_codec/codec.hpp"
#include "support/fuzz_support.hpp"

namespace velmora::fuzz {

// The payload is a PNG of those sides and those RGBA bytes.
inline void check_image_payload(const Json& payload, std::uint32_t width, std::uint32_t height,
                                std::string_view rgba) {
  check(payload.is_object() && payload.value("mimeType", "") == "image/png" &&
            payload.value("fileName", "") == media::kPastedImageFileName &&
            payload.contains("bytes") && payload.at("bytes").is_array(),
        "an image payload of another form", payload.dump());
  std::string png;
  for (const auto& value : payload.at("bytes")) {
    check(value.is_number_unsigned() && value.get<unsigned>() <= 255,
          "an image byte that is not a byte");
    png.push_back(static_cast<char>(value.get<unsigned>()));
  }
  auto decoded = codec::decode_image(codec::as_bytes(png));
  check(decoded.has_value(), "the PNG made of the pixels does not decode",
        decoded ? "" : decoded.error());
  const codec::Image image = codec::to_rgba8(*decoded);
  check(image.width == width && image.height == height, "the PNG has other sides");
  check(std::string_view(reinterpret_cast<const char*>(image.pixels.data()), image.pixels.size()) ==
            rgba,
        "the PNG holds other pixels");
}

}  // namespace velmora::fuzz
