// Connection info, the client configuration texts and the connection descriptor file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/broker/descriptor.hpp"
#include "commands/external_agent/connections/connection_info.hpp"
#include "commands/external_agent/connections/connections.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "support/harness.hpp"
#include "support/loopback_line.hpp"
#include "util/regex.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

ExternalAgentToolDefinition tool(std::string name) {
  return ExternalAgentToolDefinition{std::move(name), "d", Json::object(), true};
}

const std::string kExe = "/opt/quillmoor/bin/quillmoor";
const std::string kDescriptor =
    "/home/ada/.local/share/com.brannock.quillmoor-canvas/external-agent-connections/"
    "canvas-mcp-0f8e2c1a-3b4d-4e5f-8a6b-7c8d9e0f1a2b.json";

TEST(AgentConnection, TomlQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/quillmoor", R"("/usr/bin/quillmoor")"},
      {R"(C:\Tools\app.exe)", R"("C:\\Tools\\app.exe")"},
      {R"(a"b\"c)", R"("a\"b\\\"c")"},
      // Control characters TOML refuses raw are escaped; other characters pass unchanged.
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("x\x01y\x1f\x7fz", 6), R"("x\u0001y\u001F\u007Fz")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
      {"é\u0085\u00a0", "\"é\u0085\u00a0\""},
      {"", R"("")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(toml_quote(text), quoted) << text;
}

TEST(AgentConnection, ClientConfigsMatchTheGoldens) {
  fs::path goldens = fs::path(VELMORA_TEST_FIXTURES) / "agent_connection";
  EXPECT_EQ(codex_client_config(kExe, kDescriptor), read_file(goldens / "codex.toml"));
  auto claude = claude_client_config(kExe, kDescriptor);
  ASSERT_TRUE(claude);
  EXPECT_EQ(*claude, read_file(goldens / "claude.json"));

  // Quotes and backslashes: escaped by TOML's rules in one text and by JSON's in the other.
  std::string odd_exe = R"(C:\Program Files\Quill "moor"\quillmoor.exe)";
  std::string codex = codex_client_config(odd_exe, "D:\\d.json");
  EXPECT_NE(codex.find(R"(command = "C:\\Program Files\\Quill \"moor\"\\quillmoor.exe")"),
            std::string::npos)
      << codex;
  EXPECT_NE(codex.find(R"(args = ["--external-agent-mcp", "D:\\d.json"])"), std::string::npos);
  auto odd_claude = claude_client_config(odd_exe, "D:\\d.json");
  ASSERT_TRUE(odd_claude);
  EXPECT_NE(odd_claude->find(R"("command": "C:\\Program Files\\Quill \"moor\"\\quillmoor.exe")"),
            std::string::npos)
      << *odd_claude;
  auto parsed = parse_json(*odd_claude);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["mcpServers"]["velmora"]["command"], odd_exe);
}

class ConnectionRecord : public ::testing::Test {
 protected:
  std::shared_ptr<ExternalAgentSession> make(std::optional<fs::path> descriptor) {
    ExternalAgentSessionInit init;
    init.is_connection = true;
    init.project_id = "p1";
    init.project_name = "Storyboard";
    init.descriptor_path = std::move(descriptor);
    init.tools = {tool("node.create"), tool("Canvas_query"), tool("asset-read")};
    return new_external_agent_session(std::move(init), "127.0.0.1:4000", io_.get_executor());
  }
  std::expected<fs::path, std::string> exe_ = fs::path(kExe);

 private:
  asio::io_context io_;
};

