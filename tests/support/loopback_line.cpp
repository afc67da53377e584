#include "support/loopback_line.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::test {

process::UniqueFd connect_loopback(int port) {
  process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return {};
  timeval limit{30, 0};  // a hung server fails the test instead of holding it
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string exchange_line(int port, const std::string& bytes, bool end_sending) {
  auto fd = connect_loopback(port);
  if (!fd) return "<no connection>";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (end_sending) ::shutdown(fd.get(), SHUT_WR);
  return read_until_closed(fd);
}

std::string read_until_closed(const process::UniqueFd& fd) {
  std::string got;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

LineServer::LineServer(std::function<std::string(const std::string&)> answer)
    : answer_(std::move(answer)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener_.get(), 16);
  socklen_t length = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

LineServer::~LineServer() {
  stopping_ = true;
  thread_.join();
}

std::vector<std::string> LineServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void LineServer::run() {
  while (!stopping_) {
    pollfd ready{listener_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    process::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    std::string line;
    char c;
    while (::recv(peer.get(), &c, 1, 0) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    {
      std::lock_guard lock(mutex_);
      received_.push_back(line);
    }
    std::string reply = answer_(line);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      ssize_t n = ::send(peer.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace velmora::test
