#include "commands/external_agent/broker/canvas_broker.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "commands/external_agent/broker/pending_calls.hpp"
#include "commands/external_agent/broker/socket_address.hpp"
#include "commands/external_agent/protocol/jsonl.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/manifest.hpp"
#include "commands/external_agent/session/session.hpp"
#include "network/loopback_accept_loop.hpp"
#include "util/json_member.hpp"
#include "util/uuid.hpp"

namespace velmora::agent {
namespace {

using asio::ip::tcp;

inline constexpr std::string_view kBrokerLog = "velmora_lib::external_agent::broker";

// Lives as long as the accept loop or any connection: the settings and the connections that have
// not sent their whole request line yet.
struct BrokerRun {
  explicit BrokerRun(BrokerTuning settings)
      : tuning(std::move(settings)),
        unread(std::make_shared<net::UnprovenConnections>(tuning.max_unread_connections)) {}
  BrokerTuning tuning;
  std::shared_ptr<net::UnprovenConnections> unread;

  std::uint64_t now() const { return tuning.clock ? tuning.clock() : now_unix_millis(); }
};

Json refusal(std::string_view code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json reply = Json::object();
  reply["error"] = std::move(error);
  reply["ok"] = false;
  return reply;
}

Json invalid_capability() {
  return refusal("invalid_capability", "The Canvas capability is invalid or expired.");
}

Json application_closing() {
  return refusal("application_closing", kToolCallClosingRefusal);
}

// A call that now waits for the interface.
struct StartedCall {
  std::string call_id;
  async::OneshotReceiver<ExternalAgentToolResolution> reply;
};
using Step = std::variant<Json, ExternalAgentError, StartedCall>;

Json list_tools(const ExternalAgentSession& session) {
  // The manifest is keyed by name, so it is already in ascending byte order.
  std::vector<ExternalAgentToolDefinition> tools;
  for (const auto& [name, definition] : session.tool_manifest) tools.push_back(definition);
  return tool_list_reply(std::move(tools));
}

Step call_tool(const Json& request, ExternalAgentSession& session, AppHandle& app, BrokerHost& host,
               async::Executor executor, std::size_t waiting_limit) {
  // Once the end has begun no page answers: the call is refused before it is counted or shown.
  const SettlingWork& settling = app.executor().settling();
  if (settling.ending()) return application_closing();
  std::string name = json_text_member(request, "name");
  if (!session.count_call(name))
    return refusal("tool_not_allowed",
                   "The requested tool is not in this session's Canvas manifest.");
  const auto& definition = session.tool_manifest.at(name);
  Json input = nullptr;
  if (request.is_object())
    if (auto it = request.find("input"); it != request.end()) input = *it;
  auto clean = sanitize_agent_json(input, 0);
  if (!clean) return clean.error();
  std::string call_id = new_uuid_v4();
  auto [sender, receiver] = async::make_oneshot<ExternalAgentToolResolution>(executor);
  ExternalAgentEvent event = session.active_turn_id.with([&](std::optional<std::string>& turn) {
    return new_tool_requested_event(session, turn, call_id, definition, *clean);
  });
  if (!host.pending_tool_calls().insert_within(
          call_id, PendingToolCall{session.id, event, std::move(sender)}, waiting_limit))
    return refusal("too_many_pending_calls",
                   "Too many Canvas tool calls of this session are waiting for approval.");
  // The end may have begun since the look above, its refusal of the waiting calls before this
  // one was in: this one is taken back here, and whoever takes it first lets it go.
  if (settling.ending()) {
    host.pending_tool_calls().take(call_id);
    return application_closing();
  }
  emit_external_agent_event(app, event);
  return StartedCall{std::move(call_id), std::move(receiver)};
}

Step begin_request(std::string_view record, AppHandle& app, BrokerHost& host, const BrokerRun& run,
                   async::Executor executor) {
  auto parsed = parse_json_text(record);
  if (!parsed) return agent_error(AgentErrorCode::ProtocolError, "Malformed broker request.");
  const Json& request = *parsed;
  std::string session_id = json_text_member(request, "sessionId");
  std::string token = json_text_member(request, "token");
  auto session = host.find_session(session_id);
  if (!session || !session->accepts_capability(session_id, token, run.now()))
    return invalid_capability();
  session->note_activity(run.now());
  std::string action = json_text_member(request, "action");
  if (action == "listTools") return list_tools(*session);
  if (action == "callTool")
    return call_tool(request, *session, app, host, std::move(executor),
                     run.tuning.max_waiting_calls_per_session);
  return refusal("unsupported_action", "Unsupported Canvas broker action.");
}

async::Task<Json> await_resolution(StartedCall call, std::shared_ptr<BrokerHost> host,
                                   SettlingWork settling, std::chrono::milliseconds limit) {
  auto waiting = call.reply.wait();
  bool in_time = co_await async::with_timeout(std::move(waiting), limit);
  if (!in_time && !call.reply.ready()) {
    if (host->pending_tool_calls().take(call.call_id))
      co_return refusal("approval_timeout", "The Canvas approval timed out.");
    // The resolution or the close took the call out first: its answer is the one to give.
    co_await call.reply.wait();
  }
  auto got = call.reply.try_receive();
  // The application's end lets go of every waiting call without an answer.
  if ((!got || !*got) && settling.ending()) co_return application_closing();
  if (!got || !*got)
    co_return refusal("session_closed",
                      "The Canvas session closed before the tool call was resolved.");
  co_return broker_result_reply(canvas_tool_result(std::move(**got)));
}

async::Task<JsonlRecord> read_request(JsonlReader<tcp::socket>* reader) {
  co_return co_await reader->read_record();
}

// Every reply is one JSON object, so its first byte is known before the reply is.
inline constexpr char kReplyFirstByte = '{';

// Ends when the caller has gone: its connection failed or was closed. A caller that only ended
// its sending side still waits for the reply; what else it sends is dropped, as a connection
// carries one request. The end of the caller's bytes looks the same for both, so the reply's first
// byte is sent then: a closed caller answers it with a reset, one still reading takes it.
async::Task<void> caller_gone(tcp::socket* socket, bool* first_byte_sent) {
  std::array<char, 256> discard;
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(discard), async::use_tuple);
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) co_return;
  }
  asio::error_code ec;
  socket->send(asio::buffer(&kReplyFirstByte, 1), 0, ec);
  if (ec) co_return;
  *first_byte_sent = true;
  auto [waited] = co_await socket->async_wait(tcp::socket::wait_error, async::use_tuple);
  (void)waited;
}

