// The Canvas broker's request line, sent over loopback to the running broker of the application
// as an agent's tool sends it. In the input, "@session" and "@token" stand for the id and the
// capability token of a registered session with one tool, so that requests get past the
// capability check. A tool call waits 1 ms for its approval. Every answer is empty or one line of
// JSON. Each request ends with the caller ending its sending side, and such a caller still gets
// its answer: a plain tool call comes back with its approval time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/executor.hpp"
#include "base/managed_state.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "commands/external_agent/session/session_io.hpp"
#include "support/fuzz_app.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

namespace {

// libFuzzer's timers interrupt blocking calls (EINTR); an interrupted connect goes on by itself,
// so it is waited for and its outcome read.
bool connected(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  pollfd writable{fd, POLLOUT, 0};
  while (::poll(&writable, 1, 5000) < 0)
    if (errno != EINTR) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  errno = error;
  return error == 0;
}

std::string send_request(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (fd < 0 || !connected(fd, address))
    velmora::fuzz::fail("cannot reach the broker", std::strerror(errno));
  for (std::size_t done = 0; done < request.size();) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the broker stopped reading (an oversized line)
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) reply.append(buffer, n);
  ::close(fd);
  return reply;
}

struct Broker {
  int port = 0;
  std::string session_id, token;
};

const Broker& broker() {
  using namespace velmora;
  static Broker* started = [] {
    auto& app = fuzz::FuzzApp::get();
    auto state = app.state().find<ExternalAgentState>();
    fuzz::check(state != nullptr, "no agent state");
    state->broker_tuning.approval_wait = std::chrono::milliseconds(1);
    state->broker_tuning.request_read_limit = std::chrono::seconds(2);
    auto launched = start_external_agent_broker(state, app);
    fuzz::check(launched.has_value(), "the broker does not start");
    agent::ExternalAgentSessionInit init;
    init.tools = {
        agent::ExternalAgentToolDefinition{"canvas.read", "d", Json{{"type", "object"}}, true}};
    auto session = agent::new_external_agent_session(
        std::move(init), state->broker_address()->to_string(), app.executor().io().get_executor());
    state->register_session(session);
    auto* b = new Broker{state->broker_address()->port, session->id, session->capability_token};
    Json call = {{"sessionId", b->session_id},
                 {"token", b->token},
                 {"action", "callTool"},
                 {"name", "canvas.read"}};
    std::string reply = send_request(b->port, dump_json(call) + "\n");
    fuzz::check(reply.find("\"approval_timeout\"") != std::string::npos,
                "a tool call does not reach its approval", reply);
    return b;
  }();
  return *started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const Broker& b = broker();
  std::string request = fuzz::replace_all(fuzz::as_text(data, size), "@session", b.session_id);
  request = fuzz::replace_all(request, "@token", b.token);
  std::string reply = send_request(b.port, request);
  if (reply.empty()) return 0;
  fuzz::check(reply.ends_with('\n') && reply.find('\n') == reply.size() - 1,
              "the answer is not one line", reply);
  fuzz::check(parse_json(reply).has_value(), "the answer is not JSON", reply);
  return 0;
}
