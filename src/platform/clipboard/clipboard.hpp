#pragma once
// The system clipboard: its text, and an image as 8-bit RGBA pixels. In the window the toolkit's
// clipboard serves (the window backend installs it); without a window the display's clipboard is
// reached through its command-line tools (tool_clipboard.hpp).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::clipboard {

// Width x height pixels, four bytes each (R, G, B, A, not premultiplied), rows from the top.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; an error when it holds none or cannot be reached.
  virtual std::expected<std::string, std::string> read_text() = 0;
  // The clipboard's image; an error when it holds none or cannot be reached.
  virtual std::expected<ClipboardImage, std::string> read_image() = 0;
  // Replaces what the clipboard holds with the image.
  virtual std::expected<void, std::string> write_image(const ClipboardImage& image) = 0;
};

// The clipboard the application's commands use, one value of its managed state: the running
// window backend's while one runs, else the fallback it was made with.
class ClipboardSlot {
 public:
  explicit ClipboardSlot(std::shared_ptr<Clipboard> fallback) : fallback_(std::move(fallback)) {}

  // The clipboard of the running window backend (nullptr removes it when the backend ends).
  void install_window(std::shared_ptr<Clipboard> clipboard);
  // The installed window clipboard, else the fallback. Any thread.
  std::shared_ptr<Clipboard> active() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Clipboard> window_;
  const std::shared_ptr<Clipboard> fallback_;
};

}  // namespace velmora::clipboard
