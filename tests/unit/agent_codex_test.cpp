// The Codex side of managed sessions: the app-server's command line, the event reader fed through
// a pipe, and the thread start, supervision and close against the stand-in app-server
// (tests/fixtures/bin/codex and codex_app_server.mjs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "base/executor.hpp"
#include "base/log.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/codex/arguments.hpp"
#include "commands/external_agent/codex/program_facts.hpp"
#include "commands/external_agent/codex/reader.hpp"
#include "commands/external_agent/codex/thread.hpp"
#include "commands/external_agent/codex/wire.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "commands/external_agent/protocol/system_prompt.hpp"
#include "commands/external_agent/protocol/toml.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "commands/external_agent/session/workspace.hpp"
#include "platform/process/async_process.hpp"
#include "platform/user_folders.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/proc_probe.hpp"
#include "support/scoped_env.hpp"
#include "support/stand_in_user.hpp"
#include "util/json_pointer.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using test::eventually;

// The processes of a process group that still run.
std::vector<pid_t> live_members_of_group(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (close != std::string::npos &&
        std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == group && state != 'Z' && state != 'X')
      found.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return found;
}

std::string error_text(const ExternalAgentError& error) {
  return std::string(error.code_text()) + ": " + error.message;
}

// ---- command line ----

// The "-c key=value" settings of an app-server command line as the app-server takes them: each
// value read as a TOML value (one that is not TOML is the plain text), each dotted key a path of
// tables, a key given twice refused. Python's TOML reader does the reading.
Json app_server_settings(const std::vector<std::string>& args) {
  process::ChildCommand python;
  python.program = "python3";
  python.args = {"-c",
                 "import json, sys, tomllib\n"
                 "args, settings = sys.argv[1:], {}\n"
                 "for flag, setting in zip(args, args[1:]):\n"
                 "    if flag != '-c': continue\n"
                 "    key, _, text = setting.partition('=')\n"
                 "    try: value = tomllib.loads('v = ' + text)['v']\n"
                 "    except tomllib.TOMLDecodeError: value = text\n"
                 "    *tables, name = key.split('.')\n"
                 "    node = settings\n"
                 "    for table in tables: node = node.setdefault(table, {})\n"
                 "    if name in node: sys.exit('set twice: ' + key)\n"
                 "    node[name] = value\n"
                 "sys.stdout.write(json.dumps(settings))"};
  python.args.insert(python.args.end(), args.begin(), args.end());
  python.environment = {{"PATH", "/usr/bin:/bin"}};
  auto run = process::run_captured(python);
  EXPECT_TRUE(run) << run.error().message;
  if (!run) return nullptr;
  EXPECT_TRUE(run->success()) << run->stderr_bytes;
  return parse_json(run->stdout_bytes).value_or(nullptr);
}

TEST(AgentCodex, AppServerCommandLine) {
  AgentCliCommand cli{"/usr/bin/node", {"/opt/codex/bin/codex.js"}, "codex (npm)"};
  AgentBrokerEnv broker{"127.0.0.1:4100", std::string(64, 'a'), "sess-1"};
  test::ScopedEnv env;
  env.set("HOME", "/home/u").set("PATH", "/usr/bin").set("NOT_FOR_AGENTS", "x");
  auto command =
      codex_app_server_args(cli, "/opt/Velmora \"q\"\\quillmoor", "/work/ws", "/work/ws/codex-home",
                            broker, fs::path("/work/ws/codex-home/models \"1\".json"));
  const std::vector<std::string> head = {
      "/opt/codex/bin/codex.js",
      "app-server",
      "--listen",
      "stdio://",
      "--strict-config",
      "-c",
      R"(mcp_servers={velmora={command="/opt/Velmora \"q\"\\quillmoor",args=["--external-agent-mcp"],env_vars=["STORYBOARD_EXTERNAL_AGENT_BROKER","STORYBOARD_EXTERNAL_AGENT_TOKEN","STORYBOARD_EXTERNAL_AGENT_SESSION"],required=true,startup_timeout_sec=10,tool_timeout_sec=3600,default_tools_approval_mode="approve"}})"};
  ASSERT_GT(command.args.size(), head.size());
  EXPECT_EQ(std::vector(command.args.begin(), command.args.begin() + head.size()), head);
  // Everything after the MCP server entry is one more "-c" setting each.
  ASSERT_EQ((command.args.size() - head.size()) % 2, 0u);
  for (std::size_t i = head.size(); i < command.args.size(); i += 2)
    EXPECT_EQ(command.args[i], "-c") << command.args[i + 1];
  // The probe finds every option of this command line in the app-server's help first.
  std::vector<std::string> probed;
  for (const auto& option : kCodexAppServerOptions) probed.emplace_back(option.argument);
  for (const auto& arg : command.args)
    if (arg.starts_with("-") || arg.find("://") != std::string::npos) {
      EXPECT_NE(std::find(probed.begin(), probed.end(), arg), probed.end()) << arg;
    }

  // Those settings leave the agent nothing but the MCP tools: no environment passed on to
  // commands, and every optional feature off, the ones that run commands or reach the web first.
  Json settings = app_server_settings(command.args);
  ASSERT_TRUE(settings.is_object()) << dump_json(settings);
  EXPECT_EQ(settings.size(), 5u) << dump_json(settings);
  // Web search is switched off by the setting the app-server names for it today, and the model
  // catalog given replaces the app-server's own.
  EXPECT_EQ(settings["web_search"], "disabled");
  EXPECT_EQ(settings["model_catalog_json"], "/work/ws/codex-home/models \"1\".json");
  const Json* mcp_args = find_json_pointer(settings, "/mcp_servers/velmora/args");
  ASSERT_TRUE(mcp_args);
  EXPECT_EQ(*mcp_args, Json::array({"--external-agent-mcp"}));
  const Json* policy = find_json_pointer(settings, "/shell_environment_policy");
  ASSERT_TRUE(policy);
  EXPECT_EQ(dump_json(*policy), R"({"inherit":"none"})");
  const Json* features = find_json_pointer(settings, "/features");
  ASSERT_TRUE(features && features->is_object());
  for (const char* feature : {"shell_tool", "unified_exec", "standalone_web_search", "browser_use",
                              "multi_agent", "view_image", "sleep_tool"})
    EXPECT_TRUE(features->contains(feature)) << feature;
  for (auto it = features->begin(); it != features->end(); ++it)
    EXPECT_EQ(it.value(), false) << it.key();

  EXPECT_EQ(command.program, "/usr/bin/node");
  EXPECT_EQ(command.working_dir, fs::path("/work/ws"));
  EXPECT_EQ(command.stdin_mode, process::Stdio::Pipe);
  EXPECT_EQ(command.stdout_mode, process::Stdio::Pipe);
  EXPECT_EQ(command.stderr_mode, process::Stdio::Pipe);
  ASSERT_TRUE(command.env("CODEX_HOME"));
  EXPECT_EQ(*command.env("CODEX_HOME"), "/work/ws/codex-home");
  EXPECT_EQ(*command.env(kBrokerTokenVar), broker.token);
  EXPECT_EQ(*command.env("HOME"), "/home/u");
  EXPECT_FALSE(command.env("NOT_FOR_AGENTS"));
}

