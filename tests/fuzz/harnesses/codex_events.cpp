// The only reader of the Codex app-server's output, over a pipe that carries the input and ends:
// replies handed to a waiting request, the app-server's own requests refused on its input,
// notifications turned into events, the thread and turn ids followed, a finished turn's
// attachment folder released.
#include <fcntl.h>

#include <cstdint>
#include <filesystem>

#include <asio/posix/stream_descriptor.hpp>

#include "base/executor.hpp"
#include "commands/external_agent/codex/reader.hpp"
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
  auto session = new_external_agent_session({}, "127.0.0.1:9", executor);
  session->active_turn_id.set(std::string("turn-1"));
  // What the reader writes to the app-server (its refusals) goes nowhere.
  session->io->codex_input = std::make_shared<asio::posix::stream_descriptor>(
      executor, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto [responder, reply] = async::make_oneshot<CodexReply>(executor);
  session->io->pending_requests.with(
      [&](auto& pending) { pending.emplace(7, std::move(responder)); });
  const auto folder = fuzz::scratch_folder() / "turn-attachments";
  std::filesystem::create_directories(folder);
  register_turn_attachments(*session, "turn-1", StagedAttachments{{}, folder});

  auto result =
      async::block_on(executor, read_codex_events(&app, process::UniqueFd(output), session));
  if (!result) fuzz::check(!result.error().message.empty(), "a reader error without a message");
  clear_turn_attachments(*session);
  session->io->codex_input.reset();
  return 0;
}
