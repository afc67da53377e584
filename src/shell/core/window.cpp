#include "shell/core/window.hpp"

#include <cmath>

namespace velmora {

std::expected<WindowSnapshot, std::string> Window::snapshot() {
  WindowSnapshot s;
  auto title_text = title();
  auto visible = is_visible();
  auto focused = is_focused();
  auto maximized = is_maximized();
  auto minimized = is_minimized();
  auto size = inner_size();
  auto scale = scale_factor();
  for (const std::string* error :
       {title_text ? nullptr : &title_text.error(), visible ? nullptr : &visible.error(),
        focused ? nullptr : &focused.error(), maximized ? nullptr : &maximized.error(),
        minimized ? nullptr : &minimized.error(), size ? nullptr : &size.error(),
        scale ? nullptr : &scale.error()})
    if (error != nullptr) return std::unexpected(*error);
  s.title = *title_text;
  s.visible = *visible;
  s.focused = *focused;
  s.maximized = *maximized;
  s.minimized = *minimized;
  s.scale_factor = *scale;
  s.inner_size = {static_cast<std::uint64_t>(std::lround(size->width * *scale)),
                  static_cast<std::uint64_t>(std::lround(size->height * *scale))};
  s.outer_size = s.inner_size;
  return s;
}

std::expected<ScreenInfo, std::string> Window::screen() {
  return ScreenInfo{};
}

WindowResult Window::toggle_maximize() {
  auto maximized = is_maximized();
  if (!maximized) return std::unexpected(maximized.error());
  return *maximized ? unmaximize() : maximize();
}

}  // namespace velmora
