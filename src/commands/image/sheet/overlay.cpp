/*
 * Draws the index badge and the note of a storyboard cell into an RGBA pixel buffer, and finds the
 * font both are drawn with. draw_cell_texts takes its sizes from overlay_sizes, blends a
 * translucent box with fill_rect_rgba and then lets the font draw over it, so box must come before
 * text. A note is first cut to the cell's width by measuring it. Coordinates are added with
 * saturation, so a huge value is clipped at the canvas edge instead of wrapping round to its
 * start.
 */
#include "commands/image/sheet/overlay.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/image/media/image_log.hpp"
#include "platform/font/font.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

// Adds in 64 bits so that the carry is seen, then stops at 0xffffffff. With x = 10 and width =
// 0xffffffff a wrapped sum would be 9, left of x, and fill_rect_rgba would draw nothing.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(sum);
}

// a - b, or 0 when b is larger.
std::uint32_t sub_or_zero(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : 0;
}

// The upper bound is tested before the cast because converting a float outside the range of the
// integer type is undefined.
std::uint32_t scaled_size(float factor, std::uint32_t font_size, std::uint32_t minimum) {
  const float value = std::round(factor * static_cast<float>(font_size));  // halves away from 0
  const auto rounded = value >= 4294967295.0f ? 0xffffffffu : static_cast<std::uint32_t>(value);
  return std::max(rounded, minimum);
}

// The result points into the image's own pixels, so drawing through it changes the image; use it
// before the pixel buffer is resized.
font::RgbaCanvas canvas_of(codec::Image& image) {
  return {image.pixels.data(), image.width, image.height};
}

// Null means "try the next candidate", whether the match or the load failed. `path` is an output
// for the log and is set even when the load then fails.
std::shared_ptr<const font::Font> open_candidate(const FontCandidate& candidate,
                                                 std::string& path) {
  if (candidate.kind == FontCandidate::Kind::FontconfigMatch) {
    auto matched = font::match_font_file(candidate.value);
    if (!matched) return nullptr;
    path = *matched;
  } else {
    path = candidate.value;
  }
  auto loaded = font::Font::from_file(path);
  return loaded ? *loaded : nullptr;
}

}  // namespace

// OverlayFont::load stops at the first entry that opens, so the order decides: the CJK faces come
// before DejaVu and Liberation, which have no Chinese glyphs.
std::vector<FontCandidate> default_overlay_font_candidates() {
  using Kind = FontCandidate::Kind;
  return {
      {Kind::File, "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"},
      {Kind::File, "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"},
      {Kind::File, "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"},
      {Kind::File, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
      {Kind::File, "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"},
      {Kind::FontconfigMatch, "sans-serif:lang=zh-cn"},
  };
}

OverlayFont::OverlayFont(std::vector<FontCandidate> candidates)
    : candidates_(std::move(candidates)) {}

std::shared_ptr<const font::Font> OverlayFont::load() {
  // font_ is written only inside call_once, which orders that write before the read in the return
  // below, so no other lock is needed.
  std::call_once(searched_, [this] {
    for (const auto& candidate : candidates_) {
      std::string path;
      if (auto font = open_candidate(candidate, path)) {
        font_ = std::move(font);
        log::info(kImageLogTarget, "Loaded storyboard overlay font from {}", path);
        return;
      }
    }
    log::info(kImageLogTarget, "No suitable system font found for storyboard text overlay");
  });
  return font_;
}

void fill_rect_rgba(codec::Image& canvas, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                    std::uint32_t height, Rgba color) {
  // The loop below steps four bytes per pixel, so a canvas of another layout is left untouched.
  if (canvas.layout != codec::PixelLayout::Rgba8) return;
  // Coordinates are unsigned, so only the right and bottom edges need clipping; an origin beyond
  // the canvas ends up at or past its end and returns.
  const std::uint32_t x_end = std::min(sat_add(x, width), canvas.width);
  const std::uint32_t y_end = std::min(sat_add(y, height), canvas.height);
  if (x >= x_end || y >= y_end) return;
  const unsigned as = color[3];
  for (std::uint32_t row = y; row < y_end; ++row) {
    std::uint8_t* p = canvas.pixels.data() + (std::size_t{row} * canvas.width + x) * 4;
    for (std::uint32_t col = x; col < x_end; ++col, p += 4) {
      if (as == 255) {
        std::copy(color.begin(), color.end(), p);
        continue;
      }
      const unsigned ad = p[3];
      // Source-over alpha; the +127 rounds the division by 255. The badge box (166) over an opaque
      // pixel gives 166 + 89 = 255.
      const unsigned a_out = as + (ad * (255 - as) + 127) / 255;
      // Both alphas zero: a transparent colour over a transparent pixel changes nothing (and
      // the formula would divide by zero).
      if (a_out == 0) continue;
      // Colours are not premultiplied: each is weighted by its alpha and the sum divided by a_out.
      // Black at 166 over opaque white gives (0 + 22695 + 127) / 255 = 89.
      for (int c = 0; c < 3; ++c) {
        const unsigned v =
            (color[c] * as + (p[c] * ad * (255 - as) + 127) / 255 + a_out / 2) / a_out;
        p[c] = static_cast<std::uint8_t>(std::min(v, 255u));
      }
      p[3] = static_cast<std::uint8_t>(std::min(a_out, 255u));
    }
  }
}

std::string ellipsize_text_to_width(const font::Font& font, std::uint32_t pixel_size,
                                    std::string_view text, std::uint32_t max_width) {
  // Words split at white space, joined by single blanks, as code points.
  std::vector<char32_t> chars;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = utf8::next_code_point(text, pos);
    if (utf8::is_white_space(c)) {
      // A blank is written only once a later character follows, so leading and trailing white
      // space vanish: " a \n b " becomes "a b".
      pending_blank = !chars.empty();
      continue;
    }
    if (pending_blank) chars.push_back(U' ');
    pending_blank = false;
    chars.push_back(c);
  }
  auto encode = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) utf8::append_code_point(out, chars[i]);
    return out;
  };
  std::string whole = encode(chars.size());
  if (whole.empty()) return whole;
  if (font.measure(whole, pixel_size).width <= max_width) return whole;
  std::size_t count = chars.size();
  while (true) {
    // The bare "..." is returned without being measured, so it can be wider than max_width.
    if (count < 2) return "...";
    --count;
    std::string candidate = encode(count) + "...";
    if (font.measure(candidate, pixel_size).width <= max_width) return candidate;
  }
}