// Each model of the catalog loses the tools it would bring by itself; anything else is kept, and
// what is not a catalog of models gives none.
TEST(AgentCodex, CanvasModelCatalog) {
  auto catalog = canvas_model_catalog(*parse_json(
      R"({"models":[{"slug":"a","tool_mode":"code_mode_only","multi_agent_version":"v2",)"
      R"("apply_patch_tool_type":"freeform","experimental_supported_tools":["clock"],)"
      R"("supports_search_tool":true,"context_window":9},{"slug":"b"}],"etag":"x"})"));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(dump_json(*catalog),
            R"({"models":[{"slug":"a","experimental_supported_tools":[],)"
            R"("supports_search_tool":false,"context_window":9},{"slug":"b",)"
            R"("experimental_supported_tools":[],"supports_search_tool":false}],"etag":"x"})");
  // A name given twice is read as two entries: none of them is left to switch a tool on.
  auto repeated = canvas_model_catalog(*parse_json(
      R"({"models":[{"tool_mode":"a","tool_mode":"b","supports_search_tool":true,)"
      R"("supports_search_tool":true}]})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(dump_json(*repeated),
            R"({"models":[{"supports_search_tool":false,"experimental_supported_tools":[]}]})");
  for (const char* text : {R"({"models":[]})", R"({"models":{}})", R"({"models":[1]})", "[]",
                           R"({"data":[{"slug":"a"}]})"})
    EXPECT_FALSE(canvas_model_catalog(*parse_json(text))) << text;

  // Without a catalog the command line names none; a Codex that does not take an approval mode
  // for its MCP servers gets the entry without one.
  auto command = codex_app_server_args({"codex", {}, "codex"}, "/q", "/w", "/w/h", {});
  EXPECT_FALSE(app_server_settings(command.args).contains("model_catalog_json"));
  EXPECT_EQ(*find_json_pointer(app_server_settings(command.args),
                               "/mcp_servers/velmora/default_tools_approval_mode"),
            "approve");
  auto older = codex_app_server_args({"codex", {}, "codex"}, "/q", "/w", "/w/h", {}, {}, false);
  EXPECT_FALSE(find_json_pointer(app_server_settings(older.args),
                                 "/mcp_servers/velmora/default_tools_approval_mode"));
  auto printing = codex_model_catalog_command({"node", {"/c.js"}, "codex"}, "/w/h");
  EXPECT_EQ(printing.args, (std::vector<std::string>{"/c.js", "debug", "models"}));
  EXPECT_EQ(*printing.env("CODEX_HOME"), "/w/h");
}

// The MCP server entry must stay one valid TOML value whatever the executable's path holds.
TEST(AgentCodex, McpServerEntryIsValidTomlForAnyPath) {
  for (std::string exe : {std::string("/opt/a\nb/quillmoor"), std::string("/opt/a\\\"b\t\x01")}) {
    auto command = codex_app_server_args({"codex", {}, "codex"}, exe, "/w", "/w/h", {});
    Json settings = app_server_settings(command.args);
    const Json* command_text = find_json_pointer(settings, "/mcp_servers/velmora/command");
    ASSERT_TRUE(command_text);
    EXPECT_EQ(*command_text, exe);
  }
  EXPECT_EQ(toml_quote("a\\\"b"), R"("a\\\"b")");
}

TEST(AgentCodex, DisabledActivity) {
  const std::string refused =
      "permission_denied: Codex attempted disabled command, file, hook, process, skill, or "
      "filesystem activity through notification '";
  struct Case {
    std::string method;
    Json params;
    bool disabled;
  } cases[] = {
      {"item/commandExecution/outputDelta", nullptr, true},
      {"item/fileChange/x", nullptr, true},
      {"hook/started", nullptr, true},
      {"Hook/started", nullptr, false},
      {"process/spawned", nullptr, true},
      {"command/exec/done", nullptr, true},
      {"fs/changed", nullptr, true},
      {"fs/changedX", nullptr, false},
      {"skills/changed", nullptr, true},
      {"item/started", {{"item", {{"type", "commandExecution"}}}}, true},
      {"item/completed", {{"item", {{"type", "fileChange"}}}}, true},
      {"item/started", {{"item", {{"type", "agentMessage"}}}}, false},
      {"item/started", {{"item", {{"type", 3}}}}, false},
      {"item/updated", {{"item", {{"type", "commandExecution"}}}}, false},
  };
  for (const auto& c : cases) {
    auto checked = check_disabled_codex_item(c.method, c.params);
    EXPECT_EQ(!checked, c.disabled) << c.method;
    if (!checked) {
      EXPECT_EQ(error_text(checked.error()), refused + c.method + "'.");
      EXPECT_FALSE(checked.error().retryable);
    }
  }
}

TEST(AgentCodex, LocalImageItems) {
  std::vector<StagedAttachment> staged = {{"a", "image/png", "/w/turn-1/a.png", "turn-1/a.png"},
                                          {"b", "image/gif", "/w/turn-1/b.gif", "turn-1/b.gif"}};
  Json input = Json::array({{{"text", "hi"}, {"text_elements", Json::array()}, {"type", "text"}}});
  append_local_image_items(staged, input);
  EXPECT_EQ(
      dump_json(input),
      R"([{"text":"hi","text_elements":[],"type":"text"},{"detail":"auto","path":"/w/turn-1/a.png","type":"localImage"},{"detail":"auto","path":"/w/turn-1/b.gif","type":"localImage"}])");
}

// ---- the event reader through a pipe ----

struct ReaderCase {
  const char* what;
  std::vector<std::string> lines;
  std::optional<std::string> active;     // active_turn_id before
  std::optional<std::string> error;      // "<code>: <message>" when the reader fails
  std::string reply = "pending";         // what the request waiting under id 7 got
  std::vector<std::string> events = {};  // "<kind>|<turnId>|<message>|<data>"
  std::string input = "";                // what was written to the app-server's stdin
};

std::string describe(const Json& event) {
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : dump_json(v); };
  return text(event["kind"]) + "|" + text(event["turnId"]) + "|" + text(event["message"]) + "|" +
         text(event["data"]);
}

