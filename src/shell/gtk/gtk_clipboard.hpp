#pragma once
// The window's clipboard: GTK's CLIPBOARD selection, used on the GTK thread. Calls from other
// threads hand the work to the loop and wait for the answer; GTK offers a copied image to other
// programs as PNG and as BMP (and the other formats its pixbuf savers write).
#include <chrono>
#include <memory>

#include "platform/clipboard/clipboard.hpp"
#include "shell/gtk/limits.hpp"

namespace velmora {

class EventLoop;

class GtkWindowClipboard : public clipboard::Clipboard {
 public:
  explicit GtkWindowClipboard(std::weak_ptr<EventLoop> loop) : loop_(std::move(loop)) {}

  std::expected<std::string, std::string> read_text() override;
  std::expected<clipboard::ClipboardImage, std::string> read_image() override;
  std::expected<void, std::string> write_image(const clipboard::ClipboardImage& image) override;

 private:
  std::weak_ptr<EventLoop> loop_;
};

}  // namespace velmora
