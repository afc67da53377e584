// plugin:window: the queries and the few actions (minimize, maximize, restore, close, drag) that
// the page's own title bar needs.
#include "shell/core/builtins/builtin_table.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/core/window.hpp"

namespace velmora {
namespace {

// Used for window, monitor and cursor positions alike, so a change of these keys reaches pages
// through many operations.
Json position_json(const PhysicalPosition& p) {
  return Json{{"x", p.x}, {"y", p.y}};
}
Json size_json(const PhysicalSize& s) {
  return Json{{"width", s.width}, {"height", s.height}};
}

// The workArea entry repeats the position and size pair one level down, for the part of the
// monitor given by the work area fields.
Json monitor_json(const MonitorInfo& m) {
  return Json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"workArea", Json{{"position", position_json(m.work_area_position)},
                                {"size", size_json(m.work_area_size)}}},
              {"scaleFactor", m.scale_factor}};
}

// Without an index, or with one past the end, the answer is null rather than an error. With two
// monitors, index 1 gives the second and index 2 gives null.
Json optional_monitor(const ScreenInfo& screen, std::optional<std::size_t> index) {
  if (!index || *index >= screen.monitors.size()) return Json(nullptr);
  return monitor_json(screen.monitors[*index]);
}

// A query answered from the window's snapshot.
void add_query(BuiltinRegistry& r, std::string command,
               std::function<Json(const WindowSnapshot&)> pick) {
  // The prefix is added here, so callers pass the bare command. The picker is moved into the
  // handler because it must live as long as the table.
  r.add("plugin:window|" + command,
        [pick = std::move(pick)](const BuiltinCall& c) -> BuiltinResult {
          auto window = target_window(c);
          if (!window) return std::unexpected(window.error());
          // Each query asks for its own snapshot, so a page that reads the position and then the
          // size combines two snapshots, between which the window may have changed.
          auto snapshot = (*window)->snapshot();
          if (!snapshot) return std::unexpected(snapshot.error());
          return pick(*snapshot);
        });
}

// A query answered from the monitors around the window.
void add_screen_query(BuiltinRegistry& r, std::string command,
                      std::function<BuiltinResult(const BuiltinCall&, const ScreenInfo&)> pick) {
  // Unlike in add_query, the picker also receives the call and may fail, which monitor_from_point
  // needs to read its coordinates and report bad ones.
  r.add("plugin:window|" + command,
        [pick = std::move(pick)](const BuiltinCall& c) -> BuiltinResult {
          auto window = target_window(c);
          if (!window) return std::unexpected(window.error());
          auto screen = (*window)->screen();
          if (!screen) return std::unexpected(screen.error());
          return pick(c, *screen);
        });
}

// The member pointer lets one handler body serve the different actions, provided that they take no
// arguments and return a WindowResult.
void add_action(BuiltinRegistry& r, std::string command, WindowResult (Window::*action)()) {
  r.add("plugin:window|" + command, [action](const BuiltinCall& c) -> BuiltinResult {
    auto window = target_window(c);
    if (!window) return std::unexpected(window.error());
    // The first dereference unwraps the expected value and the second the shared pointer, which
    // keeps the window object alive during the action.
    auto done = ((**window).*action)();
    if (!done) return std::unexpected(done.error());
    return Json(nullptr);
  });
}

}  // namespace

