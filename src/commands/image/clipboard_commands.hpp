#pragma once
// The clipboard commands: the clipboard's text and image for the interface (the image as a PNG
// file), and any image source placed on the clipboard as a picture.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "commands/image/media/remote_download.hpp"
#include "platform/clipboard/clipboard.hpp"

namespace velmora::media {

inline constexpr std::string_view kPastedImageFileName = "pasted-image.png";

// {bytes, mimeType "image/png", fileName "pasted-image.png"} of the pixels, or
// "Failed to decode clipboard image pixels" when the buffer is shorter than width x height x 4.
std::expected<Json, std::string> decode_clipboard_image(std::uint32_t width, std::uint32_t height,
                                                        std::string_view rgba);

// The application's clipboard: the window's when a window backend runs (it installs its own),
// else the display's through its tools.
std::shared_ptr<clipboard::ClipboardSlot> new_clipboard_slot();

CommandResult read_system_clipboard(clipboard::ClipboardSlot& clipboards);
CommandResult copy_image_source_to_clipboard(std::string source,
                                             clipboard::ClipboardSlot& clipboards,
                                             MediaClients& clients);

}  // namespace velmora::media
