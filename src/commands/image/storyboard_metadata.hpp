#pragma once
// Storyboard PNG metadata: the grid shape and frame notes of a storyboard image, kept as compact
// JSON in one iTXt chunk under a fixed keyword, and read back from tEXt, iTXt or zTXt chunks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/image/media/limits.hpp"
#include "commands/image/media/remote_download.hpp"
#include "image_codec/image.hpp"
#include "util/json.hpp"

namespace velmora::media {

inline constexpr std::string_view kStoryboardMetadataKeyword = "CorvessaMetadata";

struct StoryboardImageMetadata {
  std::uint32_t grid_rows = 0;
  std::uint32_t grid_cols = 0;
  std::vector<std::string> frame_notes;

  // An object with all three members (none twice) or an array of the three in order.
  static std::expected<StoryboardImageMetadata, std::string> read(const Json& value);
  bool operator==(const StoryboardImageMetadata&) const = default;
};

Json to_json(const StoryboardImageMetadata& metadata);

// The image as 8-bit RGBA in a PNG of IHDR, the metadata iTXt chunk, IDAT and IEND only.
std::expected<std::string, std::string> write_png_with_metadata(
    const codec::Image& image, const StoryboardImageMetadata& metadata);

// The metadata of the first matching text chunk before the image data (tEXt chunks first, then
// iTXt, then zTXt), or nothing when no chunk carries the keyword.
std::expected<std::optional<StoryboardImageMetadata>, std::string> read_png_metadata(
    std::string_view png);

CommandResult embed_storyboard_image_metadata(std::string source, StoryboardImageMetadata metadata,
                                              AppHandle& app);
CommandResult read_storyboard_image_metadata(std::string source, MediaClients& clients);

}  // namespace velmora::media
