#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/claude/command.hpp"
#include "commands/external_agent/claude/reader.hpp"
#include "commands/external_agent/claude/turn.hpp"
#include "commands/external_agent/protocol/system_prompt.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "commands/external_agent/session/workspace.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/proc_probe.hpp"
#include "support/scoped_env.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

constexpr std::string_view kSessionId = "3b2d8f4e-5a61-4c7e-9d0a-2f1e6c8b7a95";
// Expected both for a clean exit without a result record and for a failing exit that left no error
// text.
constexpr std::string_view kNoResult = "Claude Code exited without a terminal result event.";
const fs::path kFixtures = VELMORA_TEST_FIXTURES;

// The temporary stream is closed at the end of the statement, so a process started afterwards
// finds the whole text in the file.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, so a missing recording shows up as a
// failed comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
// A fixture with the stand-in's session placeholder filled in.
std::string fixture_stream(std::string_view name, std::string_view session = kSessionId) {
  std::string text = read(kFixtures / "claude" / name);
  // The 9 is the length of "@SESSION@". Each search starts again from the front, so `session` must
  // not contain the placeholder itself, or the loop would not end.
  for (auto at = text.find("@SESSION@"); at != std::string::npos; at = text.find("@SESSION@"))
    text.replace(at, 9, session);
  return text;
}
std::string line(std::string text) {
  return text + "\n";
}

// The first argument comes from the command's own argument list and has to precede the flags,
// since node takes it as the script. The empty strings are real arguments, the values of the flags
// before them. In the JSON value the keys are sorted and the quotes in the executable's path are
// escaped.
const std::vector<std::string> kBaseArguments = {
    "cli.js",
    "--print",
    "--input-format",
    "stream-json",
    "--output-format",
    "stream-json",
    "--include-partial-messages",
    "--verbose",
    "--disable-slash-commands",
    "--setting-sources",
    "",
    "--strict-mcp-config",
    "--mcp-config",
    R"({"mcpServers":{"velmora":{"args":["--external-agent-mcp"],"command":"/opt/q \"x\"/quillmoor"}}})",
    "--tools",
    "",
};

TEST(AgentClaudeCommand, ArgumentsInOrder) {
  AgentCliCommand cli{"/usr/bin/node", {"cli.js"}, "claude (npm)"};
  AgentBrokerEnv broker{"127.0.0.1:4100", "tok", "sess"};
  ClaudeTurnLaunch launch;
  launch.mcp_executable = "/opt/q \"x\"/quillmoor";
  launch.workspace = "/work/session-Ab12Cd";
  // The launch holds a pointer, so the broker settings must live until both commands are built.
  launch.broker = &broker;
  launch.provider_session_id = std::string(kSessionId);
  launch.tool_names = {"canvas.read", "canvas.update"};

  auto plain = build_claude_command(cli, launch);
  ASSERT_TRUE(plain);
  auto expected = kBaseArguments;
  expected.insert(
      expected.end(),
      {"--disallowedTools",
       "Bash,Read,Edit,Write,WebFetch,WebSearch,NotebookEdit,Task,TaskOutput,Glob,Grep,LS",
       "--allowedTools", "mcp__velmora__canvas_read,mcp__velmora__canvas_update",
       "--permission-mode", "dontAsk", "--system-prompt", std::string(kCanvasSystemPrompt),
       "--session-id", std::string(kSessionId)});
  EXPECT_EQ(plain->program, "/usr/bin/node");
  // The whole list is compared, so an argument too many fails as well. This also shows that the
  // broker's token, checked in the environment below, does not appear on the command line.
  EXPECT_EQ(plain->args, expected);
  EXPECT_EQ(plain->working_dir, fs::path("/work/session-Ab12Cd"));
  EXPECT_EQ(plain->stdin_mode, process::Stdio::Pipe);
  EXPECT_EQ(plain->stdout_mode, process::Stdio::Pipe);
  EXPECT_EQ(plain->stderr_mode, process::Stdio::Pipe);
  ASSERT_TRUE(plain->env("STORYBOARD_EXTERNAL_AGENT_TOKEN"));
  EXPECT_EQ(*plain->env("STORYBOARD_EXTERNAL_AGENT_TOKEN"), "tok");
  EXPECT_EQ(*plain->env("NO_COLOR"), "1");

  // A resumed turn with images, a model and no canvas tools: Read comes off the disallowed list,
  // the read rule names the turn folder relative to the workspace, no tool allowance is written.
  launch.tool_names.clear();
  // The same launch is changed rather than rebuilt: the session id set above stays and now follows
  // --resume in place of --session-id.
  launch.attachment_dir = "turn-Xy12Zq";
  launch.resume = true;
  launch.model = "claude-sonnet";
  auto images = build_claude_command(cli, launch);
  ASSERT_TRUE(images);
  expected = kBaseArguments;
  expected.insert(expected.end(),
                  {"--disallowedTools",
                   "Bash,Edit,Write,WebFetch,WebSearch,NotebookEdit,Task,TaskOutput,Glob,Grep,LS",
                   "--allowedTools", "Read(turn-Xy12Zq/**)", "--permission-mode", "dontAsk",
                   "--system-prompt", std::string(kCanvasSystemPrompt), "--resume",
                   std::string(kSessionId), "--model", "claude-sonnet"});
  EXPECT_EQ(images->args, expected);
}

