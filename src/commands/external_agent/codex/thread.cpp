#include "commands/external_agent/codex/thread.hpp"

#include <string_view>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/codex/arguments.hpp"
#include "commands/external_agent/codex/reader.hpp"
#include "commands/external_agent/codex/wire.hpp"
#include "commands/external_agent/programs/diagnostic.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/system_prompt.hpp"
#include "commands/external_agent/session/supervision.hpp"
#include "commands/external_agent/session/workspace.hpp"
#include "platform/process/async_process.hpp"
#include "platform/process/process_tree.hpp"
#include "util/atomic_file.hpp"
#include "util/json_pointer.hpp"
#include "util/utf8.hpp"

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

using Started = std::expected<void, ExternalAgentError>;

constexpr std::string_view kAppServerProcessName = "codex-app-server";
constexpr std::string_view kThreadLog = "velmora_lib::external_agent::codex";
constexpr std::string_view kModelCatalogFileName = "canvas-model-catalog.json";

ExternalAgentError process_error(std::string message) {
  return agent_error(AgentErrorCode::ProcessError, message);
}

// Watches the app-server for the whole session: supervision until the reader ends, a stop comes
// or the process exits; then the supervision handle goes and `finished` is sent, and an end that
// nobody asked for closes the session with what went wrong.
async::Task<void> watch_codex_exit(process::ProcessTree tree, AppHandle* app,
                                   std::string process_name, async::TaskHandle<ReaderResult> reader,
                                   async::TaskHandle<std::string> stderr_text,
                                   std::shared_ptr<ExternalAgentSession> session,
                                   std::shared_ptr<ExternalAgentState> state,
                                   async::OneshotReceiver<std::monostate> stop,
                                   async::OneshotSender<std::monostate> finished) {
  auto outcome = co_await supervise_session(tree, stop, std::move(reader), "Codex",
                                            state->session_tuning.reader_wait_after_kill);
  // A descendant that left the tree may hold the error pipe open as well: its text is awaited
  // only as long as the reader was.
  std::string text = co_await collected_session_stderr(
      std::move(stderr_text), state->session_tuning.reader_wait_after_kill);
  session->active_turn_id.set(std::nullopt);
  release_session_process(*session, process_name);
  finished.send(std::monostate{});
  if (!outcome.stop_requested && !session->closed.load()) {
    ExternalAgentError error = !outcome.reader_result ? std::move(outcome.reader_result.error())
                               : text.empty()
                                   ? process_error("Codex app-server exited unexpectedly.")
                                   : process_error("Codex app-server exited: " + text);
    co_await close_external_agent_session(*state, *app, session->id, std::move(error));
  }
  tree.kill_tree();
}

// The app-server's model catalog with the models' own tool choices taken back, written into the
// isolated home. A Codex that cannot print its catalog (an older one) has none to take back:
// the session then runs on the overrides alone.
async::Task<std::optional<fs::path>> prepare_model_catalog(const AgentCliCommand& cli,
                                                           const fs::path& home) {
  auto run = co_await process::run_captured_async(
      codex_model_catalog_command(cli, home),
      {.timeout = kModelCatalogTimeout, .keep_bytes = kMaxModelCatalogBytes});
  std::optional<Json> catalog;
  if (run && run->success() && run->stdout_bytes.size() < kMaxModelCatalogBytes)
    if (auto parsed = parse_json(run->stdout_bytes)) catalog = canvas_model_catalog(*parsed);
  if (!catalog) {
    log::warn(kThreadLog, "Codex printed no model catalog ({}); its models keep their own tools",
              run ? (run->success() ? std::string("not a catalog") : "it failed")
                  : log::escaped(run.error().message));
    co_return std::nullopt;
  }
  fs::path path = home / kModelCatalogFileName;
  if (auto written = write_file_atomically(path, dump_json(*catalog), 0600); !written) {
    log::warn(kThreadLog, "the Codex model catalog could not be written: {}",
              log::escaped(written.error()));
    co_return std::nullopt;
  }
  co_return path;
}

