#pragma once
// The transport's inside (Asio), for its own files only: the server's state and one connection.
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <deque>
#include <list>
#include <thread>
#include <unordered_set>

#include "network/loopback_accept_loop.hpp"
#include "shell/loopback_http/limits.hpp"
#include "shell/loopback_http/server.hpp"

namespace velmora::http1 {

using tcp = asio::ip::tcp;

class BodyReservation {
 public:
  // The reservation of `bytes` more, or nothing when they do not fit below `bound`.
  static std::shared_ptr<BodyReservation> take(
      const std::shared_ptr<std::atomic<std::uint64_t>>& used, std::uint64_t bytes,
      std::uint64_t bound);
  ~BodyReservation() { used_->fetch_sub(bytes_); }
  // Counts `more` bytes as well; false (and nothing counted) when they do not fit below `bound`.
  bool grow(std::uint64_t more, std::uint64_t bound);

 private:
  BodyReservation(std::shared_ptr<std::atomic<std::uint64_t>> used, std::uint64_t bytes)
      : used_(std::move(used)), bytes_(bytes) {}
  std::shared_ptr<std::atomic<std::uint64_t>> used_;
  std::uint64_t bytes_;
};

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  ServerState(Handler& handler, ServerLimits limits);

  // Closes the oldest connection whose admitted head waits for its body; false when none is left.
  bool close_oldest_awaiting_body();

  Handler& handler;
  const ServerLimits limits;
  std::shared_ptr<std::atomic<std::uint64_t>> bodies_in_flight =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unordered_set<Connection*> connections;  // I/O thread only
  // The connections that have not shown an admitted request.
  std::shared_ptr<net::UnprovenConnections> unproven;
  std::list<Connection*> awaiting_body;  // I/O thread only, oldest first
  int port = 0;

  // Destroyed first: queued handlers (and the connections they hold) go before the members above.
  asio::thread_pool workers{kWorkerThreads};
  asio::io_context io{1};
  std::shared_ptr<net::LoopbackAcceptLoop> listener;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread io_thread;
};

// One client connection. Every member is touched on the I/O thread only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& server, tcp::socket socket);
  ~Connection();

  void start();
  void close();
  // The connection has shown a request of a client: it no longer counts as unproven.
  void proven();
  // The body being read has arrived whole (or is no longer awaited).
  void body_arrived();

  // The answers of the request `id`, unless it has been answered already.
  void answer(std::uint64_t id, Reply reply);
  void answer_by(std::uint64_t id, std::chrono::milliseconds after, Reply fallback);
  void answer_with_stream(std::uint64_t id, Reply head, std::shared_ptr<ReplyStream> stream,
                          KeepAlive keep_alive);
  void stream_ready();

 private:
  void arm(std::chrono::milliseconds after);
  template <class F>
  void when_timer(std::chrono::milliseconds after, F then);
  void stop_timer();

  void read_head();
  bool screen_request_line();
  void handle_head(std::string_view text);
  void start_body();
  void body_progress(std::size_t n);
  void check_body();
  void read_body(std::size_t have);
  void read_chunked();
  void serve();

  void refuse(int status, std::string_view reason);
  void refuse(Reply reply);
  void respond(Reply reply);
  std::string head_of(const Reply& reply, std::optional<std::uint64_t> length) const;
  void read_piece(std::string prefix, std::shared_ptr<const BodySource> body, std::uint64_t offset);
  void send(std::string data, std::shared_ptr<const BodySource> body, std::uint64_t offset);
  void finished();
  void linger();
  void drain();

  void watch_client();
  void pump_stream();
  void write_stream(std::string data);
  void write_stream_piece();
  void keep_alive_later();

  ServerState& server_;
  tcp::socket socket_;
  asio::steady_timer timer_;        // head deadline, idle time-out, body stall, linger, keep-alive
  asio::steady_timer reply_timer_;  // the time by which the request being served is answered,
                                    // then the time by which a stream's client takes a write
  std::string in_;                  // received and not yet used
  RequestHead request_;
  ChunkedDecoder chunked_;
  std::vector<std::uint8_t> body_;
  std::shared_ptr<BodyReservation> reservation_;
  // What the handler keeps with the request now being read or answered (hold_admitted).
  std::shared_ptr<void> request_hold_;
  Fields reply_fields_;
  std::uint64_t requests_ = 0, serving_ = 0, timer_generation_ = 0;
  std::size_t lingered_ = 0;
  std::chrono::steady_clock::time_point body_begun_, body_moved_;
  std::uint64_t body_received_ = 0;  // bytes of the body's coding arrived so far
  // (time, bytes received by then), oldest first: where the body's rate window begins
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> body_samples_;
  std::shared_ptr<ReplyStream> stream_;
  std::string stream_out_;  // written to the stream's client, from stream_sent_ on
  std::size_t stream_sent_ = 0;
  std::uint64_t stream_pieces_ = 0;  // tells a stall wait of an earlier piece from the current
  KeepAlive keep_alive_;
  std::optional<std::uint64_t> unproven_id_;
  std::optional<std::list<Connection*>::iterator> awaiting_body_at_;
  std::shared_ptr<Connection> held_self_;  // kept while the handler serves a request
  bool closed_ = false, idle_ = false, head_only_ = false, keep_open_ = true;
  bool close_after_ = false, writing_ = false, line_screened_ = false;
};

}  // namespace velmora::http1