// An allowance matches a tool only under the name Claude Code lists it by; a name it never lists
// leaves the tool denied in dontAsk mode.
TEST(AgentClaudeCommand, AllowedToolsAreNamedAsClaudeListsThem) {
  struct Case {
    std::vector<std::string> names;
    std::string allowed;
  };
  // Dots become underscores, while hyphens, existing underscores and letter case stay. The last
  // case also fixes the order: the merged name keeps its first place and canvas.list follows.
  const Case cases[] = {
      {{"canvas.read"}, "mcp__velmora__canvas_read"},
      {{"canvas.node.update.v2"}, "mcp__velmora__canvas_node_update_v2"},
      {{"canvas-write", "Canvas_Read", "NODE"},
       "mcp__velmora__canvas-write,mcp__velmora__Canvas_Read,mcp__velmora__NODE"},
      // Two names that Claude Code lists as one tool are allowed once.
      {{"canvas.read", "canvas_read", "canvas.list"},
       "mcp__velmora__canvas_read,mcp__velmora__canvas_list"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_allowed_canvas_tools(c.names), c.allowed);
  // No tools give an empty text, which is why the resumed command above names no canvas tool in
  // its allowance.
  EXPECT_EQ(claude_allowed_canvas_tools({}), "");
}

TEST(AgentClaudeCommand, InputLineBytes) {
  // The bytes are compared as written: keys in sorted order, no spaces between them and one
  // newline that ends the record.
  EXPECT_EQ(claude_input_line("S", "Draw \"it\"", {}),
            R"({"message":{"content":[{"text":"Draw \"it\"","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"session_id":"S","type":"user"})"
            "\n");
  std::vector<StagedAttachment> two = {
      {"Cat", "image/png", "/w/turn-a/1.png", "turn-a/1.png"},
      {"Dog", "image/jpeg", "/w/turn-a/2.jpg", "turn-a/2.jpg"},
  };
  // Attachments add a second text item after the prompt. It lists the relative paths, the last
  // field of each attachment, and not the absolute ones, in line with a read rule that is relative
  // to the workspace.
  EXPECT_EQ(claude_input_line("S", "Hi", two),
            R"({"message":{"content":[{"text":"Hi","type":"text"},{"text":"Explicit image )"
            R"(attachments for this turn:\n- Cat (image/png) at turn-a/1.png\n- Dog (image/jpeg) )"
            R"(at turn-a/2.jpg\nUse Read only for these relative paths. Do not inspect any other )"
            R"(file.","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"S",)"
            R"("type":"user"})"
            "\n");
}

// A Claude Code session of a test application, registered in its agent state, whose agent is
// the stand-in Claude Code.
class AgentClaudeSession : public ::testing::Test {
 protected:
  // The application comes first because it owns the state in which make_session registers the
  // session; the workspace path is known only after that.
  void SetUp() override {
    app_ = test::TestApp::create();
    state_ = app_->state().find<ExternalAgentState>();
    ASSERT_TRUE(state_);
    session_ = make_session();
    workspace_ = *lookup_session_workspace(*session_);
  }
  // Can be called again within a test for a further session. Sessions made here share the provider
  // session id but are told apart by their own id and workspace. Registration matters because
  // tests use find_session to see whether a turn closed its session. The check inside is an EXPECT
  // because ASSERT needs a function that returns void.
  std::shared_ptr<ExternalAgentSession> make_session() {
    ExternalAgentSessionInit init;
    init.runtime = ExternalAgentRuntime::Claude;
    init.cli = AgentCliCommand{kFixtures / "bin" / "claude", {}, "claude"};
    init.tools = {ExternalAgentToolDefinition{"canvas.read", "d", Json::object(), true}};
    auto workspace = prepare_session_workspace(dir_.path() / "agents", init.runtime, {});
    EXPECT_TRUE(workspace);
    init.workspace = std::move(*workspace);
    init.provider_session_id = std::string(kSessionId);
    auto session = new_external_agent_session(std::move(init), "127.0.0.1:4000", executor());
    state_->register_session(session);
    return session;
  }
  async::Executor executor() { return app_->executor().io().get_executor(); }

