// plugin:app: the application's name, version and identifier from the compiled configuration.
#include "base/app_config.hpp"
#include "shell/core/builtins/builtin_table.hpp"
#include "shell/core/shell_core.hpp"

namespace velmora {

void register_app_ops(BuiltinRegistry& r) {
  r.add("plugin:app|name", [](const BuiltinCall& c) -> BuiltinResult {
    return Json(c.shell.context().package_info.name);
  });
  r.add("plugin:app|version", [](const BuiltinCall& c) -> BuiltinResult {
    return Json(c.shell.context().config.version);
  });
  r.add("plugin:app|identifier", [](const BuiltinCall& c) -> BuiltinResult {
    return Json(c.shell.context().config.identifier);
  });
  // The shell is part of this program, so its version is the program's.
  r.add("plugin:app|shell_version", [](const BuiltinCall& c) -> BuiltinResult {
    return Json(c.shell.context().config.version);
  });
  // The program runs from its build or an installed copy; no installer package type is recorded.
  r.add("plugin:app|bundle_type",
        [](const BuiltinCall&) -> BuiltinResult { return Json(nullptr); });
}

}  // namespace velmora
