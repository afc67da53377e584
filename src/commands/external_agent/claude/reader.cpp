#include "commands/external_agent/claude/reader.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>

#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/protocol/jsonl.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "util/json.hpp"
#include "util/json_pointer.hpp"

namespace velmora::agent {
namespace {

ExternalAgentError protocol_failure(std::string_view message) {
  return agent_error(AgentErrorCode::ProtocolError, message);
}

class ClaudeRecordHandler {
 public:
  ClaudeRecordHandler(AppHandle* app, ExternalAgentSession& session, std::string turn_id)
      : app_(app), session_(session), turn_id_(std::move(turn_id)) {}

  // Nothing to continue with the next record, or the error that ends the reading.
  std::optional<ExternalAgentError> handle(std::string_view line) {
    if (line.empty()) return std::nullopt;
    auto parsed = parse_json_text(line);
    if (!parsed) return protocol_failure("Claude emitted malformed JSONL.");
    const Json& record = *parsed;
    const std::string* type = find_json_string(record, "/type");
    if (!type) return protocol_failure("Claude emitted an unrecognized protocol record.");

    if (*type == "system") return check_init(record);
    if (*type == "stream_event") {
      text_delta(record);
    } else if (*type == "assistant") {
      tool_uses(record);
    } else if (*type == "user") {
      failed_tool_results(record);
    } else if (*type == "result") {
      if (!ended_) result(record);
      ended_ = true;
    } else if (*type == "rate_limit_event") {
      send(with_event_message(event(ExternalAgentEventKind::Diagnostic),
                              "Claude Code reported a rate-limit update."));
    } else if (*type == "tool_progress" || *type == "tool_use_summary") {
      send(
          with_event_data(event(ExternalAgentEventKind::Progress), Json{{"providerEvent", *type}}));
    } else if (*type != "auth_status" && *type != "prompt_suggestion") {
      return protocol_failure("Unsupported Claude stream event '" + *type + "'.");
    }
    return std::nullopt;
  }

 private:
  ExternalAgentEvent event(ExternalAgentEventKind kind) const {
    return new_agent_event(session_, kind, turn_id_);
  }
  void send(const ExternalAgentEvent& e) const {
    if (app_) emit_external_agent_event(*app_, e);
  }

  // The init record must name the session this system chose or resumed.
  std::optional<ExternalAgentError> check_init(const Json& record) const {
    const std::string* subtype = find_json_string(record, "/subtype");
    const std::string* reported = find_json_string(record, "/session_id");
    if (!subtype || *subtype != "init" || !reported) return std::nullopt;
    auto expected = session_.provider_session_id.get();
    if (!expected || *expected != *reported)
      return protocol_failure("Claude returned an unexpected session id.");
    return std::nullopt;
  }

  void text_delta(const Json& record) const {
    const std::string* e_type = find_json_string(record, "/event/type");
    const std::string* d_type = find_json_string(record, "/event/delta/type");
    const std::string* text = find_json_string(record, "/event/delta/text");
    if (!e_type || *e_type != "content_block_delta" || !d_type || *d_type != "text_delta" || !text)
      return;
    send(with_event_message(event(ExternalAgentEventKind::MessageDelta), *text));
  }

  void tool_uses(const Json& record) const {
    const Json* content = find_json_pointer(record, "/message/content");
    if (!content || !content->is_array()) return;
    for (const Json& item : *content) {
      const std::string* item_type = find_json_string(item, "/type");
      if (!item_type || *item_type != "tool_use") continue;
      Json data = Json::object();
      data["itemId"] = json_string_or_null(item, "/id");
      data["itemType"] = "toolUse";
      data["toolName"] = json_string_or_null(item, "/name");
      send(with_event_data(event(ExternalAgentEventKind::Progress), data));
    }
  }

