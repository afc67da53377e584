#pragma once
// Fans events out to the clients of GET /__events. Every client has its own queue, so a slow
// client loses nothing and holds up nobody else; nobody waits on a queue: a client is told when
// its queue has something and takes it all at once.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora {

class EventStream {
 public:
  class Subscription {
   public:
    // Everything queued so far; `closed` turns true at shutdown.
    std::vector<std::string> take(bool& closed);

   private:
    friend class EventStream;
    std::mutex mutex_;
    std::vector<std::string> queue_;
    bool closed_ = false;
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