struct ReaderRun {
  ReaderResult result;
  std::string reply = "pending";
  std::vector<std::string> events;
  std::string input;
  std::optional<std::string> active_after;
  std::optional<std::string> thread_after;
  bool turn_1_completed = false;
  bool attachments_released = false;
};

ReaderRun run_reader(const ReaderCase& c) {
  auto app = test::TestApp::create();
  auto executor = app->executor().io().get_executor();
  ExternalAgentSessionInit init;
  auto session = new_external_agent_session(std::move(init), "127.0.0.1:9", executor);
  session->active_turn_id.set(c.active);
  int output[2], input[2];
  EXPECT_EQ(::pipe2(output, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
  session->io->codex_input = std::make_shared<asio::posix::stream_descriptor>(executor, input[1]);
  auto [responder, reply] = async::make_oneshot<CodexReply>(executor);
  session->io->pending_requests.with(
      [&](auto& pending) { pending.emplace(7, std::move(responder)); });
  fs::path folder = app->root() / "turn-att";
  fs::create_directories(folder);
  register_turn_attachments(*session, "turn-1", StagedAttachments{{}, folder});

  std::string text;
  for (const auto& line : c.lines) text += line + "\n";
  EXPECT_EQ(::write(output[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(output[1]);
  ReaderRun run{async::block_on(
      executor, read_codex_events(app.get(), process::UniqueFd(output[0]), session))};
  session->io->codex_input
      .reset();  // the reader's end goes; what was written can be read to its end
  char buffer[4096];
  for (ssize_t n; (n = ::read(input[0], buffer, sizeof buffer)) > 0;) run.input.append(buffer, n);
  ::close(input[0]);
  if (auto got = reply.try_receive()) {
    if (!*got)
      run.reply = "closed";
    else if (**got)
      run.reply = dump_json(***got);
    else
      run.reply = "error: " + error_text((**got).error());
  }
  for (const auto& e : app->events())
    if (e.name == "external-agent-event") run.events.push_back(describe(e.payload));
  run.active_after = session->active_turn_id.get();
  run.thread_after = session->provider_session_id.get();
  run.turn_1_completed = turn_completed(*session, "turn-1");
  run.attachments_released = !fs::exists(folder);
  return run;
}

TEST(AgentCodex, ReaderTable) {
  const std::string unrecognized = "protocol_error: Codex emitted an unrecognized protocol record.";
  const std::string malformed = "protocol_error: Codex emitted malformed JSONL.";
  const std::string refusal =
      R"({"error":{"code":-32601,"message":"Capability 'item/tool/requestUserInput' is disabled in Canvas mode."},"id":)";
  const std::vector<ReaderCase> cases = {
      {"reply with a result", {R"({"id":7,"result":{"x":1}})"}, {}, {}, R"({"x":1})"},
      {"reply with result and error",
       {R"({"id":7,"result":1,"error":{"message":"no","code":1,"apiKey":"k"}})"},
       {},
       {},
       R"(error: protocol_error: Codex request failed: {"apiKey":"[redacted]","code":1,"message":"no"})"},
      {"reply with neither", {R"({"id":7,"jsonrpc":"2.0"})"}, {}, {}, "null"},
      {"a reply nobody waits for is dropped, a blank line skipped",
       {R"({"id":8,"result":2})", "", R"({"id":7,"result":3})"},
       {},
       {},
       "3"},
      {"text id", {R"({"id":"7","result":1})"}, {}, unrecognized},
      {"negative id", {R"({"id":-7,"result":1})"}, {}, unrecognized},
      {"not an object", {"[1]"}, {}, unrecognized},
      {"method not a text", {R"({"method":5})"}, {}, unrecognized},
      {"a line of blanks", {"   "}, {}, malformed},
      {"not JSON", {"{"}, {}, malformed},
      {"command execution started",
       {R"({"method":"item/started","params":{"item":{"type":"commandExecution"}}})"},
       {},
       "permission_denied: Codex attempted disabled command, file, hook, process, skill, or "
       "filesystem activity through notification 'item/started'."},
      {"server request with a text id",
       {R"({"id":"r1","method":"item/tool/requestUserInput","params":{}})",
        R"({"id":7,"result":true})"},
       "t1",
       {},
       "true",
       {"diagnostic|t1|Codex requested a capability disabled by Canvas mode.|null"},
       refusal + R"("r1","jsonrpc":"2.0"})" + "\n"},
      {"server request with a null id",
       {R"({"id":null,"method":"item/tool/requestUserInput"})"},
       {},
       {},
       "pending",
       {"diagnostic|null|Codex requested a capability disabled by Canvas mode.|null"},
       refusal + R"(null,"jsonrpc":"2.0"})" + "\n"},
      {"ignored notification", {R"({"method":"thread/tokenUsage/updated","params":{}})"}},
      // What newer app-servers announce and this client does not know changes nothing.
      {"unknown notifications",
       {R"({"method":"remoteControl/status/changed","params":{"status":"off"}})",
        R"({"method":"thread/readState/changed"})",
        R"({"method":"Thread/tokenUsage/updated","params":{}})", R"({"id":7,"result":1})"},
       "t1",
       {},
       "1"},
      // An error the app-server retries by itself is no error of the turn; the final one is.
      {"retried and final errors",
       {R"({"method":"error","params":{"error":{"message":"Reconnecting... 1/5"},"willRetry":true}})",
        R"({"method":"error","params":{"error":{"message":"Reconnecting... 2/5"},"willRetry":true,"turnId":"t1"}})",
        R"({"method":"error","params":{"error":{"message":"stream disconnected"},"willRetry":false}})",
        R"({"method":"error","params":{"error":{"message":"no flag"},"willRetry":"yes"}})"},
       "t1",
       {},
       "pending",
       {"error|t1|stream disconnected|null", "error|t1|no flag|null"}},
      {"deltas",
       {R"({"method":"item/agentMessage/delta","params":{"delta":"Hello"}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":5}})",
        R"({"method":"item/reasoning/summaryTextDelta","params":{"turnId":"t2","delta":"why"}})",
        R"({"method":"item/plan/delta","params":{"turn":{"id":"t3"},"delta":"plan"}})"},
       "t1",
       {},
       "pending",
       {"messageDelta|t1|Hello|null", "reasoningSummary|t2|why|null", "plan|t3|plan|null"}},
      {"progress, warnings and errors",
       {R"({"method":"item/started","params":{"item":{"id":"a","type":"example"}}})",
        R"({"method":"item/completed","params":{}})",
        // A tool call that failed or was refused says so with the app-server's reason; one that
        // worked, and the start of any item, read as before.
        R"({"method":"item/completed","params":{"item":{"id":"c1","type":"mcpToolCall","status":"failed","error":{"message":"requires approval"}}}})",
        R"({"method":"item/completed","params":{"item":{"id":"c2","type":"mcpToolCall","status":"declined"}}})",
        R"({"method":"item/completed","params":{"item":{"id":"c5","type":"mcpToolCall","status":"failed","error":null,"result":{"content":[{"type":"text","text":"denied"},{"type":"image"},{"type":"text","text":"by the user"}]}}}})",
        R"({"method":"item/completed","params":{"item":{"id":"c3","type":"mcpToolCall","status":"completed","error":null}}})",
        R"({"method":"item/started","params":{"item":{"id":"c4","type":"mcpToolCall","status":"failed"}}})",
        R"({"method":"configWarning","params":{"message":"careful"}})",
        R"({"method":"deprecationNotice"})",
        R"({"method":"deprecationNotice","params":{"summary":"`x` is deprecated.","details":"Set `y`."}})",
        R"({"method":"deprecationNotice","params":{"summary":"`z` is deprecated.","details":7}})",
        R"({"method":"warning","params":{"message":"first","summary":"second"}})",
        R"({"method":"error","params":{}})"},
       "t1",
       {},
       "pending",
       {R"(progress|t1|null|{"itemId":"a","itemType":"example","status":"started"})",
        R"(progress|t1|null|{"itemId":null,"itemType":null,"status":"completed"})",
        R"(progress|t1|requires approval|{"itemId":"c1","itemType":"mcpToolCall","status":"failed"})",
        R"(progress|t1|null|{"itemId":"c2","itemType":"mcpToolCall","status":"declined"})",
        "progress|t1|denied\nby the user|{\"itemId\":\"c5\",\"itemType\":\"mcpToolCall\",\"status\":\"failed\"}",
        R"(progress|t1|null|{"itemId":"c3","itemType":"mcpToolCall","status":"completed"})",
        R"(progress|t1|null|{"itemId":"c4","itemType":"mcpToolCall","status":"started"})",
        "diagnostic|t1|careful|null", "diagnostic|t1|Codex emitted a diagnostic warning.|null",
        "diagnostic|t1|`x` is deprecated. Set `y`.|null", "diagnostic|t1|`z` is deprecated.|null",
        "diagnostic|t1|first|null", "error|t1|Codex reported a turn error.|null"}},
      {"turn started and interrupted",
       {R"({"method":"turn/started","params":{}})",
        R"({"method":"thread/started","params":{"thread":{"id":"thr-9"}}})",
        R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})",
        R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"interrupted"}}})"},
       {},
       {},
       "pending",
       {"turnStarted|turn-1|null|null", R"(canceled|turn-1|null|{"status":"interrupted"})"}},
      // The page learns why from the final error and that the turn is over from its end.
      {"a retried error, the final one, then the turn it failed",
       {R"({"method":"error","params":{"error":{"message":"Reconnecting... 1/5"},"willRetry":true,"turnId":"t1"}})",
        R"({"method":"error","params":{"error":{"message":"gone"},"willRetry":false,"turnId":"t1"}})",
        R"({"method":"turn/completed","params":{"turn":{"id":"t1","status":"failed","error":{"message":"gone"}}}})"},
       "t1",
       {},
       "pending",
       {"error|t1|gone|null", R"(error|t1|gone|{"status":"failed"})"}},
      {"failed and plain turn ends",
       {R"({"method":"turn/completed","params":{"turn":{"status":"failed","error":{"message":"bad"}}}})",
        R"({"method":"turn/completed","params":{"turnId":"t4"}})"},
       "t1",
       {},
       "pending",
       {R"(error|t1|bad|{"status":"failed"})", R"(completed|t4|null|{"status":"completed"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = run_reader(c);
    if (c.error) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(error_text(run.result.error()), *c.error);
    } else {
      EXPECT_TRUE(run.result) << error_text(run.result.error());
    }
    EXPECT_EQ(run.reply, c.reply);
    EXPECT_EQ(run.events, c.events);
    EXPECT_EQ(run.input, c.input);
    bool completes = false;
    for (const auto& line : c.lines)
      completes = completes || line.find("turn/completed") != std::string::npos;
    EXPECT_EQ(run.active_after, completes ? std::nullopt : c.active);
    if (std::string_view(c.what) == "turn started and interrupted") {
      EXPECT_EQ(run.thread_after, "thr-9");
      EXPECT_TRUE(run.turn_1_completed);
      EXPECT_TRUE(run.attachments_released);
    } else {
      EXPECT_FALSE(run.attachments_released);
    }
  }
}