TEST_F(ConnectionRecord, InfoFollowsTheClockAndTheBroker) {
  auto session = make(fs::path(kDescriptor));
  auto at = [&](std::uint64_t now) {
    auto info = build_connection_info(*session, now, exe_);
    EXPECT_TRUE(info) << info.error().message;
    return *info;
  };
  auto fresh = at(session->created_at);
  EXPECT_EQ(fresh.status, "ready");
  EXPECT_EQ(fresh.connection_id, session->id);
  EXPECT_EQ(fresh.scope, (std::vector<std::string>{"Canvas_query", "asset-read", "node.create"}));
  EXPECT_EQ(fresh.expires_at, session->created_at + 43'200'000);
  EXPECT_FALSE(fresh.connected_at);
  EXPECT_FALSE(fresh.last_activity_at);
  EXPECT_EQ(fresh.call_count, 0u);
  EXPECT_EQ(fresh.descriptor_path, kDescriptor);
  EXPECT_EQ(fresh.project->name, "Storyboard");
  ASSERT_TRUE(fresh.configs);
  EXPECT_EQ(fresh.configs->codex.contents, codex_client_config(kExe, kDescriptor));
  EXPECT_EQ(fresh.configs->codex.format, "toml");
  EXPECT_EQ(fresh.configs->claude.format, "json");
  EXPECT_EQ(fresh.configs->claude.destination_windows,
            "%USERPROFILE%\\.claude.json (project mcpServers entry)");
  EXPECT_EQ(at(session->expires_at - 1).status, "ready");
  EXPECT_EQ(at(session->expires_at).status, "expired");

  session->note_activity(session->created_at + 5);
  session->note_activity(session->created_at + 9);
  ASSERT_TRUE(session->count_call("asset-read"));
  auto used = at(session->expires_at - 1);
  EXPECT_EQ(used.status, "connected");
  EXPECT_EQ(used.connected_at, session->created_at + 5);
  EXPECT_EQ(used.last_activity_at, session->created_at + 9);
  EXPECT_EQ(used.call_count, 1u);
  // Expiry wins over activity; the activity stays reported.
  auto expired = at(session->expires_at + 1);
  EXPECT_EQ(expired.status, "expired");
  EXPECT_EQ(expired.connected_at, session->created_at + 5);
}

TEST_F(ConnectionRecord, InfoErrors) {
  auto managed = make(std::nullopt);
  auto none = build_connection_info(*managed, 0, exe_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, AgentErrorCode::SessionNotFound);
  EXPECT_EQ(none.error().message, "External Agent connection descriptor is unavailable.");

  auto session = make(fs::path(kDescriptor));
  auto no_exe = build_connection_info(*session, 0, std::unexpected(std::string("No such file")));
  ASSERT_FALSE(no_exe);
  EXPECT_EQ(no_exe.error().code, AgentErrorCode::ProcessError);
  EXPECT_TRUE(no_exe.error().retryable);
  EXPECT_EQ(no_exe.error().message,
            "Failed to resolve the bundled Canvas MCP executable: No such file");

  // A path that is not valid UTF-8 is shown with U+FFFD in the path and in both texts.
  auto odd =
      make(fs::path(std::string("/tmp/a\xff"
                                "b.json")));
  auto info = build_connection_info(*odd, 0, exe_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->descriptor_path, "/tmp/a\uFFFDb.json");
  EXPECT_NE(info->configs->codex.contents.find("/tmp/a\uFFFDb.json"), std::string::npos);
  EXPECT_NE(info->configs->claude.contents.find("/tmp/a\uFFFDb.json"), std::string::npos);
  EXPECT_NO_THROW((void)to_json(*info).dump());
}

// Linux names an executable replaced or removed on disk "<path> (deleted)": the snippets name the
// program that starts from that path now, or fail when nothing is there.
TEST(AgentConnection, ExecutablePathNamesWhatStartsNow) {
  test::TempDir dir;
  auto program = [&](const std::string& name, fs::perms perms) {
    std::ofstream(dir.path() / name) << "#!/bin/sh\n";
    fs::permissions(dir.path() / name, perms);
    return dir.path() / name;
  };
  auto replaced = program("replaced", fs::perms::owner_all);
  program("not-a-program", fs::perms::owner_read);
  auto odd_name = program("named (deleted)", fs::perms::owner_all);
  const fs::path removed = dir.path() / "removed";
  struct Case {
    fs::path link_target;
    std::optional<fs::path> named;
  } cases[] = {
      {replaced, replaced},
      {replaced.string() + " (deleted)", replaced},
      {odd_name, odd_name},
      {removed.string() + " (deleted)", std::nullopt},
      {(dir.path() / "not-a-program (deleted)").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link_target.string());
    auto named = startable_executable_path(c.link_target);
    if (c.named) {
      ASSERT_TRUE(named) << named.error();
      EXPECT_EQ(*named, *c.named);
    } else {
      ASSERT_FALSE(named);
    }
  }
  EXPECT_EQ(startable_executable_path(removed.string() + " (deleted)").error(),
            removed.string() + " was removed from disk and no program is there to start now");
}

