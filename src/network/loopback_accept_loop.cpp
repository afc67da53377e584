/*
 * Runs an asynchronous accept loop in which each outcome decides how the next accept is started:
 * at once after a success, when a client is waiting, or after a growing delay. Connections that
 * have shown no request sit in UnprovenConnections, which the loop draws on when descriptors run
 * out. Pending handlers hold a shared pointer to the loop, so it must be owned by one before
 * `start` is called.
 */
#include "network/loopback_accept_loop.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/log.hpp"
#include "util/tcp_cloexec.hpp"

namespace velmora::net {
namespace {

// Compares the category too, because the same number can mean another error in a different
// category.
bool is_one_of(const asio::error_code& ec, std::initializer_list<int> values) {
  return ec.category() == asio::system_category() &&
         std::find(values.begin(), values.end(), ec.value()) != values.end();
}

bool out_of_descriptors(const asio::error_code& ec) {
  return is_one_of(ec, {EMFILE, ENFILE});
}

// The listening socket itself is unusable: no retry can help.
bool listener_unusable(const asio::error_code& ec) {
  return is_one_of(ec, {EBADF, ENOTSOCK, EINVAL, EFAULT});
}

}  // namespace

// Ids only grow, so the map's first entry is the oldest. The evicted callback runs after the lock
// is released, so it may call `proven` itself without a deadlock. With a limit of 0 the new
// connection is closed before its id is returned.
std::uint64_t UnprovenConnections::add(std::function<void()> close) {
  std::optional<std::function<void()>> evicted;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    waiting_.emplace(id, std::move(close));
    if (waiting_.size() > limit_) {
      evicted = std::move(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
    }
  }
  if (evicted) (*evicted)();
  return id;
}

void UnprovenConnections::proven(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(id);
}

bool UnprovenConnections::close_oldest() {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    // Moved out and erased under the lock, so two threads cannot close the same connection.
    close = std::move(waiting_.begin()->second);
    waiting_.erase(waiting_.begin());
  }
  close();
  return true;
}

std::size_t UnprovenConnections::size() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

LoopbackAcceptLoop::LoopbackAcceptLoop(tcp::acceptor acceptor,
                                       std::shared_ptr<UnprovenConnections> unproven, Hooks hooks,
                                       std::string name, std::string log_target)
    : acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      unproven_(std::move(unproven)),
      hooks_(std::move(hooks)),
      name_(std::move(name)),
      log_target_(std::move(log_target)) {}

void LoopbackAcceptLoop::start() {
  accept();
}

void LoopbackAcceptLoop::stop() {
  // Set before cancelling, because a handler that is already queued with a success code still runs
  // and must see that the loop has ended.
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
}

void LoopbackAcceptLoop::accept() {
  auto handler = [self = shared_from_this()](const asio::error_code& ec, tcp::socket socket) {
    self->accepted(ec, std::move(socket));
  };
  // Each connection is close-on-exec from its creation: no program the application starts holds a
  // client's connection.
  if (hooks_.socket_executor)
    async_accept_cloexec(acceptor_, hooks_.socket_executor(), std::move(handler));
  else
    async_accept_cloexec(acceptor_, std::move(handler));
}

void LoopbackAcceptLoop::accepted(const asio::error_code& ec, tcp::socket socket) {
  if (stopped_ || !acceptor_.is_open() || ec == asio::error::operation_aborted) return;
  if (!ec) {
    // A success ends the run of failures: the next one is logged again and waits the shortest
    // time.
    failing_ = false;
    backoff_ = kAcceptRetryFirst;
    hooks_.serve(std::move(socket));
    return accept();
  }
  if (out_of_descriptors(ec)) {
    // The descriptor is taken before the queue is looked at, so an accept fails so even with no
    // client waiting: room is made only for one that waits.
    if (!connection_waiting()) return accept_when_waiting();
    // An idle connection that never showed a request makes room, else one the owner gives up.
    if (unproven_->close_oldest() || (hooks_.make_room && hooks_.make_room())) return accept();
  }
  // Running out of descriptors with nothing to close also gets this far and goes on to the timed
  // retry.
  if (listener_unusable(ec)) {
    log::error(log_target_, "{} stopped accepting: {}", name_, ec.message());
    return;
  }
  retry_later(ec);
}

bool LoopbackAcceptLoop::connection_waiting() {
  // A zero timeout makes this a look at the queue that never blocks.
  pollfd listening{acceptor_.native_handle(), POLLIN, 0};
  return ::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

// Waiting for readability takes no new descriptor, so it works where another accept would fail at
// once and spin.
void LoopbackAcceptLoop::accept_when_waiting() {
  acceptor_.async_wait(tcp::acceptor::wait_read,
                       [self = shared_from_this()](const asio::error_code& e) {
                         if (!e && !self->stopped_) self->accept();
                       });
}

void LoopbackAcceptLoop::retry_later(const asio::error_code& ec) {
  if (!failing_) log::warn(log_target_, "{} accept failed, retrying: {}", name_, ec.message());
  failing_ = true;
  // Uses the current wait before doubling it: 10, 20, 40 and so on to 640 ms, then 1000 ms from
  // there on.
  retry_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, kMaxAcceptRetryWait);
  retry_.async_wait([self = shared_from_this()](const asio::error_code& e) {
    if (!e && !self->stopped_) self->accept();
  });
}

}  // namespace velmora::net
