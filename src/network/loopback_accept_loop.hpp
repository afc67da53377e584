#pragma once
// The accept loop of a TCP server on 127.0.0.1, shared by the loopback HTTP transport and the
// agents' broker: it hands each accepted connection to its owner, bounds the connections that have
// not shown a request yet (the oldest closed first), and handles every accept failure one way.
//
// Accept failures: when the process or the system is out of descriptors (EMFILE, ENFILE) while a
// client waits to be accepted, the oldest connection that has shown no request is closed to make
// room, else whatever the owner offers, and the accept is tried again at once (with no client
// waiting nothing is closed: the accept waits for one); with nothing to close, and for every other
// failure (a connection aborted before it was accepted, a network error accept passes on, no
// memory), the accept is tried again after a wait that doubles from kAcceptRetryFirst up to
// kMaxAcceptRetryWait, and a run of failures is logged once. Only a listening socket that is itself
// unusable (closed, not a socket, not listening) ends the loop, with an error in the log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "network/limits.hpp"

namespace velmora::net {

using tcp = asio::ip::tcp;

// The connections that have not shown a request yet, oldest first, each with the way to close it.
// Any thread may use it; the closing is called without its lock held.
class UnprovenConnections {
 public:
  explicit UnprovenConnections(std::size_t limit) : limit_(limit) {}

  // Counts a connection that `close` ends. Past the limit the oldest counted one is closed, which
  // is this one when the limit is 0. The number `proven` takes.
  std::uint64_t add(std::function<void()> close);
  // Stops counting the connection `id` (it has shown a request, or it has ended); nothing when it
  // is not counted any more.
  void proven(std::uint64_t id);
  // Closes the oldest counted connection; false when none is counted.
  bool close_oldest();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  const std::size_t limit_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> waiting_;  // by accept order
};

class LoopbackAcceptLoop : public std::enable_shared_from_this<LoopbackAcceptLoop> {
 public:
  struct Hooks {
    // Serves an accepted connection; the owner counts it in `unproven()` until it shows a request.
    std::function<void(tcp::socket)> serve;
    // The executor the next accepted socket is bound to (a strand of its own, say); empty: the
    // acceptor's.
    std::function<asio::any_io_executor()> socket_executor;
    // Out of descriptors with no unproven connection left: closes another connection; false when
    // there is none. Empty: there is none.
    std::function<bool()> make_room;
  };

  // `acceptor` is opened, bound and listening by the owner (or before `start`, through
  // `acceptor()`). Failures are logged under `log_target` as "<name> accept failed, retrying:
  // <error>".
  LoopbackAcceptLoop(tcp::acceptor acceptor, std::shared_ptr<UnprovenConnections> unproven,
                     Hooks hooks, std::string name, std::string log_target);

  tcp::acceptor& acceptor() { return acceptor_; }
  const std::shared_ptr<UnprovenConnections>& unproven() const { return unproven_; }

  void start();
  // Closes the acceptor and accepts nothing more. On the thread that runs the acceptor's
  // handlers (the only one, when the owner stops it).
  void stop();

 private:
  void accept();
  void accepted(const asio::error_code& ec, tcp::socket socket);
  bool connection_waiting();
  void accept_when_waiting();
  void retry_later(const asio::error_code& ec);

  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::shared_ptr<UnprovenConnections> unproven_;
  Hooks hooks_;
  std::string name_, log_target_;
  std::chrono::milliseconds backoff_ = kAcceptRetryFirst;
  bool failing_ = false, stopped_ = false;
};

}  // namespace velmora::net
