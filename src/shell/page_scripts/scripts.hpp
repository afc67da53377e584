#pragma once
// The scripts the shell adds to every page before the page's own: the invoke bridge
// (window.__VELMORA_IPC__) for the backend's transport, then the three global interface scripts.
#include <string>
#include <string_view>

namespace velmora {

enum class BridgeTransport {
  ScriptMessage,  // the window's web view: script messages with replies, events pushed by the shell
  Http,           // the headless shell: POST /__ipc/<command>, events from GET /__events
};

// `media_base` is the media endpoint's base URL ("http://127.0.0.1:<port>/<secret>/"), or empty
// when the page's asset URLs serve media too.
std::string bridge_script(BridgeTransport transport, std::string_view media_base = {});

}  // namespace velmora
