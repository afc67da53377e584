/*
 * Parses fonts with FreeType, measures and draws single lines of text, and asks fontconfig for a
 * font file. Both measure and draw lock the face, set its size and walk the glyphs through
 * lay_out, so they share the same pen movement. The lock spans size and walk because a face has
 * one current size and one glyph slot. A Font exists only once from_bytes has accepted an outline
 * face, so its methods use the face without checking it.
 */
#include "platform/font/font.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <vector>

#include "util/named_file.hpp"

namespace velmora::font {
namespace {

constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

// Code points of a UTF-8 text; a malformed sequence counts as one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length, and its remaining bits start the code point. For
    // C3 A9: C3 >> 5 is 6, so the length is 2, c starts as 3, and (3 << 6) | 0x29 gives U+00E9.
    std::size_t len = b0 < 0x80         ? 1
                      : (b0 >> 5) == 6  ? 2
                      : (b0 >> 4) == 14 ? 3
                      : (b0 >> 3) == 30 ? 4
                                        : 0;
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b >> 6) != 2) ok = false;
      c = (c << 6) | (b & 0x3f);
    }
    // Only one byte is skipped, so a good character right after a broken one survives: E2 41 gives
    // U+FFFD and then "A".
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

}  // namespace

struct Font::Impl {
  std::string bytes;  // FreeType reads the face from this buffer for its whole life
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  mutable std::mutex mutex;  // a face is not safe for concurrent use
  // The pixel size last applied to the face; 0 means none yet, as set_size raises a request for 0
  // to 1.
  mutable std::uint32_t sized_to = 0;

  ~Impl() {
    // The face goes before the library that owns it, and `bytes` is destroyed only after this
    // body, so the face never outlives its buffer.
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }

  // Sets the face to a pixel size; answers the ascent in 26.6 pixels.
  FT_Pos set_size(std::uint32_t pixel_size) const {
    pixel_size = std::max(pixel_size, 1u);
    // The descender is normally negative, so subtracting it adds the part below the baseline. With
    // ascender 900, descender -300 and 1000 units per em, the span is 1200; a pixel size of 24
    // then sets an em of 20 pixels (1280 in 26.6) and answers an ascent of 18 pixels (1152).
    const double span = static_cast<double>(face->ascender) - face->descender;
    const double em = face->units_per_EM > 0 ? face->units_per_EM : span;
    const double ratio = span > 0 && em > 0 ? em / span : 1.0;
    if (sized_to != pixel_size) {
      auto height = static_cast<FT_F26Dot6>(std::lround(pixel_size * 64.0 * ratio));
      // At 72 dpi one point is one pixel, and a width of 0 means the same as the height.
      FT_Set_Char_Size(face, 0, std::max<FT_F26Dot6>(height, 1), 72, 72);
      sized_to = pixel_size;
    }
    if (span <= 0) return static_cast<FT_Pos>(pixel_size) * 64;
    return static_cast<FT_Pos>(std::lround(pixel_size * 64.0 * face->ascender / span));
  }

  // Walks the glyphs of a line: calls `each(slot, pen_x)` with the pen in 26.6 pixels and
  // answers the pen after the last glyph.
  template <class Each>
  FT_Pos lay_out(std::string_view text, bool render, Each&& each) const {
    FT_Pos pen = 0;
    FT_UInt previous = 0;
    const bool kerning = FT_HAS_KERNING(face);
    for (char32_t c : decode_utf8(text)) {
      FT_UInt index = FT_Get_Char_Index(face, c);
      if (kerning && previous && index) {
        FT_Vector delta{};
        if (FT_Get_Kerning(face, previous, index, FT_KERNING_UNFITTED, &delta) == 0) pen += delta.x;
      }
      previous = index;
      if (FT_Load_Glyph(face, index, kLoadFlags | (render ? FT_LOAD_RENDER : 0)) != 0) continue;
      // The slot is overwritten by the next load, so `each` must finish with it before returning.
      // A glyph that fails to load is skipped without moving the pen.
      each(face->glyph, pen);
      pen += face->glyph->advance.x;
    }
    return pen;
  }
};

