#pragma once
// The loopback HTTP peer of the harnesses whose readers take replies off a connection: the n-th
// connection it accepts is answered with the n-th reply of the script, written raw and closed; a
// connection past the end of the script is closed unanswered. A peer lives for one input.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_http_peer.hpp"

namespace velmora::fuzz {

class ScriptedPeer {
 public:
  ScriptedPeer();
  // Makes a reply's final bytes when its connection comes, on the peer's thread: for replies
  // that depend on what the client did before (a signature of the file it downloaded).
  using Fill = std::function<std::string(std::string reply)>;
  // The replies from here on, in place of any before.
  void play(std::vector<std::string> replies, Fill fill = {});

  const std::string& origin() const { return origin_; }  // "http://127.0.0.1:<port>"
  int port() const { return peer_.port(); }
  // Every request as it arrived, head and body.
  std::vector<std::string> requests() const { return peer_.requests(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> replies_;
  Fill fill_;
  std::size_t next_ = 0;
  std::string origin_;
  // Last, so that its threads have ended before the script goes.
  test::RawHttpPeer peer_;
};

// The origin a request was sent to: the absolute target of a request to a proxy (https and the
// target of a CONNECT), else "http://" and its Host header, in the URL parser's normal form; empty
// when neither names one.
std::string request_origin(const std::string& request);

}  // namespace velmora::fuzz