  // Returns copies of the events recorded so far, in the order the application holds them; an
  // empty kind selects them all. The list grows over the whole test, so callers compare counts or
  // filter by turn or session.
  std::vector<Json> agent_events(std::string_view kind = {}) const {
    std::vector<Json> out;
    for (const auto& e : app_->events())
      if (e.name == "external-agent-event" && (kind.empty() || e.payload["kind"] == kind))
        out.push_back(e.payload);
    return out;
  }

  // Members are destroyed in reverse order, so the temporary directory outlives the application
  // and the session that use folders in it.
  TempDir dir_;
  std::shared_ptr<test::TestApp> app_;
  std::shared_ptr<ExternalAgentState> state_;
  std::shared_ptr<ExternalAgentSession> session_;
  fs::path workspace_;
};

// The reader over a pipe that carries `stream` and then ends.
class AgentClaudeReader : public AgentClaudeSession {
 protected:
  ReaderResult read_stream(std::string stream) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The writing needs its own thread: a pipe holds a limited amount, and a long stream such as
    // the 300 KiB record below would block before the reader had started.
    std::thread writer([fd = fds[1], stream = std::move(stream)] {
      // The reader stops at a fault and closes its end: the write then fails instead of
      // raising SIGPIPE.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      // One write may take only part of the bytes, so the view advances by the count returned. A
      // result of zero or less ends the loop, as when the reader has closed its end. The close
      // after the loop is what the reader sees as the end of the stream.
      std::string_view rest = stream;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    // The read end passes to UniqueFd, so it is not closed here. The reader is told its turn at
    // the start; with no active turn it gets an empty id.
    auto result = async::block_on(
        executor(), read_claude_events(app_.get(), session_, process::UniqueFd(fds[0]),
                                       session_->active_turn_id.get().value_or("")));
    // A thread that is still joinable when it is destroyed ends the program, so the join comes
    // before the return.
    writer.join();
    return result;
  }
};

TEST_F(AgentClaudeReader, RecordsBecomeTurnEvents) {
  session_->active_turn_id.set("turn-1");
  // The folder is registered as the images of turn-1, so that its removal at the result record can
  // be checked at the end.
  fs::path folder = workspace_ / "turn-Ab12Cd";
  fs::create_directories(folder);
  register_turn_attachments(*session_, "turn-1", StagedAttachments{{}, folder});

  // The record added after the fixture arrives when the result has already ended the turn; it is
  // the source of the sixth event.
  auto result = read_stream(fixture_stream("turn.jsonl") + line(R"({"type":"tool_progress"})"));
  ASSERT_TRUE(result) << result.error().message;

  std::vector<Json> got = agent_events();
  ASSERT_EQ(got.size(), 6u);
  // Compares the four parts that vary and also checks the runtime and session id that each event
  // must carry. A nullptr argument becomes a JSON null, so an absent message or absent data is
  // checked too.
  auto expect = [&](const Json& e, std::string_view kind, Json turn, Json message, Json data) {
    EXPECT_EQ(e["kind"], kind);
    EXPECT_EQ(e["turnId"], turn);
    EXPECT_EQ(e["message"], message);
    EXPECT_EQ(e["data"], data);
    EXPECT_EQ(e["runtime"], "claude");
    EXPECT_EQ(e["sessionId"], session_->id);
  };
  // The input_json_delta, the text item of the assistant message and the user record give none.
  expect(got[0], "messageDelta", "turn-1", "Hi", nullptr);
  expect(got[1], "progress", "turn-1", nullptr,
         Json{{"itemId", "toolu_1"},
              {"itemType", "toolUse"},
              {"toolName", "mcp__velmora__canvas_read"}});
  expect(got[2], "progress", "turn-1", nullptr,
         Json{{"itemId", "toolu_2"},
              {"itemType", "toolUse"},
              {"toolName", "mcp__velmora__canvas_update"}});
  expect(got[3], "diagnostic", "turn-1", "Claude Code reported a rate-limit update.", nullptr);
  expect(got[4], "completed", "turn-1", "done",
         Json{{"durationMs", 1234}, {"isError", false}, {"subtype", "success"}});
  // After the result the turn is over: later records are still read, and belong to it.
  expect(got[5], "progress", "turn-1", nullptr, Json{{"providerEvent", "tool_progress"}});

  // A successful result does three things: it marks the session as one to resume, clears the
  // active turn and deletes the turn's image folder.
  EXPECT_TRUE(session_->resumed.load());
  EXPECT_EQ(session_->active_turn_id.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(AgentClaudeReader, ResultRecords) {
  struct Case {
    std::string record;
    std::string kind;
    Json data;
  };
  // A turn counts as completed when the subtype is "success" and is_error is not true. The isError
  // reported is that verdict, not the record's own field: the third record says false but has no
  // subtype, and so yields true. Durations of 1234.5 and -1 become null while 0 is kept. An empty
  // denial list is left out, and the denial 7, which is no object, gives an entry with null
  // fields.
  const std::vector<Case> cases = {
      {R"({"type":"result","subtype":"success","is_error":true,"duration_ms":5})", "error",
       Json{{"durationMs", 5}, {"isError", true}, {"subtype", "success"}}},
      {R"({"type":"result","subtype":"error_max_turns","duration_ms":1234.5})", "error",
       Json{{"durationMs", nullptr}, {"isError", true}, {"subtype", "error_max_turns"}}},
      {R"({"type":"result","is_error":false,"duration_ms":-1})", "error",
       Json{{"durationMs", nullptr}, {"isError", true}, {"subtype", nullptr}}},
      {R"({"type":"result","subtype":"success","duration_ms":0})", "completed",
       Json{{"durationMs", 0}, {"isError", false}, {"subtype", "success"}}},
      // A turn in which Claude Code turned tool calls down itself still completes, and says which.
      {R"({"type":"result","subtype":"success","duration_ms":2,"permission_denials":[)"
       R"({"tool_name":"mcp__velmora__canvas_read","tool_use_id":"toolu_1","tool_input":{}},7]})",
       "completed",
       Json{{"durationMs", 2},
            {"isError", false},
            {"permissionDenials",
             Json::array({Json{{"toolName", "mcp__velmora__canvas_read"}, {"toolUseId", "toolu_1"}},
                          Json{{"toolName", nullptr}, {"toolUseId", nullptr}}})},
            {"subtype", "success"}}},
      {R"({"type":"result","subtype":"success","duration_ms":3,"permission_denials":[]})",
       "completed", Json{{"durationMs", 3}, {"isError", false}, {"subtype", "success"}}},
  };
  for (const auto& c : cases) {
    // Events of the earlier cases are still in the list, so their number is noted and cut off the
    // front after the read.
    std::size_t before = agent_events().size();
    // Both values are set again because the case before may have left the session resumed and has
    // cleared the active turn.
    session_->resumed.store(false);
    session_->active_turn_id.set("t");
    ASSERT_TRUE(read_stream(line(c.record))) << c.record;
    auto got = agent_events();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(got.size(), 1u) << c.record;
    EXPECT_EQ(got[0]["kind"], c.kind) << c.record;
    EXPECT_EQ(got[0]["data"], c.data) << c.record;
    EXPECT_EQ(got[0]["message"], nullptr) << c.record;
    // Only a completed turn leaves a session to resume; a failed result must leave the flag as it
    // was set above.
    EXPECT_EQ(session_->resumed.load(), c.kind == "completed") << c.record;
    EXPECT_EQ(session_->active_turn_id.get(), std::nullopt) << c.record;
  }
}

// A tool call that did not run comes back to the model as an error result: the page gets it as a
// failed item with the agent's own text. A result of a call that worked shows nothing.
TEST_F(AgentClaudeReader, FailedToolResultsReachThePage) {
  session_->active_turn_id.set("turn-1");
  // The content goes in as raw JSON text, so a caller can pass an array or, as in the last record,
  // a quoted string.
  auto user = [](std::string_view content) {
    return line(std::string(R"({"type":"user","message":{"role":"user","content":)") +
                std::string(content) + "}}");
  };
  // Of the four records the first two give one event each. The third holds a result without
  // is_error, one with false and a plain text item; the fourth has a string in place of the list.
  // Neither gives an event, and neither is treated as a fault.
  auto result = read_stream(
      user(R"([{"type":"tool_result","tool_use_id":"toolu_1","is_error":true,"content":"Permission to use mcp__velmora__canvas_read has been denied."}])") +
      user(R"([{"type":"tool_result","tool_use_id":"toolu_2","is_error":true,"content":[{"type":"text","text":"Denied by the user."},{"type":"text","text":"Try later."}]}])") +
      user(R"([{"type":"tool_result","tool_use_id":"toolu_3","content":"{\"ok\":true}"},{"type":"tool_result","tool_use_id":"toolu_4","is_error":false,"content":"fine"},{"type":"text","text":"hi"}])") +
      user(R"("plain text")"));
  ASSERT_TRUE(result) << result.error().message;
  auto got = agent_events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["kind"], "progress");
  EXPECT_EQ(got[0]["turnId"], "turn-1");
  EXPECT_EQ(got[0]["message"], "Permission to use mcp__velmora__canvas_read has been denied.");
  EXPECT_EQ(got[0]["data"],
            (Json{{"itemId", "toolu_1"}, {"itemType", "toolResult"}, {"status", "failed"}}));
  // When the content is a list, its text items are joined with a newline.
  EXPECT_EQ(got[1]["message"], "Denied by the user.\nTry later.");
  EXPECT_EQ(got[1]["data"]["itemId"], "toolu_2");
}

TEST_F(AgentClaudeReader, ProtocolFaultsEndTheReader) {
  struct Case {
    std::string stream;
    std::string message;
  };
  // The cases differ in how far a record gets: a valid stream with a foreign session id, a known
  // shape with an unknown type, an object without a type, JSON that is no object, and text that is
  // no JSON. The last record is well formed and of a known type, so it is its length, over 307200
  // bytes, that makes it fail.
  const std::vector<Case> cases = {
      {fixture_stream("turn.jsonl", "0d4c9a3e-0000-4000-8000-000000000000"),
       "Claude returned an unexpected session id."},
      {line(R"({"type":"bogus"})"), "Unsupported Claude stream event 'bogus'."},
      {line(R"({"subtype":"init"})"), "Claude emitted an unrecognized protocol record."},
      {line("[1,2]"), "Claude emitted an unrecognized protocol record."},
      {line("{not json"), "Claude emitted malformed JSONL."},
      {line(R"({"type":"user","pad":")" + std::string(300 * 1024, 'x') + "\"}"),
       "External Agent emitted an oversized JSONL record."},
  };
  for (const auto& c : cases) {
    // The record added at the end would give a diagnostic event if it were read; the check after
    // the loop relies on this.
    auto result = read_stream(c.stream + line(R"({"type":"rate_limit_event"})"));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().code, AgentErrorCode::ProtocolError);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().retryable);
  }
  // Nothing after the fault is read: no stream got as far as its closing diagnostic.
  EXPECT_TRUE(agent_events("diagnostic").empty());
}

