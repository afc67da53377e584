#pragma once
// The Codex side of a session start: the isolated home, the app-server started under supervision
// (reader, error-output collector, exit watcher), the initialize handshake and the thread.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/session/session.hpp"
#include "util/async.hpp"

namespace velmora {
class AppHandle;
class ExternalAgentState;
}  // namespace velmora

namespace velmora::agent {

// On success the app-server runs, the thread is open and recorded (provider_session_id and
// ".provider-thread-id"). After a failure past the spawn the app-server stays with its watcher:
// the caller closes the session, which stops it. `cli_version` is the version the probe read
// from the program: with its path, size and modification time it names the program whose
// catalog and settings the application keeps.
async::Task<std::expected<void, ExternalAgentError>> start_codex_thread(
    AppHandle* app, std::shared_ptr<ExternalAgentState> state,
    std::shared_ptr<ExternalAgentSession> session, std::filesystem::path own_executable,
    std::optional<std::string> resume_thread_id, std::string cli_version = {});

}  // namespace velmora::agent