Font::Font(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Font::~Font() = default;

std::expected<std::shared_ptr<const Font>, std::string> Font::from_bytes(std::string bytes) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = std::move(bytes);
  if (FT_Init_FreeType(&impl->library) != 0) return std::unexpected("FreeType failed to start");
  FT_Error error =
      FT_New_Memory_Face(impl->library, reinterpret_cast<const FT_Byte*>(impl->bytes.data()),
                         static_cast<FT_Long>(impl->bytes.size()), 0, &impl->face);
  if (error != 0) {
    // Keeps the destructor from releasing a face that was never made; it still frees the library.
    impl->face = nullptr;
    const char* text = FT_Error_String(error);
    return std::unexpected(std::string("not a font: ") + (text ? text : "unknown format"));
  }
  if (!FT_IS_SCALABLE(impl->face)) return std::unexpected("the font has no outlines");
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<const Font>(new Font(std::move(impl)));
}

std::expected<std::shared_ptr<const Font>, std::string> Font::from_file(const std::string& path) {
  auto file = NamedFile::open(path);
  if (!file) return std::unexpected("cannot open " + path);
  auto bytes = file->read_all(kAnyFileSize);
  if (!bytes) return std::unexpected("cannot read " + path);
  return from_bytes(std::move(*bytes));
}

TextSize Font::measure(std::string_view text, std::uint32_t pixel_size) const {
  std::lock_guard lock(impl_->mutex);
  impl_->set_size(pixel_size);
  FT_Pos pen = impl_->lay_out(text, false, [](FT_GlyphSlot, FT_Pos) {});
  // Rounds up to whole pixels: a pen of 65 (just over one pixel) gives 2. A negative pen gives 0.
  const auto width = static_cast<std::uint32_t>(std::max<FT_Pos>((pen + 63) / 64, 0));
  return {width, std::max(pixel_size, 1u)};
}

void Font::draw(RgbaCanvas canvas, std::int64_t x, std::int64_t y, std::string_view text,
                std::uint32_t pixel_size, Rgba color) const {
  if (!canvas.pixels || canvas.width == 0 || canvas.height == 0) return;
  std::lock_guard lock(impl_->mutex);
  const FT_Pos ascent = impl_->set_size(pixel_size);
  const std::int64_t baseline = y + (ascent + 32) / 64;
  impl_->lay_out(text, true, [&](FT_GlyphSlot slot, FT_Pos pen) {
    const FT_Bitmap& bitmap = slot->bitmap;
    // Glyphs without ink, such as a space, draw nothing, yet lay_out still advances the pen past
    // them.
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.buffer == nullptr) return;
    const std::int64_t left = x + (pen + 32) / 64 + slot->bitmap_left;
    const std::int64_t top = baseline - slot->bitmap_top;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const std::int64_t py = top + row;
      if (py < 0 || py >= canvas.height) continue;
      const unsigned char* src = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
      for (unsigned col = 0; col < bitmap.width; ++col) {
        const std::int64_t px = left + col;
        const unsigned coverage = src[col];
        if (coverage == 0 || px < 0 || px >= canvas.width) continue;
        std::uint8_t* p = canvas.pixels + (static_cast<std::size_t>(py) * canvas.width + px) * 4;
        // Adding 127 rounds the division to nearest. A channel of 100 moving to 200 at coverage
        // 128 gives (12700 + 25600 + 127) / 255 = 150; coverage 255 gives exactly the colour.
        for (int c = 0; c < 4; ++c)
          p[c] = static_cast<std::uint8_t>((p[c] * (255 - coverage) + color[c] * coverage + 127) /
                                           255);
      }
    }
  });
}

std::optional<std::string> match_font_file(const std::string& pattern) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::nullopt;
  std::optional<std::string> file;
  if (FcPattern* query = FcNameParse(reinterpret_cast<const FcChar8*>(pattern.c_str()))) {
    FcConfigSubstitute(config, query, FcMatchPattern);
    FcDefaultSubstitute(query);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(config, query, &result)) {
      FcChar8* path = nullptr;
      // The path belongs to `match`, so it is copied into `file` before the pattern is destroyed.
      if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
        file = reinterpret_cast<const char*>(path);
      FcPatternDestroy(match);
    }
    FcPatternDestroy(query);
  }
  FcConfigDestroy(config);
  return file;
}

}  // namespace velmora::font
