/*
 * Drives a running Canvas broker over real loopback sockets and compares its replies, events and
 * session counters with exact expected values. Rig starts the broker inside a test application,
 * registers sessions and builds request lines carrying a session's id and token. A listTools
 * request is answered at once, while an accepted callTool is held: the broker emits a
 * toolRequested event, and the reply comes when the test resolves, denies or drops the call, or a
 * deadline passes. Calls that must wait therefore run on background threads or raw sockets, and
 * they have to be ended before the Rig goes away.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.hpp"
#include "commands/external_agent/agent_state/close.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/broker/canvas_broker.hpp"
#include "commands/external_agent/broker/pending_calls.hpp"
#include "commands/external_agent/broker/tuning.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/loopback_line.hpp"
#include "support/proc_probe.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;

// The description "d" and the bare object schema reappear verbatim in the expected listTools
// replies, so changing them here breaks those comparisons. The approval flag is what the listing
// reports as requiresApproval.
ExternalAgentToolDefinition tool(std::string name, bool approval = true) {
  return ExternalAgentToolDefinition{std::move(name), "d", Json{{"type", "object"}}, approval};
}

// A started broker in a test application, with sessions registered on it.
struct Rig {
  // The tuning is stored in the agent state before the broker starts, so the broker runs with it
  // from its first connection. A clock supplied by the test is kept; otherwise the one below is
  // installed.
  explicit Rig(BrokerTuning tuning = {}) : app(test::TestApp::create()) {
    agents = &app->state().get<ExternalAgentState>();
    if (!tuning.clock)
      tuning.clock = [this] {
        // Zero means that no time has been set, and real time is used. A test that stores 5000
        // makes the broker see exactly 5000 ms until it stores another value.
        auto set = clock_ms.load();
        return set ? set : now_unix_millis();
      };
    agents->broker_tuning = std::move(tuning);
    auto started = start_external_agent_broker(agents->shared_from_this(), *app);
    EXPECT_TRUE(started) << started.error();
    port = agents->broker_address()->port;
  }
  // Calls still waiting are denied first, because their background senders block until a reply
  // arrives. Waiting on the futures before the denials would hang until the approval deadline. The
  // futures must finish here, since their threads use this Rig.
  ~Rig() {
    for (const auto& s : agents->sessions())
      deny_session_tool_calls(agents->pending_tool_calls(), s->id);
    for (auto& f : waiting) f.wait();
  }

  // Creates and registers a session whose manifest is the given tools. The broker must already be
  // running, because its address goes into the session. An empty list is valid and gives a session
  // that lists no tools.
  std::shared_ptr<ExternalAgentSession> add(std::vector<ExternalAgentToolDefinition> tools,
                                            bool connection = false) {
    ExternalAgentSessionInit init;
    init.tools = std::move(tools);
    init.is_connection = connection;
    auto s = new_external_agent_session(std::move(init), agents->broker_address()->to_string(),
                                        app->executor().io().get_executor());
    agents->register_session(s);
    return s;
  }

  // The id and token overwrite fields of the same name, so a test that needs a wrong credential
  // has to build its line by hand. The closing line feed ends the request.
  static std::string request(const ExternalAgentSession& s, Json fields) {
    fields["sessionId"] = s.id;
    fields["token"] = s.capability_token;
    return dump_json(fields) + "\n";
  }
  std::string send(const std::string& line) { return test::exchange_line(port, line); }

  // Sends a callTool in the background and waits for its toolRequested event; the call id.
  std::string start_call(const ExternalAgentSession& s, std::string name, Json input,
                         std::shared_future<std::string>* reply = nullptr) {
    // The count is taken before the request is sent, so that the wait further down is for one more
    // event than existed. With 2 earlier events it waits for the third.
    std::size_t before = requested().size();
    auto line = request(s, {{"action", "callTool"}, {"name", name}, {"input", input}});
    // The thread gets its own copy of the line, because it outlives this function. The shared
    // future lets both the waiting list and the caller's reply refer to the same result.
    std::shared_future<std::string> f =
        std::async(std::launch::async, [this, line] { return send(line); }).share();
    waiting.push_back(f);
    if (reply) *reply = f;
    wait_for_requested(before + 1);
    auto events = requested();
    // The newest event is taken as this call's, which holds as long as calls are started one after
    // another. If no event came in time the id is empty, and a refused call ends up here too.
    return events.size() > before ? events.back()["toolCall"]["callId"].get<std::string>() : "";
  }
  // Filters the application's recorded events down to the agent payloads of one kind, in the order
  // they were recorded. The payloads are copies, so a later event does not change a list already
  // taken.
  std::vector<Json> kind(std::string_view k) const {
    std::vector<Json> out;
    for (const auto& e : app->events())
      if (e.name == "external-agent-event" && e.payload["kind"] == k) out.push_back(e.payload);
    return out;
  }
  std::vector<Json> requested() const { return kind("toolRequested"); }
  // Waits until `count` toolRequested events have been sent.
  void wait_for_requested(std::size_t count) const {
    // The outcome of the wait is dropped here, so a timeout shows up in the caller's own check of
    // the event count or id.
    test::eventually([&] { return requested().size() >= count; });
  }

  // Goes through the application's command and not straight to the pending calls, so the ownership
  // checks and error codes of that command are tested as well.
  test::Reply resolve(const ExternalAgentSession& s, const std::string& call_id, Json resolution) {
    return app->call(
        "external_agent_resolve_tool_call",
        {{"request", {{"sessionId", s.id}, {"callId", call_id}, {"resolution", resolution}}}});
  }

  std::shared_ptr<test::TestApp> app;
  // Points into the state owned by app and does not keep it alive.
  ExternalAgentState* agents = nullptr;
  int port = 0;
  // Atomic because the test thread writes it while the broker reads it through the clock function.
  std::atomic<std::uint64_t> clock_ms{0};
  // Replies of calls begun by start_call. The destructor waits for each of them, including those
  // whose caller never asked for the reply.
  std::vector<std::shared_future<std::string>> waiting;
};

// Connections to the broker that never send anything, as many as could be opened.
std::vector<process::UniqueFd> idle_connections(int port, int count) {
  std::vector<process::UniqueFd> idle;
  for (int i = 0; i < count; ++i) {
    auto fd = test::connect_loopback(port);
    if (!fd) break;
    idle.push_back(std::move(fd));
  }
  return idle;
}

// One reply, compared byte for byte, serves for each refused credential below, so a caller cannot
// tell an unknown session from a wrong token or a closed session.
const std::string kInvalidCapability =
    R"({"error":{"code":"invalid_capability","message":"The Canvas capability is invalid or expired."},"ok":false})"
    "\n";

TEST(CanvasBroker, RefusesEveryCapabilityThatIsNotExactlyValid) {
  Rig rig;
  auto s = rig.add({tool("canvas.read")});
  auto closed = rig.add({tool("canvas.read")});
  // The session stays registered and its token stays correct, so the closed mark alone has to
  // cause the refusal.
  closed->mark_closed();
  std::string last = s->capability_token;
  // Picks a replacement that is sure to differ: a final 0 becomes 1, and anything else becomes 0.
  // The length is unchanged, so the comparison has to reach the last character.
  last.back() = last.back() == '0' ? '1' : '0';
  const Json list = {{"action", "listTools"}};
  auto with = [&](std::string id, std::string token) {
    Json r = list;
    r["sessionId"] = id;
    r["token"] = token;
    return dump_json(r) + "\n";
  };
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"wrong token", with(s->id, "t")},
      {"last character differs", with(s->id, last)},
      {"token one shorter", with(s->id, s->capability_token.substr(1))},
      {"unknown session", with("nope", s->capability_token)},
      {"session id in other case",
       with(std::string(s->id).replace(0, 1, "X"), s->capability_token)},
      {"another session's token", with(s->id, closed->capability_token)},
      {"closed session", Rig::request(*closed, list)},
      {"not an object", "[1,2]\n"},
      {"session id a number",
       R"({"action":"listTools","sessionId":7,"token":")" + s->capability_token + "\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.send(c.line), kInvalidCapability) << c.what;
  // The refused requests named this session several times, yet none of them may count as activity.
  EXPECT_EQ(s->first_activity_at, 0u);

  // Expiry: valid one millisecond before expires_at, refused at it.
  rig.clock_ms = s->expires_at - 1;
  EXPECT_TRUE(rig.send(Rig::request(*s, list)).starts_with(R"({"ok":true)"));
  EXPECT_EQ(s->last_activity_at, s->expires_at - 1);
  rig.clock_ms = s->expires_at;
  EXPECT_EQ(rig.send(Rig::request(*s, list)), kInvalidCapability);
}

TEST(CanvasBroker, ReadsOneRequestLineByTheLineRules) {
  Rig rig;
  auto s = rig.add({tool("a")});
  const std::string ok =
      R"({"ok":true,"result":{"tools":[{"description":"d","inputSchema":{"type":"object"},"name":"a","requiresApproval":true}]}})"
      "\n";
  std::string line = Rig::request(*s, {{"action", "listTools"}});
  // The line feed is removed so that each case can add its own ending, or none.
  line.pop_back();
  // Fills with spaces up to a total that includes the line feed. A 200-byte line padded to 262144
  // gets 261943 spaces, which JSON ignores. The total must exceed the line's length, or the
  // unsigned subtraction wraps.
  auto padded = [&](std::size_t total) {
    return line + std::string(total - line.size() - 1, ' ') + "\n";
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool end_sending;
    std::string reply;
  } cases[] = {
      {"a line of exactly the limit", padded(262144), false, ok},
      {"one byte over the limit", padded(262145), false, ""},
      {"a lone LF", "\n", false, ""},
      {"not JSON", "{\n", false, ""},
      {"UTF-16 byte-order mark", "\xFF\xFE" + line + "\n", false, ""},
      {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBF" + line + "\r\n", false, ok},
      {"no line end, then the end of sending", line, true, ok},
      {"nothing at all", "", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::exchange_line(rig.port, c.bytes, c.end_sending), c.reply) << c.what;
}

TEST(CanvasBroker, ListsToolsInByteOrderAndRefusesOtherActionsAndTools) {
  Rig rig;
  // Registered out of order on purpose. By byte value B (0x42) comes before a (0x61) and b (0x62),
  // so a sort that ignores case would fail the comparison below.
  auto s = rig.add({tool("b"), tool("a", false), tool("B")});
  auto empty = rig.add({});
  auto idle = rig.add({});
  EXPECT_EQ(
      rig.send(Rig::request(*s, {{"action", "listTools"}})),
      R"({"ok":true,"result":{"tools":[)"
      R"({"description":"d","inputSchema":{"type":"object"},"name":"B","requiresApproval":true},)"
      R"({"description":"d","inputSchema":{"type":"object"},"name":"a","requiresApproval":false},)"
      R"({"description":"d","inputSchema":{"type":"object"},"name":"b","requiresApproval":true}]}})"
      "\n");
  EXPECT_EQ(rig.send(Rig::request(*empty, {{"action", "listTools"}})),
            R"({"ok":true,"result":{"tools":[]}})"
            "\n");

  const std::string unsupported =
      R"({"error":{"code":"unsupported_action","message":"Unsupported Canvas broker action."},"ok":false})"
      "\n";
  // Action names are case-sensitive, and a missing action is refused in the same way. Both
  // requests have a valid capability, so they still count as activity: the first time stays at
  // 5000 while the last moves on to 6000.
  rig.clock_ms = 5000;
  EXPECT_EQ(rig.send(Rig::request(*idle, {{"action", "listtools"}})), unsupported);
  EXPECT_EQ(idle->first_activity_at, 5000u);
  rig.clock_ms = 6000;
  EXPECT_EQ(rig.send(Rig::request(*idle, Json::object())), unsupported);
  EXPECT_EQ(idle->first_activity_at, 5000u);
  EXPECT_EQ(idle->last_activity_at, 6000u);

  EXPECT_EQ(
      rig.send(Rig::request(*s, {{"action", "callTool"}, {"name", "A"}})),
      R"({"error":{"code":"tool_not_allowed","message":"The requested tool is not in this session's Canvas manifest."},"ok":false})"
      "\n");
  // A name outside the manifest is refused before the call is counted, unlike the refused input
  // below, which raises the count to 1.
  EXPECT_EQ(s->call_count, 0u);
  // An input the guards refuse: closed without a reply, counted, no call and no event.
  Json deep = 1;
  // Each pass wraps the value in one more array, so the number 1 ends up inside 17 of them.
  for (int i = 0; i < 17; ++i) deep = Json::array({deep});
  EXPECT_EQ(rig.send(Rig::request(*s, {{"action", "callTool"}, {"name", "a"}, {"input", deep}})),
            "");
  EXPECT_EQ(s->call_count, 1u);
  EXPECT_EQ(rig.agents->pending_tool_calls().size(), 0u);
  EXPECT_TRUE(rig.requested().empty());
}

TEST(CanvasBroker, ClosesPeersOutsideLoopbackUnreadAndKeepsAccepting) {
  // Declared before the Rig so that it outlives the broker, whose peer_address function holds a
  // reference to it. It is atomic because the broker may read it on another thread.
  std::atomic<bool> remote{true};
  BrokerTuning tuning;
  // Replaces the address the broker sees for a peer, which lets a loopback connection pass for one
  // from the local network. Once the flag is cleared the real address goes through.
  tuning.peer_address = [&](std::string ip) { return remote ? std::string("192.168.1.2") : ip; };
  Rig rig(std::move(tuning));
  auto s = rig.add({tool("a")});
  EXPECT_EQ(rig.send(Rig::request(*s, {{"action", "listTools"}})), "");
  EXPECT_EQ(s->first_activity_at, 0u);  // never read
  remote = false;
  EXPECT_TRUE(rig.send(Rig::request(*s, {{"action", "listTools"}})).starts_with(R"({"ok":true)"));
}

TEST(CanvasBroker, IdleConnectionsDoNotStopTheBroker) {
  BrokerTuning tuning;
  tuning.request_read_limit = 500ms;
  Rig rig(std::move(tuning));
  auto s = rig.add({tool("a")});
  // These peers never send a request line, so the read limit set above is what ends them. The
  // valid request must be answered while they are still around.
  auto idle = idle_connections(rig.port, 300);
  ASSERT_EQ(idle.size(), 300u);
  EXPECT_TRUE(rig.send(Rig::request(*s, {{"action", "listTools"}})).starts_with(R"({"ok":true)"));
  // The idle ones are closed by the broker without a reply.
  char c;
  // Blocks until the broker acts on the oldest connection. Zero is an orderly end of the stream; a
  // sent byte would give 1 and an error -1.
  EXPECT_EQ(::recv(idle.front().get(), &c, 1, 0), 0);
}

// The connections the broker accepts are closed on exec, like its listener: a program the
// application starts (an agent, the web view's helpers) holds none of them.
TEST(CanvasBroker, ItsSocketsAreClosedOnExec) {
  Rig rig;
  auto idle = idle_connections(rig.port, 2);
  ASSERT_EQ(idle.size(), 2u);
  // The accepts happen on the broker's thread: wait until both connections have been taken.
  std::vector<test::OpenDescriptor> broker;
  test::eventually(
      [&] {
        const auto sockets = test::tcp_sockets_on_port(rig.port);
        // The check may run several times before it holds, so the list is rebuilt on each pass;
        // otherwise descriptors from earlier passes would be counted again.
        broker.clear();
        for (auto& d : test::open_descriptors(::getpid()))
          if (sockets.contains(d.target)) broker.push_back(std::move(d));
        return broker.size() >= 3;
      });
  // The wait accepts three or more, while this demands exactly three. The client ends of the two
  // connections are open in this same process and must not be among them.
  ASSERT_EQ(broker.size(), 3u) << "the listener and both accepted connections";
  for (const auto& d : broker)
    EXPECT_TRUE(d.close_on_exec()) << "descriptor " << d.fd << " flags 0" << std::oct << d.flags;
}

// Neither a local process that holds idle connections without a token nor one session with many
// waiting calls keeps another session's request waiting.
TEST(CanvasBroker, NoPeerStarvesAnotherSession) {
  Rig rig;  // the product's limits: a 10-second read limit, 64 unread connections, 32 calls
  auto busy = rig.add({tool("t")});
  auto other = rig.add({tool("t")});
  auto idle = idle_connections(rig.port, 300);
  ASSERT_EQ(idle.size(), 300u);
  const std::size_t limit = kMaxWaitingCallsPerSession;
  std::vector<std::future<std::string>> calls;
  // Sends 8 calls more than one session may have waiting. With a limit of 32 that makes 40
  // requests, of which 32 stay pending and 8 are refused.
  for (std::size_t i = 0; i < limit + 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return rig.send(Rig::request(*busy, {{"action", "callTool"}, {"name", "t"}}));
    }));
  const std::string refused =
      R"({"error":{"code":"too_many_pending_calls","message":"Too many Canvas tool calls of this session are waiting for approval."},"ok":false})"
      "\n";
  // Counts finished calls by polling with a zero wait, which leaves the replies in their futures
  // for the check below.
  auto answered = [&] {
    std::size_t ready = 0;
    for (auto& call : calls) ready += call.wait_for(0s) == std::future_status::ready;
    return ready;
  };
  test::eventually(
      [&] { return answered() >= 8 && rig.agents->pending_tool_calls().size() >= limit; }, 20s,
      10ms);
  std::size_t refusals = 0;
  for (auto& call : calls)
    if (call.wait_for(0s) == std::future_status::ready) refusals += call.get() == refused;
  EXPECT_EQ(refusals, 8u);
  // The refused calls must not have pushed out calls already waiting, so the session holds exactly
  // the limit.
  EXPECT_EQ(rig.agents->pending_tool_calls().ids_of(busy->id).size(), limit);

  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      rig.send(Rig::request(*other, {{"action", "listTools"}})).starts_with(R"({"ok":true)"));
  // A request kept behind the idle connections would wait for the read limit to close them.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kMaxRequestReadTime / 2);
  // The oldest idle connections were closed to make room.
  char c;
  EXPECT_EQ(::recv(idle.front().get(), &c, 1, 0), 0);

  // Needed before the waits below. These futures are not in the Rig's list, and they are destroyed
  // before the Rig is, so without the denial they would block before its destructor could deny
  // anything.
  deny_session_tool_calls(rig.agents->pending_tool_calls(), busy->id);
  for (auto& call : calls)
    if (call.valid()) call.wait();
}

// ---- resolution ----

// A call whose agent stopped waiting (its connection closed) is taken out: nobody would receive
// its result, and resolving it says so.
TEST(ToolResolution, ACallWhoseAgentHasGoneIsRemoved) {
  Rig rig;
  auto s = rig.add({tool("t")});
  // A raw socket is used instead of start_call, so that the test can close the connection while
  // the call is pending.
  auto fd = test::connect_loopback(rig.port);
  ASSERT_TRUE(fd);
  std::string line = Rig::request(*s, {{"action", "callTool"}, {"name", "t"}});
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the test process.
  ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  rig.wait_for_requested(1);
  ASSERT_EQ(rig.requested().size(), 1u);
  std::string id = rig.requested()[0]["toolCall"]["callId"];
  EXPECT_TRUE(rig.agents->pending_tool_calls().contains(id));
  // Closes the agent's end without reading a reply. The broker notices on its own thread, hence
  // the polling that follows.
  fd.reset();
  EXPECT_TRUE(
      test::eventually([&] { return !rig.agents->pending_tool_calls().contains(id); }));
  // The id is still recognised after its removal: the owning session gets a specific message,
  // while the other session below gets the same permission error as for a live call.
  auto late = rig.resolve(*s, id, {{"outcome", "approved"}});
  ASSERT_FALSE(late.ok);
  EXPECT_EQ(late.value["code"], "session_not_found");
  EXPECT_EQ(late.value["message"], "The agent no longer waits for this tool call.");
  EXPECT_TRUE(rig.kind("toolResolved").empty());
  // Another session cannot learn of it either.
  auto stranger = rig.add({tool("t")});
  EXPECT_EQ(rig.resolve(*stranger, id, {{"outcome", "approved"}}).value["code"],
            "permission_denied");
}

// Ending the sending side after the request is a common way to end it: that caller still waits.
TEST(ToolResolution, ACallerThatEndsItsSendingSideReceivesItsResult) {
  Rig rig;
  auto s = rig.add({tool("t")});
  auto fd = test::connect_loopback(rig.port);
  ASSERT_TRUE(fd);
  std::string line = Rig::request(*s, {{"action", "callTool"}, {"name", "t"}});
  ASSERT_EQ(::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  // Closes the sending direction and leaves receiving open. The broker sees the end of the stream
  // here just as after a full close, and has to tell the two apart.
  ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
  // The broker answers the end of a waiting call's request with the reply's first byte: once it
  // has come, the broker has seen the end, and the call must still be waiting.
  char first = 0;
  // An early brace is possible because success and error replies alike begin with it, so it gives
  // away nothing about the outcome. It is consumed here and put back in front of the rest for the
  // final comparison.
  ASSERT_EQ(::recv(fd.get(), &first, 1, 0), 1) << "the broker dropped the caller";
  EXPECT_EQ(first, '{');
  rig.wait_for_requested(1);
  ASSERT_EQ(rig.requested().size(), 1u);
  std::string id = rig.requested()[0]["toolCall"]["callId"];
  EXPECT_TRUE(rig.agents->pending_tool_calls().contains(id));
  auto resolved = rig.resolve(*s, id, {{"outcome", "approved"}, {"result", {{"x", 1}}}});
  ASSERT_TRUE(resolved.ok) << resolved.value.dump();
  EXPECT_EQ(
      first + test::read_until_closed(fd),
      R"({"ok":true,"result":{"content":[{"text":"{\"x\":1}","type":"text"}],"isError":false,"structuredContent":{"ok":true,"receiptId":null,"result":{"x":1},"revision":null}}})"
      "\n");
}

TEST(ToolResolution, ApprovedDeniedAndErrorRepliesAndEvents) {
  Rig rig;
  // The tool is registered as needing no approval, yet its call waits for a resolution and its
  // event says requiresApproval is true, as the expected text below shows.
  auto s = rig.add({tool("canvas.update", false)}, true);
  struct Case {
    Json resolution;
    std::string reply;
    std::string data;
  } cases[] = {
      {{{"outcome", "approved"}, {"result", {{"x", 1}}}, {"revision", 7}, {"receiptId", "r"}},
       R"({"ok":true,"result":{"content":[{"text":"{\"x\":1}","type":"text"}],"isError":false,"structuredContent":{"ok":true,"receiptId":"r","result":{"x":1},"revision":7}}})",
       R"("outcome":"approved","receiptId":"r","revision":7})"},
      {{{"outcome", "denied"}},
       R"({"ok":true,"result":{"content":[{"text":"{\"error\":{\"code\":\"canvas_tool_denied\",\"message\":\"The application denied this Canvas operation.\"},\"ok\":false,\"receiptId\":null,\"revision\":null}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"canvas_tool_denied","message":"The application denied this Canvas operation."},"ok":false,"receiptId":null,"revision":null}}})",
       R"("outcome":"denied","receiptId":null,"revision":null})"},
      {{{"outcome", "error"}, {"errorCode", "node_missing"}, {"revision", 3}},
       R"({"ok":true,"result":{"content":[{"text":"{\"error\":{\"code\":\"node_missing\",\"message\":\"The Canvas operation failed.\"},\"ok\":false,\"receiptId\":null,\"revision\":3}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"node_missing","message":"The Canvas operation failed."},"ok":false,"receiptId":null,"revision":3}}})",
       R"("outcome":"error","receiptId":null,"revision":3})"},
  };
  for (const auto& c : cases) {
    std::shared_future<std::string> reply;
    // The input keys are given as b, a and expected as a, b, so the comparison also fixes their
    // order in the event.
    auto id = rig.start_call(*s, "canvas.update", {{"b", 2}, {"a", "x"}}, &reply);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(dump_json(rig.requested().back()),
              R"({"schemaVersion":1,"sessionId":")" + s->id +
                  R"(","runtime":"codex","turnId":"managed-)" + s->id +
                  R"(","kind":"toolRequested","message":null,"data":null,"toolCall":{"callId":")" +
                  id +
                  R"(","name":"canvas.update","input":{"a":"x","b":2},"requiresApproval":true}})");
    auto resolved = rig.resolve(*s, id, c.resolution);
    ASSERT_TRUE(resolved.ok) << resolved.value.dump();
    EXPECT_EQ(resolved.value, nullptr);
    EXPECT_EQ(reply.get(), c.reply + "\n");
    auto event = rig.kind("toolResolved").back();
    EXPECT_EQ(event["turnId"], "managed-" + s->id);
    // The generated id supplies the start of the object and the case supplies the rest, closing
    // brace included.
    EXPECT_EQ(dump_json(event["data"]), R"({"callId":")" + id + "\"," + c.data);
  }
  EXPECT_EQ(s->call_count, 3u);
}

TEST(ToolResolution, RefusalsLeaveTheCallPendingUntilItsOwnSessionResolvesIt) {
  Rig rig;
  auto a = rig.add({tool("t")});
  auto b = rig.add({tool("t")});
  std::shared_future<std::string> reply;
  auto id = rig.start_call(*a, "t", nullptr, &reply);
  auto error_of = [](const test::Reply& r) {
    return r.value["code"].get<std::string>() + ": " + r.value["message"].get<std::string>();
  };
  // Three refusals against one pending call: an outcome with the wrong capital letter, another
  // registered session, and a session that was never registered. Each has its own error, and none
  // may use up the call.
  EXPECT_EQ(error_of(rig.resolve(*a, id, {{"outcome", "Approved"}})),
            "invalid_request: Tool resolution outcome must be approved, denied, or error.");
  EXPECT_EQ(error_of(rig.resolve(*b, id, {{"outcome", "approved"}})),
            "permission_denied: Tool call does not belong to this session.");
  ExternalAgentSessionInit init;
  init.id = "unregistered";
  auto stranger = new_external_agent_session(std::move(init), "127.0.0.1:1",
                                             rig.app->executor().io().get_executor());
  EXPECT_EQ(error_of(rig.resolve(*stranger, id, {{"outcome", "approved"}})),
            "session_not_found: External Agent session not found.");
  EXPECT_TRUE(rig.agents->pending_tool_calls().contains(id));
  ASSERT_TRUE(rig.resolve(*a, id, {{"outcome", "approved"}}).ok);
  // An approval without a result is allowed, and the text part then holds the JSON word null.
  EXPECT_TRUE(reply.get().starts_with(R"({"ok":true,"result":{"content":[{"text":"null")"));
  // The first resolution used up the call, so repeating it fails and is marked as not worth
  // retrying.
  auto again = rig.resolve(*a, id, {{"outcome", "approved"}});
  EXPECT_EQ(error_of(again), "session_not_found: Tool call is no longer pending approval.");
  EXPECT_FALSE(again.value["retryable"].get<bool>());
}

TEST(ToolResolution, OversizedApprovedResultIsRefusedAndStaysPending) {
  Rig rig;
  auto s = rig.add({tool("t")});
  std::shared_future<std::string> reply;
  auto id = rig.start_call(*s, "t", nullptr, &reply);
  // About 200 KiB in texts short enough to pass the guards unchanged; the reply carries it twice.
  Json large = Json::array();
  // 13 texts of 16000 characters make 208000 bytes. The result goes into the reply once as text
  // and once as structured content, so about 416000 bytes would have to be sent.
  for (int i = 0; i < 13; ++i) large.push_back(std::string(16000, 'x'));
  auto big = rig.resolve(*s, id, {{"outcome", "approved"}, {"result", large}});
  ASSERT_FALSE(big.ok);
  EXPECT_EQ(big.value["code"], "invalid_request");
  EXPECT_EQ(big.value["message"], "Tool result exceeds the Canvas broker reply limit.");
  EXPECT_TRUE(rig.agents->pending_tool_calls().contains(id));
  EXPECT_TRUE(rig.kind("toolResolved").empty());
  // The refused attempt left the call open, so the same id can still be resolved with a result
  // that fits. Its text begins with an escaped quote because a string result is written as JSON.
  ASSERT_TRUE(
      rig.resolve(*s, id, {{"outcome", "approved"}, {"result", std::string(1024, 'x')}}).ok);
  EXPECT_TRUE(reply.get().starts_with(R"({"ok":true,"result":{"content":[{"text":"\"xxx)"));
}

TEST(ToolResolution, CloseDeadlineAndDroppedSenderEndTheWait) {
  BrokerTuning tuning;
  // Short enough for the test to sit out the deadline, while the call's event still has to arrive
  // before the id can be returned.
  tuning.approval_wait = 200ms;
  Rig rig(std::move(tuning));
  auto s = rig.add({tool("t")});

  std::shared_future<std::string> timed_out;
  auto id = rig.start_call(*s, "t", nullptr, &timed_out);
  // Blocks until the deadline passes, with nobody resolving the call. A timeout is a broker error
  // with ok false, unlike the session denial further down, which comes as a tool result.
  EXPECT_EQ(
      timed_out.get(),
      R"({"error":{"code":"approval_timeout","message":"The Canvas approval timed out."},"ok":false})"
      "\n");
  EXPECT_FALSE(rig.agents->pending_tool_calls().contains(id));
  EXPECT_EQ(rig.resolve(*s, id, {{"outcome", "approved"}}).value["message"],
            "Tool call is no longer pending approval.");

  // A second broker with the default approval wait, so that the 200 ms deadline cannot end these
  // calls first.
  Rig patient;
  auto p = patient.add({tool("t")});
  auto q = patient.add({tool("t")});
  std::shared_future<std::string> closing, kept, dropped;
  patient.start_call(*p, "t", nullptr, &closing);
  auto kept_id = patient.start_call(*q, "t", nullptr, &kept);
  // Denies the calls of one session only. The other session's call must stay pending, and the
  // Rig's destructor ends it later.
  deny_session_tool_calls(patient.agents->pending_tool_calls(), p->id);
  EXPECT_EQ(
      closing.get(),
      R"({"ok":true,"result":{"content":[{"text":"{\"error\":{\"code\":\"session_closed\",\"message\":\"The Canvas session closed before approval.\"},\"ok\":false,\"receiptId\":null,\"revision\":null}","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"session_closed","message":"The Canvas session closed before approval."},"ok":false,"receiptId":null,"revision":null}}})"
      "\n");
  EXPECT_TRUE(patient.agents->pending_tool_calls().contains(kept_id));
  // Denying the waiting calls did not close the session, so it can start another one.
  auto dropped_id = patient.start_call(*p, "t", nullptr, &dropped);
  patient.agents->pending_tool_calls().take(dropped_id);  // taken and let go without an answer
  EXPECT_EQ(
      dropped.get(),
      R"({"error":{"code":"session_closed","message":"The Canvas session closed before the tool call was resolved."},"ok":false})"
      "\n");
}

// Once the application's end begins no page answers: the calls that wait then, a connection's as
// well as a managed session's, are refused at once, and so is every call that arrives later. The
// connection stays registered and still lists its tools.
TEST(ToolResolution, TheApplicationsEndRefusesWaitingAndLaterCalls) {
  Rig rig;
  auto connection = rig.add({tool("t")}, true);
  auto managed = rig.add({tool("t")});
  std::shared_future<std::string> of_connection, of_managed;
  rig.start_call(*connection, "t", nullptr, &of_connection);
  rig.start_call(*managed, "t", nullptr, &of_managed);
  // Sets up the reaction to the application's end and has to come before the end begins. Both
  // calls are already pending by then, so they test the refusal of waiting calls.
  close_sessions_when_the_application_ends(rig.agents->shared_from_this(), *rig.app);
  rig.app->executor().settling().begin_end();

  const std::string closing =
      R"({"error":{"code":"application_closing","message":"The Canvas tool call was not performed: the application is closing and takes no new commands."},"ok":false})"
      "\n";
  EXPECT_EQ(of_connection.get(), closing);
  EXPECT_EQ(of_managed.get(), closing);
  EXPECT_EQ(rig.send(Rig::request(*connection, {{"action", "callTool"}, {"name", "t"}})), closing);
  // Still the two events from before the end: the late call was refused without being announced to
  // a page.
  EXPECT_EQ(rig.requested().size(), 2u);
  EXPECT_EQ(rig.agents->pending_tool_calls().size(), 0u);
  EXPECT_TRUE(
      rig.send(Rig::request(*connection, {{"action", "listTools"}})).starts_with(R"({"ok":true)"));
}

TEST(ToolResolution, ReplayResendsOnlyTheCurrentConnectionsCalls) {
  Rig rig;
  EXPECT_EQ(rig.app->call("replay_external_agent_pending_tool_calls").value, 0);
  auto connection = rig.add({tool("t")}, true);
  auto managed = rig.add({tool("t")});
  std::set<std::string> mine;
  // The loop number is sent as the input. The returned ids are collected so that they can be
  // matched with the replayed events.
  for (int i = 0; i < 3; ++i) mine.insert(rig.start_call(*connection, "t", i));
  for (int i = 0; i < 2; ++i) rig.start_call(*managed, "t", i);
  // Five calls are pending, but without a current connection none of them qualifies.
  EXPECT_EQ(rig.app->call("replay_external_agent_pending_tool_calls").value, 0);  // no connection
  rig.agents->set_current_connection(connection->id);
  auto before = rig.requested().size();
  EXPECT_EQ(rig.app->call("replay_external_agent_pending_tool_calls").value, 3);
  auto events = rig.requested();
  ASSERT_EQ(events.size(), before + 3);
  std::set<std::string> replayed;
  // Looks only at events added by the replay. Sets are compared because the order of the replayed
  // calls is not part of the check; the count above rules out duplicates.
  for (std::size_t i = before; i < events.size(); ++i)
    replayed.insert(events[i]["toolCall"]["callId"].get<std::string>());
  EXPECT_EQ(replayed, mine);
  // Replaying announces calls again without taking them out, so the 3 of the connection and the 2
  // of the managed session are all still waiting.
  EXPECT_EQ(rig.agents->pending_tool_calls().size(), 5u);
}

}  // namespace
}  // namespace velmora::agent
