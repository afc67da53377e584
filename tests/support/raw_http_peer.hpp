#pragma once
// A loopback HTTP peer that works on raw bytes: it records every request exactly as it arrived
// (head and body) and answers through a script that writes raw bytes, in pieces and with pauses
// where a test needs them. Each connection carries one request and is closed after the answer; one
// whose first byte cannot start a request line (a TLS hello, say) is closed at once, unanswered.
// Ending the peer wakes every thread it waits on, so a peer may live for a single exchange.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::test {

// The writing side of one answer.
class RawHttpPeer;
class RawConnection {
 public:
  RawConnection(int fd, RawHttpPeer& peer) : fd_(fd), peer_(peer) {}
  void send(std::string_view bytes);
  // Waits, but no longer than the peer keeps running.
  void pause(std::chrono::milliseconds duration);

 private:
  int fd_;
  RawHttpPeer& peer_;
};

class RawHttpPeer {
 public:
  // Called with the raw request; writes the answer. The port is known before the first call.
  using Script = std::function<void(const std::string& request, RawConnection& out)>;

  explicit RawHttpPeer(Script script);
  ~RawHttpPeer();
  RawHttpPeer(const RawHttpPeer&) = delete;
  RawHttpPeer& operator=(const RawHttpPeer&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> requests() const;

  // An answer with a status line, headers, "Content-Length" and "Connection: close".
  static std::string answer(int status, std::string_view body,
                            const std::vector<std::string>& headers = {});
  // The body of a raw request (after the blank line).
  static std::string body_of(const std::string& request);
  // The value of a header of a raw request (name compared in any case); empty when absent.
  static std::string header_of(const std::string& request, std::string_view name);

 private:
  friend class RawConnection;
  void serve(int client);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::set<int> open_;  // the connections being served
};

}  // namespace velmora::test