  // A tool call that did not run (Claude Code refused it, or the tool answered with an error)
  // comes back to the model as an error result; the page learns of it with the same text. Results
  // of calls that worked are not shown.
  void failed_tool_results(const Json& record) const {
    const Json* content = find_json_pointer(record, "/message/content");
    if (!content || !content->is_array()) return;
    for (const Json& item : *content) {
      const std::string* item_type = find_json_string(item, "/type");
      const Json* is_error = find_json_pointer(item, "/is_error");
      if (!item_type || *item_type != "tool_result" || !is_error || !is_error->is_boolean() ||
          !is_error->get<bool>())
        continue;
      Json data = Json::object();
      data["itemId"] = json_string_or_null(item, "/tool_use_id");
      data["itemType"] = "toolResult";
      data["status"] = "failed";
      auto e = event(ExternalAgentEventKind::Progress);
      if (auto text = tool_result_text(item)) e = with_event_message(std::move(e), *text);
      send(with_event_data(std::move(e), data));
    }
  }

  // The text of a tool result: its content when that is a text, else its text blocks joined.
  static std::optional<std::string> tool_result_text(const Json& item) {
    auto content = item.find("content");
    if (content == item.end()) return std::nullopt;
    if (content->is_string()) return content->get<std::string>();
    return joined_block_texts(*content);
  }

  // The tool calls Claude Code turned down itself during the turn, by tool name and call id;
  // nothing when there were none.
  static std::optional<Json> permission_denials(const Json& record) {
    const Json* denials = find_json_pointer(record, "/permission_denials");
    if (!denials || !denials->is_array() || denials->empty()) return std::nullopt;
    Json out = Json::array();
    for (const Json& denial : *denials) {
      Json entry = Json::object();
      entry["toolName"] = json_string_or_null(denial, "/tool_name");
      entry["toolUseId"] = json_string_or_null(denial, "/tool_use_id");
      out.push_back(std::move(entry));
    }
    return out;
  }

  // The record that ends the turn: its event, the resume flag after a success, the turn cleared
  // and its attachment folder released.
  void result(const Json& record) const {
    const Json* is_error = find_json_pointer(record, "/is_error");
    const std::string* subtype = find_json_string(record, "/subtype");
    bool failed = (is_error && is_error->is_boolean() && is_error->get<bool>()) || !subtype ||
                  *subtype != "success";
    const Json* duration = find_json_pointer(record, "/duration_ms");
    bool whole =
        duration && (duration->is_number_unsigned() ||
                     (duration->is_number_integer() && duration->get<std::int64_t>() >= 0));
    Json data = Json::object();
    data["durationMs"] = whole ? *duration : Json(nullptr);
    data["isError"] = failed;
    if (auto denials = permission_denials(record)) data["permissionDenials"] = std::move(*denials);
    data["subtype"] = subtype ? Json(*subtype) : Json(nullptr);

    auto e = event(failed ? ExternalAgentEventKind::Error : ExternalAgentEventKind::Completed);
    if (const std::string* text = find_json_string(record, "/result"))
      e = with_event_message(std::move(e), *text);
    send(with_event_data(std::move(e), data));

    if (!failed) session_.resumed.store(true);
    // A later turn may already be the active one (this process was stopped for it and its output
    // is read to its end): that turn and its images are not this process's to end.
    session_.active_turn_id.with([&](std::optional<std::string>& active) {
      if (active == turn_id_) active.reset();
    });
    release_turn_attachments(session_, turn_id_);
  }

  AppHandle* app_;
  ExternalAgentSession& session_;
  // Every record belongs to the turn whose process wrote it, whatever turn is active now.
  const std::optional<std::string> turn_id_;
  bool ended_ = false;  // the turn's result was read; a second one changes nothing
};

// The reading coroutine stays in this file's own namespace: its frame holds the handler, a type
// of this file alone.
async::Task<ReaderResult> read_records(AppHandle* app,
                                       std::shared_ptr<ExternalAgentSession> session,
                                       process::UniqueFd output, std::string turn_id) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, output.release());
  JsonlReader<asio::posix::stream_descriptor> reader(stream, kClaudeReadBufferBytes);
  ClaudeRecordHandler handler(app, *session, std::move(turn_id));
  for (;;) {
    auto record = co_await read_jsonl_record(reader);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return ReaderResult{};
    if (auto failure = handler.handle(**record)) co_return std::unexpected(std::move(*failure));
  }
}

}  // namespace

async::Task<ReaderResult> read_claude_events(AppHandle* app,
                                             std::shared_ptr<ExternalAgentSession> session,
                                             process::UniqueFd output, std::string turn_id) {
  return read_records(app, std::move(session), std::move(output), std::move(turn_id));
}

}  // namespace velmora::agent
