// The invoke bridge: window.__VELMORA_IPC__ = { invoke(cmd, args | Uint8Array) -> Promise,
// listen(event, handler) -> Promise<unlisten>, assetUrl(path), label }. `invoke` resolves with
// the command's value and rejects with its error value as sent (a text or an error object).
// `assetUrl` gives the media endpoint's address for video and audio files when there is one.
#include "shell/js/scripts.hpp"

namespace velmora {
namespace {

constexpr std::string_view kScriptMessageTransport = R"js(
const messageHandler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
function toBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}
const transport = {
  origin: "asset://localhost/",
  async send(message) {
    if (!messageHandler) throw "the shell's message channel is not available";
    const body = message.bytes !== undefined ? { cmd: message.cmd, bytes: toBase64(message.bytes) }
                                             : { cmd: message.cmd, args: message.args };
    return JSON.parse(await messageHandler.postMessage(JSON.stringify(body)));
  },
  start() {},
};
)js";

constexpr std::string_view kHttpTransport = R"js(
const nativeFetch = window.fetch.bind(window);
const transport = {
  origin: location.origin + "/asset/",
  async send(message) {
    const init = { method: "POST", credentials: "same-origin", headers: {} };
    if (message.bytes !== undefined) {
      init.headers["Content-Type"] = "application/octet-stream";
      init.body = message.bytes;
    } else {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(message.args === undefined ? {} : message.args);
    }
    const response = await nativeFetch("/__ipc/" + encodeURIComponent(message.cmd), init);
    return await response.json();
  },
  start(api) {
    const pageLoad = (event) => nativeFetch("/__page-load", {
      method: "POST", credentials: "same-origin", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ event }),
    }).catch(() => {});
    const events = new EventSource("/__events");
    events.onmessage = (message) => {
      const { event, payload } = JSON.parse(message.data);
      api.__emit(event, payload);
    };
    // The start URL carries the access token once; the cookie set from it serves from now on.
    if (new URLSearchParams(location.search).has("token")) {
      history.replaceState(history.state, "", location.pathname + location.hash);
    }
    pageLoad("started");
    window.addEventListener("load", () => pageLoad("finished"), { once: true });
  },
};
)js";

constexpr std::string_view kBridgeCore = R"js(
if (window.__VELMORA_IPC__) return;
const listeners = new Map();
const mediaFile = /\.(mp4|m4v|webm|mov|mp3|wav|ogg|m4a|aac|flac)$/i;
function encodePath(path) {
  return encodeURIComponent(path).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
}
async function invoke(cmd, args) {
  const message = { cmd: String(cmd) };
  if (args instanceof ArrayBuffer) message.bytes = new Uint8Array(args);
  else if (ArrayBuffer.isView(args)) message.bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
  else message.args = args === undefined ? {} : args;
  const reply = await transport.send(message);
  if (reply && reply.ok) return reply.value;
  throw reply ? reply.error : "no reply";
}
async function listen(event, handler) {
  const id = await invoke("plugin:event|listen", { event });
  if (!listeners.has(event)) listeners.set(event, new Map());
  listeners.get(event).set(id, handler);
  return () => {
    const handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id });
  };
}
function emitToPage(event, payload) {
  const handlers = listeners.get(event);
  if (!handlers) return;
  for (const handler of [...handlers.values()]) {
    try { handler({ event, payload }); } catch (error) { console.error(error); }
  }
}
const api = Object.freeze({
  invoke,
  listen,
  assetUrl: (path) => {
    const text = String(path);
    return (mediaBase && mediaFile.test(text) ? mediaBase : transport.origin) + encodePath(text);
  },
  label: "main",
  __emit: emitToPage,
});
Object.defineProperty(window, "__VELMORA_IPC__", { value: api, writable: false, configurable: false });
transport.start(api);
)js";

}  // namespace

std::string bridge_script(BridgeTransport transport, std::string_view media_base) {
  std::string script = "(function () {\n\"use strict\";\n";
  // The base is "http://127.0.0.1:<port>/<hex>/": nothing in it needs escaping in a JS string.
  script += "const mediaBase = \"";
  script += media_base;
  script += "\";\n";
  script += transport == BridgeTransport::ScriptMessage ? kScriptMessageTransport : kHttpTransport;
  script += kBridgeCore;
  script += "})();\n";
  return script;
}

}  // namespace velmora
