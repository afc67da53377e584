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
#include "commands/external_agent/codex/program_facts.hpp"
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
// nobody asked for closes the session with what went wrong. The turn it cut short stays the
// active one until that close has sent its error, which carries the turn's id and so ends the
// turn on the page.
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
  release_session_process(*session, process_name);
  finished.send(std::monostate{});
  if (!outcome.stop_requested && !session->closed.load()) {
    ExternalAgentError error = !outcome.reader_result ? std::move(outcome.reader_result.error())
                               : text.empty()
                                   ? process_error("Codex app-server exited unexpectedly.")
                                   : process_error("Codex app-server exited: " + text);
    co_await close_external_agent_session(*state, *app, session->id, std::move(error));
  }
  session->active_turn_id.set(std::nullopt);
  tree.kill_tree();
}

// The program's catalog, written into the isolated home for the app-server to use instead of its
// own. A Codex that prints no catalog (an older one) has none to take back: the session then runs
// on the overrides alone.
std::optional<fs::path> write_model_catalog(const std::optional<Json>& catalog,
                                            const fs::path& home) {
  if (!catalog) return std::nullopt;
  fs::path path = home / kModelCatalogFileName;
  if (auto written = write_file_atomically(path, dump_json(*catalog), 0600); !written) {
    log::warn(kThreadLog, "the Codex model catalog could not be written: {}",
              log::escaped(written.error()));
    return std::nullopt;
  }
  return path;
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
    std::optional<std::string> resume_thread_id, std::string cli_version) {
  auto workspace = lookup_session_workspace(*session);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto home = isolate_codex_auth(*workspace);
  if (!home) co_return std::unexpected(std::move(home.error()));
  // The settings check runs the app-server's own command line without the broker's values: it
  // starts no MCP server.
  auto settings_check =
      codex_app_server_args(session->cli, own_executable, *workspace, *home, AgentBrokerEnv{});
  auto cache_folder = codex_program_cache_folder();
  CodexProgramFacts facts = co_await codex_program_facts(
      session->cli, std::move(cli_version), *home, std::move(settings_check),
      std::move(cache_folder), state->session_tuning.app_server_check_timeout);
  if (!facts.takes_tool_approval_mode)
    log::warn(kThreadLog,
              "this Codex does not take an approval mode for its MCP servers: the session starts "
              "without one, and Codex may refuse canvas tool calls before the user is asked");
  auto catalog = write_model_catalog(facts.catalog, *home);
  auto command = codex_app_server_args(session->cli, own_executable, *workspace, *home,
                                       session->broker_environment, catalog,
                                       facts.takes_tool_approval_mode);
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