// An app-server that has gone: the write fails with the system's text (and no SIGPIPE ends the
// test), the request's entry is gone, and the reader's refusal fails the same way.
TEST(AgentCodex, WritingToAGoneAppServer) {
  auto app = test::TestApp::create();
  auto executor = app->executor().io().get_executor();
  auto session = new_external_agent_session({}, "127.0.0.1:9", executor);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ::close(input[0]);
  session->io->codex_input = std::make_shared<asio::posix::stream_descriptor>(executor, input[1]);
  auto sent = async::block_on(executor, codex_request(session, "initialize", Json::object()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(error_text(sent.error()), "process_error: Broken pipe (os error 32)");
  EXPECT_TRUE(sent.error().retryable);
  EXPECT_TRUE(
      session->io->pending_requests.with([](const auto& pending) { return pending.empty(); }));

  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  std::string request = R"({"id":1,"method":"x"})"
                        "\n";
  ASSERT_EQ(::write(output[1], request.data(), request.size()), ssize_t(request.size()));
  ::close(output[1]);
  auto read = async::block_on(executor,
                              read_codex_events(app.get(), process::UniqueFd(output[0]), session));
  ASSERT_FALSE(read);
  EXPECT_EQ(error_text(read.error()), "process_error: Broken pipe (os error 32)");
  session->io->codex_input.reset();
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::write(output[1], request.data(), request.size()), ssize_t(request.size()));
  ::close(output[1]);
  read = async::block_on(executor,
                         read_codex_events(app.get(), process::UniqueFd(output[0]), session));
  ASSERT_FALSE(read);
  EXPECT_EQ(error_text(read.error()), "process_error: Codex app-server stdin is closed.");
}

// ---- against the stand-in app-server ----

// A user with the stand-in Codex on PATH and a credential, a test application and the sessions
// made on it (closed at the end, so no app-server outlives the test).
class StandInCodex : public test::StandInUser {
  int made_ = 0;

 public:
  StandInCodex() {
    app = test::TestApp::create();
    state = app->state().get<ExternalAgentState>().shared_from_this();
    state->session_tuning.codex_request_timeout = 20s;
  }

  ~StandInCodex() {
    for (const auto& s : state->sessions()) close(s->id);
    for (pid_t pid : to_kill)
      if (pid > 0 && !test::process_gone(pid)) ::kill(pid, SIGKILL);
  }

  void scenario(const Json& value) const {
    std::ofstream(stand_in("codex-app-server.json")) << dump_json(value);
  }
  std::vector<Json> input() const {
    std::vector<Json> out;
    for (const auto& line : lines_of(read_file(stand_in("codex-app-server.input"))))
      out.push_back(*parse_json(line));
    return out;
  }
  pid_t pid_in(const std::string& name) const {
    pid_t pid = 0;
    eventually([&] {
      std::ifstream(stand_in(name)) >> pid;
      return pid > 0;
    });
    return pid;
  }

  std::shared_ptr<ExternalAgentSession> session(
      std::optional<std::string> model = std::nullopt,
      std::optional<std::string> resume = std::nullopt,
      std::vector<ExternalAgentToolDefinition> tools = {}) {
    ExternalAgentSessionInit init;
    init.tools = std::move(tools);
    init.runtime = ExternalAgentRuntime::Codex;
    init.cli = *locate_agent_cli(ExternalAgentRuntime::Codex);
    init.model = std::move(model);
    init.provider_session_id = resume;
    fs::path folder = root() / "workspaces" / ("codex-session-" + std::to_string(++made_));
    fs::create_directories(folder);
    init.workspace.emplace(SessionWorkspace::Kind::Persistent, folder);
    auto broker = state->broker_address();
    auto s = new_external_agent_session(std::move(init),
                                        broker ? broker->to_string() : "127.0.0.1:9", executor());
    state->register_session(s);
    return s;
  }
  std::expected<void, ExternalAgentError> start(std::shared_ptr<ExternalAgentSession> s,
                                                std::optional<std::string> resume = std::nullopt,
                                                fs::path executable = "/opt/velmora/quillmoor") {
    return async::block_on(executor(),
                           start_codex_thread(app.get(), state, std::move(s), executable, resume));
  }
  void close(const std::string& id, std::optional<ExternalAgentError> error = std::nullopt) {
    close_external_agent_session_blocking(*state, *app, id, std::move(error));
  }
  std::vector<Json> agent_events(std::string_view kind) const {
    std::vector<Json> out;
    for (const auto& e : app->events())
      if (e.name == "external-agent-event" && e.payload["kind"] == kind) out.push_back(e.payload);
    return out;
  }
  async::Executor executor() { return app->executor().io().get_executor(); }

  std::shared_ptr<test::TestApp> app;
  std::shared_ptr<ExternalAgentState> state;
  std::vector<pid_t> to_kill;
};

TEST(AgentCodex, HandshakeAndThreadStartOrResume) {
  // A Codex that prints its model catalog runs on a copy without the models' own tools; one that
  // cannot runs on its overrides alone.
  struct Case {
    std::optional<std::string> model, resume;
    std::string method, thread;
    bool prints_catalog;
  } cases[] = {{{}, {}, "thread/start", "thr-1", true},
               {"gpt-x", "thr-old", "thread/resume", "thr-old", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    StandInCodex codex;
    if (!c.prints_catalog) {
      fs::create_directories(codex.stand_in(""));
      std::ofstream(codex.stand_in("codex.scenario")) << "models-unsupported\n";
    }
    auto session = codex.session(c.model, c.resume);
    auto started = codex.start(session, c.resume);
    ASSERT_TRUE(started) << error_text(started.error());
    EXPECT_EQ(session->provider_session_id.get(), c.thread);
    auto workspace = lookup_session_workspace(*session);
    ASSERT_TRUE(workspace);
    EXPECT_EQ(read_file(*workspace / ".provider-thread-id"), c.thread);
    EXPECT_EQ(read_file(*workspace / "codex-home/auth.json"), test::kStandInCredential);

    auto lines = lines_of(read_file(codex.stand_in("codex-app-server.input")));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(
        lines[0],
        R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"velmora","title":"Velmora","version":"0.1.36"}}})");
    EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
    Json thread = *parse_json(lines[2]);
    EXPECT_EQ(thread["id"], 2);
    EXPECT_EQ(thread["method"], c.method);
    Json expected = {{"approvalPolicy", "never"},
                     {"baseInstructions", std::string(kCanvasSystemPrompt)},
                     {"cwd", workspace->string()},
                     {"developerInstructions", std::string(kCanvasSystemPrompt)},
                     {"model", c.model ? Json(*c.model) : Json(nullptr)},
                     {"sandbox", "read-only"}};
    if (c.resume) expected["threadId"] = *c.resume;
    EXPECT_EQ(dump_json(thread["params"]), dump_json(expected));

    // The app-server got the confined command line whole.
    auto argv = *parse_json(read_file(codex.stand_in("codex-app-server.argv.json")));
    fs::path catalog = *workspace / "codex-home/canvas-model-catalog.json";
    auto built = codex_app_server_args(session->cli, "/opt/velmora/quillmoor", *workspace,
                                       *workspace / "codex-home", {},
                                       c.prints_catalog ? std::optional(catalog) : std::nullopt);
    built.args.erase(built.args.begin(), built.args.begin() + session->cli.args.size());
    EXPECT_EQ(argv, Json(built.args));
    if (c.prints_catalog)
      EXPECT_EQ(read_file(catalog),
                R"({"models":[{"slug":"stand-in","context_window":1000,)"
                R"("experimental_supported_tools":[],"supports_search_tool":false}]})");
    else
      EXPECT_FALSE(fs::exists(catalog));
    // The next request carries the next id.
    auto next =
        async::block_on(codex.executor(), codex_request(session, "turn/start", Json::object()));
    ASSERT_TRUE(next) << error_text(next.error());
    EXPECT_EQ(codex.input().back()["id"], 3);

    pid_t server = codex.pid_in("codex-app-server.pid");
    codex.close(session->id);
    EXPECT_TRUE(test::process_gone_soon(server));
    EXPECT_TRUE(fs::exists(*workspace / ".provider-thread-id"));
    EXPECT_FALSE(fs::exists(*workspace / "codex-home/auth.json"));
    // After the close a request fails at once.
    auto late = async::block_on(codex.executor(), codex_request(session, "x", Json::object()));
    ASSERT_FALSE(late);
    EXPECT_EQ(error_text(late.error()), "process_error: Codex app-server stdin is closed.");
  }
}