TEST(AgentConnection, DescriptorIsWrittenNewAndPrivate) {
  test::TempDir dir;
  fs::path folder = dir.path() / "data" / "external-agent-connections";
  ExternalAgentConnectionDescriptor descriptor{1, "127.0.0.1:4711", std::string(64, 'a'),
                                               "0f8e2c1a-3b4d-4e5f-8a6b-7c8d9e0f1a2b",
                                               1'700'000'000'000};
  auto path = write_connection_descriptor(folder, descriptor.session_id, descriptor);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, folder / "canvas-mcp-0f8e2c1a-3b4d-4e5f-8a6b-7c8d9e0f1a2b.json");
  EXPECT_EQ(
      read_file(*path),
      R"({"schemaVersion":1,"brokerAddress":"127.0.0.1:4711","capabilityToken":")" +
          std::string(64, 'a') +
          R"(","sessionId":"0f8e2c1a-3b4d-4e5f-8a6b-7c8d9e0f1a2b","expiresAt":1700000000000})");
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // An existing file or a link of that name is never written through or over.
  std::string before = read_file(*path);
  auto again = write_connection_descriptor(folder, descriptor.session_id, descriptor);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, AgentErrorCode::ProcessError);
  EXPECT_EQ(again.error().message,
            "Failed to create the Canvas MCP descriptor: File exists (os error 17)");
  EXPECT_EQ(read_file(*path), before);
  fs::path target = dir.path() / "target";
  fs::create_symlink(target, folder / "canvas-mcp-linked.json");
  EXPECT_FALSE(write_connection_descriptor(folder, "linked", descriptor));
  EXPECT_FALSE(fs::exists(target));

  // A linked descriptor folder is refused.
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked-folder");
  auto through = write_connection_descriptor(dir.path() / "linked-folder", "x", descriptor);
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().message.starts_with(
      "Failed to prepare the Canvas MCP descriptor directory: "))
      << through.error().message;
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST(AgentConnection, ConnectionTextRules) {
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "画";
  struct Case {
    std::string text;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {wide, wide},
      {wide + "画", std::nullopt},
      {" " + wide + "\t", wide},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0085b", std::nullopt},
      {"\u0085ab\t", "ab"},
      {"a\u00a0b", "a\u00a0b"},
      {"a\x7f", std::nullopt},
      {"a\xff"
       "b",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = validate_connection_text(c.text, "project name", kMaxConnectionTextChars);
    if (c.kept) {
      EXPECT_EQ(got, *c.kept) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().code, AgentErrorCode::InvalidRequest);
      EXPECT_EQ(got.error().message, "External Agent project name has an invalid format.");
    }
  }
}

// The connection commands through the dispatch, with the broker marked running (its request
// handling is not part of these tests).
class ConnectionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::TestApp::create();
    state().broker_running = true;
  }
  ExternalAgentState& state() { return app_->state().get<ExternalAgentState>(); }
  Json request(std::string name = "Storyboard",
               Json tools = Json::array({tool_json("canvas.read"), tool_json("canvas.update")})) {
    return Json{{"request", {{"projectId", " p1 "}, {"projectName", name}, {"tools", tools}}}};
  }
  static Json tool_json(const std::string& name) {
    return Json{{"name", name}, {"description", "d"}, {"inputSchema", Json::object()}};
  }
  // `count` tools with input schemas of about 60,000 bytes each.
  static Json large_tools(int count) {
    Json tools = Json::array();
    for (int i = 0; i < count; ++i) {
      Json tool = tool_json("canvas.t" + std::to_string(i));
      tool["inputSchema"] = Json{{"type", "object"}, {"description", std::string(60000, 'x')}};
      tools.push_back(std::move(tool));
    }
    return tools;
  }
  Json ok(std::string_view command, const Json& args = Json::object()) {
    auto reply = app_->call(command, args);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value;
  }
  Json error(std::string_view command, const Json& args = Json::object()) {
    auto reply = app_->call(command, args);
    EXPECT_FALSE(reply.ok) << command;
    return reply.value;
  }
  std::shared_ptr<test::TestApp> app_;
};

