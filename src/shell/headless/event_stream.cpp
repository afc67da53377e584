#include "shell/headless/event_stream.hpp"

#include <algorithm>

namespace velmora {

std::vector<std::string> EventStream::Subscription::take(bool& closed, std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  closed = closed_;
  std::vector<std::string> messages;
  std::size_t taken = 0;
  while (!queue_.empty() && (messages.empty() || taken + queue_.front().size() <= max_bytes)) {
    taken += queue_.front().size();
    messages.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  taken_bytes_ = taken;
  return messages;
}

void EventStream::Subscription::written() {
  std::lock_guard lock(mutex_);
  queued_bytes_ -= taken_bytes_;
  taken_bytes_ = 0;
}

bool EventStream::Subscription::overflowed() {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

std::shared_ptr<EventStream::Subscription> EventStream::subscribe(std::function<void()> notify) {
  auto subscription = std::make_shared<Subscription>();
  subscription->notify_ = std::move(notify);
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
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard lock(mutex_);  // held while queueing, so every client sees one order
    targets = subscriptions_;
    std::erase_if(subscriptions_, [&message](const std::shared_ptr<Subscription>& s) {
      std::lock_guard inner(s->mutex_);
      if (s->queued_bytes_ + message.size() > kMaxQueuedEventBytes) {
        std::deque<std::string>().swap(s->queue_);
        s->queued_bytes_ = s->taken_bytes_ = 0;
        s->closed_ = s->overflowed_ = true;
        return true;
      }
      s->queue_.push_back(message);
      s->queued_bytes_ += message.size();
      return false;
    });
  }
  for (const auto& s : targets)
    if (s->notify_) s->notify_();
}

void EventStream::close() {
  std::vector<std::shared_ptr<Subscription>> targets;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    targets = subscriptions_;
  }
  for (const auto& s : targets) {
    {
      std::lock_guard inner(s->mutex_);
      s->closed_ = true;
    }
    if (s->notify_) s->notify_();
  }
}

}  // namespace velmora
