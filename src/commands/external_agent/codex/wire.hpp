#pragma once
// The client side of the Codex app-server's JSON-RPC: one compact line per message (members in
// ascending key order) on the app-server's standard input, and requests that wait for the reply
// with their id, which the event reader delivers.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "commands/external_agent/session/tuning.hpp"
#include "util/async.hpp"
#include "util/json.hpp"

namespace velmora::agent {

// Writes the message and a line feed under the session's input lock (lines of concurrent
// writers never mix). "Codex app-server stdin is closed." without a writer; the OS error text
// when the write fails.
async::Task<std::expected<void, ExternalAgentError>> write_codex_line(
    std::shared_ptr<ExternalAgentSession> session, Json message);

// Sends {id, jsonrpc "2.0", method, params} with the session's next id and waits for the reply's
// result at most `timeout` from the flushed line: protocol_error "Codex request '<method>' timed
// out." past it, process_error "Codex app-server closed before replying." when the responder is
// dropped, and what the reader or a close sends otherwise.
async::Task<CodexReply> codex_request(std::shared_ptr<ExternalAgentSession> session,
                                      std::string method, Json params,
                                      std::chrono::milliseconds timeout = kCodexRequestTimeout);

}  // namespace velmora::agent