TEST_F(ConnectionCommands, CreateReplaceAndRevoke) {
  Json a = ok("create_external_agent_connection", request());
  EXPECT_EQ(a["status"], "ready");
  EXPECT_EQ(a["permissionMode"], "manual");
  EXPECT_EQ(a["project"], (Json{{"id", "p1"}, {"name", "Storyboard"}}));
  EXPECT_EQ(a["scope"], (Json{"canvas.read", "canvas.update"}));
  std::string a_id = a["connectionId"];
  fs::path a_file = a["descriptorPath"].get<std::string>();
  EXPECT_EQ(a_file.filename(), "canvas-mcp-" + a_id + ".json");
  EXPECT_EQ(mode_of(a_file), 0600u);
  EXPECT_EQ(mode_of(a_file.parent_path()), 0700u);

  auto session = state().find_session(a_id);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->is_connection);
  EXPECT_EQ(session->active_turn_id.get(), "managed-" + a_id);
  for (const auto& [name, def] : session->tool_manifest) EXPECT_TRUE(def.requires_approval) << name;
  auto descriptor = parse_json(read_file(a_file));
  ASSERT_TRUE(descriptor);
  EXPECT_EQ((*descriptor)["capabilityToken"], session->capability_token);
  EXPECT_EQ((*descriptor)["sessionId"], a_id);
  EXPECT_EQ((*descriptor)["expiresAt"], a["expiresAt"]);
  EXPECT_EQ((*descriptor)["brokerAddress"], session->broker_environment.broker_address);
  EXPECT_EQ(a["expiresAt"].get<std::uint64_t>(), a["createdAt"].get<std::uint64_t>() + 43'200'000);
  fs::path a_workspace = *session->workspace.with([](auto& w) { return w->path(); });
  EXPECT_TRUE(regex::Pattern(R"(^managed-mcp-[A-Za-z0-9]{6}$)")
                  .match_whole(a_workspace.filename().string()));
  EXPECT_EQ(a_workspace.parent_path(), a_file.parent_path());
  EXPECT_EQ(ok("inspect_external_agent_connection")["connectionId"], a_id);
  session.reset();

  // A second create closes the first.
  Json b = ok("create_external_agent_connection", request());
  std::string b_id = b["connectionId"];
  EXPECT_NE(b_id, a_id);
  EXPECT_FALSE(fs::exists(a_file));
  EXPECT_FALSE(fs::exists(a_workspace));
  EXPECT_FALSE(state().find_session(a_id));
  EXPECT_EQ(ok("inspect_external_agent_connection")["connectionId"], b_id);

  // Revoke needs the exact id.
  std::string upper = b_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json refused = error("revoke_external_agent_connection", Json{{"connectionId", upper}});
  EXPECT_EQ(refused, (Json{{"code", "session_not_found"},
                           {"message", "External Agent connection not found."},
                           {"retryable", false}}));
  EXPECT_EQ(ok("inspect_external_agent_connection")["status"], "ready");

  Json revoked = ok("revoke_external_agent_connection", Json{{"connectionId", b_id}});
  EXPECT_EQ(revoked, to_json(disconnected_connection_info()));
  EXPECT_FALSE(fs::exists(b["descriptorPath"].get<std::string>()));
  EXPECT_EQ(error("revoke_external_agent_connection", Json{{"connectionId", b_id}})["message"],
            "External Agent connection not found.");
  EXPECT_EQ(ok("inspect_external_agent_connection")["status"], "disconnected");
}

TEST_F(ConnectionCommands, RefusedCreatesChangeNothing) {
  Json a = ok("create_external_agent_connection", request());
  struct Case {
    Json args;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {request("Storyboard", Json::array()), "invalid_request",
       "At least one bounded Canvas MCP tool is required."},
      {request(" \t "), "invalid_request", "External Agent project name has an invalid format."},
      // A connection may be added to Claude Code, which would list these two as one tool.
      {request("Storyboard", Json::array({tool_json("canvas.read"), tool_json("node.list"),
                                          tool_json("canvas_read")})),
       "invalid_request",
       "Tools 'canvas.read' and 'canvas_read' are both listed by Claude Code as "
       "'mcp__velmora__canvas_read'; rename one of them."},
      {request("Storyboard", Json::array({tool_json(" canvas.read")})), "invalid_request",
       "External Agent tool names must use 1-64 ASCII letters, digits, dots, dashes, or "
       "underscores. Refused tool name: \" canvas.read\"."},
      // Each schema within its own bound, the listing past what one broker reply may carry.
      {request("Storyboard", large_tools(5)), "invalid_request",
       "The Canvas MCP tool listing exceeds the Canvas broker reply limit of 278528 bytes."},
  };
  for (const auto& c : cases) {
    Json refused = error("create_external_agent_connection", c.args);
    EXPECT_EQ(refused["code"], c.code);
    EXPECT_EQ(refused["message"], c.message);
    EXPECT_EQ(ok("inspect_external_agent_connection")["connectionId"], a["connectionId"]);
  }
  state().broker_running = false;
  Json stopped = error("create_external_agent_connection", request());
  EXPECT_EQ(stopped["code"], "runtime_unavailable");
  EXPECT_EQ(stopped["retryable"], true);
  EXPECT_EQ(ok("inspect_external_agent_connection")["connectionId"], a["connectionId"]);

  // A connection closed by another path is reported as gone.
  close_external_agent_session_blocking(state(), *app_, a["connectionId"], std::nullopt);
  EXPECT_EQ(ok("inspect_external_agent_connection")["status"], "disconnected");
  EXPECT_FALSE(state().current_connection());
}