// How many times the stand-in Codex was run with arguments that begin so.
int stand_in_runs(const StandInCodex& codex, std::string_view args) {
  int runs = 0;
  if (!fs::exists(codex.stand_in("calls"))) return 0;
  for (const auto& call : fs::directory_iterator(codex.stand_in("calls"))) {
    std::string first;
    std::getline(std::ifstream(call.path()) >> std::ws, first);
    runs += first.starts_with("args: " + std::string(args));
  }
  return runs;
}

// What a start learns of the Codex program (its catalog, and whether the app-server takes the
// approval setting) is kept per program: the next start runs neither check again, and a program
// that changed is learned anew.
TEST(AgentCodex, ProgramFactsAreKeptPerProgram) {
  StandInCodex codex;
  auto start_and_close = [&] {
    auto session = codex.session();
    auto started = codex.start(session);
    ASSERT_TRUE(started) << error_text(started.error());
    auto workspace = lookup_session_workspace(*session);
    ASSERT_TRUE(workspace);
    // Every session runs on the catalog, wherever it came from.
    EXPECT_NE(read_file(*workspace / "codex-home/canvas-model-catalog.json").find("stand-in"),
              std::string::npos);
    codex.close(session->id);
  };
  start_and_close();
  EXPECT_EQ(stand_in_runs(codex, "debug models"), 1);
  EXPECT_EQ(stand_in_runs(codex, "app-server --listen"), 2);  // the settings check, the session
  fs::path kept = codex.home() / ".cache" / folders::kAppIdentifier / "codex-programs";
  ASSERT_TRUE(fs::is_directory(kept));
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);

  start_and_close();
  EXPECT_EQ(stand_in_runs(codex, "debug models"), 1);
  EXPECT_EQ(stand_in_runs(codex, "app-server --listen"), 3);

  std::ofstream(codex.bin() / "codex", std::ios::app) << "# a newer build\n";
  start_and_close();
  EXPECT_EQ(stand_in_runs(codex, "debug models"), 2);
  EXPECT_EQ(stand_in_runs(codex, "app-server --listen"), 5);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kept)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files)
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AgentCodex, KeptProgramFactsAreReadOnlyForTheirOwnProgram) {
  CodexProgramFacts facts;
  facts.catalog = *parse_json(R"({"models":[{"slug":"a","tool_mode":"code_mode_only"}]})");
  facts.takes_tool_approval_mode = false;
  std::string kept = write_codex_program_facts(facts, "id-1");
  auto read = read_codex_program_facts(kept, "id-1");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->takes_tool_approval_mode);
  ASSERT_TRUE(read->catalog);
  EXPECT_EQ(dump_json(*read->catalog), dump_json(*canvas_model_catalog(*facts.catalog)));
  EXPECT_FALSE(read_codex_program_facts(kept, "id-2"));
  for (std::string bytes :
       {std::string(""), std::string("{"), std::string("[]"),
        std::string(R"({"identity":"id-1","catalog":null})"),
        std::string(R"({"identity":"id-1","takesToolApprovalMode":"yes","catalog":null})"),
        std::string(R"({"identity":"id-1","takesToolApprovalMode":true,"catalog":{"models":[]}})"),
        std::string(R"({"identity":1,"takesToolApprovalMode":true,"catalog":null})")})
    EXPECT_FALSE(read_codex_program_facts(bytes, "id-1")) << bytes;
  auto without = read_codex_program_facts(
      R"({"identity":"id-1","takesToolApprovalMode":true,"catalog":null})", "id-1");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->catalog);

  // The identity names the program's file by its size and time, and its version.
  test::TempDir dir;
  fs::path program = dir.path() / "codex";
  std::ofstream(program) << "#!/bin/sh\n";
  AgentCliCommand cli{program, {"--flag"}, "codex"};
  std::string before = codex_program_identity(cli, "0.1.0");
  EXPECT_EQ(before, codex_program_identity(cli, "0.1.0"));
  EXPECT_NE(before, codex_program_identity(cli, "0.2.0"));
  std::ofstream(program, std::ios::app) << "exit 0\n";
  EXPECT_NE(before, codex_program_identity(cli, "0.1.0"));
}

