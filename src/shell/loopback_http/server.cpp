#include "shell/loopback_http/server.hpp"

#include <sys/resource.h>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "shell/loopback_http/connection.hpp"
#include "shell/loopback_http/limits.hpp"
#include "util/spin_wait.hpp"
#include "util/tcp_cloexec.hpp"

namespace velmora::http1 {
namespace {

constexpr std::string_view kTarget = "velmora_lib::shell::http";

// Runs `then(connection)` on the I/O thread, at once when called there, while both the server and
// the connection still exist.
template <class F>
void on_connection(const std::weak_ptr<ServerState>& server, std::weak_ptr<Connection> connection,
                   F then) {
  auto state = server.lock();
  if (!state) return;
  asio::dispatch(state->io, [connection = std::move(connection), then = std::move(then)]() mutable {
    if (auto self = connection.lock()) then(*self);
  });
}

// Every connection is a descriptor: the soft limit (often 1,024) goes up to the hard one, once.
void raise_descriptor_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
      log::warn(kTarget, "cannot raise the limit of open files to {}", files.rlim_max);
  });
}

// Serves the I/O thread until the server stops. After each piece of work the thread keeps polling
// a little before it blocks again: an answer handed over from another thread (a command's reply)
// mostly comes within that time, and is then written without waking a sleeping thread.
void run_io(asio::io_context& io) {
  while (io.run_one() > 0) {
    while (spin_until([&io] { return io.poll() > 0; })) {
    }
  }
}

}  // namespace

Reply text_reply(int status, std::string_view text, bool close) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/plain";
  reply.body = std::string(text) + "\n";
  reply.close = close;
  return reply;
}

Reply Handler::refusal(int status, std::string_view reason) {
  return text_reply(status, reason, true);
}

std::optional<Reply> Handler::admit_line(std::string_view, std::string_view, bool&) {
  return std::nullopt;
}

std::shared_ptr<void> Handler::hold_admitted(const RequestHead&) {
  return nullptr;
}

void Handler::body_failed(std::string_view why) {
  log::error(kTarget, "reading a reply body failed: {}", why);
}

void Responder::reply(Reply reply) const {
  on_connection(server_, connection_,
                [id = request_, reply = std::move(reply)](Connection& c) mutable {
                  c.answer(id, std::move(reply));
                });
}

void Responder::reply_by(std::chrono::milliseconds after, Reply fallback) const {
  on_connection(server_, connection_,
                [id = request_, after, fallback = std::move(fallback)](Connection& c) mutable {
                  c.answer_by(id, after, std::move(fallback));
                });
}

void Responder::stream(Reply head, std::shared_ptr<ReplyStream> stream,
                       KeepAlive keep_alive) const {
  on_connection(server_, connection_,
                [id = request_, head = std::move(head), stream = std::move(stream),
                 keep_alive = std::move(keep_alive)](Connection& c) mutable {
                  c.answer_with_stream(id, std::move(head), std::move(stream),
                                       std::move(keep_alive));
                });
}

void Responder::work(std::function<void()> job) const {
  if (auto state = server_.lock()) asio::post(state->workers, std::move(job));
}

ServerState::ServerState(Handler& handler, ServerLimits limits)
    : handler(handler),
      limits(limits),
      unproven(std::make_shared<net::UnprovenConnections>(limits.max_unproven_connections)) {
  // Accepted connections are served on the I/O thread, which ends before this state does.
  net::LoopbackAcceptLoop::Hooks hooks;
  hooks.serve = [this](tcp::socket socket) {
    std::make_shared<Connection>(*this, std::move(socket))->start();
  };
  // Out of descriptors with no unproven connection left: the one that has waited longest for its
  // body makes room.
  hooks.make_room = [this] { return close_oldest_awaiting_body(); };
  listener = std::make_shared<net::LoopbackAcceptLoop>(
      tcp::acceptor(io), unproven, std::move(hooks), "loopback HTTP server", std::string(kTarget));
}

Server::Server(Handler& handler, ServerLimits limits)
    : state_(std::make_shared<ServerState>(handler, limits)) {}

Server::~Server() {
  stop();
}

std::expected<int, std::string> Server::bind(int port) {
  raise_descriptor_limit();
  asio::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto& acceptor = state_->listener->acceptor();
  // Close-on-exec from the start, like every connection it accepts: the programs the window
  // starts (the web view's helpers) must not hold the listener or a client's connection.
  open_cloexec(acceptor, endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  state_->port = acceptor.local_endpoint().port();
  return state_->port;
}

void Server::start() {
  state_->listener->start();
  state_->io_thread = std::thread([state = state_.get()] { run_io(state->io); });
}

void Server::stop() {
  ServerState& state = *state_;
  if (state.io_thread.joinable()) {
    asio::post(state.io, [&state] {
      state.listener->stop();
      auto open = state.connections;  // closing removes nothing; the handlers that end do
      for (Connection* c : open) c->close();
      state.guard.reset();
    });
    state.io_thread.join();
  }
  state.workers.join();
}

int Server::port() const {
  return state_->port;
}

}  // namespace velmora::http1
