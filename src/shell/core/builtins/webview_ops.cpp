// plugin:webview: each window holds one web view of the same label that fills it.
#include "shell/core/builtins/builtin_table.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/core/window.hpp"

namespace velmora {

void register_webview_ops(BuiltinRegistry& r) {
  r.add("plugin:webview|get_all_webviews", [](const BuiltinCall& c) -> BuiltinResult {
    Json list = Json::array();
    for (const auto& w : c.shell.windows())
      list.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
    return list;
  });
  r.add("plugin:webview|webview_position", [](const BuiltinCall&) -> BuiltinResult {
    return Json{{"x", 0}, {"y", 0}};  // relative to its window, which it fills
  });
  r.add("plugin:webview|webview_size", [](const BuiltinCall& c) -> BuiltinResult {
    auto window = target_window(c);
    if (!window) return std::unexpected(window.error());
    auto snapshot = (*window)->snapshot();
    if (!snapshot) return std::unexpected(snapshot.error());
    return Json{{"width", snapshot->inner_size.width}, {"height", snapshot->inner_size.height}};
  });
}

}  // namespace velmora
