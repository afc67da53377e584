#pragma once
// A top-level window of the shell with its web view, looked up by label. Operations called on the
// event-loop thread take effect at once; from other threads they are posted to the event loop and
// wait for the result. Each returns an error only when it cannot be carried out or delivered.
#include <expected>
#include <string>

namespace velmora {

using WindowResult = std::expected<void, std::string>;

struct LogicalSize {
  double width = 0, height = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual WindowResult show() = 0;
  virtual WindowResult hide() = 0;
  virtual WindowResult set_focus() = 0;
  virtual std::expected<bool, std::string> is_visible() = 0;

  virtual WindowResult minimize() = 0;
  virtual WindowResult maximize() = 0;
  virtual WindowResult unmaximize() = 0;
  virtual WindowResult close() = 0;
  virtual WindowResult start_dragging() = 0;
  virtual std::expected<bool, std::string> is_maximized() = 0;
  virtual std::expected<bool, std::string> is_minimized() = 0;
  virtual std::expected<bool, std::string> is_focused() = 0;
  virtual std::expected<std::string, std::string> title() = 0;
  virtual std::expected<LogicalSize, std::string> inner_size() = 0;
  virtual std::expected<double, std::string> scale_factor() = 0;
};

}  // namespace velmora
