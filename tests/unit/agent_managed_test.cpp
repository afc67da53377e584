// Managed sessions: the request validators, the staging of turn images, and the start, turn and
// cancel commands against the stand-in agents.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/managed/attachments.hpp"
#include "commands/external_agent/managed/validators.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "support/harness.hpp"
#include "support/proc_probe.hpp"
#include "support/stand_in_user.hpp"
#include "util/base64.hpp"
#include "util/regex.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;

const std::string kPng = "\x89PNG\r\n\x1a\n-png-body";
const std::string kJpeg = "\xff\xd8\xff-jpeg-body";

TEST(AgentManaged, Validators) {
  using Text = std::optional<std::string>;
  const std::string prompt_limit(65536, 'p');
  struct Case {
    const char* what;
    std::expected<Text, ExternalAgentError> result;
    Text expected;  // nothing: refused with `message`
    std::string message;
  };
  auto prompt = [](std::string text) -> std::expected<Text, ExternalAgentError> {
    auto checked = validate_agent_prompt(text);
    if (!checked) return std::unexpected(checked.error());
    return *checked;
  };
  const std::string kPromptEmpty = "External Agent prompt cannot be empty.";
  const std::string kPromptLong = "External Agent prompt exceeds 64 KiB.";
  const std::string kModel = "External Agent model id has an invalid format.";
  const std::string kResume = "Provider session id has an invalid format.";
  const std::vector<Case> cases = {
      {"prompt at the limit after trimming", prompt(" \n" + prompt_limit + "\u3000"), prompt_limit,
       ""},
      {"prompt one byte over", prompt(prompt_limit + "p"), std::nullopt, kPromptLong},
      {"blank prompt", prompt(" \t\r\n\u00a0"), std::nullopt, kPromptEmpty},
      {"no model", validate_model_id(std::nullopt), std::nullopt, ""},
      {"model of 128 bytes", validate_model_id(std::string(128, 'm')), std::string(128, 'm'), ""},
      {"model of 129 bytes", validate_model_id(std::string(129, 'm')), std::nullopt, kModel},
      {"model with a tab", validate_model_id("gpt\t5"), std::nullopt, kModel},
      {"model with a C1 control", validate_model_id("gpt\u00855"), std::nullopt, kModel},
      {"blank model", validate_model_id("   "), std::nullopt, kModel},
      {"model trimmed", validate_model_id("  gpt-5 "), "gpt-5", ""},
      {"resume id with a dot", validate_provider_session_id("a.b"), std::nullopt, kResume},
      {"resume id with a blank inside", validate_provider_session_id("a b"), std::nullopt, kResume},
      {"empty resume id", validate_provider_session_id(""), std::nullopt, kResume},
      {"resume id trimmed", validate_provider_session_id(" abc "), "abc", ""},
      // Passed after "--resume", an id that starts with "-" would be read as an option.
      {"resume id read as an option",
       validate_provider_session_id("--dangerously-skip-permissions"), std::nullopt, kResume},
      {"resume id of one dash first", validate_provider_session_id(" -x"), std::nullopt, kResume},
      {"resume id with dashes inside", validate_provider_session_id("a-b-"), "a-b-", ""},
      {"resume id of 256", validate_provider_session_id(std::string(256, '_')),
       std::string(256, '_'), ""},
      {"resume id of 257", validate_provider_session_id(std::string(257, '-')), std::nullopt,
       kResume},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      ASSERT_TRUE(c.result) << c.what << ": " << c.result.error().message;
      EXPECT_EQ(*c.result, c.expected) << c.what;
    } else {
      ASSERT_FALSE(c.result) << c.what;
      EXPECT_EQ(c.result.error().message, c.message) << c.what;
      EXPECT_EQ(c.result.error().code, AgentErrorCode::InvalidRequest) << c.what;
    }
  }

  struct Image {
    std::string bytes, mime;
    bool matches;
  };
  const std::vector<Image> images = {
      {kPng, "image/png", true},
      {kPng.substr(0, 7), "image/png", false},
      {kPng, "image/jpeg", false},
      {kJpeg, "image/jpg", false},
      {kJpeg, "image/JPEG", false},
      {"\xff\xd8\xff", "image/jpeg", true},
      {"GIF87a", "image/gif", true},
      {"GIF88a-----", "image/gif", false},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp", true},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "image/webp", false},
      {std::string("RIFF\x10\0\0\0WEB", 11), "image/webp", false},
  };
  for (const auto& image : images)
    EXPECT_EQ(image_matches_mime(image.bytes, image.mime), image.matches)
        << image.mime << " " << image.bytes.size();
}

