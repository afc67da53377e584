// The bridge's reading of a broker's reply: a loopback listener of this process takes the
// bridge's request line and answers with the input's bytes, then closes. The reply is sent once
// whole and once in small pieces, and both readings must give the same outcome, as the bridge
// reads whatever pieces the socket hands it. The request the bridge wrote is one JSON line that
// carries its token and session, and a failed call says why (unless the broker's own message was
// empty, which is passed on).
//
// The first byte chooses the size of the pieces (1 to 64 bytes); the rest is the reply.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "commands/external_agent/broker/client.hpp"
#include "support/broker_reply.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora;

// Answers one connection at a time with the reply it was given; keeps the request line it read.
class ReplyingBroker {
 public:
  int port() const { return listener_.port; }

  // Serves the next connection in a thread of its own while `call` runs; the request line read.
  template <class Call>
  std::string serve(std::string_view reply, std::size_t piece, Call call) {
    std::string request;
    std::thread server([&] {
      int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      char c;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') request += c;
      for (std::size_t at = 0; at < reply.size();) {
        std::size_t n = std::min(piece, reply.size() - at);
        ssize_t sent = ::send(fd, reply.data() + at, n, MSG_NOSIGNAL);
        if (sent <= 0) break;  // the bridge stopped reading: its line is over the cap
        at += static_cast<std::size_t>(sent);
      }
      ::close(fd);
    });
    call();
    server.join();
    return request;
  }

 private:
  const fuzz::LoopbackListener listener_ = fuzz::listen_on_loopback(4);
};

struct Outcome {
  bool ok = false;
  std::string text;  // the result as JSON, or the error
  bool operator==(const Outcome&) const = default;
};

Outcome ask(ReplyingBroker& broker, std::string_view reply, std::size_t piece) {
  agent::McpBridgeConfig config{"127.0.0.1:" + std::to_string(broker.port()), "capability-9f",
                                "session-4"};
  Outcome outcome;
  std::string request = broker.serve(reply, piece, [&] {
    auto answer = agent::call_agent_broker(config, Json{{"action", "listTools"}});
    outcome.ok = answer.has_value();
    outcome.text = answer ? dump_json(*answer) : answer.error();
  });
  auto sent = parse_json(request);
  fuzz::check(sent && sent->is_object() && sent->value("token", "") == config.capability_token &&
                  sent->value("sessionId", "") == config.session_id &&
                  sent->value("action", "") == "listTools",
              "the bridge wrote another request", request);
  fuzz::check(outcome.ok || !outcome.text.empty() || fuzz::refuses_with_empty_message(reply),
              "a failed call gives no reason");
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ReplyingBroker broker;
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::size_t piece = 1 + input.byte() % 64;
  const std::string_view reply = input.rest();
  Outcome whole = ask(broker, reply, reply.size() + 1);
  Outcome pieces = ask(broker, reply, piece);
  fuzz::check(whole == pieces, "the reply in pieces reads otherwise",
              whole.text + " / " + pieces.text);
  return 0;
}
