#pragma once
// Fans events out to the clients of GET /__events. Every client has its own queue, so a slow
// client holds up nobody else; nobody waits on a queue: a client is told when its queue has
// something and takes it all at once. A client whose queue would pass kMaxQueuedEventBytes is
// dropped (its stream ends), so one that stops reading cannot grow memory without limit. What it
// took counts until it is written to the socket: the queue is everything held for the client.
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/headless/limits.hpp"

namespace velmora {

class EventStream {
 public:
  class Subscription {
   public:
    // The messages queued so far, oldest first, as many as fit into `max_bytes` (one at least);
    // `closed` turns true at shutdown or once dropped. The messages still count against the
    // limit until `written`.
    std::vector<std::string> take(bool& closed,
                                  std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
    // What was taken has been written out.
    void written();
    // Dropped for falling behind: it gets nothing more.
    bool overflowed();

   private:
    friend class EventStream;
    std::mutex mutex_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;  // queued or taken and not yet written
    std::size_t taken_bytes_ = 0;
    bool closed_ = false, overflowed_ = false;
    std::function<void()> notify_;  // called without the lock held
  };

  // `notify` runs (on the publishing thread) whenever the queue gains a message or the stream
  // closes; it must not call back into the stream.
  std::shared_ptr<Subscription> subscribe(std::function<void()> notify);
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);
  void publish(const std::string& message);
  // Tells every client that its stream ends.
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  bool closed_ = false;
};

}  // namespace velmora
