#pragma once
// Claude Code's stream-json output turned into agent events; the result record ends the turn.
#include <memory>

#include "commands/external_agent/session/session_io.hpp"
#include "platform/process/process_tree.hpp"
#include "util/async.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::agent {

// The output of the process that runs `turn_id`: its events carry that turn id, and its result
// ends that turn only (the active turn is cleared when it is still this one).
async::Task<ReaderResult> read_claude_events(AppHandle* app,
                                             std::shared_ptr<ExternalAgentSession> session,
                                             process::UniqueFd output, std::string turn_id);

}  // namespace velmora::agent
