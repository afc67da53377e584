/*
 * Draws a list of image sources as a grid on one PNG sheet, stores it and returns its path and
 * measurements. Frames are loaded first, since the first one that loads sets the cell size;
 * sheet_layout then scales cells, gaps, padding and notes to the size limit. Each frame is fitted
 * into a tile of its own and blended onto the canvas, followed by separators and optional texts. A
 * frame that fails to load or fit leaves its cell empty, and the merge fails for missing images
 * only when none loads.
 */
#include "commands/image/sheet/merge.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/image/media/image_log.hpp"
#include "commands/image/media/media_store.hpp"
#include "commands/image/media/node_image.hpp"
#include "commands/image/media/remote_download.hpp"
#include "image_codec/codec.hpp"
#include "image_codec/png_writer.hpp"
#include "image_codec/resize.hpp"
#include "platform/font/font.hpp"
#include "util/ascii_case.hpp"
#include "util/record_table.hpp"
#include "util/utf8.hpp"

namespace velmora::media {
namespace {

using Clock = std::chrono::steady_clock;

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0
// and make an enormous sheet look tiny.
std::uint32_t clamp_u32(std::uint64_t v) {
  return v > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(v);
}

// Rounds half away from zero and holds the result to 0..4294967295.
std::uint32_t round_u32(double v) {
  const double r = std::round(v);
  // Written as a negated test so that NaN, which fails every comparison, also gives 0. Both bounds
  // come before the cast because converting an out-of-range double to an integer is undefined.
  if (!(r > 0)) return 0;
  return r >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(r);
}

// Gives -1 for anything but a hex digit, which parse_css_color takes as a reason to fall back.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Source-over of 8-bit RGBA in single precision, truncated back to 0..255.
void blend_pixel(const std::uint8_t* top, std::uint8_t* bottom) {
  // Fully transparent pixels leave the target alone. This also keeps the division below valid,
  // since `a` is at least `at` and so above zero.
  if (top[3] == 0) return;
  if (top[3] == 255) {
    std::copy(top, top + 4, bottom);
    return;
  }
  // The channels are not premultiplied, so each is weighted by its alpha and the sum is divided by
  // the resulting alpha `a`.
  const float at = top[3] / 255.0f, ab = bottom[3] / 255.0f;
  const float a = at + ab * (1.0f - at);
  for (int c = 0; c < 3; ++c) {
    const float v = (top[c] / 255.0f * at + bottom[c] / 255.0f * ab * (1.0f - at)) / a;
    bottom[c] = static_cast<std::uint8_t>(std::clamp(v * 255.0f, 0.0f, 255.0f));
  }
  bottom[3] = static_cast<std::uint8_t>(std::clamp(a * 255.0f, 0.0f, 255.0f));
}

// Blends `top` over `bottom` with its top-left corner at (x, y), which may be negative.
void blend_image(const codec::Image& top, codec::Image& bottom, std::int64_t x, std::int64_t y) {
  // Clips to the overlap of both images. With x = -3, a top 10 wide and a bottom 5 wide, x0 is 0
  // and x1 is min(7, 5) = 5, and reading starts at source column 3. Without an overlap no pixel is
  // touched. Both images must hold 4 bytes per pixel, as the offsets below assume.
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x + top.width, bottom.width);
  const std::int64_t y1 = std::min<std::int64_t>(y + top.height, bottom.height);
  for (std::int64_t row = y0; row < y1; ++row) {
    const std::uint8_t* src =
        top.pixels.data() + (static_cast<std::size_t>(row - y) * top.width + (x0 - x)) * 4;
    std::uint8_t* dst =
        bottom.pixels.data() + (static_cast<std::size_t>(row) * bottom.width + x0) * 4;
    for (std::int64_t col = x0; col < x1; ++col, src += 4, dst += 4) blend_pixel(src, dst);
  }
}

// Sets the pixels of the rectangle that lie on the canvas to one colour, without blending.
void replace_rect(codec::Image& canvas, std::uint64_t x, std::uint64_t y, std::uint64_t width,
                  std::uint64_t height, Rgba color) {
  // The sum is taken in 64 bits, so a rectangle near the 32-bit limit is cut at the edge rather
  // than wrapping round. One that starts beyond the canvas draws nothing.
  const std::uint64_t x1 = std::min<std::uint64_t>(x + width, canvas.width);
  const std::uint64_t y1 = std::min<std::uint64_t>(y + height, canvas.height);
  for (std::uint64_t row = y; row < y1; ++row)
    for (std::uint64_t col = x; col < x1; ++col)
      std::copy(color.begin(), color.end(), canvas.pixels.data() + (row * canvas.width + col) * 4);
}

codec::Image filled(std::uint32_t width, std::uint32_t height, Rgba color) {
  // The Rgba8 layout is what makes the step of 4 bytes below match one pixel.
  codec::Image image = codec::blank_image(width, height, codec::PixelLayout::Rgba8);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    std::copy(color.begin(), color.end(), image.pixels.data() + i);
  return image;
}

// The part of a fitted frame of fw x fh that a cell of cw x ch shows when the frame is centred
// on it, and where that part lands in the cell.
struct VisiblePart {
  // Measured in pixels of the fitted frame, whereas x and y below are measured in the cell.
  codec::ResizeRegion region;
  std::int64_t x = 0, y = 0;
};

VisiblePart visible_part(std::uint32_t fw, std::uint32_t fh, std::uint32_t cw, std::uint32_t ch) {
  // Signed, because the offset is negative when the frame is larger than the cell. A 200x100 frame
  // on a 100x100 cell gives ox = -50, so region.x is 50, the width is min(200, 150) - 50 = 100 and
  // v.x is 0. A 100x50 frame gives oy = 25, so it lands at v.y = 25 with its full height of 50.
  const std::int64_t ox = (static_cast<std::int64_t>(cw) - fw) / 2;
  const std::int64_t oy = (static_cast<std::int64_t>(ch) - fh) / 2;
  VisiblePart v;
  v.x = std::max<std::int64_t>(ox, 0);
  v.y = std::max<std::int64_t>(oy, 0);
  v.region.x = static_cast<std::uint32_t>(v.x - ox);
  v.region.y = static_cast<std::uint32_t>(v.y - oy);
  // Frame pixel fx lands on cell column fx + ox; the cell shows those that land inside it.
  v.region.width = static_cast<std::uint32_t>(std::min<std::int64_t>(fw, cw - ox) - v.region.x);
  v.region.height = static_cast<std::uint32_t>(std::min<std::int64_t>(fh, ch - oy) - v.region.y);
  return v;
}

// The frame fitted into a cell tile of cw x ch (cover or contain). Only the part of the fitted
// frame that the cell shows is computed, so an extreme aspect ratio costs no more than the cell.
// Nothing when the frame cannot be fitted: its cell stays empty.
std::optional<codec::Image> cell_tile(const codec::Image& frame, std::uint32_t cw, std::uint32_t ch,
                                      bool contain) {
  // A side of 0 counts as 1 to keep the divisions below defined.
  const double w1 = std::max(frame.width, 1u), h1 = std::max(frame.height, 1u);
  const double rx = cw / w1, ry = ch / h1;
  // The smaller ratio keeps the whole frame inside the cell, and the larger one covers the cell
  // and lets the excess be cut. For a 200x100 frame in a 100x100 cell, contain gives 0.5 and so
  // 100x50, while cover gives 1 and so 200x100.
  const double k = contain ? std::min(rx, ry) : std::max(rx, ry);
  const std::uint32_t tw = std::max(round_u32(w1 * k), 1u);
  const std::uint32_t th = std::max(round_u32(h1 * k), 1u);
  std::expected<codec::Image, std::string> fitted = std::unexpected(std::string());
  VisiblePart part = visible_part(tw, th, cw, ch);
  if (tw == frame.width && th == frame.height) {
    // At its own size the frame needs no resampling, only the crop and the change to 4 bytes per
    // pixel that blend_image relies on.
    fitted = codec::to_rgba8(codec::crop_image(frame, part.region.x, part.region.y,
                                               part.region.width, part.region.height));
  } else {
    fitted = resize_image_fast(frame, tw, th, part.region);
    if (!fitted) {
      // The fallback works with the size from fit_inside, which may differ from tw x th, so the
      // visible part has to be computed again before it is passed on.
      const FitSize fit = fit_inside(frame, tw, th);
      part = visible_part(fit.width, fit.height, cw, ch);
      fitted = resize_to_fit(frame, tw, th, part.region);
    }
  }
  if (!fitted) return std::nullopt;
  // This colour shows in the margins left by contain and through transparent parts of the frame.
  codec::Image tile = filled(cw, ch, kEmptyCellColor);
  blend_image(*fitted, tile, part.x, part.y);
  return tile;
}

}  // namespace