TEST_F(ConnectionCommands, OverlappingCreatesLeaveOneConnection) {
  std::vector<std::thread> callers;
  std::vector<Json> replies(6);
  for (std::size_t i = 0; i < replies.size(); ++i)
    callers.emplace_back(
        [&, i] { replies[i] = app_->call("create_external_agent_connection", request()).value; });
  for (auto& t : callers) t.join();
  std::size_t open = 0;
  for (const auto& s : state().sessions()) open += s->is_connection ? 1 : 0;
  EXPECT_EQ(open, 1u);
  auto current = state().current_connection();
  ASSERT_TRUE(current);
  EXPECT_TRUE(state().find_session(*current));
  std::size_t files = 0;
  for (const auto& r : replies) files += fs::exists(r["descriptorPath"].get<std::string>()) ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

// Inspect and the running broker read one clock: the connection is ready, becomes connected by a
// broker request with its capability, and is expired from the moment the broker refuses it.
TEST(ConnectionLifetime, ReadyConnectedExpiredByTheBrokersClock) {
  auto app = test::TestApp::create();
  auto& agents = app->state().get<ExternalAgentState>();
  std::atomic<std::uint64_t> clock_ms{1'800'000'000'000};
  agents.broker_tuning.clock = [&] { return clock_ms.load(); };
  ASSERT_TRUE(start_external_agent_broker(agents.shared_from_this(), *app));
  auto inspect = [&] {
    auto reply = app->call("inspect_external_agent_connection", Json::object());
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.value;
  };
  Json request = {
      {"projectId", "p1"},
      {"projectName", "Storyboard"},
      {"tools",
       Json::array(
           {{{"name", "canvas.read"}, {"description", "d"}, {"inputSchema", Json::object()}}})}};
  auto created = app->call("create_external_agent_connection", {{"request", request}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value["createdAt"], 1'800'000'000'000u);
  std::uint64_t expires_at = created.value["expiresAt"];
  EXPECT_EQ(expires_at, 1'800'000'000'000u + 12u * 3'600'000u);
  auto descriptor = parse_json(read_file(created.value["descriptorPath"].get<std::string>()));
  ASSERT_TRUE(descriptor);
  std::string line = dump_json(Json{{"action", "listTools"},
                                    {"sessionId", (*descriptor)["sessionId"]},
                                    {"token", (*descriptor)["capabilityToken"]}}) +
                     "\n";
  int port = agents.broker_address()->port;
  EXPECT_EQ(inspect()["status"], "ready");

  clock_ms = 1'800'000'000'000u + 5;
  EXPECT_TRUE(test::exchange_line(port, line).starts_with(R"({"ok":true)"));
  Json connected = inspect();
  EXPECT_EQ(connected["status"], "connected");
  EXPECT_EQ(connected["connectedAt"], 1'800'000'000'005u);

  clock_ms = expires_at - 1;
  EXPECT_EQ(inspect()["status"], "connected");
  clock_ms = expires_at;
  EXPECT_EQ(inspect()["status"], "expired");
  EXPECT_EQ(
      test::exchange_line(port, line),
      R"({"error":{"code":"invalid_capability","message":"The Canvas capability is invalid or expired."},"ok":false})"
      "\n");
  EXPECT_EQ(inspect()["lastActivityAt"], 1'800'000'000'005u);
}

}  // namespace
}  // namespace velmora::agent
