// The three global interface scripts, in the order pages receive them: the shell's own, which
// creates window.__VELMORA__, then the dialog plugin's and the opener plugin's, which add their
// members only when the shell's object exists. The opener's script also hands primary clicks on
// http, https, mailto and tel links that target a new window, or are made with Ctrl or Shift
// held, to the system's default handler.
#include "shell/page_scripts/global_scripts.hpp"

namespace velmora {
namespace {

constexpr std::string_view kShellScript = R"js((function () {
"use strict";
const ipc = window.__VELMORA_IPC__;
if (!ipc || window.__VELMORA__) return;
const call = (name) => (args) => ipc.invoke(name, args);
const windowOp = (op) => () => ipc.invoke("plugin:window|" + op, {});
window.__VELMORA__ = {
  core: { invoke: ipc.invoke, convertFileSrc: ipc.assetUrl },
  event: { listen: ipc.listen, emit: (event, payload) => ipc.invoke("plugin:event|emit", { event, payload }) },
  app: { getName: call("plugin:app|name"), getVersion: call("plugin:app|version") },
  path: { resolveDirectory: (directory, path) => ipc.invoke("plugin:path|resolve_directory", { directory, path }) },
  window: {
    label: ipc.label,
    minimize: windowOp("minimize"), maximize: windowOp("maximize"), unmaximize: windowOp("unmaximize"),
    close: windowOp("close"), startDragging: windowOp("start_dragging"), isMaximized: windowOp("is_maximized"),
  },
};
})();
)js";

constexpr std::string_view kDialogScript = R"js((function () {
"use strict";
const shell = window.__VELMORA__;
if (!shell) return;
const invoke = shell.core.invoke;
shell.dialog = {
  message: (message, options) => invoke("plugin:dialog|message", Object.assign({}, options, { message })),
  ask: (message, options) => invoke("plugin:dialog|ask", Object.assign({}, options, { message })),
  confirm: (message, options) => invoke("plugin:dialog|confirm", Object.assign({}, options, { message })),
  open: (options) => invoke("plugin:dialog|open", Object.assign({}, options)),
  save: (options) => invoke("plugin:dialog|save", Object.assign({}, options)),
};
})();
)js";

constexpr std::string_view kOpenerScript = R"js((function () {
"use strict";
const ipc = window.__VELMORA_IPC__;
if (!ipc) return;
const openUrl = (url) => ipc.invoke("plugin:opener|open_url", { url: String(url) });
if (window.__VELMORA__) {
  window.__VELMORA__.opener = { openUrl, revealItemInDir: (paths) =>
    ipc.invoke("plugin:opener|reveal_item_in_dir", { paths: Array.isArray(paths) ? paths : [paths] }) };
}
const external = new Set(["http:", "https:", "mailto:", "tel:"]);
window.addEventListener("click", (event) => {
  if (event.defaultPrevented || event.button !== 0) return;
  const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement && node.href);
  if (!link) return;
  const url = new URL(link.href, location.href);
  if (!external.has(url.protocol)) return;
  if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
  event.preventDefault();
  openUrl(url.href).catch((error) => console.error(error));
});
})();
)js";

}  // namespace

std::array<std::string_view, 3> global_interface_scripts() {
  return {kShellScript, kDialogScript, kOpenerScript};
}

}  // namespace velmora
