#include "commands/external_agent/broker/mcp_server.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/app_handle.hpp"
#include "commands/external_agent/protocol/jsonl_blocking.hpp"
#include "commands/external_agent/protocol/limits.hpp"
#include "platform/process/process_tree.hpp"
#include "util/json_member.hpp"

namespace velmora::agent {
namespace {

Json server_description(const Json& message) {
  Json version = kDefaultMcpProtocolVersion;
  if (const Json* params = json_member(message, "params"))
    if (const Json* asked = json_member(*params, "protocolVersion"); asked && asked->is_string())
      version = *asked;
  Json tools = Json::object();
  tools["listChanged"] = false;
  Json capabilities = Json::object();
  capabilities["tools"] = std::move(tools);
  Json info = Json::object();
  info["name"] = "velmora";
  info["version"] = "1.0.0";
  Json out = Json::object();
  out["capabilities"] = std::move(capabilities);
  out["protocolVersion"] = std::move(version);
  out["serverInfo"] = std::move(info);
  return out;
}

Json tool_call_request(const Json& message) {
  Json name = "";
  Json input = Json::object();
  if (const Json* params = json_member(message, "params")) {
    if (const Json* given = json_member(*params, "name"); given && given->is_string())
      name = *given;
    if (const Json* given = json_member(*params, "arguments")) input = *given;
  }
  Json request = Json::object();
  request["action"] = "callTool";
  request["input"] = std::move(input);
  request["name"] = std::move(name);
  return request;
}

// What the bridge has learnt of the application from the broker's answers.
struct BrokerNews {
  // The broker has refused a request because the application is closing.
  bool closing = false;
};

// The broker road failed without an answer from the application.
bool unreachable(std::string_view failure) {
  return failure.starts_with("broker connection failed: ") ||
         failure == "broker closed without a response" ||
         failure.starts_with("Failed to read Agent output: ");
}

// A failure's text for the agent: once the application has said that it is closing, a broker
// that can no longer be reached has gone with it, and the agent is told so along with the cause.
std::string failure_text(std::string failure, BrokerNews& news) {
  if (failure.find(velmora::kClosingRefusal) != std::string::npos)
    news.closing = true;
  else if (news.closing && unreachable(failure))
    return "the application has closed and takes no new commands (" + failure + ")";
  return failure;
}

// The reply to one message, or nothing.
std::optional<Json> handle_message(const McpBridgeConfig& config, const Json& message,
                                   BrokerNews& news) {
  std::optional<Json> id;
  if (const Json* given = json_member(message, "id")) id = *given;
  const Json* method_value = json_member(message, "method");
  std::string method =
      method_value && method_value->is_string() ? method_value->get<std::string>() : std::string();
  bool known = method_value && method_value->is_string();

  if (known && (method == "tools/list" || method == "tools/call")) {
    bool list = method == "tools/list";
    Json request = list ? Json{{"action", "listTools"}} : tool_call_request(message);
    auto outcome = call_agent_broker(config, std::move(request));
    std::string failure = outcome ? std::string() : failure_text(outcome.error(), news);
    if (!id) return std::nullopt;
    if (outcome) return jsonrpc_result(*id, std::move(*outcome));
    return jsonrpc_error(*id, list ? -32001 : -32002, failure);
  }
  if (known && (method == "notifications/initialized" || method == "notifications/cancelled"))
    return std::nullopt;
  if (!id) return std::nullopt;
  if (known && method == "initialize") return jsonrpc_result(*id, server_description(message));
  if (known && method == "ping") return jsonrpc_result(*id, Json::object());
  return jsonrpc_error(*id, -32601, "Method not found");
}

std::expected<void, std::string> write_line(int fd, const Json& reply) {
  std::string line = dump_json(sort_keys(reply));
  line.push_back('\n');
  return write_fully(fd, line);
}

}  // namespace

Json jsonrpc_result(Json id, Json result) {
  Json reply = Json::object();
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

Json jsonrpc_error(Json id, std::int64_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json reply = Json::object();
  reply["error"] = std::move(error);
  reply["id"] = std::move(id);
  reply["jsonrpc"] = "2.0";
  return reply;
}

std::expected<void, std::string> serve_mcp_stdio(const McpBridgeConfig& config, int input_fd,
                                                 int output_fd) {
  BlockingJsonlReader reader(input_fd, kInputBufferBytes);
  BrokerNews news;
  for (;;) {
    auto record = reader.read_record();
    if (!record) return std::unexpected(record.error().message);
    if (!*record) return {};
    if ((*record)->empty()) continue;
    std::optional<Json> reply;
    if (auto message = parse_json_text(**record); !message)
      reply = jsonrpc_error(nullptr, -32700, "Parse error");
    else
      reply = handle_message(config, *message, news);
    if (reply)
      if (auto written = write_line(output_fd, *reply); !written) return written;
  }
}

}  // namespace velmora::agent
