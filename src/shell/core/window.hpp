#pragma once
// A top-level window of the shell with its web view, looked up by label. Operations called on the
// event-loop thread take effect at once; from other threads they are posted to the event loop and
// wait for the result. Each returns an error only when it cannot be carried out or delivered.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

using WindowResult = std::expected<void, std::string>;

struct LogicalSize {
  double width = 0, height = 0;
};

struct PhysicalPosition {
  std::int64_t x = 0, y = 0;
};
struct PhysicalSize {
  std::uint64_t width = 0, height = 0;
};

struct MonitorInfo {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
};

// Everything the window's queries report, read in one step on the event-loop thread.
struct WindowSnapshot {
  std::string title;
  bool visible = false, focused = false, maximized = false, minimized = false, fullscreen = false;
  bool decorated = false, resizable = true, maximizable = true, minimizable = true, closable = true;
  bool enabled = true, always_on_top = false;
  double scale_factor = 1.0;
  PhysicalPosition inner_position, outer_position;
  PhysicalSize inner_size, outer_size;
  std::string theme = "light";  // "light" or "dark"
};

// The monitors around a window and the pointer.
struct ScreenInfo {
  std::vector<MonitorInfo> monitors;
  std::optional<std::size_t> current;  // the monitor that holds most of the window
  std::optional<std::size_t> primary;
  PhysicalPosition cursor;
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

  // The state behind every query. The default composes it from the single queries above.
  virtual std::expected<WindowSnapshot, std::string> snapshot();
  // The monitors and the pointer position; windows without a screen have none.
  virtual std::expected<ScreenInfo, std::string> screen();
  // Maximizes a restored window and restores a maximized one.
  virtual WindowResult toggle_maximize();
};

}  // namespace velmora
