#pragma once
// What the loopback transport sends back: a status, header fields and a body held in memory, read
// piece by piece as it is sent (a file), or written as it is produced (server-sent events).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::http1 {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A body of known length read as it is sent, a piece at a time, on the transport's workers.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t length() const = 0;
  // Up to `max` bytes from `offset` on; fewer only at the end of the body.
  virtual std::expected<std::string, std::string> read(std::uint64_t offset,
                                                       std::size_t max) const = 0;
};

struct Reply {
  int status = 200;
  std::string content_type;  // no Content-Type field when empty
  Fields headers;
  std::string body;                          // used when `source` is not set
  std::shared_ptr<const BodySource> source;  // the body, read as it is sent
  bool close = false;                        // the connection ends after this reply
};

// A plain-text reply: the text and a line end.
Reply text_reply(int status, std::string_view text, bool close = false);

// A body of unknown length: the reply's head goes out without Content-Length, then whatever the
// stream has ready, until it ends; the connection closes with it. Every call is made on the
// transport's I/O thread.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // The head is on its way. `more` (callable from any thread, and harmless once the connection
  // is gone) asks the transport to call `take` again.
  virtual void opened(std::function<void()> more) = 0;
  // What is ready to be written (may be empty); `ended` turns true when nothing will follow.
  virtual std::string take(bool& ended) = 0;
  // Everything taken so far is in the socket now.
  virtual void written() {}
  // The stream ends at once, without what is still queued or being written (its client fell
  // too far behind). Asked whenever `more` has been called.
  virtual bool cut() { return false; }
  // The connection has ended: the client went away, the stream ended or the server stops.
  virtual void closed() {}
};

// What a silent stream sends now and then, so that a client that went away is noticed (nothing
// when the text is empty).
struct KeepAlive {
  std::string text;
  std::chrono::milliseconds every{0};
};

}  // namespace velmora::http1
