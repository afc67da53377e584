/*
 * Counts running work as entries in a list and tells when the last entry goes after the end has
 * begun. Copies of SettlingWork and every live Hold share one State, so a hold may outlast the
 * object that gave it. Beginning the end runs the hooks, then arms the settled callback; the
 * release that empties the list takes the callback out and calls it. Hooks and callback are called
 * without the mutex, so they may take or release holds themselves.
 */
#include "base/settling_work.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/limits.hpp"
#include "base/log.hpp"
#include "util/utf8.hpp"

namespace velmora {

struct SettlingWork::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::list<std::string> held;  // what each hold says it is
  bool ending = false;
  std::vector<std::function<void()>> hooks;
  std::function<void()> settled;

  // The callback to call now that nothing is held, taken out so it runs once.
  std::function<void()> take_settled_locked() {
    if (!ending || !held.empty()) return {};
    return std::exchange(settled, nullptr);
  }

  // The entry's iterator stays valid while other holds come and go, because a list erases one node
  // without moving the rest. Waiters are woken whether or not the end has begun.
  void release(std::list<std::string>::iterator entry) {
    std::function<void()> call;
    std::string what;  // its storage goes after the lock
    {
      std::lock_guard lock(mutex);
      what.swap(*entry);
      held.erase(entry);
      if (held.empty()) changed.notify_all();
      call = take_settled_locked();
    }
    if (call) call();
  }
};

// Moving empties the other hold's pointer, so its destructor releases nothing and the entry is
// erased once.
SettlingWork::Hold::Hold(Hold&& other) noexcept
    : state_(std::move(other.state_)), entry_(other.entry_) {}

SettlingWork::Hold& SettlingWork::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    entry_ = other.entry_;
  }
  return *this;
}

SettlingWork::Hold::~Hold() {
  release();
}

void SettlingWork::Hold::release() {
  // Taking the pointer out makes a second release do nothing, and the local copy keeps the State
  // alive through the callback.
  if (auto state = std::move(state_)) state->release(entry_);
}

SettlingWork::SettlingWork() : state_(std::make_shared<State>()) {}

SettlingWork::Hold SettlingWork::hold(std::string what) const {
  std::lock_guard lock(state_->mutex);
  state_->held.push_back(std::move(what));
  return Hold(state_, std::prev(state_->held.end()));
}

std::size_t SettlingWork::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

std::vector<std::string> SettlingWork::still_held() const {
  std::lock_guard lock(state_->mutex);
  return {state_->held.begin(), state_->held.end()};
}

std::string SettlingWork::shown(std::string_view text) {
  return log::escaped(utf8::cut_with_ellipsis(text, kMaxNamedWorkValueBytes));
}

void SettlingWork::on_end(std::function<void()> hook) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->ending) {
      state_->hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

bool SettlingWork::begin_end(std::function<void()> settled) const {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ending) return false;
    state_->ending = true;
    hooks.swap(state_->hooks);
  }
  // A hook may take holds of its own (a session's close): the work settles only after them.
  auto during_hooks = hold("the hooks that begin the application's end");
  for (auto& hook : hooks) hook();
  {
    std::lock_guard lock(state_->mutex);
    state_->settled = std::move(settled);
  }
  // With no other hold left, this release calls `settled` on the present thread; otherwise the
  // last remaining hold does so later.
  during_hooks.release();
  return true;
}

bool SettlingWork::ending() const {
  std::lock_guard lock(state_->mutex);
  return state_->ending;
}

void SettlingWork::forget_settled() const {
  std::function<void()> dropped;
  // Locked after `dropped` is declared, so the callback and what it captured are destroyed once
  // the mutex is free. A callback that a release has already taken out still runs.
  std::lock_guard lock(state_->mutex);
  dropped = std::exchange(state_->settled, nullptr);
}

bool SettlingWork::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_until(lock, deadline, [this] { return state_->held.empty(); });
}

}  // namespace velmora