Json initialize_params() {
  Json client = Json::object();
  client["name"] = "velmora";
  client["title"] = "Velmora";
  client["version"] = "0.1.36";
  Json capabilities = Json::object();
  capabilities["experimentalApi"] = true;
  Json params = Json::object();
  params["capabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(client);
  return params;
}

Json thread_params(const ExternalAgentSession& session, const fs::path& workspace,
                   const std::optional<std::string>& resume_thread_id) {
  Json params = Json::object();
  params["approvalPolicy"] = "never";
  params["baseInstructions"] = std::string(kCanvasSystemPrompt);
  params["cwd"] = utf8::decode_lossy(workspace.native());
  params["developerInstructions"] = std::string(kCanvasSystemPrompt);
  params["model"] = session.model ? Json(*session.model) : Json(nullptr);
  params["sandbox"] = "read-only";
  if (resume_thread_id) params["threadId"] = *resume_thread_id;
  return params;
}

// The thread reply must not name instruction sources and must carry the thread id.
std::expected<std::string, ExternalAgentError> thread_id_of(const Json& result) {
  const Json* sources = find_json_pointer(result, "/instructionSources");
  if (sources && sources->is_array() && !sources->empty())
    return std::unexpected(
        agent_error(AgentErrorCode::PermissionDenied,
                    "Codex attempted to load instructions outside the isolated Canvas session."));
  if (const std::string* id = find_json_string(result, "/thread/id")) return *id;
  return std::unexpected(agent_error(AgentErrorCode::ProtocolError,
                                     "Codex thread response did not include a valid thread id."));
}

}  // namespace

async::Task<std::expected<void, ExternalAgentError>> start_codex_thread(
    AppHandle* app, std::shared_ptr<ExternalAgentState> state,
    std::shared_ptr<ExternalAgentSession> session, fs::path own_executable,
    std::optional<std::string> resume_thread_id) {
  auto workspace = lookup_session_workspace(*session);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto home = isolate_codex_auth(*workspace);
  if (!home) co_return std::unexpected(std::move(home.error()));
  auto catalog = co_await prepare_model_catalog(session->cli, *home);
  auto command = codex_app_server_args(session->cli, own_executable, *workspace, *home,
                                       session->broker_environment, catalog);
  auto spawned = process::ProcessTree::spawn(command);
  if (!spawned)
    co_return std::unexpected(
        process_error("Failed to start Codex app-server: " + spawned.error()));
  process::ProcessTree tree = std::move(*spawned);
  // A missing stream ends the child at once (dropping the tree kills it).
  auto pipes = take_session_pipes(tree, "Codex");
  if (!pipes) co_return std::unexpected(std::move(pipes.error()));

  async::Executor executor = app->executor().io().get_executor();
  {
    auto permit = co_await session->io->codex_input_lock.lock();
    session->io->codex_input =
        std::make_shared<asio::posix::stream_descriptor>(executor, pipes->input.release());
  }
  auto [stop_sender, stop] = async::make_oneshot<std::monostate>(executor);
  auto [finished, finished_receiver] = async::make_oneshot<std::monostate>(executor);
  session->io->supervisor.set(SupervisionHandle{
      std::string(kAppServerProcessName), std::move(stop_sender), std::move(finished_receiver)});

  // The reader runs before the first request is written, so no reply can be missed.
  auto reader =
      async::spawn_task(executor, read_codex_events(app, std::move(pipes->output), session));
  auto stderr_text = async::spawn_task(executor, collect_session_stderr(std::move(pipes->errors)));
  async::spawn_task(executor,
                    watch_codex_exit(std::move(tree), app, std::string(kAppServerProcessName),
                                     std::move(reader), std::move(stderr_text), session, state,
                                     std::move(stop), std::move(finished)));
  // From here on the app-server belongs to its watcher; the caller's close stops it.

  const auto timeout = state->session_tuning.codex_request_timeout;
  auto initialized = co_await codex_request(session, "initialize", initialize_params(), timeout);
  if (!initialized) co_return std::unexpected(std::move(initialized.error()));
  Json notification = Json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = "initialized";
  notification["params"] = Json::object();
  if (auto sent = co_await write_codex_line(session, std::move(notification)); !sent)
    co_return std::unexpected(std::move(sent.error()));

  const char* method = resume_thread_id ? "thread/resume" : "thread/start";
  auto thread = co_await codex_request(
      session, method, thread_params(*session, *workspace, resume_thread_id), timeout);
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  auto thread_id = thread_id_of(*thread);
  if (!thread_id) co_return std::unexpected(std::move(thread_id.error()));
  if (auto persisted = persist_provider_thread_id(*workspace, *thread_id); !persisted)
    co_return std::unexpected(std::move(persisted.error()));
  session->provider_session_id.set(std::move(*thread_id));
  co_return Started{};
}

}  // namespace velmora::agent