// Turns run by the stand-in Claude Code, which takes its scenario from $HOME/stand-in.
class AgentClaudeTurn : public AgentClaudeSession {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "home" / "stand-in");
    env_.set("HOME", (dir_.path() / "home").string());
    AgentClaudeSession::SetUp();
  }
  fs::path stand_in(std::string_view name) const {
    return dir_.path() / "home" / "stand-in" / name;
  }
  // claude.stream receives the path of the fixture, not its text. The error text of an earlier
  // call is removed, or a later case without one would still report it. claude.scenario is left
  // alone, so a "sleep" written before this call stays in force.
  void scenario(std::string_view stream, std::string_view exit_code = "0",
                std::optional<std::string> stderr_text = std::nullopt) {
    write(stand_in("claude.stream"), (kFixtures / "claude" / stream).string());
    write(stand_in("claude.exit"), exit_code);
    fs::remove(stand_in("claude.stderr"));
    if (stderr_text) write(stand_in("claude.stderr"), *stderr_text);
  }
  // Returns the turn's id once the turn has been started, not when it has ended; callers wait for
  // its events. A refused turn records a test failure and gives an empty string.
  std::string run(std::shared_ptr<ExternalAgentSession> session, std::string prompt,
                  std::optional<StagedAttachments> staged = std::nullopt) {
    auto turn = run_claude_turn(*app_, state_, session, std::move(prompt), std::move(staged));
    EXPECT_TRUE(turn) << turn.error().message;
    return turn ? *turn : std::string();
  }
  // Waits until the turn's supervision is over: its handle released and, for a turn that ended
  // the session, the session gone.
  void wait_for_turn_end(ExternalAgentSession& session) {
    EXPECT_TRUE(test::eventually([&] {
      return session.io->supervisor.with([](auto& handle) { return !handle.has_value(); });
    }));
  }
  pid_t turn_pid() { return static_cast<pid_t>(std::stol(read(stand_in("claude.turn.pid")))); }
  // Starts a turn whose stand-in keeps running; the pid of the process that sleeps in it, or 0
  // when it never reported one.
  pid_t start_sleeping_turn() {
    write(stand_in("claude.scenario"), "sleep\n");
    scenario("no_result.jsonl");
    run(session_, "Draw");
    bool reported = test::eventually([&] {
      std::error_code ec;
      // On an error, such as a file that does not exist yet, file_size returns the largest value,
      // which is above 1; the test of `ec` after it rules that out. Asking for more than one byte
      // keeps an empty file from being parsed.
      return fs::file_size(stand_in("claude.sleeper"), ec) > 1 && !ec;
    });
    return reported ? static_cast<pid_t>(std::stol(read(stand_in("claude.sleeper")))) : 0;
  }

  test::ScopedEnv env_;
};

