/*
 * Speaks HTTP over one blocking loopback socket with a single receive buffer behind it. `fill`
 * appends what one recv yields to `in_`; `read_answer` and `wait_for` search `in_` first and call
 * `fill` only while something is missing, so bytes past one answer stay for the next.
 * `ended_within` feeds the same buffer, while `ended_by_server` and `read_to_end` read the socket
 * directly and do not store what they read. A failed connect does not throw, so a caller learns of
 * it from `connected()`.
 */
#include "support/raw_http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

namespace velmora::test {

RawHttpClient::RawHttpClient(int port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // 1500 ms becomes 1 s and 500000 microseconds. A time-out of zero would let recv wait without
  // limit.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Keeps Nagle's algorithm from holding back a small write until an earlier one is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
RawHttpClient::RawHttpClient(RawHttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_), in_(std::move(other.in_)) {}

bool RawHttpClient::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. One call may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpAnswer> RawHttpClient::read_answer() {
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  HttpAnswer answer;
  std::string head = in_.substr(0, end);
  in_.erase(0, end + 4);
  // The three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
  answer.status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    // `pos` stands on the line break before the header, so its text starts two further on. The
    // last header has no break after it, and npos as the count takes the rest.
    std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = line.find_first_not_of(' ', colon + 1);
      answer.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    pos = next;
  }
  std::size_t length = answer.headers.contains("content-length")
                           ? std::strtoull(answer.headers["content-length"].c_str(), nullptr, 10)
                           : 0;
  while (in_.size() < length)
    if (!fill()) return std::nullopt;
  answer.body = in_.substr(0, length);
  in_.erase(0, length);
  return answer;
}

bool RawHttpClient::round_trip(std::string_view request) {
  return send(request) && read_answer().has_value();
}

bool RawHttpClient::wait_for(std::string_view text) {
  while (in_.find(text) == std::string::npos)
    if (!fill()) return false;
  return true;
}

bool RawHttpClient::ended_by_server() {
  char c;
  ssize_t n = ::recv(fd_, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool RawHttpClient::ended_within(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Computed anew each turn, so a server that keeps sending small pieces cannot stretch the
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd readable{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0)
      return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) in_.append(buffer, static_cast<std::size_t>(n));
  }
}

int RawHttpClient::local_port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool RawHttpClient::read_to_end(std::size_t* dropped) {
  char buffer[65536];
  while (true) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    if (dropped != nullptr) *dropped += static_cast<std::size_t>(n);
  }
}

bool RawHttpClient::fill() {
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  // End of stream, an error and the receive time-out all give false; callers cannot tell them
  // apart here.
  if (n <= 0) return false;
  in_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

}  // namespace velmora::test