// A session record with a temporary workspace, for the staging alone.
class StagingSession {
 public:
  StagingSession() {
    fs::create_directories(workspace());
    ExternalAgentSessionInit init;
    init.workspace.emplace(SessionWorkspace::Kind::Persistent, workspace());
    session_ = new_external_agent_session(std::move(init), "127.0.0.1:1", io_.get_executor());
  }
  fs::path workspace() const { return dir_.path() / "workspace"; }
  ExternalAgentSession& session() { return *session_; }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(workspace()))
      found.push_back(entry.path());
    return found;
  }

 private:
  test::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<ExternalAgentSession> session_;
};

ExternalAgentAttachment image(std::string bytes, std::string mime = "image/png",
                              std::string title = "frame", std::string reference = "ref_1") {
  return ExternalAgentAttachment{std::move(reference), std::move(title), std::move(mime),
                                 base64::encode(bytes)};
}

TEST(AgentManaged, StagingRefusesAndLeavesNothing) {
  StagingSession s;
  auto with_text = [](std::string base64) {
    ExternalAgentAttachment a = image(kPng);
    a.bytes_base64 = std::move(base64);
    return a;
  };
  struct Case {
    const char* what;
    std::vector<ExternalAgentAttachment> attachments;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The count is checked before any image: the ninth is not even readable.
      {"nine images", {9, image(kPng)}, "A turn can include at most 8 image attachments."},
      {"reference id with a dot",
       {image(kPng, "image/png", "t", "a.b")},
       "Attachment reference id has an invalid format."},
      {"reference id of 129",
       {image(kPng, "image/png", "t", std::string(129, 'r'))},
       "Attachment reference id has an invalid format."},
      {"title with a slash",
       {image(kPng), image(kPng, "image/png", "a/b")},
       "Attachment title has an invalid format."},
      {"title with a tab",
       {image(kPng, "image/png", "a\tb")},
       "Attachment title has an invalid format."},
      {"title of 257 bytes",
       {image(kPng, "image/png", std::string(257, 't'))},
       "Attachment title has an invalid format."},
      {"upper-case type",
       {image(kPng, "IMAGE/PNG")},
       "Only PNG, JPEG, WebP, and GIF image attachments are supported."},
      {"unpadded Base64", {with_text("iVBORw0KGgo")}, "Attachment bytes are not valid base64."},
      {"empty Base64", {with_text("")}, "An image attachment must contain 1 byte to 20 MiB."},
      {"Base64 text at its limit",
       {with_text(std::string(kMaxAttachmentBase64Bytes, 'A'))},
       "An image attachment exceeds 20 MiB."},
      {"PNG bytes declared JPEG",
       {image(kPng, "image/jpeg")},
       "Attachment bytes do not match the declared image MIME type."},
  };
  for (const auto& c : cases) {
    auto staged = stage_turn_attachments(s.session(), c.attachments);
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error().message, c.message) << c.what;
    EXPECT_EQ(staged.error().code, AgentErrorCode::InvalidRequest) << c.what;
    EXPECT_TRUE(s.entries().empty()) << c.what;
  }
  auto none = stage_turn_attachments(s.session(), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(s.entries().empty());
}

