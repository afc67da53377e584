#pragma once
// TCP listeners and accepted connections whose descriptors are closed on exec from the moment
// they exist. Asio opens and accepts sockets without SOCK_CLOEXEC, so every program the process
// starts (the web view's helper processes, agents) would inherit them and keep a listener or a
// client's connection open after the process has let it go; setting the flag afterwards leaves a
// gap in which a program started on another thread still inherits the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <utility>

namespace velmora {

// Opens `acceptor` for `protocol` (not bound yet) on a close-on-exec descriptor.
inline void open_cloexec(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol,
                         asio::error_code& ec) {
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = asio::error_code(errno, asio::error::get_system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

namespace detail {

template <class Executor>
struct CloexecAccept {
  asio::ip::tcp::acceptor& acceptor;
  Executor executor;  // the new socket's
  bool waited = false;

  // Waits for a connection first, so that the caller's handler never runs inside the call that
  // starts the accept (a callback that accepts again would nest once per waiting connection).
  template <class Self>
  void operator()(Self& self, asio::error_code ec = {}) {
    using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
    if (!waited) {
      waited = true;
      // A closed acceptor fails here, and its wait reports the error.
      asio::error_code ignored;
      acceptor.non_blocking(true, ignored);
      return acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, std::move(self));
    }
    while (!ec) {
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        Socket socket(executor);
        socket.assign(acceptor.local_endpoint().protocol(), fd, ec);
        if (ec) ::close(fd);
        return self.complete(ec, std::move(socket));
      }
      // A connection that went away before it was taken is skipped, as Asio's accept does.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, std::move(self));
      ec = asio::error_code(errno, asio::error::get_system_category());
    }
    self.complete(ec, Socket(executor));
  }
};

}  // namespace detail

// Like `acceptor.async_accept(executor, token)`: completes with (error_code, socket), the socket
// on `executor` and close-on-exec from its creation (accept4 with SOCK_CLOEXEC). A closed or
// cancelled acceptor completes with the wait's error.
template <class Executor, class Token>
auto async_accept_cloexec(asio::ip::tcp::acceptor& acceptor, Executor executor, Token&& token) {
  using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
  return asio::async_compose<Token, void(asio::error_code, Socket)>(
      detail::CloexecAccept<Executor>{acceptor, std::move(executor)}, token, acceptor);
}

// The same, the socket on the acceptor's executor.
template <class Token>
auto async_accept_cloexec(asio::ip::tcp::acceptor& acceptor, Token&& token) {
  return async_accept_cloexec(acceptor, acceptor.get_executor(), std::forward<Token>(token));
}

}  // namespace velmora
