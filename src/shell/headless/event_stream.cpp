#include "shell/headless/event_stream.hpp"

#include <algorithm>

namespace velmora {

std::optional<std::string> EventStream::Subscription::next(std::chrono::milliseconds timeout,
                                                           bool& closed) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [this] { return closed_ || !queue_.empty(); });
  closed = closed_;
  if (queue_.empty()) return std::nullopt;
  std::string message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

std::shared_ptr<EventStream::Subscription> EventStream::subscribe() {
  auto subscription = std::make_shared<Subscription>();
  std::lock_guard lock(mutex_);
  subscription->closed_ = closed_;
  subscriptions_.push_back(subscription);
  return subscription;
}

void EventStream::unsubscribe(const std::shared_ptr<Subscription>& subscription) {
  std::lock_guard lock(mutex_);
  std::erase(subscriptions_, subscription);
}

void EventStream::publish(const std::string& message) {
  std::lock_guard lock(mutex_);
  for (const auto& s : subscriptions_) {
    std::lock_guard inner(s->mutex_);
    s->queue_.push_back(message);
    s->ready_.notify_one();
  }
}

void EventStream::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& s : subscriptions_) {
    std::lock_guard inner(s->mutex_);
    s->closed_ = true;
    s->ready_.notify_one();
  }
}

}  // namespace velmora