TEST(AgentManaged, StagingWritesEachImageAndKeepsTheTotal) {
  StagingSession s;
  auto staged = stage_turn_attachments(
      s.session(), {image(kPng, " image/png ", "  Key frame "), image("GIF87a", "image/gif")});
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(*staged);
  const auto& folder = (*staged)->folder;
  EXPECT_EQ(folder.parent_path(), s.workspace());
  EXPECT_TRUE(folder.filename().string().starts_with("turn-"));
  EXPECT_EQ(folder.filename().string().size(), 11u);
  ASSERT_EQ((*staged)->items.size(), 2u);
  const auto& first = (*staged)->items[0];
  EXPECT_EQ(first.title, "Key frame");
  EXPECT_EQ(first.mime_type, " image/png ");
  EXPECT_EQ(first.path.parent_path(), folder);
  EXPECT_EQ(first.relative_path, folder.filename().string() + "/" + first.path.filename().string());
  std::string name = first.path.filename().string();
  EXPECT_EQ(name.size(), std::string("asset-.png").size() + 32) << name;
  EXPECT_TRUE(name.starts_with("asset-") && name.ends_with(".png")) << name;
  std::ifstream in(first.path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), kPng);
  EXPECT_TRUE((*staged)->items[1].path.string().ends_with(".gif"));

  // Three images of 20 MiB pass the total; a fourth passes every check of its own and fails
  // the turn, and the three files already written go with the folder.
  std::string big = kPng + std::string(kMaxAttachmentBytes - kPng.size(), '\0');
  std::vector<ExternalAgentAttachment> heavy(3, image(big));
  auto three = stage_turn_attachments(s.session(), heavy);
  ASSERT_TRUE(three) << three.error().message;
  fs::remove_all((*three)->folder);
  heavy.push_back(heavy.back());
  big.clear();
  fs::remove_all(folder);
  auto four = stage_turn_attachments(s.session(), heavy);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message, "Turn attachments exceed the 64 MiB total limit.");
  EXPECT_TRUE(s.entries().empty());
}

// The stand-in agents first on PATH, a user folder with a Codex credential, and an application
// whose broker counts as running (tool calls are not made here).
class ManagedAgents : public test::StandInUser {
 public:
  ManagedAgents() {
    app_ = test::TestApp::create();
    state().broker_running = true;
  }
  ExternalAgentState& state() { return app_->state().get<ExternalAgentState>(); }
  test::TestApp& app() { return *app_; }
  // The argument lines of the recorded calls of one stand-in, in no particular order.
  std::vector<std::string> calls(const std::string& name) const {
    std::vector<std::string> found;
    fs::path folder = home() / "stand-in" / "calls";
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.path().filename().string().starts_with(name + ".")) continue;
      std::ifstream in(entry.path());
      std::string line;
      std::getline(in, line);
      found.push_back(line);
    }
    return found;
  }
  std::vector<Json> agent_events() const {
    std::vector<Json> found;
    for (const auto& event : app_->events())
      if (event.name == "external-agent-event") found.push_back(event.payload);
    return found;
  }
  test::Reply start(Json request) {
    return app_->call("start_external_agent_session", {{"request", std::move(request)}});
  }
  test::Reply turn(const std::string& session_id, std::string prompt,
                   std::vector<ExternalAgentAttachment> images = {}) {
    Json attachments = Json::array();
    for (const auto& a : images)
      attachments.push_back(Json{{"referenceId", a.reference_id},
                                 {"title", a.title},
                                 {"mimeType", a.mime_type},
                                 {"bytesBase64", a.bytes_base64}});
    return app_->call("send_external_agent_turn",
                      {{"request", Json{{"sessionId", session_id},
                                        {"prompt", std::move(prompt)},
                                        {"attachments", std::move(attachments)}}}});
  }
  test::Reply cancel(const std::string& session_id) {
    return app_->call("cancel_external_agent_session", {{"sessionId", session_id}});
  }
  // What the stand-in Codex app-server does differently from a healthy one.
  void codex_scenario(const Json& scenario) const {
    std::ofstream(home() / "stand-in" / "codex-app-server.json") << scenario.dump();
  }
  // The messages the stand-in app-server read, in order.
  std::vector<Json> codex_input() const {
    std::vector<Json> found;
    std::ifstream in(home() / "stand-in" / "codex-app-server.input");
    for (std::string line; std::getline(in, line);) found.push_back(Json::parse(line));
    return found;
  }
  std::vector<fs::path> turn_folders(const std::string& session_id) {
    std::vector<fs::path> found;
    auto session = state().find_session(session_id);
    if (!session) return found;
    auto workspace = lookup_session_workspace(*session);
    if (!workspace) return found;
    for (const auto& entry : fs::directory_iterator(*workspace))
      if (entry.path().filename().string().starts_with("turn-")) found.push_back(entry.path());
    return found;
  }
  fs::path workspace_root() {
    return *state().workspace_root.with([](fs::path& root) { return root; });
  }

 private:
  std::shared_ptr<test::TestApp> app_;
};