TEST_F(AgentClaudeTurn, TurnsFollowEachOtherAndResumeAfterASuccess) {
  // A clean exit without a result record: the turn fails on its own, the session stays usable.
  scenario("no_result.jsonl");
  std::string first = run(session_, "Draw");
  EXPECT_TRUE(test::eventually([&] { return !agent_events("error").empty(); }));
  // The error event can be seen before the supervision has let go of its handle, so this wait
  // comes on top of the one for the event.
  wait_for_turn_end(*session_);
  EXPECT_TRUE(test::process_gone_soon(turn_pid()));
  auto errors = agent_events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["turnId"], first);
  EXPECT_EQ(errors[0]["message"], kNoResult);
  EXPECT_EQ(errors[0]["data"], (Json{{"code", "process_error"}, {"retryable", true}}));
  EXPECT_EQ(session_->active_turn_id.get(), std::nullopt);
  // The same stream with exit code 1 closes the session in FailedTurnsCloseTheSession; with a
  // clean exit it must stay registered.
  EXPECT_EQ(state_->find_session(session_->id), session_);
  EXPECT_EQ(read(stand_in("claude.stdin")), claude_input_line(kSessionId, "Draw", {}));
  auto argv = lines_of(stand_in("claude.argv"));
  // Guards the index size() - 2 below. No model is set on this session, so the session flag and
  // its id are the last two arguments.
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--session-id");
  EXPECT_EQ(argv.back(), kSessionId);
  auto started = agent_events("turnStarted");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["turnId"], first);

  // The next turn is accepted; it carries images, so Read is allowed for its folder alone, and
  // the folder goes once its result is read. Still no successful result before it: no resume.
  scenario("turn.jsonl");
  auto folder = make_temporary_folder(workspace_, "turn-");
  ASSERT_TRUE(folder);
  std::string name = folder->filename().string();
  write(*folder / "1.png", "png");
  StagedAttachments staged{{{"Cat", "image/png", *folder / "1.png", name + "/1.png"}}, *folder};
  // The attachments are passed as a copy because their items are needed again below to build the
  // expected input line.
  std::string second = run(session_, "Look", staged);
  EXPECT_NE(second, first);
  EXPECT_TRUE(test::eventually([&] { return !agent_events("completed").empty(); }));
  wait_for_turn_end(*session_);
  EXPECT_TRUE(test::process_gone_soon(turn_pid()));
  // Filtered by turn id, since the events of the first turn are still in the list. What remains is
  // turnStarted and the five events that turn.jsonl gives.
  std::vector<std::string> kinds;
  for (auto& e : agent_events())
    if (e["turnId"] == second) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"turnStarted", "messageDelta", "progress", "progress",
                                             "diagnostic", "completed"}));
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_EQ(read(stand_in("claude.stdin")), claude_input_line(kSessionId, "Look", staged.items));
  argv = lines_of(stand_in("claude.argv"));
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "Read(" + name + "/**)"), 1);
  EXPECT_EQ(argv[argv.size() - 2], "--session-id");
  // The one error is that of the first turn, so the second added none.
  EXPECT_EQ(agent_events("error").size(), 1u);

  // After the successful result the same Claude Code session is resumed.
  run(session_, "Again");
  // The count is 2 because the completed event of the second turn is still there; waiting for any
  // completed event would return at once.
  EXPECT_TRUE(test::eventually([&] { return agent_events("completed").size() == 2; }));
  wait_for_turn_end(*session_);
  argv = lines_of(stand_in("claude.argv"));
  EXPECT_EQ(argv[argv.size() - 2], "--resume");
  EXPECT_EQ(argv.back(), kSessionId);
  EXPECT_TRUE(test::process_gone_soon(turn_pid()));
}

