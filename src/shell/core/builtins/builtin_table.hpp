#pragma once
// The table of built-in operations and the helpers their implementations share.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/command_errors.hpp"
#include "base/invocation.hpp"
#include "util/json.hpp"
#include "util/record.hpp"

namespace velmora {

class ShellCore;
class Window;

struct BuiltinCall {
  ShellCore& shell;
  const Invocation& invocation;
  std::string_view name;  // the full name, "plugin:window|is_visible"
  const Json& args;       // the argument object (an empty object for anything else)
};

using BuiltinResult = std::expected<Json, std::string>;
using BuiltinHandler = std::function<void(const BuiltinCall&, ReplyChannel)>;

class BuiltinRegistry {
 public:
  // An operation that answers at once.
  void add(std::string name, std::function<BuiltinResult(const BuiltinCall&)> op);
  // An operation that answers later on the reply channel (dialogs).
  void add_deferred(std::string name, BuiltinHandler op);
  const BuiltinHandler* find(std::string_view name) const;

 private:
  std::map<std::string, BuiltinHandler, std::less<>> ops_;
};

void register_app_ops(BuiltinRegistry& registry);
void register_event_ops(BuiltinRegistry& registry);
void register_path_ops(BuiltinRegistry& registry);
void register_window_ops(BuiltinRegistry& registry);
void register_webview_ops(BuiltinRegistry& registry);
void register_dialog_ops(BuiltinRegistry& registry);
void register_opener_ops(BuiltinRegistry& registry);

// "<name> is not supported by this shell"
std::string not_supported(std::string_view name);

// Reads an argument of the operation; the error is "invalid args `<key>` for command `<name>`:
// <reason>" as for the application's commands.
template <class T>
std::expected<T, std::string> required_arg(const BuiltinCall& call, std::string_view key) {
  auto frame = [&](std::string_view reason) { return invalid_args(key, call.name, reason); };
  auto it = call.args.find(key);
  if (it == call.args.end())
    return std::unexpected(
        frame(fmt::format("command {} missing required key {}", call.name, key)));
  auto value = record::read_value<T>(*it);
  if (!value) return std::unexpected(frame(value.error()));
  return std::move(*value);
}

template <class T>
std::expected<std::optional<T>, std::string> optional_arg(const BuiltinCall& call,
                                                          std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return std::optional<T>();
  auto value = required_arg<T>(call, key);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

// The window an operation acts on: the one named by the optional "label" argument, else the
// calling window.
std::expected<std::shared_ptr<Window>, std::string> target_window(const BuiltinCall& call);

}  // namespace velmora
