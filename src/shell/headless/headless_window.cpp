#include "shell/headless/headless_window.hpp"

#include <cmath>

namespace velmora {
namespace {
constexpr PhysicalSize kScreen{1920, 1080};
}  // namespace

HeadlessWindow::HeadlessWindow(const WindowConfig& config, EventLoop& loop,
                               std::function<void(const std::string&)> on_close)
    : label_(config.label), config_(config), loop_(loop), on_close_(std::move(on_close)) {
  state_.visible = config.visible;
  state_.maximized = config.maximized;
}

// Runs `f` on the loop thread with the window's state; a closed window refuses every operation.
template <class F>
auto HeadlessWindow::on_loop(F f) {
  return loop_.call([this, f = std::move(f)]() mutable -> decltype(f(state_)) {
    if (state_.closed) return std::unexpected(std::string("the window is closed"));
    return f(state_);
  });
}

WindowResult HeadlessWindow::show() {
  return on_loop([](State& s) -> WindowResult {
    s.visible = true;
    s.minimized = false;
    return {};
  });
}
WindowResult HeadlessWindow::hide() {
  return on_loop([](State& s) -> WindowResult {
    s.visible = false;
    s.focused = false;
    return {};
  });
}
WindowResult HeadlessWindow::set_focus() {
  return on_loop([](State& s) -> WindowResult {
    s.focused = s.visible;
    return {};
  });
}
std::expected<bool, std::string> HeadlessWindow::is_visible() {
  return on_loop([](State& s) -> std::expected<bool, std::string> { return s.visible; });
}
WindowResult HeadlessWindow::minimize() {
  return on_loop([](State& s) -> WindowResult {
    s.minimized = true;
    s.focused = false;
    return {};
  });
}
WindowResult HeadlessWindow::maximize() {
  return on_loop([](State& s) -> WindowResult {
    s.maximized = true;
    return {};
  });
}
WindowResult HeadlessWindow::unmaximize() {
  return on_loop([](State& s) -> WindowResult {
    s.maximized = false;
    return {};
  });
}
WindowResult HeadlessWindow::close() {
  return on_loop([this](State& s) -> WindowResult {
    s.closed = true;
    s.visible = s.focused = false;
    // After this call has answered: the caller's reply goes out before the application ends.
    loop_.post([this] { on_close_(label_); });
    return {};
  });
}
WindowResult HeadlessWindow::start_dragging() {
  return on_loop([](State& s) -> WindowResult {
    ++s.drags;  // recorded: there is no pointer to move the window with
    return {};
  });
}
std::expected<bool, std::string> HeadlessWindow::is_maximized() {
  return on_loop([](State& s) -> std::expected<bool, std::string> { return s.maximized; });
}
std::expected<bool, std::string> HeadlessWindow::is_minimized() {
  return on_loop([](State& s) -> std::expected<bool, std::string> { return s.minimized; });
}
std::expected<bool, std::string> HeadlessWindow::is_focused() {
  return on_loop([](State& s) -> std::expected<bool, std::string> { return s.focused; });
}
std::expected<std::string, std::string> HeadlessWindow::title() {
  return config_.title;
}
std::expected<LogicalSize, std::string> HeadlessWindow::inner_size() {
  return on_loop([this](State& s) -> std::expected<LogicalSize, std::string> {
    if (s.maximized)
      return LogicalSize{static_cast<double>(kScreen.width), static_cast<double>(kScreen.height)};
    return LogicalSize{config_.width, config_.height};
  });
}
std::expected<double, std::string> HeadlessWindow::scale_factor() {
  return 1.0;
}

std::expected<WindowSnapshot, std::string> HeadlessWindow::snapshot() {
  auto size = inner_size();
  if (!size) return std::unexpected(size.error());
  return on_loop([this, size = *size](State& s) -> std::expected<WindowSnapshot, std::string> {
    WindowSnapshot snap;
    snap.title = config_.title;
    snap.visible = s.visible;
    snap.focused = s.focused;
    snap.maximized = s.maximized;
    snap.minimized = s.minimized;
    snap.fullscreen = config_.fullscreen;
    snap.decorated = config_.decorations;
    snap.resizable = config_.resizable;
    snap.maximizable = config_.maximizable;
    snap.minimizable = config_.minimizable;
    snap.closable = config_.closable;
    snap.always_on_top = config_.always_on_top;
    snap.inner_size = {static_cast<std::uint64_t>(std::lround(size.width)),
                       static_cast<std::uint64_t>(std::lround(size.height))};
    snap.outer_size = snap.inner_size;
    if (!s.maximized && config_.center) {
      snap.inner_position = {
          static_cast<std::int64_t>(kScreen.width - snap.inner_size.width) / 2,
          static_cast<std::int64_t>(kScreen.height - snap.inner_size.height) / 2};
    }
    snap.outer_position = snap.inner_position;
    return snap;
  });
}

std::expected<ScreenInfo, std::string> HeadlessWindow::screen() {
  ScreenInfo info;
  info.monitors.push_back(MonitorInfo{"headless", {0, 0}, kScreen, {0, 0}, kScreen, 1.0});
  info.current = 0;
  info.primary = 0;
  return info;
}

std::expected<Json, std::string> HeadlessWindow::describe() {
  auto snap = snapshot();
  if (!snap) return std::unexpected(snap.error());
  return on_loop([&](State& s) -> std::expected<Json, std::string> {
    return Json{{"label", label_},
                {"title", snap->title},
                {"visible", snap->visible},
                {"focused", snap->focused},
                {"maximized", snap->maximized},
                {"minimized", snap->minimized},
                {"decorated", snap->decorated},
                {"width", snap->inner_size.width},
                {"height", snap->inner_size.height},
                {"minWidth", config_.min_width ? Json(*config_.min_width) : Json(nullptr)},
                {"minHeight", config_.min_height ? Json(*config_.min_height) : Json(nullptr)},
                {"dragCount", s.drags}};
  });
}

}  // namespace velmora