// At font size 20 this gives 7, 23 and 27; at 12 the rounded 4, 14 and 16 are raised to the
// minimums 6, 18 and 18.
OverlaySizes overlay_sizes(std::uint32_t font_size) {
  return {scaled_size(0.35f, font_size, 6), scaled_size(1.15f, font_size, 18),
          scaled_size(1.35f, font_size, 18)};
}

void draw_cell_texts(codec::Image& canvas, const font::Font& font, const CellTexts& cell) {
  const OverlaySizes sizes = overlay_sizes(cell.font_size);
  const std::uint32_t f = cell.font_size;
  if (cell.badge) {
    // The box follows the measured text and is not limited to the cell: a text 20 pixels wide at
    // font size 20 gets a box of 20 + 2 * 7 = 34.
    const font::TextSize size = font.measure(*cell.badge, f);
    const std::uint32_t box_x = sat_add(cell.x, 6), box_y = sat_add(cell.y, 6);
    fill_rect_rgba(canvas, box_x, box_y,
                   sat_add(size.width, sat_add(sizes.badge_padding, sizes.badge_padding)),
                   sizes.badge_height, kBadgeBoxColor);
    font.draw(canvas_of(canvas), sat_add(box_x, sizes.badge_padding),
              sat_add(box_y, sub_or_zero(sizes.badge_height, size.height) / 2), *cell.badge, f,
              cell.text_color);
  }
  if (!cell.note) return;
  std::string_view trimmed = utf8::trim_white_space(*cell.note);
  if (trimmed.empty()) return;
  // The 14 is the strip's 7 pixel inset on both sides. Below that width the limit is 0, and a note
  // with visible width shrinks to "...".
  const std::uint32_t limit = cell.cell_width < 14 ? 0 : cell.cell_width - 14;
  const std::string text = ellipsize_text_to_width(font, f, trimmed, limit);
  if (text.empty()) return;
  const font::TextSize size = font.measure(text, f);
  const std::uint32_t cell_bottom = sat_add(cell.y, cell.cell_height);
  // The band starts at the cell's bottom edge and gets no box behind the text. With a zero band
  // height, bottom placement falls through to the strip inside the cell.
  if (cell.bottom_placement && cell.note_height > 0) {
    font.draw(canvas_of(canvas), sat_add(cell.x, 4),
              sat_add(cell_bottom, sub_or_zero(cell.note_height, size.height) / 2), text, f,
              cell.text_color);
    return;
  }
  // The strip ends at the cell's bottom edge; in a cell lower than the strip it starts above the
  // cell, but never above the canvas.
  const std::uint32_t top = sub_or_zero(cell_bottom, sizes.note_strip_height);
  fill_rect_rgba(canvas, cell.x, top, cell.cell_width, sizes.note_strip_height, kNoteStripColor);
  font.draw(canvas_of(canvas), sat_add(cell.x, 7),
            sat_add(top, sub_or_zero(sizes.note_strip_height, size.height) / 2), text, f,
            cell.text_color);
}

}  // namespace velmora::media