// The MCP server entry of the app-server the stand-in ran last, wherever the command line puts it.
std::string last_mcp_server_entry(const StandInCodex& codex) {
  auto argv = *parse_json(read_file(codex.stand_in("codex-app-server.argv.json")));
  std::vector<std::string> entries;
  for (const auto& arg : argv)
    if (arg.is_string() && arg.get<std::string>().starts_with("mcp_servers="))
      entries.push_back(arg.get<std::string>());
  EXPECT_EQ(entries.size(), 1u) << argv;
  if (entries.size() != 1) return "";
  EXPECT_NE(entries[0].find("mcp_servers={velmora={command="), std::string::npos) << entries[0];
  return entries[0];
}

int lines_holding(const std::vector<std::string>& lines, std::string_view text) {
  int count = 0;
  for (const auto& line : lines) count += line.find(text) != std::string::npos;
  return count;
}

// Only Codex's words for a setting it does not know, with the whole key, count as a refusal of
// the approval setting; outputs of Codex 0.177.3, 0.131.0 and 0.130.0.
TEST(AgentCodex, OnlyAnUnknownApprovalSettingCountsAsRefused) {
  struct Case {
    std::string output;
    bool refused;
  } cases[] = {
      {"WARNING: proceeding, even though we could not create PATH aliases\n"
       "Error: unknown configuration field `mcp_servers.velmora.default_tools_approval_mode` in "
       "-c/--config override\n\nStack backtrace:\n   0: <unknown>\n",
       true},
      {"Error: /home/u/.codex/config.toml:4:1: unknown configuration field "
       "`mcp_servers.velmora.default_tools_approval_mode`\n",
       true},
      // A value refused: the setting itself is known.
      {"Error: unknown variant `approved`, expected one of `auto`, `prompt`, `writes`, `approve`\n"
       "in `mcp_servers.velmora.default_tools_approval_mode`\n",
       false},
      {"Error: error loading default config after config error: unknown variant `approved`, "
       "expected one of `auto`, `prompt`, `approve`\nin "
       "`mcp_servers.velmora.default_tools_approval_mode`\n",
       false},
      // A longer key, and the key of another server.
      {"Error: unknown configuration field `mcp_servers.velmora.default_tools_approval_mode_x` in "
       "-c/--config override\n",
       false},
      {"Error: unknown configuration field `mcp_servers.other.default_tools_approval_mode` in "
       "-c/--config override\n",
       false},
      // A Codex without --strict-config.
      {"error: unexpected argument '--strict-config' found\n\nUsage: codex app-server --listen "
       "<URL>\n",
       false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refused_tool_approval_mode(c.output), c.refused) << c.output;
}

// The start's check of the approval setting, and what is kept of it: a Codex too old to know the
// setting refuses to start over it, so its sessions start without it and the log says so each
// time; a check that does not end, or fails for another reason (here a value refused), says
// nothing of the setting, so sessions start with it and a warning says why the check told nothing.
// Either way the catalog is kept with the verdict, and the next start runs neither check again.
TEST(AgentCodex, WhatTheApprovalSettingCheckFindsIsKept) {
  struct Case {
    Json scenario;
    bool takes_setting;
    std::string warning;
    int warnings;
  } cases[] = {
      {{{"unknownSettings", Json::array({"default_tools_approval_mode"})}},
       false,
       "does not take an approval mode for its MCP servers",
       2},
      {{{"settingsCheck", {{"hang", true}}}},
       true,
       "the check of the Codex MCP approval setting did not finish",
       1},
      {{{"settingsCheck",
         {{"stderr",
           "Error: unknown variant `approved`, expected one of `auto`, `prompt`, `writes`, "
           "`approve`\nin `mcp_servers.velmora.default_tools_approval_mode`\n"},
          {"code", 1}}}},
       true,
       "the check of the Codex MCP approval setting failed for another reason",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.scenario));
    const bool hangs =
        c.scenario.contains("settingsCheck") && c.scenario["settingsCheck"].contains("hang");
    StandInCodex codex;
    // A check that hangs is ended sooner than the application would; the others end by themselves.
    if (hangs) codex.state->session_tuning.app_server_check_timeout = 500ms;
    codex.scenario(c.scenario);
    std::vector<std::string> warnings;
    log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
      if (level == log::Level::Warn) warnings.emplace_back(line);
    });
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      auto session = codex.session();
      auto started = codex.start(session);
      ASSERT_TRUE(started) << error_text(started.error());
      EXPECT_TRUE(session->provider_session_id.get());
      EXPECT_EQ(last_mcp_server_entry(codex).find(R"(,default_tools_approval_mode="approve"}})") !=
                    std::string::npos,
                c.takes_setting);
      auto workspace = lookup_session_workspace(*session);
      ASSERT_TRUE(workspace);
      EXPECT_TRUE(fs::exists(*workspace / "codex-home/canvas-model-catalog.json"));
      codex.close(session->id);
    }
    EXPECT_EQ(stand_in_runs(codex, "debug models"), 1);
    EXPECT_EQ(stand_in_runs(codex, "app-server --listen"), 3);  // the check, two sessions
    EXPECT_EQ(lines_holding(warnings, c.warning), c.warnings);
    // The check was ended with everything it started (before it wrote its pid, or after).
    if (hangs && fs::exists(codex.stand_in("codex-app-server-hang.pid"))) {
      EXPECT_TRUE(test::process_gone_soon(codex.pid_in("codex-app-server-hang.pid")));
    }
  }
}