Json start_request(std::string runtime) {
  return Json{{"runtime", std::move(runtime)},
              {"tools", Json::array({Json{{"name", "canvas.update"},
                                          {"description", "Updates a node"},
                                          {"inputSchema", Json{{"type", "object"}}}}})}};
}

TEST(AgentManaged, StartWithoutTheBrokerRunsNothing) {
  ManagedAgents agents;
  agents.state().broker_running = false;
  Json request = start_request("claude");
  // Even a tool list that would be refused is not looked at.
  request["tools"][0]["name"] = "run shell";
  auto reply = agents.start(request);
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, (Json{{"code", "runtime_unavailable"},
                               {"message", "Canvas MCP broker is not running."},
                               {"retryable", true}}));
  EXPECT_TRUE(agents.calls("claude").empty());
  EXPECT_TRUE(agents.calls("codex").empty());
}

// "a.b" and "a_b" are one tool to Claude Code, which would offer the model only one of them: a
// Claude Code start is refused before anything runs. Codex names each apart and starts.
TEST(AgentManaged, ToolsClaudeCodeListsAsOneRefuseOnlyItsStart) {
  ManagedAgents agents;
  auto request = [](std::string runtime) {
    Json request = start_request(std::move(runtime));
    Json second = request["tools"][0];
    request["tools"][0]["name"] = "canvas.node_update";
    second["name"] = "canvas_node.update";
    request["tools"].push_back(second);
    return request;
  };
  auto claude = agents.start(request("claude"));
  ASSERT_FALSE(claude.ok);
  EXPECT_EQ(claude.value, (Json{{"code", "invalid_request"},
                                {"message",
                                 "Tools 'canvas.node_update' and 'canvas_node.update' are both "
                                 "listed by Claude Code as 'mcp__velmora__canvas_node_update'; "
                                 "rename one of them."},
                                {"retryable", false}}));
  EXPECT_TRUE(agents.calls("claude").empty());
  EXPECT_TRUE(agents.state().sessions().empty());
  EXPECT_TRUE(agents.agent_events().empty());

  auto codex = agents.start(request("codex"));
  ASSERT_TRUE(codex.ok) << codex.value.dump();
  auto session = agents.state().find_session(codex.value.at("sessionId").get<std::string>());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->tool_manifest.size(), 2u);
  EXPECT_TRUE(agents.cancel(session->id).ok);
}

TEST(AgentManaged, ClaudeStartRepliesAFreshProviderSessionAndStartsNoProcess) {
  ManagedAgents agents;
  Json request = start_request("claude");
  request["model"] = "  sonnet ";
  auto reply = agents.start(request);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const Json& info = reply.value;
  std::string id = info.at("sessionId").get<std::string>();
  std::string provider = info.at("providerSessionId").get<std::string>();
  EXPECT_TRUE(
      regex::Pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
          .match_whole(provider))
      << provider;
  EXPECT_NE(provider, id);
  EXPECT_EQ(info.at("status"), "ready");
  EXPECT_EQ(info.at("model"), "sonnet");
  EXPECT_EQ(info.at("runtime"), "claude");

  auto session = agents.state().find_session(id);
  ASSERT_TRUE(session);
  auto events = agents.agent_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("kind"), "sessionStarted");
  EXPECT_EQ(events[0].at("turnId"), nullptr);
  EXPECT_EQ(events[0].at("data"), (Json{{"permissionSummary", info.at("permissionSummary")},
                                        {"providerSessionId", provider}}));
  for (const std::string& text : {info.dump(), events[0].dump()})
    EXPECT_EQ(text.find(session->capability_token), std::string::npos) << text;

  // Only the probe ran the tool.
  auto calls = agents.calls("claude");
  EXPECT_FALSE(calls.empty());
  for (const auto& call : calls)
    EXPECT_TRUE(call == "args: --version" || call == "args: --help" ||
                call.starts_with("args: auth status"))
        << call;
}

