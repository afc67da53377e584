// plugin:event: pages listen for events by name and may send events to each other.
#include "shell/core/builtins/builtin_table.hpp"
#include "shell/core/shell_core.hpp"

namespace velmora {
namespace {

// Checks the name before it reaches the hub: "file:saved/2" passes, while "file saved" fails
// because of the space. An empty name gets the same error.
std::expected<std::string, std::string> event_name(const BuiltinCall& c) {
  auto event = required_arg<std::string>(c, "event");
  if (!event) return event;
  if (!EventHub::valid_name(*event))
    return std::unexpected(fmt::format(
        "invalid event name `{}`: only letters, digits, `-`, `/`, `:` and `_` are allowed",
        *event));
  return event;
}

// Shared by emit, which passes no target, and emit_to. A missing payload is sent as null, and the
// reply is null whether or not a page listens.
BuiltinResult emit_event(const BuiltinCall& c, std::optional<std::string> target) {
  auto event = event_name(c);
  if (!event) return std::unexpected(event.error());
  auto it = c.args.find("payload");
  Json payload = it == c.args.end() ? Json(nullptr) : *it;
  c.shell.emit_to(std::move(target), std::move(*event), std::move(payload));
  return Json(nullptr);
}

}  // namespace

void register_event_ops(BuiltinRegistry& r) {
  r.add("plugin:event|listen", [](const BuiltinCall& c) -> BuiltinResult {
    auto event = event_name(c);
    if (!event) return std::unexpected(event.error());
    // The listener belongs to the calling web view. The page needs the returned id, together with
    // the same event name, to remove it again.
    return Json(c.shell.events().listen(std::move(*event), c.invocation.webview_label));
  });
  r.add("plugin:event|unlisten", [](const BuiltinCall& c) -> BuiltinResult {
    auto event = event_name(c);
    if (!event) return std::unexpected(event.error());
    auto id = required_arg<std::uint64_t>(c, "eventId");
    if (!id) return std::unexpected(id.error());
    // The hub's result is dropped, so removing an unknown or already removed listener also
    // succeeds.
    c.shell.events().unlisten(*event, *id);
    return Json(nullptr);
  });
  r.add("plugin:event|emit", [](const BuiltinCall& c) { return emit_event(c, std::nullopt); });
  r.add("plugin:event|emit_to", [](const BuiltinCall& c) -> BuiltinResult {
    auto target = required_arg<std::string>(c, "target");
    if (!target) return std::unexpected(target.error());
    return emit_event(c, std::move(*target));
  });
}

}  // namespace velmora
