#pragma once
// Claude Code's stream-json output turned into agent events; the result record ends the turn.
#include <memory>

#include "commands/external_agent/session/session.hpp"
#include "platform/process/process_tree.hpp"
#include "util/async.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::agent {

async::Task<ReaderResult> read_claude_events(AppHandle* app,
                                             std::shared_ptr<ExternalAgentSession> session,
                                             process::UniqueFd output);

}  // namespace velmora::agent