// The resolution's reply, or nothing when the agent went away first: its call is then taken
// out, since nobody would receive the result.
async::Task<std::optional<Json>> await_resolution_while_connected(
    StartedCall call, tcp::socket* socket, std::shared_ptr<BrokerHost> host, SettlingWork settling,
    std::chrono::milliseconds limit, bool* first_byte_sent) {
  using namespace asio::experimental::awaitable_operators;
  std::string call_id = call.call_id;
  auto raced = co_await (await_resolution(std::move(call), host, std::move(settling), limit) ||
                         caller_gone(socket, first_byte_sent));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  host->pending_tool_calls().abandon(call_id);
  co_return std::nullopt;
}

// The reply text, or an error when nothing is to be written.
async::Task<std::expected<std::string, ExternalAgentError>> answer(tcp::socket* socket,
                                                                   AppHandle* app,
                                                                   std::shared_ptr<BrokerHost> host,
                                                                   std::shared_ptr<BrokerRun> run,
                                                                   std::uint64_t unread_id) {
  using Out = std::expected<std::string, ExternalAgentError>;
  JsonlReader<tcp::socket> reader(*socket, kRequestBufferBytes);
  auto reading = read_request(&reader);
  auto read = co_await async::with_timeout(std::move(reading), run->tuning.request_read_limit);
  run->unread->proven(unread_id);
  if (!read)
    co_return Out(std::unexpected(
        agent_error(AgentErrorCode::ProtocolError, "Canvas broker request timed out.")));
  if (!*read) co_return Out(std::unexpected(read->error()));
  if (!**read) co_return Out(std::string());  // the peer sent nothing
  auto executor = co_await asio::this_coro::executor;
  Step step = begin_request(***read, *app, *host, *run, executor);
  Json reply;
  bool first_byte_sent = false;
  if (auto* error = std::get_if<ExternalAgentError>(&step)) co_return Out(std::unexpected(*error));
  if (auto* started = std::get_if<StartedCall>(&step)) {
    auto waiting = await_resolution_while_connected(std::move(*started), socket, host,
                                                    app->executor().settling(),
                                                    run->tuning.approval_wait, &first_byte_sent);
    auto resolved = co_await std::move(waiting);
    if (!resolved) co_return Out(std::string());  // nobody left to answer
    reply = std::move(*resolved);
  } else {
    reply = std::move(std::get<Json>(step));
  }
  std::string text = broker_reply_text(reply);
  if (text.size() > kMaxBrokerReplyBytes)
    co_return Out(std::unexpected(agent_error(AgentErrorCode::ProtocolError,
                                              "Canvas broker response exceeds the output limit.")));
  text.push_back('\n');
  if (first_byte_sent && text.front() == kReplyFirstByte) text.erase(0, 1);
  co_return Out(std::move(text));
}

