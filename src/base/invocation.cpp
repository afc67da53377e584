/*
 * Keeps the sink and the answered flag in one mutex-guarded state, so that of several racing
 * answers one takes the sink, and the state's destructor answers if none did.
 */
#include "base/invocation.hpp"

#include <mutex>

namespace velmora {

struct ReplyChannel::Shared {
  std::mutex mutex;
  Sink sink;
  bool answered = false;
  ~Shared() {
    if (!answered && sink) sink(false, Json("reply channel dropped"));
  }
};

ReplyChannel::ReplyChannel(Sink sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

bool ReplyChannel::answered() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mutex);
  return shared_->answered;
}

void ReplyChannel::answer(bool ok, Json value) const {
  if (!shared_) return;
  Sink sink;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->answered) return;
    shared_->answered = true;
    // Moved out so that the sink runs unlocked and may itself call answered().
    sink = std::move(shared_->sink);
  }
  if (sink) sink(ok, std::move(value));
}

}  // namespace velmora
