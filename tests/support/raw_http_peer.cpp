/*
 * Accepts loopback connections on one thread and serves each on a worker of its own: `serve` reads
 * until the head and its Content-Length body are in, records the bytes and lets the script write
 * through a `RawConnection`. `mutex_` guards the stop flag, the recorded requests and the set of
 * open sockets. The destructor sets the flag, shuts the open sockets and wakes `pause`, then joins
 * the accept thread before the workers, because that thread is the one that adds to `workers_`.
 */
#include "support/raw_http_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmora::test {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // a signal (a fuzzer's timer) is no end
    // The script is not told that its client has gone; its later sends simply fail in the same
    // way.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConnection::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(peer_.mutex_);
  // The lock is released while waiting, so other connections go on. If the peer is already
  // stopping, the predicate ends the pause at once.
  peer_.stopped_.wait_for(lock, duration, [this] { return peer_.stopping_; });
}

RawHttpPeer::RawHttpPeer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port field stays 0, so the kernel picks a free port and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit makes the loop look at `stopping_` regularly even when nobody connects.
      int ready = ::poll(&p, 1, 50);
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      if (ready <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, client] { serve(client); });
    }
  });
}

RawHttpPeer::~RawHttpPeer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down wakes a worker blocked on the socket but leaves the descriptor open, so the
    // worker still closes it itself.
    for (int client : open_) ::shutdown(client, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);  // ends the accept loop's poll at once
  thread_.join();
  for (auto& worker : workers_) worker.join();
  ::close(listener_);
}

std::string RawHttpPeer::origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> RawHttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawHttpPeer::serve(int client) {
  {
    std::lock_guard lock(mutex_);
    // A connection accepted just before the stop was not yet in `open_` when the destructor went
    // through it, so it has to be ended here.
    if (stopping_) {
      ::close(client);
      return;
    }
    open_.insert(client);
  }
  std::string request;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  while (true) {
    if (head_end == std::string::npos) {
      head_end = request.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string length = header_of(request, "Content-Length");
        // With the blank line at offset 100 and a Content-Length of 20, the request is whole at
        // 100 + 4 + 20 = 124 bytes.
        wanted = head_end + 4 + (length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10));
      }
    }
    if (head_end != std::string::npos && request.size() >= wanted) break;
    pollfd p{client, POLLIN, 0};
    // The five seconds apply to each wait, not to the whole request. If they run out after the
    // head has arrived, the request is still recorded and answered with the part of the body that
    // came.
    const int ready = ::poll(&p, 1, 5000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    if (request.front() < 'A' || request.front() > 'Z') break;  // not a request line
  }
  if (head_end != std::string::npos) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    RawConnection out(client, *this);
    script_(request, out);
  }
  std::lock_guard lock(mutex_);
  // Removal and close happen under one lock; otherwise the destructor could shut down a descriptor
  // number that had since been given to another socket.
  open_.erase(client);
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
}

std::string RawHttpPeer::answer(int status, std::string_view body,
                                const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string RawHttpPeer::body_of(const std::string& request) {
  auto end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

std::string RawHttpPeer::header_of(const std::string& request, std::string_view name) {
  // The colon makes the whole name count: "Content" does not match "Content-Length".
  std::string wanted = lower(name) + ":";
  std::size_t pos = request.find("\r\n");
  auto head_end = request.find("\r\n\r\n");
  // Starting at the first line break skips the request line, and stopping at the blank line keeps
  // body text from passing for a header. The first match wins.
  while (pos != std::string::npos && pos < head_end) {
    std::size_t start = pos + 2;
    std::size_t end = request.find("\r\n", start);
    std::string line = request.substr(start, end - start);
    if (lower(line).starts_with(wanted)) {
      std::string value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    pos = end;
  }
  return std::string();
}

}  // namespace velmora::test
