// The bridge executable between the MCP SDK's own client (Node) and the broker of a running
// application: the client lists the tools and calls one, the test answers the call as the
// interface would, and the client receives the approved result.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/executor.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/broker/descriptor.hpp"
#include "commands/external_agent/broker/pending_calls.hpp"
#include "commands/external_agent/protocol/events.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "platform/process/process_tree.hpp"
#include "support/harness.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns whatever arrived before end of file, a read error or the deadline, so a caller cannot
// tell a timeout from a finished stream by the result alone.
std::string read_until_end(int fd, std::chrono::seconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // The wait is cut into slices of 100 ms so that the deadline is checked again while the child
    // is silent. A poll that fails is handled like one that timed out: the loop tries again until
    // the limit.
    if (::poll(&ready, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(McpSdkEndToEnd, ClientListsCallsAndReceivesTheApprovedResult) {
  fs::path script = fs::path(VELMORA_TEST_FIXTURES) / ".." / "e2e" / "mcp_sdk_client.mjs";
  ASSERT_TRUE(fs::exists(fs::path(VELMORA_TEST_FIXTURES) / ".." / "e2e" / "node_modules" /
                         "@modelcontextprotocol" / "sdk"))
      << "run scripts/setup (npm ci in tests/e2e)";
  auto app = test::TestApp::create();
  auto& agents = app->state().get<ExternalAgentState>();
  // The broker has to run before the session is made, as the session takes the broker's address,
  // which is dereferenced below without a check.
  ASSERT_TRUE(start_external_agent_broker(agents.shared_from_this(), *app));
  ExternalAgentSessionInit init;
  init.is_connection = true;
  // Listed here with canvas.update first; the client's output is compared further down with
  // canvas.read first.
  init.tools = {{"canvas.update", "Updates a node",
                 Json::parse(R"({"type":"object","properties":{"id":{"type":"string"}}})"), true},
                {"canvas.read", "Reads the canvas", Json::parse(R"({"type":"object"})"), true}};
  auto session = new_external_agent_session(std::move(init), agents.broker_address()->to_string(),
                                            app->executor().io().get_executor());
  agents.register_session(session);
  // The descriptor file carries the broker's address, the session's token, its id and its expiry.
  // Its path is the only one of these things the client process is given on its command line.
  auto descriptor =
      write_connection_descriptor(app->root() / "connections", session->id,
                                  {1, session->broker_environment.broker_address,
                                   session->capability_token, session->id, session->expires_at});
  ASSERT_TRUE(descriptor);

  process::ChildCommand command;
  command.program = "node";
  // The script gets the bridge executable, the descriptor, the tool's name and the tool's
  // arguments as JSON text, in this order.
  command.args = {script.string(), VELMORA_BINARY, descriptor->string(), "canvas.update",
                  R"({"id":"n1"})"};
  command.set_env("PATH", "/usr/local/bin:/usr/bin:/bin");
  command.set_env("HOME", app->root().string());
  command.stderr_mode = process::Stdio::Null;
  auto client = process::ProcessTree::spawn(command);
  ASSERT_TRUE(client) << client.error();
  auto out = client->take_stdout();

  std::string call_id;
  Json requested;
  // The client is waiting for its call to be answered, so the call's id has to be picked out of
  // the application's events while the client still runs. 600 rounds of 100 ms give it about 60
  // seconds to start and call.
  for (int i = 0; i < 600 && call_id.empty(); ++i) {
    for (const auto& e : app->events())
      if (e.payload["kind"] == "toolRequested") requested = e.payload;
    if (requested.is_object()) call_id = requested["toolCall"]["callId"];
    if (call_id.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(call_id.empty()) << read_until_end(out.get(), 1s);
  EXPECT_EQ(dump_json(requested["toolCall"]["input"]), R"({"id":"n1"})");
  // What the interface would send back; the result and the revision 4 must both reappear in the
  // client's output.
  Json resolution = {{"outcome", "approved"}, {"result", {{"nodeId", "n1"}}}, {"revision", 4}};
  Json request = {{"sessionId", session->id}, {"callId", call_id}, {"resolution", resolution}};
  auto resolved = app->call("external_agent_resolve_tool_call", {{"request", request}});
  ASSERT_TRUE(resolved.ok) << resolved.value.dump();

  // Output is drained before the wait: a child that fills a pipe nobody reads would block and not
  // exit.
  std::string lines = read_until_end(out.get(), 60s);
  auto status = client->wait();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << lines;
  EXPECT_NE(lines.find(R"({"server":{"name":"velmora","version":"1.0.0"}})"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"({"tools":["canvas.read","canvas.update"]})"), std::string::npos) << lines;
  // The approved result has to arrive twice, once as JSON text inside the content and once as
  // structured content. The resolution above names no receipt, so receiptId is null.
  EXPECT_NE(lines.find(R"({"called":{"content":[{"text":"{\"nodeId\":\"n1\"}","type":"text"}],)"
                       R"("isError":false,"structuredContent":{"ok":true,"receiptId":null,)"
                       R"("result":{"nodeId":"n1"},"revision":4}}})"),
            std::string::npos)
      << lines;
  EXPECT_EQ(session->call_count, 1u);
  EXPECT_NE(session->first_activity_at, 0u);
}

}  // namespace
}  // namespace velmora::agent
