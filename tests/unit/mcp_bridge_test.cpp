/*
 * Exercises the path from a connection descriptor on disk to tool calls answered over stdio, with
 * a scripted line server standing in for the broker. A descriptor and environment values supply an
 * address, token and session id; `call_agent_broker` turns these and an action into one JSON line
 * and reads one reply line; `serve_mcp_stdio` maps JSON-RPC lines onto such calls. Results are
 * flattened to strings or exact output bytes, so key order, error wording and line ends are part
 * of what the tests fix. The broker must be listening before its port goes into a config, and the
 * server's output is read back after it returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/external_agent/broker/client.hpp"
#include "commands/external_agent/broker/descriptor.hpp"
#include "commands/external_agent/broker/mcp_server.hpp"
#include "support/harness.hpp"
#include "support/loopback_line.hpp"
#include "support/scoped_env.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;

// The token `tok` and session id `sid` reappear in the request lines the tests expect, so changing
// them here means changing those strings too.
McpBridgeConfig config_for(int port) {
  return {"127.0.0.1:" + std::to_string(port), "tok", "sid"};
}

// The prefix keeps a success apart from a failure with the same text, and lets one string per
// table row cover both. A successful reply without a `result` member shows as `result null`.
std::string result_text(const std::expected<Json, std::string>& r) {
  return r ? "result " + dump_json(*r) : "error " + r.error();
}

// Success needs `ok` to be the boolean true: the string "true" is refused like false. A refusal
// without an error message gets the general wording, while a message that is present is passed on
// even when it is empty.
TEST(BrokerClient, ReadsTheBrokersReplyLine) {
  // For malformed JSON the expected text is taken from the parser itself, so the row checks that
  // its message is passed on unchanged and does not depend on the wording. In the size rows the
  // two quotes count as well: 278526 letters make 278528 bytes before the line end, which is read,
  // and 278529 is refused.
  struct Case {
    std::string reply;
    std::string outcome;
  } cases[] = {
      {"{\"ok\":true}\n", "result null"},
      {"{\"ok\":true,\"result\":{\"tools\":[]}}\n", R"(result {"tools":[]})"},
      {"{\"ok\":true,\"result\":7}", "result 7"},  // no line end, then the close
      {"{\"ok\":\"true\",\"result\":1}\n", "error Canvas broker rejected the request."},
      {"{\"ok\":false}\n", "error Canvas broker rejected the request."},
      {R"({"error":{"code":"invalid_capability","message":"The Canvas capability is invalid or expired."},"ok":false})"
       "\n",
       "error The Canvas capability is invalid or expired."},
      {"{\"error\":{\"message\":\"\"},\"ok\":false}\n", "error "},
      {"", "error broker closed without a response"},
      {"{oops\n", "error " + parse_json_text("{oops").error().message},
      {"\xFF\xFE{}\n", "error External Agent output must use UTF-8, not UTF-16."},
      // Every reply the broker may write fits; one byte more does not.
      {"\"" + std::string(278526, 'x') + "\"\n", "oversized-ok"},
      {"\"" + std::string(278527, 'x') + "\"\n",
       "error External Agent emitted an oversized JSONL record."},
  };
  for (const auto& c : cases) {
    // Each row gets its own server and port, so a reply that ends in a close cannot affect the
    // next row.
    test::LineServer broker([&](const std::string&) { return c.reply; });
    auto got = result_text(call_agent_broker(config_for(broker.port()), {{"action", "listTools"}}));
    // The largest reply is a bare JSON string, not an object with `ok`, so it still ends in an
    // error. Getting the rejection and not the size error shows that the whole line was read and
    // parsed. The output is cut to 80 characters to keep a failure message readable.
    if (c.outcome == "oversized-ok")
      EXPECT_TRUE(got.starts_with("error Canvas broker rejected")) << got.substr(0, 80);
    else
      EXPECT_EQ(got, c.outcome) << c.reply.substr(0, 40);
  }
}

// Two identical calls must give two identical lines. The sent line has its keys sorted, keeps the
// null inside `input`, and carries the session id from the config.
TEST(BrokerClient, SendsOneLinePerCallAndChecksTheAddressFirst) {
  test::LineServer broker([](const std::string&) { return std::string("{\"ok\":true}\n"); });
  auto config = config_for(broker.port());
  // The caller's own `token` is there to be overridden: the line that arrives holds `tok` from the
  // config, not `x`.
  Json call = {
      {"action", "callTool"}, {"name", "t"}, {"input", {{"b", 1}, {"a", nullptr}}}, {"token", "x"}};
  ASSERT_TRUE(call_agent_broker(config, call));
  ASSERT_TRUE(call_agent_broker(config, call));
  EXPECT_EQ(
      broker.received(),
      std::vector<std::string>(
          2,
          R"({"action":"callTool","input":{"a":null,"b":1},"name":"t","sessionId":"sid","token":"tok"})"
          "\n"));

  // The address is taken literally: a host name, a missing port or a leading space makes it
  // invalid, and an IPv4-mapped loopback address does not count as loopback. The last row passes
  // these checks and fails at the connect itself, where 111 is Linux's number for a refused
  // connection.
  for (auto [address, error] : std::vector<std::pair<std::string, std::string>>{
           {"localhost:4000", "invalid broker address"},
           {"127.0.0.1", "invalid broker address"},
           {" 127.0.0.1:4000", "invalid broker address"},
           {"192.168.1.2:4000", "broker address is not loopback"},
           {"[::ffff:127.0.0.1]:4000", "broker address is not loopback"},
           {"127.0.0.1:" + std::to_string(test::unused_loopback_port()),
            "broker connection failed: Connection refused (os error 111)"}}) {
    McpBridgeConfig bad{address, "tok", "sid"};
    EXPECT_EQ(result_text(call_agent_broker(bad, {{"action", "listTools"}})), "error " + error)
        << address;
  }
  // Still the two lines from the valid calls, so none of the refused addresses led to a request
  // here.
  EXPECT_EQ(broker.received().size(), 2u);
}

// Runs the server over a regular input file (as an agent may hand over) and collects its output.
struct Served {
  // Everything the server wrote, including replies sent before it stopped with an error.
  std::string output;
  // Holds a value when the input simply ran out, and the error text when a line made the server
  // stop.
  std::expected<void, std::string> outcome;
};
// The server runs to the end of the input inside this call, so a test sees the finished output and
// needs no thread or waiting. Both descriptors are opened and closed here.
Served serve(const McpBridgeConfig& config, const std::string& input) {
  test::TempDir dir;
  std::ofstream(dir.path() / "in", std::ios::binary) << input;
  int in = ::open((dir.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // The server runs while this object is being built; `output` starts empty and is filled in
  // below.
  Served served{"", serve_mcp_stdio(config, in, out)};
  ::close(in);
  ::close(out);
  // The output is opened again by path because `out` is write-only.
  std::ifstream file(dir.path() / "out", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  served.output = text.str();
  return served;
}

TEST(McpServer, AnswersTheHandshakeAndPassesToolsToTheBroker) {
  // The replies are chosen by searching the raw request text, which works because requests are
  // written without spaces between key and value. The empty-name test must come before the general
  // success reply, or the call without a name would succeed.
  test::LineServer broker([](const std::string& line) -> std::string {
    if (line.find("\"listTools\"") != std::string::npos)
      return "{\"ok\":true,\"result\":{\"tools\":[]}}\n";
    if (line.find("\"name\":\"\"") != std::string::npos)
      return R"({"error":{"code":"tool_not_allowed","message":"The requested tool is not in this session's Canvas manifest."},"ok":false})"
             "\n";
    return "{\"ok\":true,\"result\":{\"isError\":false}}\n";
  });
  // Blank lines, the bare array and the bare number get no reply, nor does a message without an
  // `id`, whereas `"id":null` is answered. The two `notifications/` methods stay silent even with
  // an id. A byte order mark in front of a line is skipped. Protocol version "2024-11-05" is
  // echoed, but the number 5 gets the default "2025-06-18". The last line has no line end and is
  // still served.
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "not json\n"
      "\r\n\n"
      "\xEF\xBB\xBF{\"id\":\"a\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-"
      "11-05\"}}\n"
      "{\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":5}}\n"
      "{\"id\":null,\"method\":\"ping\"}\n"
      "{\"method\":\"ping\"}\n"
      "{\"id\":3,\"method\":\"notifications/initialized\"}\n"
      "{\"id\":4,\"method\":\"notifications/cancelled\"}\n"
      "{\"id\":5,\"method\":\"resources/list\"}\n"
      "{\"id\":6,\"result\":{}}\n"
      "[1]\n"
      "7\n"
      "{\"id\":8,\"method\":\"tools/list\"}\n"
      "{\"id\":9,\"method\":\"tools/call\"}\n"
      "{\"method\":\"tools/call\",\"params\":{\"name\":\"t\",\"arguments\":null}}\n"
      "{\"id\":10,\"method\":\"tools/"
      "call\",\"params\":{\"name\":\"t\",\"arguments\":{\"z\":1,\"a\":2}}}";
  auto served = serve(config_for(broker.port()), input);
  ASSERT_TRUE(served.outcome) << served.outcome.error();
  // Replies follow input order with sorted keys. A message with an id but no method (6) is
  // answered as an unknown method, and the broker's own error code is replaced by -32002 while its
  // message is kept.
  EXPECT_EQ(
      served.output,
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
      "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{\"listChanged\":"
      "false}},"
      "\"protocolVersion\":\"2024-11-05\",\"serverInfo\":{\"name\":\"velmora\",\"version\":\"1.0."
      "0\"}}}\n"
      "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{\"listChanged\":"
      "false}},"
      "\"protocolVersion\":\"2025-06-18\",\"serverInfo\":{\"name\":\"velmora\",\"version\":\"1.0."
      "0\"}}}\n"
      "{\"id\":null,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
      "{\"error\":{\"code\":-32601,\"message\":\"Method not "
      "found\"},\"id\":5,\"jsonrpc\":\"2.0\"}\n"
      "{\"error\":{\"code\":-32601,\"message\":\"Method not "
      "found\"},\"id\":6,\"jsonrpc\":\"2.0\"}\n"
      "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[]}}\n"
      "{\"error\":{\"code\":-32002,\"message\":\"The requested tool is not in this session's "
      "Canvas "
      "manifest.\"},\"id\":9,\"jsonrpc\":\"2.0\"}\n"
      "{\"id\":10,\"jsonrpc\":\"2.0\",\"result\":{\"isError\":false}}\n");
  // Handshake and unknown methods never reach the broker. The call without an id does, although it
  // gets no reply. Missing params become an empty name and an empty object, while an explicit null
  // for the arguments stays null.
  EXPECT_EQ(broker.received(),
            (std::vector<std::string>{
                "{\"action\":\"listTools\",\"sessionId\":\"sid\",\"token\":\"tok\"}\n",
                "{\"action\":\"callTool\",\"input\":{},\"name\":\"\",\"sessionId\":\"sid\","
                "\"token\":\"tok\"}\n",
                "{\"action\":\"callTool\",\"input\":null,\"name\":\"t\",\"sessionId\":\"sid\","
                "\"token\":\"tok\"}\n",
                "{\"action\":\"callTool\",\"input\":{\"a\":2,\"z\":1},\"name\":\"t\",\"sessionId\":"
                "\"sid\","
                "\"token\":\"tok\"}\n"}));

  // A broker that cannot be reached is an error reply of each tool method, not the end.
  auto unreachable =
      serve({"localhost:1", "t", "s"},
            "{\"id\":1,\"method\":\"tools/list\"}\n{\"id\":2,\"method\":\"tools/call\"}\n");
  // The same failure carries -32001 for `tools/list` and -32002 for `tools/call`, and the second
  // request is still answered after the first has failed.
  EXPECT_EQ(unreachable.output,
            "{\"error\":{\"code\":-32001,\"message\":\"invalid broker "
            "address\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"
            "{\"error\":{\"code\":-32002,\"message\":\"invalid broker "
            "address\"},\"id\":2,\"jsonrpc\":\"2.0\"}\n");
}

// A broker that can no longer be reached after it has said that the application is closing has
// gone with the application, and the agent is told so; before that its failure is passed on as
// it came.
TEST(McpServer, TellsOfTheApplicationsEndOnceTheBrokerHasSaidSo) {
  const std::string refusal =
      R"({"error":{"code":"application_closing","message":"The Canvas tool call was not performed: the application is closing and takes no new commands."},"ok":false})"
      "\n";
  int calls = 0;
  // An empty reply makes the client report a close without a response. The count runs across the
  // whole session, so the order of the four requests below decides which one meets the refusal.
  test::LineServer broker([&](const std::string&) {
    // The first call meets a broker gone silent, the second its refusal, the rest silence again.
    return ++calls == 2 ? refusal : std::string();
  });
  std::string call = "{\"method\":\"tools/call\",\"id\":";
  auto served = serve(config_for(broker.port()), call + "1}\n" + call + "2}\n" + call +
                                                     "3}\n{\"method\":\"tools/list\",\"id\":4}\n");
  ASSERT_TRUE(served.outcome) << served.outcome.error();
  // Request 1 fails with the plain reason, 2 passes the refusal on, and 3 and 4 put the original
  // reason in brackets after the new wording. Request 4 is a `tools/list`, so what was learned
  // from a tool call holds for both methods. Those two literals use the delimiter `j` because
  // their text contains a bracket followed by a quote, which would end a plain raw string.
  EXPECT_EQ(
      served.output,
      R"({"error":{"code":-32002,"message":"broker closed without a response"},"id":1,"jsonrpc":"2.0"})"
      "\n"
      R"({"error":{"code":-32002,"message":"The Canvas tool call was not performed: the application is closing and takes no new commands."},"id":2,"jsonrpc":"2.0"})"
      "\n"
      R"j({"error":{"code":-32002,"message":"the application has closed and takes no new commands (broker closed without a response)"},"id":3,"jsonrpc":"2.0"})j"
      "\n"
      R"j({"error":{"code":-32001,"message":"the application has closed and takes no new commands (broker closed without a response)"},"id":4,"jsonrpc":"2.0"})j"
      "\n");
}

TEST(McpServer, EndsOnOversizedOrUtf16Lines) {
  // Nothing needs to listen at this address, since ping is answered without the broker.
  McpBridgeConfig config{"127.0.0.1:1", "t", "s"};
  std::string ping = "{\"id\":1,\"method\":\"ping\"}";
  // `total` counts the line end and must be at least the ping's length plus one, or the unsigned
  // subtraction wraps. For 262144 that is 24 bytes of ping, 262119 spaces and the line end.
  auto line_of = [&](std::size_t total) {
    return ping + std::string(total - ping.size() - 1, ' ') + "\n";
  };
  auto whole = serve(config, line_of(262144));
  ASSERT_TRUE(whole.outcome);
  EXPECT_EQ(whole.output, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  // One byte past the limit ends the session: the long line gets no reply, and neither does the
  // valid ping behind it.
  auto over = serve(config, line_of(262145) + ping + "\n");
  EXPECT_EQ(over.outcome.error(), "External Agent emitted an oversized JSONL record.");
  EXPECT_EQ(over.output, "");
  // The mark is on the second line, so the first ping's reply must already be in the output when
  // the server stops.
  auto utf16 = serve(config, ping + "\n\xFF\xFE" + ping + "\n");
  EXPECT_EQ(utf16.outcome.error(), "External Agent output must use UTF-8, not UTF-16.");
  EXPECT_EQ(utf16.output, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(ConnectionDescriptor, ChecksInOrder) {
  test::TempDir dir;
  // A fixed time passed to the reader keeps the expiry rows independent of the clock. An expiry of
  // 1000001 is still good, while 1000000, equal to now, has expired.
  const std::uint64_t now = 1'000'000;
  // Returns the path so that a table row can create its file in place.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return dir.path() / name;
  };
  // `version` and `expires` are pasted in as raw JSON, which lets rows supply a quoted number, a
  // negative or a fraction; `address` is put in quotes here.
  auto doc = [](std::string version, std::string address, std::string expires) {
    return "{\"schemaVersion\":" + version + ",\"brokerAddress\":\"" + address +
           "\",\"capabilityToken\":\"tok\",\"sessionId\":\"sid\",\"expiresAt\":" + expires + "}";
  };
  auto good = write("good.json", doc("1", "127.0.0.1:4000", "1000001"));
  fs::create_directory(dir.path() / "folder");
  // The link points to a valid descriptor, so its refusal is about the link itself and not the
  // content. The FIFO beside it has no writer, so a plain blocking open for reading would hang the
  // test.
  fs::create_symlink(good, dir.path() / "link.json");
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  std::string padded = doc("1", "127.0.0.1:4000", "1000001");
  // Trailing spaces are valid JSON, so padding to exactly 16384 bytes changes the size and nothing
  // else; the row with one more space is refused for its size.
  padded += std::string(16384 - padded.size(), ' ');
  // The files are written while the table is built, before the first read. Versions 0 and 2 are
  // unsupported, but 256 and a quoted 1 are malformed. A byte order mark is malformed here, unlike
  // on a server input line. Unknown members are ignored, repeats included, while a repeated known
  // member is malformed even with the same value. An array holding the values in field order is
  // accepted too.
  struct Case {
    fs::path path;
    std::string outcome;
  } cases[] = {
      {good, "ok 127.0.0.1:4000 tok sid"},
      {dir.path() / "missing.json", "Canvas MCP connection descriptor is unavailable"},
      {dir.path() / "folder", "Canvas MCP connection descriptor must be a regular file"},
      {dir.path() / "link.json", "Canvas MCP connection descriptor must be a regular file"},
      {dir.path() / "fifo", "Canvas MCP connection descriptor must be a regular file"},
      {write("16384.json", padded), "ok 127.0.0.1:4000 tok sid"},
      {write("16385.json", padded + " "), "Canvas MCP connection descriptor is too large"},
      {write("empty.json", ""), "Canvas MCP connection descriptor is malformed"},
      {write("trailing.json", doc("1", "127.0.0.1:4000", "1000001") + "x"),
       "Canvas MCP connection descriptor is malformed"},
      {write("bom.json", "\xEF\xBB\xBF" + doc("1", "127.0.0.1:4000", "1000001")),
       "Canvas MCP connection descriptor is malformed"},
      {write(
           "noexpiry.json",
           R"({"schemaVersion":1,"brokerAddress":"127.0.0.1:4000","capabilityToken":"t","sessionId":"s"})"),
       "Canvas MCP connection descriptor is malformed"},
      {write(
           "dup.json",
           R"({"schemaVersion":1,"brokerAddress":"127.0.0.1:4000","capabilityToken":"t","sessionId":"s","sessionId":"s","expiresAt":1000001})"),
       "Canvas MCP connection descriptor is malformed"},
      {write("v256.json", doc("256", "127.0.0.1:4000", "1000001")),
       "Canvas MCP connection descriptor is malformed"},
      {write("vtext.json", doc("\"1\"", "127.0.0.1:4000", "1000001")),
       "Canvas MCP connection descriptor is malformed"},
      {write("negative.json", doc("1", "127.0.0.1:4000", "-1")),
       "Canvas MCP connection descriptor is malformed"},
      {write("fraction.json", doc("1", "127.0.0.1:4000", "1000001.5")),
       "Canvas MCP connection descriptor is malformed"},
      {write("v0.json", doc("0", "127.0.0.1:4000", "1000001")),
       "Canvas MCP connection descriptor version is unsupported"},
      {write("v2.json", doc("2", "127.0.0.1:4000", "1000001")),
       "Canvas MCP connection descriptor version is unsupported"},
      {write("now.json", doc("1", "127.0.0.1:4000", "1000000")),
       "Canvas MCP connection descriptor has expired"},
      {write("host.json", doc("1", "localhost:4000", "1000001")),
       "Canvas MCP connection descriptor address is invalid"},
      {write("noport.json", doc("1", "127.0.0.1", "1000001")),
       "Canvas MCP connection descriptor address is invalid"},
      {write("remote.json", doc("1", "10.0.0.5:4000", "1000001")),
       "Canvas MCP connection descriptor address is not loopback"},
      {write("mapped.json", doc("1", "[::ffff:127.0.0.1]:4000", "1000001")),
       "Canvas MCP connection descriptor address is not loopback"},
      {write("v4.json", doc("1", "127.45.0.9:4000", "1000001")), "ok 127.45.0.9:4000 tok sid"},
      {write("v6.json", doc("1", "[::1]:4000", "1000001")), "ok [::1]:4000 tok sid"},
      {write("array.json", R"([1,"127.0.0.1:5","tok","sid",1000001])"), "ok 127.0.0.1:5 tok sid"},
      {write(
           "extra.json",
           R"({"x":[],"expiresAt":1000001,"sessionId":"sid","capabilityToken":"tok","brokerAddress":"127.0.0.1:5","schemaVersion":1})"),
       "ok 127.0.0.1:5 tok sid"},
      // Repeated names inside the ignored members are ignored with them.
      {write(
           "extra-twice.json",
           R"({"x":1,"x":2,"expiresAt":1000001,"sessionId":"sid","capabilityToken":"tok","brokerAddress":"127.0.0.1:5","schemaVersion":1})"),
       "ok 127.0.0.1:5 tok sid"},
      {write(
           "extra-inner-twice.json",
           R"({"x":{"k":1,"k":{"j":1,"j":2}},"expiresAt":1000001,"sessionId":"sid","capabilityToken":"tok","brokerAddress":"127.0.0.1:5","schemaVersion":1})"),
       "ok 127.0.0.1:5 tok sid"},
      {write(
           "dup-last.json",
           R"({"schemaVersion":1,"brokerAddress":"127.0.0.1:4000","capabilityToken":"t","sessionId":"s","expiresAt":1000001,"x":0,"expiresAt":1000001})"),
       "Canvas MCP connection descriptor is malformed"},
  };
  for (const auto& c : cases) {
    auto read = read_connection_descriptor(c.path, now);
    // The address is compared as text, so an accepted one such as `[::1]:4000` must come back in
    // the form it was written.
    std::string got =
        read ? "ok " + read->broker_address + " " + read->capability_token + " " + read->session_id
             : read.error();
    EXPECT_EQ(got, c.outcome) << c.path.filename();
  }
}

TEST(ConnectionDescriptor, IsWrittenOnceOwnerOnly) {
  test::TempDir dir;
  // Neither `a` nor the folder below it exists yet, so the write has to create both.
  fs::path folder = dir.path() / "a" / "external-agent-connections";
  ExternalAgentConnectionDescriptor d{1, "127.0.0.1:4000", std::string(64, 'a'), "c1",
                                      1765000000000};
  auto path = write_connection_descriptor(folder, "c1", d);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, folder / "canvas-mcp-c1.json");
  std::ifstream file(*path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // Members come in the descriptor's field order, not sorted as in the broker requests, and the
  // file has no final line end.
  EXPECT_EQ(text.str(),
            R"({"schemaVersion":1,"brokerAddress":"127.0.0.1:4000","capabilityToken":")" +
                std::string(64, 'a') + R"(","sessionId":"c1","expiresAt":1765000000000})");
  struct stat info {};
  ::stat(path->c_str(), &info);
  // The mask drops the file type bits, leaving the permissions. The token is stored in plain text,
  // so group and others must have no access to the file, nor to its folder below.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ::stat(folder.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Writing the same id again must fail and not replace the existing file. Error 17 is Linux's
  // number for a file that exists, and the failure is marked as retryable.
  auto again = write_connection_descriptor(folder, "c1", d);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, AgentErrorCode::ProcessError);
  EXPECT_EQ(again.error().message,
            "Failed to create the Canvas MCP descriptor: File exists (os error 17)");
  EXPECT_TRUE(again.error().retryable);
}

TEST(ConnectionDescriptor, RequiredEnvironmentValues) {
  test::ScopedEnv env;
  // A value of nothing but spaces counts as missing, with the same error as an unset one.
  env.set("QM_TEST_VALUE", "   ");
  EXPECT_EQ(read_required_env("QM_TEST_VALUE").error(),
            "missing required QM_TEST_VALUE environment value");
  env.set("QM_TEST_VALUE", " 127.0.0.1:1 ");
  // Surrounding spaces are returned untouched. The address check does not trim either, so a padded
  // address gets through here and is refused there.
  EXPECT_EQ(read_required_env("QM_TEST_VALUE").value(), " 127.0.0.1:1 ");
  env.set("QM_TEST_VALUE", std::nullopt);
  EXPECT_EQ(read_required_env("QM_TEST_VALUE").error(),
            "missing required QM_TEST_VALUE environment value");
}

}  // namespace
}  // namespace velmora::agent
