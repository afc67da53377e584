#include "shell/core/window.hpp"

#include <cmath>

namespace velmora {

std::expected<WindowSnapshot, std::string> Window::snapshot() {
  WindowSnapshot s;
  std::optional<std::string> error;
  // Takes a query's value, or keeps the first error.
  auto take = [&error](auto result, auto& into) {
    if (error) return;
    if (result)
      into = *result;
    else
      error = result.error();
  };
  LogicalSize size;
  take(title(), s.title);
  take(is_visible(), s.visible);
  take(is_focused(), s.focused);
  take(is_maximized(), s.maximized);
  take(is_minimized(), s.minimized);
  take(inner_size(), size);
  take(scale_factor(), s.scale_factor);
  if (error) return std::unexpected(*error);
  s.inner_size = {static_cast<std::uint64_t>(std::lround(size.width * s.scale_factor)),
                  static_cast<std::uint64_t>(std::lround(size.height * s.scale_factor))};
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
