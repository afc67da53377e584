#pragma once
// The commands that hand media back to the interface as data URLs.
#include <string>

#include "base/command_spec.hpp"
#include "commands/image/media/remote_download.hpp"

namespace velmora::media {

// The log target of the image commands.
inline constexpr std::string_view kImageLog = "velmora_lib::commands::image";

// "data:<mime>;base64,<payload>" of a local file; the MIME type from the path's ending.
CommandResult load_image(std::string file_path);
CommandResult load_audio_source_data_url(std::string source, MediaClients& clients);
CommandResult load_video_source_data_url(std::string source, MediaClients& clients);

}  // namespace velmora::media
