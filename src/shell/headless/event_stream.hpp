#pragma once
// Fans events out to the clients of GET /__events. Every client has its own queue, so a slow
// client loses nothing and holds up nobody else.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class EventStream {
 public:
  class Subscription {
   public:
    // The next message, or nothing when `timeout` passed first; `closed` turns true at shutdown.
    std::optional<std::string> next(std::chrono::milliseconds timeout, bool& closed);

   private:
    friend class EventStream;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    bool closed_ = false;
  };

  std::shared_ptr<Subscription> subscribe();
  void unsubscribe(const std::shared_ptr<Subscription>& subscription);
  void publish(const std::string& message);
  // Wakes every client so that its stream ends.
  void close();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  bool closed_ = false;
};

}  // namespace velmora
