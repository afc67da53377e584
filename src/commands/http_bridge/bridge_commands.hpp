#pragma once
// The two commands through which the page reaches the HTTP services that the user configured:
// one waits for the whole reply, the other passes the body on as "custom-http-stream" events.
#include <string>

#include "base/command_spec.hpp"
#include "commands/http_bridge/bridge_client.hpp"
#include "commands/http_bridge/http_records.hpp"
#include "commands/http_bridge/limits.hpp"

namespace velmora::http_bridge {

inline constexpr std::string_view kStreamEvent = "custom-http-stream";

// Any status is an answer ({status, text}); the text decoded by byte-order mark or charset.
CommandResult custom_http_request(HttpRequestDto request, BridgeClients& clients);

// Events "status", "chunk"..., then "done" ({status, text, byteLength, chunkCount}) or "error".
CommandResult custom_http_stream_request(HttpRequestDto request, std::string stream_id,
                                         AppHandle& app, BridgeClients& clients);

}  // namespace velmora::http_bridge