std::vector<Json> of_kind(const std::vector<Json>& events, std::string_view kind) {
  std::vector<Json> found;
  for (const auto& event : events)
    if (event.at("kind") == kind) found.push_back(event);
  return found;
}

TEST(AgentManaged, CodexStartRefusedByItsInstructionSourcesLeavesNoWorkspace) {
  ManagedAgents agents;
  agents.codex_scenario({{"instructionSources", Json::array({Json::object()})}});
  auto reply = agents.start(start_request("codex"));
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value.at("code"), "permission_denied") << reply.value.dump();
  EXPECT_TRUE(agents.state().sessions().empty());
  for (const auto& entry : fs::directory_iterator(agents.workspace_root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("codex-session-")) << entry.path();
  // The failure reached the interface once, as the closed session's error.
  auto errors = of_kind(agents.agent_events(), "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("message"), reply.value.at("message"));
  EXPECT_TRUE(of_kind(agents.agent_events(), "sessionStarted").empty());

  // A resumed thread's workspace holds its conversation: the same refusal keeps it.
  agents.codex_scenario(Json::object());
  auto first = agents.start(start_request("codex"));
  ASSERT_TRUE(first.ok) << first.value.dump();
  fs::path kept = *lookup_session_workspace(
      *agents.state().find_session(first.value.at("sessionId").get<std::string>()));
  ASSERT_TRUE(agents.cancel(first.value.at("sessionId").get<std::string>()).ok);
  agents.codex_scenario({{"instructionSources", Json::array({Json::object()})}});
  Json resume = start_request("codex");
  resume["resumeId"] = " thr-1 ";
  auto resumed = agents.start(resume);
  ASSERT_FALSE(resumed.ok);
  EXPECT_EQ(resumed.value.at("code"), "permission_denied");
  EXPECT_TRUE(fs::is_regular_file(kept / ".provider-thread-id"));
}

// The app-server ends the session while the start waits for its thread: the start answers with
// that cause (not the close's own text), and the new workspace goes with the session.
TEST(AgentManaged, CodexStartEndedByTheAppServerAnswersTheCauseAndLeavesNoWorkspace) {
  const Json disabled = {{"jsonrpc", "2.0"},
                         {"method", "item/started"},
                         {"params", {{"item", {{"type", "commandExecution"}}}}}};
  struct Case {
    Json scenario;
    std::string code, message;
  } cases[] = {
      {{{"withhold", {"thread/start"}}, {"send", {{"thread/start", {disabled}}}}},
       "permission_denied",
       "Codex attempted disabled command, file, hook, process, skill, or filesystem activity "
       "through notification 'item/started'."},
      {{{"withhold", {"thread/start"}},
        {"exit", {{"after", "thread/start"}, {"stderr", "boom"}, {"code", 1}}}},
       "process_error",
       "Codex app-server exited: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ManagedAgents agents;
    agents.codex_scenario(c.scenario);
    auto reply = agents.start(start_request("codex"));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.at("code"), c.code);
    EXPECT_EQ(reply.value.at("message"), c.message);
    EXPECT_TRUE(agents.state().sessions().empty());
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(agents.workspace_root()))
      if (entry.path().filename().string().starts_with("codex-session-"))
        left.push_back(entry.path());
    EXPECT_TRUE(left.empty()) << left.front();
    auto errors = of_kind(agents.agent_events(), "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at("message"), c.message);
  }
}

TEST(AgentManaged, CodexTurnsOneAtATimeAndCancel) {
  ManagedAgents agents;
  // Turns stay running until they are interrupted.
  agents.codex_scenario({{"turn", Json::array()}});
  auto started = agents.start(start_request("codex"));
  ASSERT_TRUE(started.ok) << started.value.dump();
  std::string id = started.value.at("sessionId").get<std::string>();
  EXPECT_EQ(started.value.at("providerSessionId"), "thr-1");
  std::string token = agents.state().find_session(id)->capability_token;
  EXPECT_EQ(started.value.dump().find(token), std::string::npos);

  // Two turns at once, each with two images: one runs, the other is refused as busy and keeps
  // no folder.
  std::vector<ExternalAgentAttachment> images = {image(kPng, "image/png", "first"),
                                                 image(kJpeg, "image/jpeg", "second")};
  test::Reply replies[2];
  {
    std::jthread a([&] { replies[0] = agents.turn(id, " Draw it ", images); });
    std::jthread b([&] { replies[1] = agents.turn(id, " Draw it ", images); });
  }
  int accepted = replies[0].ok ? 0 : 1;
  const test::Reply& busy = replies[1 - accepted];
  ASSERT_TRUE(replies[accepted].ok) << replies[accepted].value.dump();
  EXPECT_EQ(replies[accepted].value,
            (Json{{"sessionId", id}, {"turnId", "turn-1"}, {"accepted", true}}));
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value, (Json{{"code", "session_busy"},
                              {"message", "External Agent already has an active turn."},
                              {"retryable", true}}));
  auto folders = agents.turn_folders(id);
  ASSERT_EQ(folders.size(), 1u);

  std::vector<Json> turn_starts;
  for (const auto& message : agents.codex_input())
    if (message.value("method", "") == "turn/start") turn_starts.push_back(message);
  ASSERT_EQ(turn_starts.size(), 1u);
  const Json& params = turn_starts[0].at("params");
  EXPECT_EQ(params.at("threadId"), "thr-1");
  EXPECT_EQ(params.at("approvalPolicy"), "never");
  const Json& input = params.at("input");
  ASSERT_EQ(input.size(), 3u) << input.dump();
  EXPECT_EQ(input[0],
            (Json{{"text", "Draw it"}, {"text_elements", Json::array()}, {"type", "text"}}));
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(input[i].at("type"), "localImage");
    EXPECT_EQ(input[i].at("detail"), "auto");
    fs::path path = input[i].at("path").get<std::string>();
    EXPECT_EQ(path.parent_path(), folders[0]);
    EXPECT_TRUE(fs::is_regular_file(path));
  }
  EXPECT_TRUE(input[1].at("path").get<std::string>().ends_with(".png"));
  EXPECT_TRUE(input[2].at("path").get<std::string>().ends_with(".jpg"));

  // Cancel interrupts the running turn, tells the interface once, and ends the session.
  auto canceled = agents.cancel(id);
  ASSERT_TRUE(canceled.ok) << canceled.value.dump();
  EXPECT_EQ(canceled.value, nullptr);
  bool interrupted = false;
  for (const auto& message : agents.codex_input())
    if (message.value("method", "") == "turn/interrupt")
      interrupted = message.at("params") == Json{{"threadId", "thr-1"}, {"turnId", "turn-1"}};
  EXPECT_TRUE(interrupted);
  auto cancels = of_kind(agents.agent_events(), "canceled");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].at("turnId"), "turn-1");
  EXPECT_TRUE(of_kind(agents.agent_events(), "error").empty());
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_FALSE(agents.state().find_session(id));
  for (const std::string& gone : {id, std::string("nope")}) {
    auto again = agents.cancel(gone);
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(
        again.value.dump(),
        R"({"code":"session_not_found","message":"External Agent session not found.","retryable":false})");
  }
  for (const auto& event : agents.app().events())
    EXPECT_EQ(event.payload.dump().find(token), std::string::npos) << event.payload.dump();
}

