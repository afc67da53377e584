#pragma once
// A window of the headless shell: it has no pixels, only the state that the window operations
// change and report. Like a real window it lives on the event-loop thread; other threads reach it
// through the loop.
#include <functional>

#include "base/app_config.hpp"
#include "shell/core/event_loop.hpp"
#include "shell/core/window.hpp"
#include "util/json.hpp"

namespace velmora {

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(const WindowConfig& config, EventLoop& loop,
                 std::function<void(const std::string&)> on_close);

  const std::string& label() const override { return label_; }
  WindowResult show() override;
  WindowResult hide() override;
  WindowResult set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  WindowResult minimize() override;
  WindowResult maximize() override;
  WindowResult unmaximize() override;
  WindowResult close() override;
  WindowResult start_dragging() override;
  std::expected<bool, std::string> is_maximized() override;
  std::expected<bool, std::string> is_minimized() override;
  std::expected<bool, std::string> is_focused() override;
  std::expected<std::string, std::string> title() override;
  std::expected<LogicalSize, std::string> inner_size() override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<WindowSnapshot, std::string> snapshot() override;
  std::expected<ScreenInfo, std::string> screen() override;

  // The state as GET /__windows shows it.
  std::expected<Json, std::string> describe();

 private:
  struct State {
    bool visible = false, focused = false, maximized = false, minimized = false, closed = false;
    int drags = 0;
  };
  template <class F>
  auto on_loop(F f);

  std::string label_;
  WindowConfig config_;
  EventLoop& loop_;
  std::function<void(const std::string&)> on_close_;
  State state_;  // touched on the loop thread only
};

}  // namespace velmora
