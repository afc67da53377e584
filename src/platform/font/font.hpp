#pragma once
// The font reader and glyph rasterizer: a font file read whole (a collection contributes its
// first face), the pixel size of a one-line text and anti-aliased drawing onto an 8-bit RGBA
// canvas, clipped to it. FreeType does the parsing and rasterising; its headers stay in the .cpp.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::font {

using Rgba = std::array<std::uint8_t, 4>;

// Packed 8-bit RGBA rows without padding.
struct RgbaCanvas {
  std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TextSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One parsed face. A text's pixel size is the height from the face's ascender to its descender,
// so a text of pixel size F lays out in a box F pixels high with its baseline one ascent below
// the top. Glyphs are neither hinted nor taken from embedded bitmaps. Safe to share between
// threads.
class Font {
 public:
  // The first face of the font (or font collection) in `bytes`.
  static std::expected<std::shared_ptr<const Font>, std::string> from_bytes(std::string bytes);
  // The file read whole, then parsed as above.
  static std::expected<std::shared_ptr<const Font>, std::string> from_file(const std::string& path);

  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // Width (advances and kerning, rounded up) and height of `text` laid out in one line.
  TextSize measure(std::string_view text, std::uint32_t pixel_size) const;

  // Draws `text` in one line with the top-left corner of its layout box at (x, y). Each covered
  // pixel moves from its own value towards `color` (all four channels) by the glyph's coverage.
  void draw(RgbaCanvas canvas, std::int64_t x, std::int64_t y, std::string_view text,
            std::uint32_t pixel_size, Rgba color) const;

  struct Impl;

 private:
  explicit Font(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The file of fontconfig's best match for a pattern such as "sans-serif:lang=zh-cn", or nothing
// when fontconfig has no configuration or no font at all.
std::optional<std::string> match_font_file(const std::string& pattern);

}  // namespace velmora::font