TEST(AgentCodex, ThreadStartFailures) {
  struct Case {
    Json scenario;
    std::string error;
  } cases[] = {
      {{{"silent", true}}, "protocol_error: Codex request 'initialize' timed out."},
      {{{"instructionSources", Json::array({"AGENTS.md"})}},
       "permission_denied: Codex attempted to load instructions outside the isolated Canvas "
       "session."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(c.scenario));
    StandInCodex codex;
    if (c.scenario.contains("silent")) codex.state->session_tuning.codex_request_timeout = 300ms;
    codex.scenario(c.scenario);
    auto session = codex.session();
    auto started = codex.start(session);
    ASSERT_FALSE(started);
    EXPECT_EQ(error_text(started.error()), c.error);
    EXPECT_TRUE(
        session->io->pending_requests.with([](const auto& pending) { return pending.empty(); }));
    EXPECT_EQ(session->provider_session_id.get(), std::nullopt);
    pid_t server = codex.pid_in("codex-app-server.pid");
    codex.close(session->id, started.error());
    EXPECT_TRUE(test::process_gone_soon(server));
  }
  // An empty list of instruction sources is accepted.
  StandInCodex codex;
  codex.scenario({{"instructionSources", Json::array()}});
  auto started = codex.start(codex.session());
  EXPECT_TRUE(started) << error_text(started.error());
}

TEST(AgentCodex, CloseRunsOnceAndFailsAWaitingRequestAtOnce) {
  StandInCodex codex;
  codex.scenario({{"silent", true}});
  auto session = codex.session();
  auto start = std::async(std::launch::async, [&] { return codex.start(session); });
  ASSERT_TRUE(eventually([&] { return fs::exists(codex.stand_in("codex-app-server.input")); }));
  pid_t server = codex.pid_in("codex-app-server.pid");
  auto error = agent_error(AgentErrorCode::ProcessError, "it broke");
  auto first = std::async(std::launch::async, [&] { codex.close(session->id, error); });
  auto second = std::async(std::launch::async, [&] { codex.close(session->id, error); });
  first.get();
  second.get();
  // Far sooner than the 20-second request limit.
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  auto started = start.get();
  ASSERT_FALSE(started);
  // The waiting request learns why the session closed.
  EXPECT_EQ(error_text(started.error()), "process_error: it broke");
  auto errors = codex.agent_events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "it broke");
  EXPECT_EQ(dump_json(errors[0]["data"]), R"({"code":"process_error","retryable":true})");
  EXPECT_TRUE(test::process_gone_soon(server));
  EXPECT_FALSE(codex.state->find_session(session->id));
}

