#include "commands/external_agent/codex/reader.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>

#include "base/log.hpp"
#include "commands/external_agent/codex/arguments.hpp"
#include "commands/external_agent/codex/wire.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/protocol/guards.hpp"
#include "commands/external_agent/protocol/jsonl.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "util/json_pointer.hpp"

namespace velmora::agent {
namespace {

using Kind = ExternalAgentEventKind;
using Result = std::expected<void, ExternalAgentError>;

constexpr std::string_view kCodexLog = "velmora_lib::external_agent::codex";

// Notifications that change nothing here and are not shown.
constexpr std::array<std::string_view, 21> kIgnoredNotifications = {
    "model/rerouted",
    "item/reasoning/textDelta",
    "item/reasoning/summaryPartAdded",
    "thread/tokenUsage/updated",
    "thread/status/changed",
    "turn/moderationMetadata",
    "turn/diff/updated",
    "turn/plan/updated",
    "item/mcpToolCall/progress",
    "item/autoApprovalReview/started",
    "item/autoApprovalReview/completed",
    "mcpServer/startupStatus/updated",
    "mcpServer/oauthLogin/completed",
    "serverRequest/resolved",
    "account/updated",
    "account/login/completed",
    "account/rateLimits/updated",
    "model/verification",
    "model/safetyBuffering/updated",
    "windows/worldWritableWarning",
    "windowsSandbox/setupCompleted",
};

constexpr std::array<std::string_view, 4> kWarningNotifications = {
    "warning", "configWarning", "guardianWarning", "deprecationNotice"};

constexpr std::array<std::string_view, 2> kUnsuccessfulItemStatuses = {"failed", "declined"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view method) {
  for (auto entry : list)
    if (entry == method) return true;
  return false;
}

// The text at the pointer (a step into anything but an object finds nothing).
std::optional<std::string> text_at(const Json& value, std::string_view pointer) {
  const std::string* text = find_json_string(value, pointer);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Why an item failed: its error's message, else the texts of the result it came back with (a tool
// that answered with an error result).
std::optional<std::string> item_failure_text(const Json& params) {
  if (auto message = text_at(params, "/item/error/message")) return message;
  const Json* content = find_json_pointer(params, "/item/result/content");
  return content ? joined_block_texts(*content) : std::nullopt;
}

// A warning says what it is in "message"; a deprecation notice in "summary", with "details" on
// what to do instead.
std::string warning_text(const Json& params) {
  if (auto message = text_at(params, "/message")) return *message;
  auto summary = text_at(params, "/summary");
  if (!summary) return "Codex emitted a diagnostic warning.";
  if (auto details = text_at(params, "/details"); details && !details->empty())
    *summary += " " + *details;
  return *summary;
}

void emit(AppHandle* app, ExternalAgentSession& session, Kind kind,
          std::optional<std::string> turn_id, std::optional<std::string> message = std::nullopt,
          std::optional<Json> data = std::nullopt) {
  auto event = new_agent_event(session, kind, std::move(turn_id));
  if (message) event = with_event_message(std::move(event), *message);
  if (data) event = with_event_data(std::move(event), *data);
  emit_external_agent_event(*app, event);
}

ExternalAgentError protocol_error(std::string message) {
  return agent_error(AgentErrorCode::ProtocolError, message);
}

void deliver_reply(ExternalAgentSession& session, std::uint64_t id, const Json& record) {
  auto responder = session.io->pending_requests.with(
      [id](std::map<std::uint64_t, async::OneshotSender<CodexReply>>& pending) {
        async::OneshotSender<CodexReply> out;
        if (auto found = pending.find(id); found != pending.end()) {
          out = std::move(found->second);
          pending.erase(found);
        }
        return out;
      });
  if (!responder) return;  // nobody waits for this id (any more)
  if (auto error = record.find("error"); error != record.end()) {
    auto scrubbed = sanitize_agent_json(*error);
    std::string text = scrubbed ? dump_json(*scrubbed) : "{}";
    responder.send(std::unexpected(protocol_error("Codex request failed: " + text)));
    return;
  }
  auto result = record.find("result");
  responder.send(result != record.end() ? CodexReply(*result) : CodexReply(Json(nullptr)));
}

// Every request of the app-server is refused on its standard input.
async::Task<Result> refuse_server_request(AppHandle* app,
                                          std::shared_ptr<ExternalAgentSession> session,
                                          std::string method, Json id) {
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "Capability '" + method + "' is disabled in Canvas mode.";
  Json answer = Json::object();
  answer["error"] = std::move(error);
  answer["id"] = std::move(id);
  answer["jsonrpc"] = "2.0";
  if (auto written = co_await write_codex_line(session, std::move(answer)); !written)
    co_return std::unexpected(std::move(written.error()));
  session->active_turn_id.with([&](const std::optional<std::string>& turn_id) {
    emit(app, *session, Kind::Diagnostic, turn_id,
         "Codex requested a capability disabled by Canvas mode.");
  });
  co_return Result{};
}

void complete_turn(AppHandle* app, ExternalAgentSession& session, const Json& params,
                   const std::optional<std::string>& turn_id) {
  std::string status = text_at(params, "/turn/status").value_or("completed");
  Kind kind = status == "failed"        ? Kind::Error
              : status == "interrupted" ? Kind::Canceled
                                        : Kind::Completed;
  Json data = Json::object();
  data["status"] = status;
  // A cancel reports the end of the turn it interrupts itself, once. A failed turn always ends
  // with its own event, after the final error that may already have told why.
  if (kind != Kind::Canceled || !session.cancel_requested.load())
    emit(app, session, kind, turn_id, text_at(params, "/turn/error/message"), data);
  // Noted and cleared in one step: a turn command that learns this turn's id only now (its
  // turn/start reply came after this) sees the turn as over and does not store it.
  session.active_turn_id.with([&](std::optional<std::string>& active) {
    if (turn_id) note_completed_turn(session, *turn_id);
    active.reset();
  });
  release_turn_attachments(session, turn_id);
}

Result handle_notification(AppHandle* app, ExternalAgentSession& session, const std::string& method,
                           const Json& params) {
  if (auto refused = check_disabled_codex_item(method, params); !refused) return refused;
  std::optional<std::string> turn_id = text_at(params, "/turnId");
  if (!turn_id) turn_id = text_at(params, "/turn/id");
  if (!turn_id) turn_id = session.active_turn_id.get();

  if (method == "thread/started") {
    if (auto thread_id = text_at(params, "/thread/id"))
      session.provider_session_id.set(std::move(thread_id));
  } else if (method == "turn/started") {
    if (turn_id) {
      session.active_turn_id.set(turn_id);
      emit(app, session, Kind::TurnStarted, turn_id);
    }
  } else if (method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta" ||
             method == "item/plan/delta") {
    Kind kind = method == "item/agentMessage/delta"           ? Kind::MessageDelta
                : method == "item/reasoning/summaryTextDelta" ? Kind::ReasoningSummary
                                                              : Kind::Plan;
    if (auto delta = text_at(params, "/delta")) emit(app, session, kind, turn_id, delta);
  } else if (method == "item/started" || method == "item/completed") {
    std::string status = method == "item/started" ? "started" : "completed";
    std::optional<std::string> message;
    // An item that ended without doing its work (a tool call that failed or was refused) says so,
    // with the app-server's own reason: the turn itself still completes.
    if (auto ended = text_at(params, "/item/status");
        method == "item/completed" && ended && one_of(kUnsuccessfulItemStatuses, *ended)) {
      status = *ended;
      message = item_failure_text(params);
    }
    Json data = Json::object();
    data["itemId"] = json_string_or_null(params, "/item/id");
    data["itemType"] = json_string_or_null(params, "/item/type");
    data["status"] = std::move(status);
    emit(app, session, Kind::Progress, turn_id, std::move(message), data);
  } else if (method == "turn/completed") {
    complete_turn(app, session, params, turn_id);
  } else if (method == "error") {
    std::string message =
        text_at(params, "/error/message").value_or("Codex reported a turn error.");
    // The app-server tries again by itself: only the error it gives up with reaches the turn.
    if (const Json* retry = find_json_pointer(params, "/willRetry");
        retry && retry->is_boolean() && retry->get<bool>()) {
      log::info(kCodexLog, "Codex will retry after an error: {}",
                log::escaped(redact_agent_text(message)));
      return {};
    }
    emit(app, session, Kind::Error, turn_id, std::move(message));
  } else if (one_of(kWarningNotifications, method)) {
    emit(app, session, Kind::Diagnostic, turn_id, warning_text(params));
  } else if (!one_of(kIgnoredNotifications, method)) {
    // Newer app-servers announce more than this client acts on; what it does not know changes
    // nothing here.
    log::debug(kCodexLog, "ignored Codex notification '{}'",
               log::escaped(truncate_agent_text(method, kMaxLoggedMethodChars)));
  }
  return {};
}

async::Task<Result> handle_record(AppHandle* app, std::shared_ptr<ExternalAgentSession> session,
                                  Json record) {
  if (record.is_object()) {
    auto id = record.find("id");
    auto method = record.find("method");
    if (id != record.end() && id->is_number_unsigned() && method == record.end()) {
      deliver_reply(*session, id->get<std::uint64_t>(), record);
      co_return Result{};
    }
    if (method != record.end() && method->is_string()) {
      std::string name = method->get<std::string>();
      if (id != record.end()) co_return co_await refuse_server_request(app, session, name, *id);
      auto params = record.find("params");
      co_return handle_notification(app, *session, name,
                                    params != record.end() ? *params : Json(nullptr));
    }
  }
  co_return std::unexpected(protocol_error("Codex emitted an unrecognized protocol record."));
}

}  // namespace

async::Task<ReaderResult> read_codex_events(AppHandle* app, process::UniqueFd output,
                                            std::shared_ptr<ExternalAgentSession> session) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, output.release());
  JsonlReader<asio::posix::stream_descriptor> reader(pipe);
  for (;;) {
    auto record = co_await read_jsonl_record(reader);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return ReaderResult{};
    if ((*record)->empty()) continue;
    auto value = parse_json(**record);
    if (!value) co_return std::unexpected(protocol_error("Codex emitted malformed JSONL."));
    if (auto handled = co_await handle_record(app, session, std::move(*value)); !handled)
      co_return std::unexpected(std::move(handled.error()));
  }
}

}  // namespace velmora::agent