TEST_F(AgentClaudeTurn, FailedTurnsCloseTheSession) {
  struct Case {
    std::string stream, exit_code;
    std::optional<std::string> stderr_text;
    AgentErrorCode code;
    std::string message;
  };
  // With exit code 1 the error text is put into the message; without such text the message about
  // the missing result takes its place. In the third case the process exits cleanly, and the
  // foreign session id alone is enough to close the session.
  const std::vector<Case> cases = {
      {"no_result.jsonl", "1", "boom", AgentErrorCode::ProcessError,
       "Claude Code turn failed: boom"},
      {"no_result.jsonl", "1", std::nullopt, AgentErrorCode::ProcessError, std::string(kNoResult)},
      {"wrong_session.jsonl", "0", std::nullopt, AgentErrorCode::ProtocolError,
       "Claude returned an unexpected session id."},
  };
  for (const auto& c : cases) {
    // Each case ends its session, so the next one needs a new one. The workspace path is looked up
    // before the turn, because the last check needs it after the session has gone.
    auto session = make_session();
    fs::path workspace = *lookup_session_workspace(*session);
    scenario(c.stream, c.exit_code, c.stderr_text);
    std::string turn = run(session, "Draw");
    // The application keeps the events of the earlier cases, so the errors are picked by session
    // id.
    auto errors_of_session = [&] {
      std::vector<Json> errors;
      for (auto& e : agent_events("error"))
        if (e["sessionId"] == session->id) errors.push_back(e);
      return errors;
    };
    // The close takes the session out of the registry, then reports its error.
    EXPECT_TRUE(test::eventually([&] { return !errors_of_session().empty(); })) << c.message;
    EXPECT_FALSE(state_->find_session(session->id)) << c.message;
    wait_for_turn_end(*session);
    EXPECT_TRUE(test::process_gone_soon(turn_pid())) << c.message;
    auto errors = errors_of_session();
    // Exactly one error may arrive: the failing turn and the close it leads to must not both
    // report it.
    ASSERT_EQ(errors.size(), 1u) << c.message;
    EXPECT_EQ(errors[0]["turnId"], turn);
    EXPECT_EQ(errors[0]["message"], c.message);
    EXPECT_EQ(errors[0]["data"], (Json{{"code", std::string(to_string(c.code))},
                                       {"retryable", is_retryable(c.code)}}));
    // The close deletes the temporary workspace last.
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(workspace); })) << c.message;
  }
}