// The operations registered through the three helpers accept the optional label argument, because
// the helpers find the window with target_window before the picker or action runs.
void register_window_ops(BuiltinRegistry& r) {
  add_query(r, "title", [](const WindowSnapshot& s) { return Json(s.title); });
  add_query(r, "is_visible", [](const WindowSnapshot& s) { return Json(s.visible); });
  add_query(r, "is_focused", [](const WindowSnapshot& s) { return Json(s.focused); });
  add_query(r, "is_maximized", [](const WindowSnapshot& s) { return Json(s.maximized); });
  add_query(r, "is_minimized", [](const WindowSnapshot& s) { return Json(s.minimized); });
  add_query(r, "is_fullscreen", [](const WindowSnapshot& s) { return Json(s.fullscreen); });
  add_query(r, "is_decorated", [](const WindowSnapshot& s) { return Json(s.decorated); });
  add_query(r, "is_resizable", [](const WindowSnapshot& s) { return Json(s.resizable); });
  add_query(r, "is_maximizable", [](const WindowSnapshot& s) { return Json(s.maximizable); });
  add_query(r, "is_minimizable", [](const WindowSnapshot& s) { return Json(s.minimizable); });
  add_query(r, "is_closable", [](const WindowSnapshot& s) { return Json(s.closable); });
  add_query(r, "is_enabled", [](const WindowSnapshot& s) { return Json(s.enabled); });
  add_query(r, "is_always_on_top", [](const WindowSnapshot& s) { return Json(s.always_on_top); });
  add_query(r, "scale_factor", [](const WindowSnapshot& s) { return Json(s.scale_factor); });
  add_query(r, "theme", [](const WindowSnapshot& s) { return Json(s.theme); });
  add_query(r, "inner_position",
            [](const WindowSnapshot& s) { return position_json(s.inner_position); });
  add_query(r, "outer_position",
            [](const WindowSnapshot& s) { return position_json(s.outer_position); });
  add_query(r, "inner_size", [](const WindowSnapshot& s) { return size_json(s.inner_size); });
  add_query(r, "outer_size", [](const WindowSnapshot& s) { return size_json(s.outer_size); });

  add_screen_query(r, "current_monitor",
                   [](const BuiltinCall&, const ScreenInfo& s) -> BuiltinResult {
                     return optional_monitor(s, s.current);
                   });
  add_screen_query(r, "primary_monitor",
                   [](const BuiltinCall&, const ScreenInfo& s) -> BuiltinResult {
                     return optional_monitor(s, s.primary);
                   });
  add_screen_query(r, "available_monitors",
                   [](const BuiltinCall&, const ScreenInfo& s) -> BuiltinResult {
                     // Keeps the order of the screen information; no monitors give an empty array,
                     // not null.
                     Json list = Json::array();
                     for (const auto& m : s.monitors) list.push_back(monitor_json(m));
                     return list;
                   });
  add_screen_query(r, "cursor_position",
                   [](const BuiltinCall&, const ScreenInfo& s) -> BuiltinResult {
                     // The cursor is read from the screen information of a window, so an unknown
                     // label fails here too.
                     return position_json(s.cursor);
                   });
  add_screen_query(r, "monitor_from_point",
                   [](const BuiltinCall& c, const ScreenInfo& s) -> BuiltinResult {
                     // Coordinates are read as doubles, so fractions are accepted. Both are
                     // required and are checked before any monitor is looked at.
                     auto x = required_arg<double>(c, "x");
                     if (!x) return std::unexpected(x.error());
                     auto y = required_arg<double>(c, "y");
                     if (!y) return std::unexpected(y.error());
                     for (const auto& m : s.monitors) {
                       // The left and top edges belong to a monitor, the right and bottom ones do
                       // not. With monitors 1920 wide at x 0 and x 1920, the point x 1920 lies in
                       // the second alone. The size is converted to double so that the sum also
                       // holds left of the origin: -1920 plus 1920 ends at 0. Where monitors
                       // overlap, the first in the list wins.
                       bool inside = *x >= m.position.x && *y >= m.position.y &&
                                     *x < m.position.x + static_cast<double>(m.size.width) &&
                                     *y < m.position.y + static_cast<double>(m.size.height);
                       if (inside) return monitor_json(m);
                     }
                     return Json(nullptr);
                   });

  // Registered directly because it concerns no single window; it takes no label and answers with
  // the labels alone.
  r.add("plugin:window|get_all_windows", [](const BuiltinCall& c) -> BuiltinResult {
    Json labels = Json::array();
    for (const auto& w : c.shell.windows()) labels.push_back(w->label());
    return labels;
  });

  add_action(r, "minimize", &Window::minimize);
  add_action(r, "maximize", &Window::maximize);
  add_action(r, "unmaximize", &Window::unmaximize);
  add_action(r, "close", &Window::close);
  add_action(r, "start_dragging", &Window::start_dragging);
  // The name that pages call differs from the method here, so renaming one does not require
  // renaming the other.
  add_action(r, "internal_toggle_maximize", &Window::toggle_maximize);
}

}  // namespace velmora
