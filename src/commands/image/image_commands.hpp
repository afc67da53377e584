#pragma once
// The handlers of the media store, node image, crop and grid split commands.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/image/crop.hpp"

namespace velmora::media {

CommandResult persist_image_binary(std::vector<std::uint8_t> bytes,
                                   std::optional<std::string> extension, AppHandle& app);

CommandResult prepare_node_image_binary(std::vector<std::uint8_t> bytes,
                                        std::optional<std::string> extension,
                                        std::optional<std::uint32_t> max_preview_dimension,
                                        AppHandle& app);

CommandResult split_image(std::string image_base64, std::uint32_t rows, std::uint32_t cols,
                          std::optional<std::uint32_t> line_thickness);

}  // namespace velmora::media
