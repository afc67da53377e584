#pragma once
// The handlers of the media store, node image, crop and grid split commands.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/image/crop.hpp"
#include "commands/image/media/download_route.hpp"
#include "commands/image/media/remote_download.hpp"
#include "image_codec/image.hpp"

namespace velmora::media {

CommandResult persist_image_binary(std::vector<std::uint8_t> bytes,
                                   std::optional<std::string> extension, AppHandle& app);

CommandResult prepare_node_image_binary(std::vector<std::uint8_t> bytes,
                                        std::optional<std::string> extension,
                                        std::optional<std::uint32_t> max_preview_dimension,
                                        AppHandle& app);

CommandResult persist_image_source(std::string source, AppHandle& app);
CommandResult persist_video_source(std::string source, std::optional<MediaHeaders> headers,
                                   std::optional<MediaNetworkRouteDto> network, AppHandle& app);
CommandResult prepare_node_image_source(std::string source,
                                        std::optional<std::uint32_t> max_preview_dimension,
                                        AppHandle& app);
CommandResult prepare_node_image_source_with_headers(
    std::string source, std::optional<MediaHeaders> headers,
    std::optional<MediaNetworkRouteDto> network, std::optional<std::uint32_t> max_preview_dimension,
    AppHandle& app);
CommandResult crop_image_source(CropImageSourcePayload payload, AppHandle& app);
CommandResult split_image_source(std::string source, std::uint32_t rows, std::uint32_t cols,
                                 std::optional<std::uint32_t> line_thickness, AppHandle& app);

CommandResult split_image(std::string image_base64, std::uint32_t rows, std::uint32_t cols,
                          std::optional<std::uint32_t> line_thickness);

}  // namespace velmora::media