async::Task<void> handle_broker_connection(std::shared_ptr<tcp::socket> socket, AppHandle* app,
                                           std::shared_ptr<BrokerHost> host,
                                           std::shared_ptr<BrokerRun> run,
                                           std::uint64_t unread_id) {
  auto answering = answer(socket.get(), app, host, run, unread_id);
  auto reply = co_await std::move(answering);
  if (reply && !reply->empty()) {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(*reply), async::use_tuple);
    (void)n;
  }
  asio::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  socket->close(ignored);
}

bool loopback_peer(const tcp::socket& socket, const BrokerTuning& tuning) {
  asio::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return false;
  std::string ip = peer.address().to_string();
  if (tuning.peer_address) ip = tuning.peer_address(std::move(ip));
  return is_loopback_ip(ip);
}

// Each accepted connection runs on a strand of its own; one that has not sent its whole request
// line yet is closed there when it is the oldest of too many.
void serve_broker_connection(tcp::socket accepted, AppHandle* app,
                             const std::shared_ptr<BrokerHost>& host,
                             const std::shared_ptr<BrokerRun>& run) {
  auto socket = std::make_shared<tcp::socket>(std::move(accepted));
  if (!loopback_peer(*socket, run->tuning)) {
    asio::error_code ignored;
    socket->close(ignored);
    return;
  }
  auto strand = socket->get_executor();
  std::uint64_t unread_id = run->unread->add([strand, socket] {
    asio::post(strand, [socket] {
      asio::error_code ignored;
      socket->close(ignored);
    });
  });
  asio::co_spawn(strand, handle_broker_connection(std::move(socket), app, host, run, unread_id),
                 [](std::exception_ptr) {});
}

}  // namespace

Json broker_result_reply(Json result) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return reply;
}

Json tool_list_reply(std::vector<ExternalAgentToolDefinition> tools) {
  std::stable_sort(tools.begin(), tools.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  Json listed = Json::array();
  for (const auto& definition : tools) listed.push_back(to_json(definition));
  Json result = Json::object();
  result["tools"] = std::move(listed);
  return broker_result_reply(std::move(result));
}

std::string broker_reply_text(const Json& reply) {
  return dump_json(sort_keys(reply));
}

ExternalAgentEvent new_tool_requested_event(const ExternalAgentSession& session,
                                            std::optional<std::string> turn_id, std::string call_id,
                                            ExternalAgentToolDefinition definition, Json input) {
  ExternalAgentEvent event =
      new_agent_event(session, ExternalAgentEventKind::ToolRequested, std::move(turn_id));
  event.tool_call =
      ExternalAgentToolCall{std::move(call_id), std::move(definition.name), std::move(input), true};
  return event;
}

std::expected<void, std::string> launch_canvas_broker(LoopbackListener listener, AppHandle& app,
                                                      std::shared_ptr<BrokerHost> host,
                                                      BrokerTuning tuning) {
  asio::io_context& io = app.executor().io();
  tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.assign(tcp::v4(), listener.socket.get(), ec);
  if (ec) return std::unexpected("failed to start loopback broker: " + ec.message());
  listener.socket.release();
  auto run = std::make_shared<BrokerRun>(std::move(tuning));
  net::LoopbackAcceptLoop::Hooks hooks;
  hooks.socket_executor = [&io] { return asio::any_io_executor(asio::make_strand(io)); };
  hooks.serve = [app = &app, host = std::move(host), run](tcp::socket socket) {
    serve_broker_connection(std::move(socket), app, host, run);
  };
  auto accepting =
      std::make_shared<net::LoopbackAcceptLoop>(std::move(acceptor), run->unread, std::move(hooks),
                                                "external Agent broker", std::string(kBrokerLog));
  accepting->start();
  return {};
}

}  // namespace velmora::agent