TEST_F(AgentClaudeTurn, ClosingStopsARunningTurn) {
  pid_t sleeper = start_sleeping_turn();
  ASSERT_GT(sleeper, 0);
  // The close is given no error, and so the page must not see one either, although a turn was cut
  // short. Both the sleeping process and the one recorded as the turn's own have to go.
  close_external_agent_session_blocking(*state_, *app_, session_->id, std::nullopt);
  EXPECT_TRUE(test::process_gone_soon(sleeper));
  EXPECT_TRUE(test::process_gone_soon(turn_pid()));
  EXPECT_TRUE(agent_events("error").empty());
}

// A process that still runs after its result record no longer holds the turn: the next turn is
// accepted, its supervision replaces the earlier one, which ends that process without reporting
// anything and leaves the new turn's supervision in place.
TEST_F(AgentClaudeTurn, ALaterTurnTakesOverFromALingeringProcess) {
  // Together with turn.jsonl this makes a process that writes its successful result and then stays
  // alive.
  write(stand_in("claude.scenario"), "sleep\n");
  scenario("turn.jsonl");
  // Removes the file after reading it, so that the next call waits for the pid of the second turn
  // instead of reading the first one again.
  auto sleeper = [&] {
    EXPECT_TRUE(test::eventually([&] {
      std::error_code ec;
      return fs::file_size(stand_in("claude.sleeper"), ec) > 1 && !ec;
    }));
    pid_t pid = static_cast<pid_t>(std::stol(read(stand_in("claude.sleeper"))));
    fs::remove(stand_in("claude.sleeper"));
    return pid;
  };
  run(session_, "One");
  ASSERT_TRUE(test::eventually([&] { return agent_events("completed").size() == 1; }));
  // Read before the second turn starts, because that turn writes its pid to the same file.
  pid_t first = sleeper();
  std::string second = run(session_, "Two");
  EXPECT_TRUE(test::process_gone_soon(first));
  pid_t still_running = sleeper();
  EXPECT_FALSE(test::process_gone(still_running));
  EXPECT_TRUE(test::eventually([&] { return agent_events("completed").size() == 2; }));
  // The supervision handle is named after its turn, so this shows that the end of the first
  // supervision did not clear the handle of the second.
  EXPECT_EQ(session_->io->supervisor.with([](auto& handle) { return handle ? handle->name : ""; }),
            second);
  EXPECT_EQ(state_->find_session(session_->id), session_);
  EXPECT_TRUE(agent_events("error").empty());

  // The second process lingers as the first did, and no later turn will replace it, so closing the
  // session has to end it.
  close_external_agent_session_blocking(*state_, *app_, session_->id, std::nullopt);
  EXPECT_TRUE(test::process_gone_soon(still_running));
}

