#pragma once
// Raw loopback TCP for protocol tests: one exchange of bytes with a server, and a scripted
// one-line server.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process_tree.hpp"

namespace velmora::test {

// A connected socket to 127.0.0.1:port (empty on failure).
process::UniqueFd connect_loopback(int port);

// Sends `bytes`, optionally ends sending, then reads until the server closes; everything read
// ("" when the server closed without a reply or reset the connection).
std::string exchange_line(int port, const std::string& bytes, bool end_sending = false);

// Reads from `fd` until the peer closes, resets or the receive time-out passes; everything read.
std::string read_until_closed(const process::UniqueFd& fd);

// A server on 127.0.0.1 that answers each connection by `answer(received line)`: the bytes to
// write before closing (none: close at once). It records the lines it received.
class LineServer {
 public:
  explicit LineServer(std::function<std::string(const std::string&)> answer);
  ~LineServer();
  int port() const { return port_; }
  std::vector<std::string> received() const;

 private:
  void run();
  std::function<std::string(const std::string&)> answer_;
  process::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace velmora::test