// The turn's checks run in order: the prompt before the session, the session before its state.
TEST(AgentManaged, TurnRefusalsInOrder) {
  ManagedAgents agents;
  auto record = [&](bool connection) {
    ExternalAgentSessionInit init;
    init.is_connection = connection;
    auto session = new_external_agent_session(std::move(init), "127.0.0.1:1",
                                              agents.app().executor().io().get_executor());
    agents.state().register_session(session);
    return session;
  };
  auto connection = record(true);
  auto closing = record(false);
  closing->mark_closed();
  struct Case {
    std::string session_id, prompt, code, message;
  };
  const std::vector<Case> cases = {
      {"nope", " \n ", "invalid_request", "External Agent prompt cannot be empty."},
      {"nope", "hi", "session_not_found", "External Agent session not found."},
      {closing->id, "hi", "session_not_found", "External Agent session is closed."},
      // A connection's calls belong to its own agent: it never takes a managed turn.
      {connection->id, "hi", "session_busy", "External Agent already has an active turn."},
  };
  for (const auto& c : cases) {
    auto reply = agents.turn(c.session_id, c.prompt, {image(kPng)});
    ASSERT_FALSE(reply.ok) << c.message;
    EXPECT_EQ(reply.value.at("code"), c.code) << c.message;
    EXPECT_EQ(reply.value.at("message"), c.message);
  }
}

