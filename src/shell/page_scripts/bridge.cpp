// The invoke bridge: window.__VELMORA_IPC__ = { invoke(cmd, args | Uint8Array) -> Promise,
// listen(event, handler) -> Promise<unlisten>, assetUrl(path), label }. `invoke` resolves with
// the command's value and rejects with its error value as sent (a text or an error object).
// `assetUrl` gives the media endpoint's address for video and audio files when there is one.
#include "shell/page_scripts/scripts.hpp"

#include <fmt/format.h>

#include "base/invocation.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

// Bytes travel beside the JSON head of a call as one Base64 text each (script messages carry
// texts), never as JSON numbers: a Uint8Array or an ArrayBuffer argument, or a long plain array of
// bytes (Array.from of one), goes so.
constexpr std::string_view kScriptMessageTransport = R"js(
const messageHandler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
function isByte(v) { return typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 255; }
function asBytes(value) {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (value instanceof Uint8Array || value instanceof Uint8ClampedArray) return value;
  if (Array.isArray(value) && value.length >= 1024) {
    for (let i = 0; i < value.length; ++i) if (!isByte(value[i])) return null;
    return Uint8Array.from(value);
  }
  return null;
}
function toBase64(bytes) {
  if (typeof Uint8Array.prototype.toBase64 === "function") {
    return Uint8Array.prototype.toBase64.call(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  }
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}
// A long text goes in pieces, which the shell takes one at a time and reads each as UTF-8 on its
// own: a piece never ends between the two halves of a surrogate pair.
const pieceLength = 8 * 1024 * 1024;
function pieces(text) {
  if (text.length <= pieceLength) return text;
  const list = [];
  for (let i = 0; i < text.length;) {
    let end = Math.min(text.length, i + pieceLength);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) --end;
    list.push(text.slice(i, end));
    i = end;
  }
  return list;
}
const transport = {
  origin: "asset://localhost/",
  async send(message) {
    if (!messageHandler) throw "the shell's message channel is not available";
    const parts = [];
    let head;
    if (message.bytes !== undefined) {
      head = { cmd: message.cmd, bytesBody: true };
      parts.push(message.bytes);
    } else {
      let args = message.args;
      const byteKeys = [];
      if (args !== null && typeof args === "object" && !Array.isArray(args) && !ArrayBuffer.isView(args)) {
        let rest = null;
        for (const key of Object.keys(args)) {
          const bytes = asBytes(args[key]);
          if (bytes === null) continue;
          if (rest === null) rest = Object.assign({}, args);
          delete rest[key];
          byteKeys.push(key);
          parts.push(bytes);
        }
        if (rest !== null) args = rest;
      }
      head = byteKeys.length ? { cmd: message.cmd, args, byteKeys } : { cmd: message.cmd, args };
    }
    const text = JSON.stringify(head);
    // A text takes at least one byte per UTF-16 unit: a call over the cap counted so is over it.
    let size = text.length;
    for (const bytes of parts) size += 4 * Math.ceil(bytes.byteLength / 3);
    if (size > messageLimit) return { ok: false, error: messageTooLarge };
    const sent = parts.length ? [pieces(text), ...parts.map((bytes) => pieces(toBase64(bytes)))]
                              : text.length > pieceLength ? [pieces(text)] : text;
    return JSON.parse(await messageHandler.postMessage(sent));
  },
  start() {},
};
)js";

// Offers the same `origin`, `send` and `start` as the script-message transport. The command name
// is escaped into the path, so "plugin:event|listen" is posted to /__ipc/plugin%3Aevent%7Clisten.
// Only an argument that is bytes as a whole goes out raw; everything else is JSON, with {}
// standing for undefined. `send` does not look at the HTTP status: the body must be JSON in either
// case, and its `ok` member decides the outcome. `start` drops the whole query, not just the
// token, so "/?token=x&a=1#top" becomes "/#top". A failed page-load notice is ignored.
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

// Needs `transport` and `mediaBase` declared ahead of it in the same function. The early return
// keeps the first bridge and its listeners if the script runs twice in one page. A typed view
// sends just its own window of the buffer. `listen` stores the handler only once the shell has
// answered with an id, while unlisten removes it before telling the shell, so later events no
// longer reach it. `emitToPage` walks a copy, so handlers may add or remove others meanwhile, and
// one that throws does not stop the rest. `encodePath` also escapes !'()*, so "a(1).mp4" becomes
// "a%281%29.mp4".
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

// Joins the pieces into one strict-mode function that calls itself, so their names stay out of the
// page's global scope. The order matters: the constants and `transport` are `const` declarations,
// and the core calls `transport.start(api)` as its last statement, which would throw if
// `transport` were declared after it.
std::string bridge_script(BridgeTransport transport, std::string_view media_base) {
  std::string script = "(function () {\n\"use strict\";\n";
  // The base is "http://127.0.0.1:<port>/<hex>/": nothing in it needs escaping in a JS string.
  script += "const mediaBase = \"";
  // Copied in verbatim, so callers must keep to the form above: a quote, backslash or line break
  // would change or break the literal. When it is empty, `mediaBase` is false in a condition and
  // `assetUrl` uses `transport.origin` for media files too.
  script += media_base;
  script += "\";\n";
  // `dump_json` supplies the quotes and escapes, which makes the text a valid JS literal. The
  // script-message `send` compares its size estimate with the limit before posting anything: 10
  // bytes count as 4 * ceil(10 / 3) = 16 Base64 characters on top of the JSON head. Over the
  // limit, `invoke` rejects with this text. Only these two lines go through `fmt::format`, because
  // it would read the braces in the scripts as replacement fields.
  script += fmt::format("const messageLimit = {};\nconst messageTooLarge = {};\n",
                        kMaxCommandMessageBytes, dump_json(Json(kMessageTooLarge)));
  // Exactly one transport goes in, since both declare `const transport` and a second declaration
  // in the same function would be a syntax error.
  script += transport == BridgeTransport::ScriptMessage ? kScriptMessageTransport : kHttpTransport;
  script += kBridgeCore;
  script += "})();\n";
  return script;
}

}  // namespace velmora
