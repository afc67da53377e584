#pragma once
// The only reader of the Codex app-server's standard output: replies go to the requests waiting
// for them, the app-server's own requests are refused, notifications become agent events, and
// the session's thread and turn ids follow what the agent reports.
#include <memory>

#include "commands/external_agent/session/session_io.hpp"
#include "platform/process/process_tree.hpp"
#include "util/async.hpp"

namespace velmora {
class AppHandle;
}

namespace velmora::agent {

// Success at the end of the output, else the first error (malformed or unrecognized records,
// disabled activity, a failed refusal write, the JSONL limits). Notifications it does not know are
// logged and ignored.
async::Task<ReaderResult> read_codex_events(AppHandle* app, process::UniqueFd output,
                                            std::shared_ptr<ExternalAgentSession> session);

}  // namespace velmora::agent