// Ties the JSON keys to the members. The optional ones stay empty when left out, and
// merge_storyboard_images supplies their defaults with value_or.
std::expected<MergeStoryboardImagesPayload, std::string> MergeStoryboardImagesPayload::read(
    const Json& value) {
  using Payload = MergeStoryboardImagesPayload;
  static constexpr record::Table kPayload{
      "MergeStoryboardImagesPayload",
      record::required("frameSources", &Payload::frame_sources),
      record::required("rows", &Payload::rows),
      record::required("cols", &Payload::cols),
      record::required("cellGap", &Payload::cell_gap),
      record::required("outerPadding", &Payload::outer_padding),
      record::required("noteHeight", &Payload::note_height),
      record::required("fontSize", &Payload::font_size),
      record::required("backgroundColor", &Payload::background_color),
      record::required("maxDimension", &Payload::max_dimension),
      record::optional("showFrameIndex", &Payload::show_frame_index),
      record::optional("showFrameNote", &Payload::show_frame_note),
      record::optional("notePlacement", &Payload::note_placement),
      record::optional("imageFit", &Payload::image_fit),
      record::optional("frameIndexPrefix", &Payload::frame_index_prefix),
      record::optional("textColor", &Payload::text_color),
      record::optional("frameNotes", &Payload::frame_notes),
  };
  return kPayload.read(value);
}

