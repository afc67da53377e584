#pragma once
// The shell's windows by label, as the application layer reaches them: the shell core serves them
// beside the application handle it gives commands and hooks.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

struct WindowConfig;
class Window;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Windows by label; nothing when no window has that label.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Creates a window and its web view from a configuration record (event-loop thread only).
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowConfig& config) = 0;
};

}  // namespace velmora
