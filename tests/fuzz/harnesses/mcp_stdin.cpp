// The MCP bridge's standard input: JSON-RPC messages, one per line, served one at a time until
// the input ends. The broker it would forward tool requests to is a loopback port where nothing
// listens. Every line written back is one JSON-RPC 2.0 message.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "commands/external_agent/broker/mcp_server.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  int input = fuzz::pipe_holding(fuzz::as_text(data, size));
  if (input < 0) return 0;
  fuzz::MemoryFile output("");
  std::ifstream written_to(output.path(), std::ios::binary);
  agent::McpBridgeConfig config{"127.0.0.1:9", "token", "session"};
  (void)agent::serve_mcp_stdio(config, input, output.fd());
  ::close(input);

  std::string replies((std::istreambuf_iterator<char>(written_to)),
                      std::istreambuf_iterator<char>());
  std::string_view rest = replies;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    fuzz::check(end != std::string_view::npos, "a reply without its line end");
    auto reply = parse_json(rest.substr(0, end));
    fuzz::check(reply && reply->is_object() && reply->value("jsonrpc", "") == "2.0",
                "a reply that is not a JSON-RPC message", rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return 0;
}