Rgba parse_css_color(std::string_view text) {
  text = utf8::trim_white_space(text);
  while (text.starts_with('#')) text.remove_prefix(1);
  // After the trim and the removal of leading '#' signs, only 6 or 8 digits are accepted, so the
  // short form "#fff" gives the fallback colour.
  if (text.size() != 6 && text.size() != 8) return kFallbackColor;
  // Alpha starts at 255 and is replaced only by a fourth pair of digits: "#ff8000" gives 255, 128,
  // 0, 255.
  Rgba color = {0, 0, 0, 255};
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return kFallbackColor;
    color[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return color;
}

// Works in two passes: it measures the sheet at full size, derives one scale from that, then
// scales and rounds each part and adds the parts up again. For two 1000x500 cells side by side
// with no gap, padding or notes and a limit of 1000, the scale is 0.5, which gives 500x250 cells
// on a 1000x250 canvas, provided kMinScaledCell is no larger.
SheetLayout sheet_layout(const MergeStoryboardImagesPayload& p, std::uint32_t cw,
                         std::uint32_t ch) {
  SheetLayout l;
  l.rows = std::max(p.rows, 1u);
  l.cols = std::max(p.cols, 1u);
  const std::uint64_t g = std::min(p.cell_gap, kMaxCellGap);
  const std::uint64_t pad = std::min(p.outer_padding, kMaxOuterPadding);
  const std::uint64_t nh = std::min(p.note_height, kMaxNoteHeight);
  const std::uint32_t f = std::clamp(p.font_size, kMinFontSize, kMaxFontSize);
  const std::uint32_t m = std::clamp(p.max_dimension, kMinSheetSide, kMaxSheetSide);
  cw = std::max(cw, 1u);
  ch = std::max(ch, 1u);
  // Gaps lie only between cells, hence one fewer than the columns, and every row carries its own
  // note strip. The sums use 64 bits because cell counts and sizes multiply.
  const std::uint64_t w = 2 * pad + std::uint64_t{l.cols} * cw + (l.cols - 1ull) * g;
  const std::uint64_t h = 2 * pad + std::uint64_t{l.rows} * (ch + nh) + (l.rows - 1ull) * g;
  // The longer side decides the scale, and the cap of 1.0 means that a small sheet is never
  // enlarged.
  const double s = std::min(
      static_cast<double>(m) / static_cast<double>(std::max<std::uint64_t>({w, h, 1})), 1.0);
  // The minimums for cells and font are applied after scaling, so with many cells the canvas can
  // end up larger than `m`.
  l.cell_width = std::max(round_u32(cw * s), kMinScaledCell);
  l.cell_height = std::max(round_u32(ch * s), kMinScaledCell);
  l.gap = round_u32(static_cast<double>(g) * s);
  l.padding = round_u32(static_cast<double>(pad) * s);
  l.note_height = round_u32(static_cast<double>(nh) * s);
  l.font_size = std::max(round_u32(f * s), kMinScaledFont);
  // Added up from the rounded parts, since scaling `w` directly could disagree with where the
  // cells land: three 10-pixel cells at 0.25 round to 3 each and need 9, while 30 * 0.25 rounds to
  // 8.
  const std::uint64_t W =
      2ull * l.padding + std::uint64_t{l.cols} * l.cell_width + (l.cols - 1ull) * l.gap;
  const std::uint64_t H = 2ull * l.padding +
                          std::uint64_t{l.rows} * (std::uint64_t{l.cell_height} + l.note_height) +
                          (l.rows - 1ull) * l.gap;
  l.canvas_width = std::max(clamp_u32(W), 1u);
  l.canvas_height = std::max(clamp_u32(H), 1u);
  return l;
}

CommandResult merge_storyboard_images(MergeStoryboardImagesPayload payload, AppHandle& app) {
  const auto start = Clock::now();
  // The same lower bound of 1 as in sheet_layout, so the cell count here agrees with the grid
  // drawn later.
  const std::uint64_t rows = std::max(payload.rows, 1u), cols = std::max(payload.cols, 1u);
  const std::uint32_t cells = clamp_u32(rows * cols);
  // Compared in 64 bits and before the vector is sized: 65536 x 65536 would be 0 in 32 bits and
  // pass.
  if (rows * cols > kMaxSheetCells)
    return fail(fmt::format("A storyboard sheet of {}x{} cells exceeds the limit of {} cells", rows,
                            cols, kMaxSheetCells));

  // Frames one after another, in cell order; failures leave the cell empty.
  std::vector<std::optional<codec::Image>> frames(cells);
  // Points into `frames`, which is never resized after its construction, so the pointer stays
  // valid.
  const codec::Image* first = nullptr;
  MediaClients& clients = app.state().get<MediaClients>();
  // Sources beyond the last cell are ignored, and a list that is too short leaves the remaining
  // cells empty.
  for (std::uint32_t i = 0; i < cells && i < payload.frame_sources.size(); ++i) {
    std::string_view source = utf8::trim_white_space(payload.frame_sources[i]);
    if (source.empty()) continue;
    auto image = load_decoded_image_source(source, clients);
    if (!image) continue;
    frames[i] = std::move(*image);
    if (!first) first = &*frames[i];
  }
  const auto load_ms = elapsed_ms(start);
  if (!first) return fail("没有可导出的图片");

  const SheetLayout l = sheet_layout(payload, first->width, first->height);
  // At 4 bytes per pixel a 1000x500 sheet needs 2,000,000 bytes. The test stands before the canvas
  // is allocated.
  if (std::uint64_t{l.canvas_width} * l.canvas_height * 4 > codec::kMaxDecodeBytes)
    return fail(fmt::format("A storyboard sheet of {}x{} pixels exceeds the memory limit",
                            l.canvas_width, l.canvas_height));

  // Case does not matter, and any value other than "contain" means cover; in the same way, any
  // placement other than "bottom" is treated as not bottom.
  const bool contain = ascii_lower(payload.image_fit.value_or("cover")) == "contain";
  const bool bottom = ascii_lower(payload.note_placement.value_or("overlay")) == "bottom";
  std::string prefix = payload.frame_index_prefix.value_or("");
  // Only a wholly blank prefix is replaced. One with spaces around it is kept as given, because
  // the trimmed view is used for the test alone.
  if (utf8::trim_white_space(prefix).empty()) prefix = "S";
  const Rgba text_color = parse_css_color(payload.text_color.value_or("#f8fafc"));
  const std::vector<std::string> notes = payload.frame_notes.value_or(std::vector<std::string>{});
  const bool show_index = payload.show_frame_index.value_or(false);
  const bool show_note = payload.show_frame_note.value_or(false);

  // The background remains visible in the padding, the gaps and the note strips, as the cells are
  // painted over it.
  codec::Image canvas =
      filled(l.canvas_width, l.canvas_height, parse_css_color(payload.background_color));
  std::shared_ptr<const font::Font> font;
  // Loaded only when some text is wanted. Without a font the sheet is still produced, just without
  // texts.
  if (show_index || show_note) font = app.state().get<OverlayFont>().load();
  // Also true when no text was asked for, so false means that wanted texts could not be drawn.
  const bool text_applied = !(show_index || show_note) || font != nullptr;

  for (std::uint32_t i = 0; i < cells; ++i) {
    // Cells run row by row: with 3 columns, index 5 is column 2 of row 1.
    const std::uint32_t col = i % l.cols, row = i / l.cols;
    const std::uint32_t x =
        clamp_u32(l.padding + std::uint64_t{col} * (std::uint64_t{l.cell_width} + l.gap));
    const std::uint32_t y = clamp_u32(
        l.padding + std::uint64_t{row} * (std::uint64_t{l.cell_height} + l.note_height + l.gap));
    // Painted before the frame, so a cell whose frame is missing or cannot be fitted still shows
    // as an empty cell and not as background.
    replace_rect(canvas, x, y, l.cell_width, l.cell_height, kEmptyCellColor);
    if (frames[i]) {
      if (auto tile = cell_tile(*frames[i], l.cell_width, l.cell_height, contain))
        blend_image(*tile, canvas, x, y);
    }
    // Separators cover the last pixel column or row inside the cell, so they must come after the
    // tile. The grid's last column and last row get none on their outer side.
    if (col + 1 < l.cols)
      replace_rect(canvas, std::uint64_t{x} + l.cell_width - 1, y, 1, l.cell_height,
                   kSeparatorColor);
    if (row + 1 < l.rows)
      replace_rect(canvas, x, std::uint64_t{y} + l.cell_height - 1, l.cell_width, 1,
                   kSeparatorColor);
    if (font) {
      // Numbers count cells from 1, not loaded frames, so an empty cell keeps its number. The
      // string is a named local because `texts` holds its address until drawing is done.
      const std::string badge = prefix + std::to_string(std::uint64_t{i} + 1);
      CellTexts texts;
      texts.x = x;
      texts.y = y;
      texts.cell_width = l.cell_width;
      texts.cell_height = l.cell_height;
      texts.note_height = l.note_height;
      texts.font_size = l.font_size;
      texts.text_color = text_color;
      texts.badge = show_index ? &badge : nullptr;
      // Null when notes are off or the list is shorter than the grid.
      texts.note = show_note && i < notes.size() ? &notes[i] : nullptr;
      texts.bottom_placement = bottom;
      draw_cell_texts(canvas, *font, texts);
    }
  }

  auto png = codec::encode_png(canvas);
  if (!png) return fail("Failed to encode merged storyboard image: " + png.error());
  auto path = persist_generated_image(app, *png, "png");
  if (!path) return fail(path.error());
  log::info(kImageLogTarget,
            "merge_storyboard_images done: {} cells, load={}ms, total={}ms, "
            "text_overlay_applied={}",
            cells, load_ms, elapsed_ms(start), text_applied);

  Json out = Json::object();
  // The measurements that follow are the scaled ones actually drawn, not the values in the
  // request.
  out["imagePath"] = *path;
  out["canvasWidth"] = l.canvas_width;
  out["canvasHeight"] = l.canvas_height;
  out["cellWidth"] = l.cell_width;
  out["cellHeight"] = l.cell_height;
  out["gap"] = l.gap;
  out["padding"] = l.padding;
  out["noteHeight"] = l.note_height;
  out["fontSize"] = l.font_size;
  out["textOverlayApplied"] = text_applied;
  return out;
}

}  // namespace velmora::media
