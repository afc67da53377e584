#pragma once
// The coroutine part of a session record: what the tasks working for the session wait on, bound
// to the executor's io context. The record (session.hpp) holds it as `io`.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/posix/stream_descriptor.hpp>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/session/session.hpp"
#include "util/async.hpp"

namespace velmora::agent {

// The supervised process of a session: its name, the sending end of its stop signal and the
// receiving end of its completion signal.
struct SupervisionHandle {
  std::string name;
  async::OneshotSender<std::monostate> stop;
  async::OneshotReceiver<std::monostate> finished;
};

using CodexReply = std::expected<Json, ExternalAgentError>;
// How an output reader task (Codex or Claude Code) ended.
using ReaderResult = std::expected<void, ExternalAgentError>;
// The parent's end of the Codex app-server's standard input.
using CodexInput = std::shared_ptr<asio::posix::stream_descriptor>;

struct SessionIo {
  explicit SessionIo(const async::Executor& executor)
      : codex_input_lock(executor), turn_gate(executor, 1) {}

  Guarded<std::map<std::uint64_t, async::OneshotSender<CodexReply>>> pending_requests;
  // The current supervised process; held only to store or take the handle.
  Guarded<std::optional<SupervisionHandle>> supervisor;
  // Held for one whole line (text, line feed); the writer is taken out at close.
  async::AsyncMutex codex_input_lock;
  CodexInput codex_input;  // under codex_input_lock

  async::Semaphore turn_gate;  // one permit
};

// A new session record whose waits run on `executor`; its times come from the system clock.
std::shared_ptr<ExternalAgentSession> new_external_agent_session(ExternalAgentSessionInit init,
                                                                 std::string broker_address,
                                                                 async::Executor executor);

}  // namespace velmora::agent
