#pragma once
// HTTP/1.1 on 127.0.0.1 for the shell's loopback servers: the headless shell's page and command
// surface, and the window's media endpoint. The transport accepts connections, reads and bounds
// each request (its head within a deadline and a size cap, its body within a size limit, a bound
// on the bodies held at once, a stall timer and a minimum rate), keeps connections alive, and
// writes replies, file bodies and streams. What a request means is the handler's: it admits or
// refuses each head before any of the body is read, then serves the whole request.
//
// One I/O thread serves every connection without blocking: an idle kept-alive socket, an open
// stream or a request waiting for its reply holds no thread. File bodies are read on a small
// worker pool, which the handler may use as well.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/loopback_http/limits.hpp"
#include "shell/loopback_http/reply.hpp"
#include "shell/loopback_http/request.hpp"

namespace velmora::http1 {

struct ServerLimits {
  std::chrono::milliseconds header_deadline = kHeaderDeadline;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds body_stall_timeout = kBodyStallTimeout;
  std::chrono::milliseconds body_grace = kBodyGrace;
  std::uint64_t body_minimum_rate = kBodyMinimumRate;  // bytes per second
  std::chrono::milliseconds body_rate_start = kBodyRateStart;
  std::chrono::milliseconds body_rate_window = kBodyRateWindow;
  std::chrono::milliseconds stream_stall_timeout = kStreamStallTimeout;
  std::size_t max_unproven_connections = kMaxUnprovenConnections;
  std::size_t max_connections_awaiting_body = kMaxConnectionsAwaitingBody;
  // A longer body is refused (413) on its head alone.
  std::uint64_t max_request_body = 0;
  // Bytes of request bodies held at once, all connections together; a body that does not fit
  // beside those in flight is refused (503) before it is read.
  std::uint64_t max_bodies_in_flight = 0;
};

// The bytes of one request body counted against the bound of bodies in flight, until the last
// owner lets go.
class BodyReservation;

struct Request {
  RequestHead head;
  std::vector<std::uint8_t> body;
  // Held as long as the body's bytes are: they count against the bound until it is dropped.
  std::shared_ptr<BodyReservation> reservation;
};

class Connection;
class ServerState;

// Answers one request, from any thread. The first answer counts; a later one, or one after the
// connection has ended, goes nowhere.
class Responder {
 public:
  void reply(Reply reply) const;
  // Sends `fallback` after `after` unless an answer comes first.
  void reply_by(std::chrono::milliseconds after, Reply fallback) const;
  // Answers with `stream`: the head of `head` (its status, type and fields; its body goes first),
  // then the stream's pieces, with `keep_alive` written whenever the stream has been silent for
  // its period.
  void stream(Reply head, std::shared_ptr<ReplyStream> stream, KeepAlive keep_alive) const;
  // Runs `job` on the transport's worker pool (reading files, parsing large bodies).
  void work(std::function<void()> job) const;

 private:
  friend class Connection;
  Responder(std::weak_ptr<ServerState> server, std::weak_ptr<Connection> connection,
            std::uint64_t request)
      : server_(std::move(server)), connection_(std::move(connection)), request_(request) {}
  std::weak_ptr<ServerState> server_;
  std::weak_ptr<Connection> connection_;
  std::uint64_t request_ = 0;
};

// What the requests mean. Called on the I/O thread: nothing here may block.
class Handler {
 public:
  virtual ~Handler() = default;
  // The request line has arrived, perhaps before the rest of the head. A reply refuses the
  // request at once; `proven` set true counts the connection as a client's already (the line
  // carries its secret), so it is not among the unproven connections that may be closed.
  virtual std::optional<Reply> admit_line(std::string_view method, std::string_view target,
                                          bool& proven);
  // The head has arrived and nothing of its body has been read. A reply refuses the request; it
  // is sent with "Connection: close" and the connection ends. `reply_fields` are added to every
  // answer to this request (a cookie, for example).
  virtual std::optional<Reply> admit(const RequestHead& head, Fields& reply_fields) = 0;
  // Called once a head is admitted: what it returns is kept until the request's answer has been
  // written (or its connection has ended), through the arrival of the body and the handler's work.
  virtual std::shared_ptr<void> hold_admitted(const RequestHead& head);
  // The whole request, admitted: answer it through `responder`, now or later.
  virtual void serve(Request request, Responder responder) = 0;
  // The answer of a refusal the transport makes itself: a malformed head (400, 501, 505), a head
  // over the size cap (431), a malformed chunked body (400) or trailer section over the head's
  // size cap (431), a body over the limit (413) or one
  // that does not fit beside the bodies in flight (503). Plain text unless overridden.
  virtual Reply refusal(int status, std::string_view reason);
  // A file body could not be read to its end (`why`); its length was promised, so the
  // connection is closed.
  virtual void body_failed(std::string_view why);
};

class Server {
 public:
  // `handler` must outlive the server.
  explicit Server(Handler& handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:<port> (0: a free port chosen by the system); the bound port, or an error.
  // The first bind of the process raises its soft limit of open files to the hard limit.
  std::expected<int, std::string> bind(int port);
  void start();
  // Ends every connection and stream and joins the server's threads. Idempotent.
  void stop();
  int port() const;

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace velmora::http1
