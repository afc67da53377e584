// Claude Code's stream-json output, over a pipe that carries the input and ends: each record read
// and turned into agent events until the result record or the first fault.
#include <cstdint>

#include "base/executor.hpp"
#include "commands/external_agent/claude/reader.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "support/fuzz_app.hpp"
#include "support/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::agent;
  int output = fuzz::pipe_holding(fuzz::as_text(data, size));
  if (output < 0) return 0;
  auto& app = fuzz::FuzzApp::get();
  auto executor = app.executor().io().get_executor();
  ExternalAgentSessionInit init;
  init.runtime = ExternalAgentRuntime::Claude;
  init.tools = {ExternalAgentToolDefinition{"canvas.read", "d", Json::object(), true}};
  init.provider_session_id = std::string("3b2d8f4e-5a61-4c7e-9d0a-2f1e6c8b7a95");
  auto session = new_external_agent_session(std::move(init), "127.0.0.1:9", executor);
  session->active_turn_id.set(std::string("turn-1"));
  auto result = async::block_on(
      executor, read_claude_events(&app, session, process::UniqueFd(output), "turn-1"));
  if (!result) fuzz::check(!result.error().message.empty(), "a reader error without a message");
  return 0;
}
