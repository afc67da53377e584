#pragma once
// The storyboard sheet merge: frames fitted into a grid of equal cells on a coloured background,
// scaled to a maximum dimension, labelled with badges and notes, stored as one PNG.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/image/media/limits.hpp"
#include "commands/image/sheet/overlay.hpp"

namespace velmora::media {

inline constexpr Rgba kEmptyCellColor = {0, 0, 0, 90};
inline constexpr Rgba kSeparatorColor = {255, 255, 255, 56};
inline constexpr Rgba kFallbackColor = {15, 17, 21, 255};

struct MergeStoryboardImagesPayload {
  std::vector<std::string> frame_sources;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::uint32_t cell_gap = 0;
  std::uint32_t outer_padding = 0;
  std::uint32_t note_height = 0;
  std::uint32_t font_size = 0;
  std::string background_color;
  std::uint32_t max_dimension = 0;
  std::optional<bool> show_frame_index;
  std::optional<bool> show_frame_note;
  std::optional<std::string> note_placement;
  std::optional<std::string> image_fit;
  std::optional<std::string> frame_index_prefix;
  std::optional<std::string> text_color;
  std::optional<std::vector<std::string>> frame_notes;

  static std::expected<MergeStoryboardImagesPayload, std::string> read(const Json& value);
};

// "#RRGGBB" or "#RRGGBBAA" (any number of leading "#", blanks trimmed); anything else gives
// RGBA(15, 17, 21, 255).
Rgba parse_css_color(std::string_view text);

// The scaled geometry of a sheet.
struct SheetLayout {
  std::uint32_t rows = 1, cols = 1;
  std::uint32_t cell_width = 0, cell_height = 0, gap = 0, padding = 0, note_height = 0,
                font_size = 0;
  std::uint32_t canvas_width = 0, canvas_height = 0;
};

// The layout for cells of cw x ch source pixels under the payload's limits.
SheetLayout sheet_layout(const MergeStoryboardImagesPayload& payload, std::uint32_t cell_width,
                         std::uint32_t cell_height);

CommandResult merge_storyboard_images(MergeStoryboardImagesPayload payload, AppHandle& app);

}  // namespace velmora::media
