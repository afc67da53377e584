#pragma once
// The sheet text overlay: the process's overlay font, the translucent boxes behind texts, and the
// index badge and note drawn into each cell of a storyboard sheet.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "image_codec/image.hpp"

namespace velmora::font {
class Font;
}

namespace velmora::media {

using Rgba = std::array<std::uint8_t, 4>;

inline constexpr Rgba kBadgeBoxColor = {0, 0, 0, 166};
inline constexpr Rgba kNoteStripColor = {0, 0, 0, 153};

// A place to look for the overlay font: a font file, or fontconfig's best match for a pattern.
struct FontCandidate {
  enum class Kind { File, FontconfigMatch };
  Kind kind = Kind::File;
  std::string value;
};

// The Linux fonts in order of preference: WenQuanYi Micro Hei, Noto Sans CJK, WenQuanYi Zen Hei,
// DejaVu Sans, Liberation Sans, then fontconfig's match for a Simplified Chinese sans face.
std::vector<FontCandidate> default_overlay_font_candidates();

// The process's overlay font (managed state): searched once, on the first request, among the
// candidates given at construction; the outcome, a font or none, is kept for the process's life.
// Concurrent first callers wait for the one search.
class OverlayFont {
 public:
  explicit OverlayFont(std::vector<FontCandidate> candidates = default_overlay_font_candidates());
  // The font, or null when no candidate was usable.
  std::shared_ptr<const font::Font> load();

 private:
  std::vector<FontCandidate> candidates_;
  std::once_flag searched_;
  std::shared_ptr<const font::Font> font_;
};

// Blends one colour over a rectangle of an 8-bit RGBA canvas in integer arithmetic; an opaque
// colour replaces the pixels. The rectangle is clipped to the canvas.
void fill_rect_rgba(codec::Image& canvas, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                    std::uint32_t height, Rgba color);

// The note text to draw within `max_width` pixels: white space collapsed to single blanks, then
// shortened character by character with "..." until it fits ("..." alone at the end).
std::string ellipsize_text_to_width(const font::Font& font, std::uint32_t pixel_size,
                                    std::string_view text, std::uint32_t max_width);

struct OverlaySizes {
  std::uint32_t badge_padding = 0;
  std::uint32_t badge_height = 0;
  std::uint32_t note_strip_height = 0;
};
OverlaySizes overlay_sizes(std::uint32_t font_size);

// What one cell's texts are drawn from.
struct CellTexts {
  std::uint32_t x = 0, y = 0;  // the cell's origin on the canvas
  std::uint32_t cell_width = 0, cell_height = 0;
  std::uint32_t note_height = 0;  // the note band under the cell
  std::uint32_t font_size = 0;
  Rgba text_color{};
  const std::string* badge = nullptr;  // the badge text, when badges are shown
  const std::string* note = nullptr;   // the cell's note, when notes are shown
  bool bottom_placement = false;       // notes in the note band instead of the strip
};

// Draws the cell's badge and note onto the canvas.
void draw_cell_texts(codec::Image& canvas, const font::Font& font, const CellTexts& cell);

}  // namespace velmora::media
