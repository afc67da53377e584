/*
 * Maps the full name of a built-in operation to its handler and runs the one that an invocation
 * asks for. Handlers of both kinds share one map: those that return a result are wrapped so that
 * it goes to the reply channel, and those that answer later receive the channel itself. The
 * register functions fill the map on the first call, and it is only read afterwards. An unknown
 * name or an exception becomes an error reply.
 */
#include "shell/core/builtins/builtin_table.hpp"

#include "base/log.hpp"
#include "shell/core/builtins.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/core/window.hpp"

namespace velmora {

// Registering a name twice replaces the earlier handler without notice.
void BuiltinRegistry::add(std::string name, std::function<BuiltinResult(const BuiltinCall&)> op) {
  ops_[std::move(name)] = [op = std::move(op)](const BuiltinCall& call, ReplyChannel reply) {
    auto result = op(call);
    if (result)
      reply.success(std::move(*result));
    else
      reply.error(Json(std::move(result.error())));
  };
}

void BuiltinRegistry::add_deferred(std::string name, BuiltinHandler op) {
  ops_[std::move(name)] = std::move(op);
}

const BuiltinHandler* BuiltinRegistry::find(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

std::string not_supported(std::string_view name) {
  return fmt::format("{} is not supported by this shell", name);
}

// A missing or null label falls back to the caller's window, but a label that can't be read as a
// string is an error.
std::expected<std::shared_ptr<Window>, std::string> target_window(const BuiltinCall& call) {
  auto label = optional_arg<std::string>(call, "label");
  if (!label) return std::unexpected(label.error());
  std::string wanted = label->value_or(call.invocation.window_label);
  auto window = call.shell.get_window(wanted);
  if (!window) return std::unexpected(fmt::format("window `{}` not found", wanted));
  return window;
}

namespace {
const BuiltinRegistry& registry() {
  static const BuiltinRegistry table = [] {
    BuiltinRegistry r;
    register_app_ops(r);
    register_event_ops(r);
    register_path_ops(r);
    register_window_ops(r);
    register_webview_ops(r);
    register_dialog_ops(r);
    register_opener_ops(r);
    return r;
  }();
  return table;
}
}  // namespace

void run_builtin(ShellCore& shell, const Invocation& invocation,
                 const std::vector<const CommandGrant*>&) {
  // A body that is not an object counts as no arguments. BuiltinCall holds references, so a
  // deferred handler must copy what it needs before it returns.
  static const Json kNoArgs = Json::object();
  const Json* args = &kNoArgs;
  if (const Json* body = std::get_if<Json>(&invocation.body); body != nullptr && body->is_object())
    args = body;
  BuiltinCall call{shell, invocation, invocation.command, *args};
  const BuiltinHandler* op = registry().find(invocation.command);
  if (op == nullptr) {
    // Granted operations without a meaning here (menus, tray icons, images, resources).
    invocation.reply.error(Json(not_supported(invocation.command)));
    return;
  }
  try {
    (*op)(call, invocation.reply);
  } catch (const std::exception& e) {
    log::error("velmora_lib::shell", "built-in operation {} failed: {}", invocation.command,
               e.what());
    invocation.reply.error(Json(fmt::format("{} failed: {}", invocation.command, e.what())));
  }
}

}  // namespace velmora