// A turn that the app-server reports as completed before its turn/start reply arrives does not
// leave the session busy, and its images are released.
TEST(AgentManaged, CodexTurnCompletedBeforeItsReplyLeavesTheSessionFree) {
  ManagedAgents agents;
  agents.codex_scenario({{"completeBeforeReply", true}});
  auto started = agents.start(start_request("codex"));
  ASSERT_TRUE(started.ok) << started.value.dump();
  std::string id = started.value.at("sessionId").get<std::string>();
  auto first = agents.turn(id, "one", {image(kPng)});
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_EQ(first.value.at("turnId"), "turn-1");
  EXPECT_FALSE(agents.state().find_session(id)->active_turn_id.get());
  EXPECT_TRUE(agents.turn_folders(id).empty());
  auto second = agents.turn(id, "two");
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value.at("turnId"), "turn-2");

  // With no turn running, cancel interrupts nothing and its event names no turn.
  EXPECT_TRUE(agents.cancel(id).ok);
  for (const auto& message : agents.codex_input())
    EXPECT_NE(message.value("method", ""), "turn/interrupt");
  auto cancels = of_kind(agents.agent_events(), "canceled");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].at("turnId"), nullptr);
}

// A Claude Code turn runs as its own process; cancel ends it without an interrupt request and
// reports the turn once, as canceled rather than as a failed process.
TEST(AgentManaged, ClaudeTurnThroughTheCommandAndCancel) {
  ManagedAgents agents;
  fs::path stand_in = agents.home() / "stand-in";
  std::ofstream(stand_in / "claude.scenario") << "sleep\n";
  std::ofstream(stand_in / "claude.stream")
      << (fs::path(VELMORA_TEST_FIXTURES) / "claude" / "no_result.jsonl").string();
  auto started = agents.start(start_request("claude"));
  ASSERT_TRUE(started.ok) << started.value.dump();
  std::string id = started.value.at("sessionId").get<std::string>();

  auto turn = agents.turn(id, "Look", {image(kPng, "image/png", "Cat")});
  ASSERT_TRUE(turn.ok) << turn.value.dump();
  std::string turn_id = turn.value.at("turnId").get<std::string>();
  auto folders = agents.turn_folders(id);
  ASSERT_EQ(folders.size(), 1u);
  auto busy = agents.turn(id, "Again");
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value.at("code"), "session_busy");

  std::string sleeper;
  for (int i = 0; i < 200 && sleeper.empty(); ++i) {
    std::ifstream(stand_in / "claude.sleeper") >> sleeper;
    if (sleeper.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(sleeper.empty());
  auto canceled = agents.cancel(id);
  ASSERT_TRUE(canceled.ok) << canceled.value.dump();
  EXPECT_TRUE(test::process_gone_soon(static_cast<pid_t>(std::stol(sleeper))));
  auto cancels = of_kind(agents.agent_events(), "canceled");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].at("turnId"), turn_id);
  EXPECT_TRUE(of_kind(agents.agent_events(), "error").empty());
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_FALSE(agents.state().find_session(id));
}

}  // namespace
}  // namespace velmora::agent
