#pragma once
// The display's clipboard without a window, through the command-line tools of the session:
// wl-copy and wl-paste when WAYLAND_DISPLAY is set, else xclip when DISPLAY is set. Images travel
// as PNG (a BMP is accepted on reading); the caller supplies the codec.
//
// On X11 and Wayland the program that placed data on the clipboard must keep running to hand it
// out: the tool started for a copy leaves a serving process behind, which is kept here until the
// next copy replaces it or this object (the application) ends.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clipboard/clipboard.hpp"
#include "platform/limits.hpp"
#include "platform/process/process_tree.hpp"

namespace velmora::clipboard {

struct ImageCodec {
  // Encoded image bytes (PNG, BMP) to RGBA pixels, under the codec's budget.
  std::function<std::expected<ClipboardImage, std::string>(std::string_view)> decode;
  // RGBA pixels to PNG bytes.
  std::function<std::expected<std::string, std::string>(const ClipboardImage&)> encode_png;
};

enum class ClipboardTool { None, Wayland, X11 };

using Environment = std::vector<std::pair<std::string, std::string>>;

// Which tool serves for an environment: Wayland when WAYLAND_DISPLAY is set, else X11 when
// DISPLAY is set, else none.
ClipboardTool choose_clipboard_tool(const Environment& environment);

class ToolClipboard : public Clipboard {
 public:
  // `environment` gives the variables the tools need (PATH, DISPLAY, WAYLAND_DISPLAY,
  // XDG_RUNTIME_DIR, XAUTHORITY, HOME); it is read on every call. By default this process's own.
  explicit ToolClipboard(ImageCodec codec, std::function<Environment()> environment = {});
  ~ToolClipboard() override;

  std::expected<std::string, std::string> read_text() override;
  std::expected<ClipboardImage, std::string> read_image() override;
  std::expected<void, std::string> write_image(const ClipboardImage& image) override;

 private:
  ImageCodec codec_;
  std::function<Environment()> environment_;
  std::mutex server_mutex_;
  std::optional<process::ProcessTree> server_;  // the tool process that serves the last copy
};

}  // namespace velmora::clipboard
