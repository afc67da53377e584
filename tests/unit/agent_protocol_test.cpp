/*
 * Checks the protocol layer of the external agent code: events, errors, record readers and the
 * settling of output tasks. Values are built with the helper functions, turned into JSON and often
 * compared as whole strings, so key order and explicit nulls are part of what is checked. Readers
 * take Json and give either a record or an error text, and several of those texts are compared
 * word for word. Apart from the emit test, which needs a test app to catch the event, the cases
 * work on local values and depend on no order between them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>

#include "commands/external_agent/protocol/errors.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/protocol/output_task.hpp"
#include "commands/external_agent/protocol/records.hpp"
#include "support/harness.hpp"

namespace velmora::agent {
namespace {

// The comparison is on the dumped string, not on parsed Json, so a reordered member or a null that
// is left out fails here.
TEST(AgentEvents, WireFormHasEveryMemberInOrderWithNulls) {
  auto event = new_agent_event("s", ExternalAgentRuntime::Codex, ExternalAgentEventKind::Completed);
  EXPECT_EQ(dump_json(to_json(event)),
            R"({"schemaVersion":1,"sessionId":"s","runtime":"codex","turnId":null,)"
            R"("kind":"completed","message":null,"data":null,"toolCall":null})");
}

TEST(AgentEvents, MessagesAreRedactedAndDataSanitizedWhenSet) {
  auto event = new_agent_event("s", ExternalAgentRuntime::Claude,
                               ExternalAgentEventKind::Diagnostic, "turn-1");
  // Two messages are set in a row to show that the later one replaces the earlier, and that the
  // path is cut out when the message is set rather than when the event is serialized.
  event = with_event_message(std::move(event), "first");
  event = with_event_message(std::move(event), "see C:\\Users\\me\\notes.txt");
  EXPECT_EQ(event.message, "see [local path omitted]");
  Json deep = 1;
  // Each pass wraps the value in one more array, so the 1 ends up inside 17 arrays, which is
  // deeper than event data may be.
  for (int i = 0; i < 17; ++i) deep = Json::array({deep});
  // Good data goes in first, so the null checked below proves that a refused value clears the old
  // data instead of leaving it in place.
  event = with_event_data(std::move(event), Json{{"ok", 1}});
  event = with_event_data(std::move(event), deep);  // refused: data becomes absent
  Json wire = to_json(event);
  EXPECT_TRUE(wire["data"].is_null());
  EXPECT_EQ(wire["turnId"], "turn-1");
  EXPECT_EQ(wire["runtime"], "claude");
}

TEST(AgentEvents, EmitSendsTheEventToTheShell) {
  auto app = test::TestApp::create();
  emit_external_agent_event(*app, new_agent_event("s", ExternalAgentRuntime::Codex,
                                                  ExternalAgentEventKind::TurnStarted, "t"));
  auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "external-agent-event");
  EXPECT_EQ(events[0].payload["kind"], "turnStarted");
}

TEST(AgentErrors, RetryableFollowsTheCode) {
  const std::vector<std::pair<AgentErrorCode, bool>> table = {
      {AgentErrorCode::RuntimeUnavailable, true}, {AgentErrorCode::InvalidRequest, false},
      {AgentErrorCode::PermissionDenied, false},  {AgentErrorCode::SessionBusy, true},
      {AgentErrorCode::ProcessError, true},       {AgentErrorCode::ProtocolError, false},
      {AgentErrorCode::SessionNotFound, false}};
  for (auto [code, retryable] : table) EXPECT_EQ(agent_error(code, "x").retryable, retryable);
  auto error = agent_error(AgentErrorCode::InvalidRequest, "External Agent prompt exceeds 64 KiB.");
  EXPECT_EQ(dump_json(to_json(error)),
            R"({"code":"invalid_request","message":"External Agent prompt exceeds 64 KiB.",)"
            R"("retryable":false})");
  // Even the runtime's own texts are redacted when the error is made.
  EXPECT_EQ(agent_error(AgentErrorCode::ProcessError, "Failed: /home/u/x").message,
            "Failed: [local path omitted]");
}

TEST(AgentErrors, SettledOutputTask) {
  using Outcome = async::TaskOutcome<std::expected<void, ExternalAgentError>>;
  // The outer failure is that of a task that threw. The runtime name and the task's failure text
  // are joined into one message, and the result is a protocol error that is not retryable.
  auto panicked = settle_output_task<void>(
      "Codex", Outcome(std::unexpected(async::TaskFailure{async::describe_task_failure(
                   std::make_exception_ptr(std::runtime_error("boom")))})));
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().message, "Codex output task failed: task panicked: boom");
  EXPECT_EQ(panicked.error().code, AgentErrorCode::ProtocolError);
  EXPECT_FALSE(panicked.error().retryable);
  // Here the task itself ended normally but returned an error, which comes out with its text
  // unchanged and without the "output task failed" prefix.
  auto own = agent_error(AgentErrorCode::ProtocolError, "Claude emitted malformed JSONL.");
  auto passed = settle_output_task<void>(
      "Claude", Outcome(std::expected<void, ExternalAgentError>(std::unexpected(own))));
  EXPECT_EQ(passed.error().message, "Claude emitted malformed JSONL.");
}

TEST(AgentRecords, ReadersFollowTheRecordRules) {
  // The unknown key is ignored, and the absent tools list reads as an empty one.
  auto start = ExternalAgentStartRequest::read(Json{{"runtime", "claude"}, {"extra", 1}});
  ASSERT_TRUE(start) << start.error();
  EXPECT_EQ(start->runtime, ExternalAgentRuntime::Claude);
  EXPECT_TRUE(start->tools.empty());
  EXPECT_EQ(ExternalAgentStartRequest::read(Json{{"runtime", "Codex"}}).error(),
            "unknown variant `Codex`, expected `codex` or `claude`");
  EXPECT_EQ(ExternalAgentStartRequest::read(Json::object()).error(), "missing field `runtime`");
  EXPECT_EQ(ExternalAgentStartRequest::read(Json("x")).error(),
            "invalid type: string \"x\", expected struct ExternalAgentStartRequest");

  // A null schema is accepted because the key is there; leaving the key out, as below, is an
  // error.
  auto tool = ExternalAgentToolDefinition::read(
      Json{{"name", "a"}, {"description", "d"}, {"inputSchema", nullptr}});
  ASSERT_TRUE(tool);
  EXPECT_FALSE(tool->requires_approval);
  EXPECT_EQ(ExternalAgentToolDefinition::read(Json{{"name", "a"}, {"description", "d"}}).error(),
            "missing field `inputSchema`");

  EXPECT_TRUE(ExternalAgentTurnRequest::read(Json{{"sessionId", "s"}, {"prompt", "p"}}));
  // The attachments key may be left out, but an explicit null is refused.
  EXPECT_FALSE(ExternalAgentTurnRequest::read(
      Json{{"sessionId", "s"}, {"prompt", "p"}, {"attachments", nullptr}}));

  // For an optional field such as result, null reads the same as an absent key, unlike attachments
  // above.
  auto only_outcome =
      ExternalAgentToolResolution::read(Json{{"outcome", "denied"}, {"result", nullptr}});
  ASSERT_TRUE(only_outcome);
  EXPECT_FALSE(only_outcome->result);
  EXPECT_FALSE(only_outcome->revision);
  EXPECT_FALSE(ExternalAgentToolResolution::read(Json{{"outcome", "x"}, {"revision", -1}}));
  EXPECT_FALSE(ExternalAgentToolResolution::read(Json{{"outcome", "x"}, {"revision", 1.5}}));
  // The largest 64-bit value, 18446744073709551615, has no exact double, so equality here shows
  // that the revision is never passed through floating point.
  auto big = ExternalAgentToolResolution::read(
      Json{{"outcome", "x"}, {"revision", std::numeric_limits<std::uint64_t>::max()}});
  ASSERT_TRUE(big);
  EXPECT_EQ(*big->revision, std::numeric_limits<std::uint64_t>::max());
}

TEST(AgentRecords, RepliesCarryEveryKeyInOrder) {
  EXPECT_EQ(dump_json(to_json(disconnected_connection_info())),
            R"({"schemaVersion":1,"connectionId":null,"status":"disconnected","project":null,)"
            R"("scope":[],"permissionMode":"manual","createdAt":null,"expiresAt":null,)"
            R"("connectedAt":null,"lastActivityAt":null,"callCount":0,"descriptorPath":null,)"
            R"("configs":null})");
  EXPECT_EQ(dump_json(to_json(ExternalAgentTurnAccepted{"s", "t", true})),
            R"({"sessionId":"s","turnId":"t","accepted":true})");
  // The runtime is never set here, so the "codex" in the expected text is the default of the
  // struct.
  ExternalAgentRuntimeStatus status;
  status.status = "notInstalled";
  status.message = "Codex CLI was not found.";
  EXPECT_EQ(dump_json(to_json(status)),
            R"({"runtime":"codex","installed":false,"compatible":false,"authenticated":false,)"
            R"("version":null,"executableName":null,"status":"notInstalled",)"
            R"("message":"Codex CLI was not found."})");
}

}  // namespace
}  // namespace velmora::agent