// Output that a turn's process writes after its result belongs to that turn: it cannot end the
// turn that is active by then, nor remove that turn's images.
TEST_F(AgentClaudeTurn, OutputAfterItsResultBelongsToTheTurnThatWroteIt) {
  write(stand_in("claude.scenario"), "late-output\n");
  // The late text holds one harmless record and one failing result. If they were credited to the
  // active turn, the first would give a diagnostic for turn-2 and the second would end it.
  write(stand_in("claude.late"),
        line(R"({"type":"rate_limit_event"})") +
            line(R"({"type":"result","subtype":"error_during_execution","is_error":true})"));
  scenario("turn.jsonl");
  std::string first = run(session_, "One");
  ASSERT_TRUE(test::eventually([&] { return agent_events("completed").size() == 1; }));
  // The next turn is the active one, with its images staged, while the first process writes on.
  session_->active_turn_id.set("turn-2");
  fs::path folder = workspace_ / "turn-Nx2Nx2";
  fs::create_directories(folder);
  register_turn_attachments(*session_, "turn-2", StagedAttachments{{}, folder});
  write(stand_in("claude.release"), "");
  wait_for_turn_end(*session_);
  EXPECT_TRUE(test::process_gone_soon(turn_pid()));

  EXPECT_EQ(session_->active_turn_id.get(), "turn-2");
  EXPECT_TRUE(fs::exists(folder));
  // The fixture has a rate-limit record of its own, so the first turn already gave a diagnostic;
  // the last one in the list is the late one.
  auto late = agent_events("diagnostic");
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.back()["turnId"], first);
  for (const auto& e : agent_events()) EXPECT_NE(e["turnId"], "turn-2") << e.dump();
  // A second result of the same process changes nothing.
  EXPECT_TRUE(agent_events("error").empty());
  EXPECT_EQ(state_->find_session(session_->id), session_);
}

TEST_F(AgentClaudeTurn, ANewSessionWithoutItsIdStartsNothing) {
  // A session that has never had a successful result must pass its id with --session-id, so a turn
  // without one is refused.
  session_->provider_session_id.set(std::nullopt);
  auto folder = make_temporary_folder(workspace_, "turn-");
  ASSERT_TRUE(folder);
  // The staged folder is handed over with the call, and so it must be deleted even though the turn
  // is refused.
  auto turn = run_claude_turn(*app_, state_, session_, "Draw", StagedAttachments{{}, *folder});
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error().code, AgentErrorCode::ProtocolError);
  EXPECT_EQ(turn.error().message, "Claude session is not initialized.");
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_FALSE(fs::exists(stand_in("claude.argv")));
  EXPECT_TRUE(agent_events().empty());
}

TEST_F(AgentClaudeTurn, TheApplicationMayEndDuringATurn) {
  pid_t sleeper = start_sleeping_turn();
  ASSERT_GT(sleeper, 0);
  // The fixture's own references to the session and the state go first, so that they do not keep
  // either alive beyond the application. Destroying the application must then end the running
  // process without an explicit close.
  session_.reset();
  state_.reset();
  app_.reset();
  EXPECT_TRUE(test::process_gone_soon(sleeper));
}

}  // namespace
}  // namespace velmora::agent
