// The MCP bridge's standard input: JSON-RPC messages, one per line, served one at a time until
// the input ends, with the tool list and tool calls forwarded to a broker. The broker is a
// stand-in of this process on a loopback port: it reads each request line and answers with the
// next reply of the input, then closes (with no reply left it closes without one).
//
// The input: the bridge's standard input up to the first NUL byte, then the broker's replies, one
// per line; a last reply without a line end is sent without one.
//
// Every line written back is one JSON-RPC 2.0 message with an id and either a result or an error,
// whose code is an integer and whose message a text; a forwarded call that fails says why (the
// broker's own message is passed on, an empty one too). Every
// request the broker gets is one JSON line that carries the bridge's token and session and asks
// for the tool list or a named tool.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/external_agent/broker/mcp_server.hpp"
#include "support/broker_reply.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora;

// Serves one connection after the other on a thread of its own, for the life of the process.
class ScriptedBroker {
 public:
  ScriptedBroker() {
    std::thread([this] { serve(); }).detach();
  }

  int port() const { return listener_.port; }

  // The replies of the next connections; the requests read so far are forgotten.
  void script(std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
    requests_.clear();
  }

  // The request lines read since the script was set. The bridge waits for each reply, which is
  // sent after its request is kept, so once it has ended every request is here.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[16384];
      for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        if (request.find('\n') != std::string::npos) break;
      }
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        std::size_t served = requests_.size();
        requests_.push_back(request);
        if (served < replies_.size()) reply = replies_[served];
      }
      for (std::size_t at = 0; at < reply.size();) {
        ssize_t sent = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) break;  // the bridge stopped reading: the line is over its cap
        at += static_cast<std::size_t>(sent);
      }
      ::close(fd);
    }
  }

  const fuzz::LoopbackListener listener_ = fuzz::listen_on_loopback(4);
  std::mutex mutex_;
  std::vector<std::string> replies_;
  std::vector<std::string> requests_;
};

ScriptedBroker& broker() {
  static ScriptedBroker* made = new ScriptedBroker();
  return *made;
}

std::vector<std::string> replies_of(std::string_view text) {
  std::vector<std::string> replies;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    replies.emplace_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return replies;
}

void check_reply(std::string_view line, bool empty_message_allowed) {
  auto reply = parse_json(line);
  fuzz::check(
      reply && reply->is_object() && reply->value("jsonrpc", "") == "2.0" && reply->contains("id"),
      "a reply that is not a JSON-RPC message", line);
  fuzz::check(reply->contains("result") != reply->contains("error"),
              "a reply without exactly one of result and error", line);
  if (!reply->contains("error")) return;
  const Json& error = (*reply)["error"];
  fuzz::check(error.is_object() && error.contains("code") && error["code"].is_number_integer() &&
                  error.contains("message") && error["message"].is_string(),
              "an error without its code and message", line);
  const auto code = error["code"].get<std::int64_t>();
  if ((code == -32001 || code == -32002) && !empty_message_allowed)
    fuzz::check(!error["message"].get_ref<const std::string&>().empty(),
                "a failed broker call gives no reason", line);
}

void check_request(std::string_view line, const agent::McpBridgeConfig& config) {
  fuzz::check(line.ends_with('\n') && line.find('\n') == line.size() - 1,
              "a broker request that is not one line", line.substr(0, 200));
  auto request = parse_json(line.substr(0, line.size() - 1));
  fuzz::check(request && request->is_object() &&
                  request->value("token", "") == config.capability_token &&
                  request->value("sessionId", "") == config.session_id,
              "a broker request without the bridge's token and session", line.substr(0, 200));
  const std::string action = request->value("action", "");
  fuzz::check(
      action == "listTools" || (action == "callTool" && request->contains("name") &&
                                (*request)["name"].is_string() && request->contains("input")),
      "a broker request for neither the tool list nor a named tool", line.substr(0, 200));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ScriptedBroker& peer = broker();
  const std::string_view text = fuzz::as_text(data, size);
  const auto split = text.find('\0');
  const std::string_view stdin_bytes = text.substr(0, split);
  auto script = split == std::string_view::npos ? std::vector<std::string>{}
                                                : replies_of(text.substr(split + 1));
  const bool empty_message_allowed =
      std::any_of(script.begin(), script.end(), fuzz::refuses_with_empty_message);
  peer.script(std::move(script));

  int input = fuzz::pipe_holding(stdin_bytes);
  if (input < 0) return 0;
  fuzz::MemoryFile output("");
  std::ifstream written_to(output.path(), std::ios::binary);
  agent::McpBridgeConfig config{"127.0.0.1:" + std::to_string(peer.port()), "capability-3e",
                                "session-7"};
  (void)agent::serve_mcp_stdio(config, input, output.fd());
  ::close(input);

  std::string replies((std::istreambuf_iterator<char>(written_to)),
                      std::istreambuf_iterator<char>());
  std::string_view rest = replies;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    fuzz::check(end != std::string_view::npos, "a reply without its line end");
    check_reply(rest.substr(0, end), empty_message_allowed);
    rest.remove_prefix(end + 1);
  }
  for (const auto& request : peer.requests()) check_request(request, config);
  return 0;
}