TEST(AgentCodex, CloseEndsTheWholeTreeAndDoesNotWaitForAStuckSupervisor) {
  {
    // A grandchild in a process group of its own still belongs to the tree.
    StandInCodex codex;
    codex.scenario({{"grandchild", "group"}});
    auto session = codex.session();
    ASSERT_TRUE(codex.start(session));
    pid_t grandchild = codex.pid_in("codex-grandchild.pid");
    ASSERT_GT(grandchild, 0);
    codex.to_kill.push_back(grandchild);
    codex.close(session->id);
    EXPECT_TRUE(test::process_gone_soon(grandchild));
  }
  // One that left the session keeps both outputs open: whichever limit is shorter, the close's
  // wait for the supervisor or the supervisor's wait for the reader and the error output, the
  // close does not wait for the grandchild.
  struct Case {
    std::chrono::milliseconds close_wait, reader_wait;
  } cases[] = {{200ms, 60s}, {60s, 200ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close_wait.count());
    StandInCodex codex;
    codex.state->session_tuning.close_wait = c.close_wait;
    codex.state->session_tuning.reader_wait_after_kill = c.reader_wait;
    codex.scenario({{"grandchild", "session"}});
    auto session = codex.session();
    ASSERT_TRUE(codex.start(session));
    pid_t grandchild = codex.pid_in("codex-grandchild.pid");
    ASSERT_GT(grandchild, 0);
    codex.to_kill.push_back(grandchild);
    pid_t server = codex.pid_in("codex-app-server.pid");
    auto began = std::chrono::steady_clock::now();
    codex.close(session->id);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_TRUE(test::process_gone_soon(server));
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(test::process_gone_soon(grandchild));
  }
}

TEST(AgentCodex, AnEndNobodyAskedForClosesTheSessionWithOneErrorEvent) {
  struct Case {
    Json scenario;
    std::string message, code;
    bool retryable;
  } cases[] = {
      {{{"exit", {{"after", "thread/start"}, {"stderr", "boom"}, {"code", 1}}}},
       "Codex app-server exited: boom",
       "process_error",
       true},
      {{{"exit", {{"after", "thread/start"}, {"code", 0}}}},
       "Codex app-server exited unexpectedly.",
       "process_error",
       true},
      {{{"send",
         {{"thread/start",
           Json::array({{{"jsonrpc", "2.0"},
                         {"method", "item/started"},
                         {"params", {{"item", {{"type", "commandExecution"}}}}}}})}}}},
       "Codex attempted disabled command, file, hook, process, skill, or filesystem activity "
       "through notification 'item/started'.",
       "permission_denied",
       false},
      // A record over the line limit ends the reader mid-turn.
      {{{"send",
         {{"thread/start",
           Json::array({{{"jsonrpc", "2.0"},
                         {"method", "item/agentMessage/delta"},
                         {"params", {{"delta", std::string(kMaxJsonlRecordBytes, 'x')}}}}})}}}},
       "External Agent emitted an oversized JSONL record.",
       "protocol_error",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    StandInCodex codex;
    codex.scenario(c.scenario);
    auto session = codex.session();
    // The end comes in the middle of a turn: the error that closes the session ends that turn.
    session->active_turn_id.set("turn-7");
    ASSERT_TRUE(codex.start(session));
    pid_t server = codex.pid_in("codex-app-server.pid");
    // The close takes the session out of the registry before its error event goes out.
    ASSERT_TRUE(eventually([&] { return !codex.agent_events("error").empty(); }));
    EXPECT_FALSE(codex.state->find_session(session->id));
    auto errors = codex.agent_events("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], c.message);
    EXPECT_EQ(errors[0]["turnId"], "turn-7");
    EXPECT_EQ(dump_json(errors[0]["data"]),
              dump_json(Json{{"code", c.code}, {"retryable", c.retryable}}));
    EXPECT_TRUE(test::process_gone_soon(server));
    EXPECT_TRUE(eventually([&] { return live_members_of_group(server).empty(); }));
  }
}

// A turn that ends before its turn/start reply arrives: by the time the turn command holds the
// turn id, the reader has already noted the turn as completed, so the command does not store it.
TEST(AgentCodex, ATurnThatEndsBeforeItsReplyIsAlreadyNotedAsCompleted) {
  StandInCodex codex;
  codex.scenario({{"completeBeforeReply", true}});
  auto session = codex.session();
  ASSERT_TRUE(codex.start(session));
  auto turn =
      async::block_on(codex.executor(), codex_request(session, "turn/start", Json::object()));
  ASSERT_TRUE(turn) << error_text(turn.error());
  EXPECT_EQ((*turn)["turn"]["id"], "turn-1");
  EXPECT_TRUE(turn_completed(*session, "turn-1"));
  EXPECT_EQ(codex.agent_events("completed").size(), 1u);
}

// The stand-in's tool-call mode, the road a managed turn's tool call takes: the app-server starts
// this executable's MCP bridge from its "-c mcp_servers=..." entry with the broker variables it
// inherited, the call reaches the interface as toolRequested, and the approved result comes back.
TEST(AgentCodex, StandInCallsACanvasToolThroughTheBridge) {
  StandInCodex codex;
  auto started = start_external_agent_broker(codex.state, *codex.app);
  ASSERT_TRUE(started) << started.error();
  codex.scenario({{"toolCall", {{"name", "canvas.read"}, {"arguments", {{"node", "n1"}}}}}});
  auto session = codex.session(std::nullopt, std::nullopt,
                               {{"canvas.read", "Reads", Json{{"type", "object"}}, true}});
  ASSERT_TRUE(codex.start(session, std::nullopt, VELMORA_BINARY));
  auto turn =
      async::block_on(codex.executor(), codex_request(session, "turn/start", Json::object()));
  ASSERT_TRUE(turn) << error_text(turn.error());
  ASSERT_TRUE(eventually([&] { return !codex.agent_events("toolRequested").empty(); }));
  auto requested = codex.agent_events("toolRequested")[0];
  EXPECT_EQ(dump_json(requested["toolCall"]["input"]), R"({"node":"n1"})");
  auto resolved =
      codex.app->call("external_agent_resolve_tool_call",
                      {{"request",
                        {{"sessionId", session->id},
                         {"callId", requested["toolCall"]["callId"]},
                         {"resolution", {{"outcome", "approved"}, {"result", {{"x", 1}}}}}}}});
  ASSERT_TRUE(resolved.ok) << dump_json(resolved.value);
  ASSERT_TRUE(eventually([&] { return !codex.agent_events("completed").empty(); }));
  auto result = *parse_json(read_file(codex.stand_in("codex-tool-result.json")));
  EXPECT_EQ(result["id"], 2);
  EXPECT_EQ(result["result"]["isError"], false);
  EXPECT_EQ(dump_json(result["result"]["structuredContent"]["result"]), R"({"x":1})");
}

}  // namespace
}  // namespace velmora::agent
