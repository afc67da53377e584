/*
 * Runs short tasks and timers on threads that share one asio context, and blocking work on a pool
 * that adds detached workers as tasks queue up. The pool's queue and counters share one mutex,
 * which a worker lets go while it waits or runs a task. At the end the shutdown hooks run first,
 * then the io threads are stopped and joined; the pool drains its queue in its own destructor.
 */
#include "base/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/log.hpp"

namespace velmora {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

// Detached workers cannot be joined, so the count reaching zero tells that none still uses the
// pool. They leave only once the queue is empty.
BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::submit(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  // A woken worker counts as idle until it has the lock again, so idle_ is compared with the whole
  // queue: with one idle worker, a first task gives 1 >= 1 and wakes it, a second right behind it
  // gives 1 >= 2 and starts a thread.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker_loop(); }).detach();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke =
          wake_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kLogTarget, "blocking task failed: {}", e.what());
    } catch (...) {
      log::error(kLogTarget, "blocking task failed");
    }
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

struct Runtime::Io {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

Runtime::Runtime(std::size_t io_threads) : io_(std::make_unique<Io>()) {
  for (std::size_t i = 0; i < std::max<std::size_t>(io_threads, 1); ++i) {
    io_threads_.emplace_back([this] {
      // An exception from a handler leaves run(), so the thread enters it again instead of ending.
      for (;;) {
        try {
          io_->context.run();
          return;
        } catch (const std::exception& e) {
          log::error(kLogTarget, "async task failed: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

asio::io_context& Runtime::io() {
  return io_->context;
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(io_->context, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> task) {
  blocking_.submit(std::move(task));
}

void Runtime::run_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(io_->context, delay);
  // The handler owns the timer: were the last reference dropped earlier, the wait would be
  // cancelled.
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

void Runtime::on_shutdown(std::function<void()> hook) {
  {
    std::lock_guard lock(hooks_mutex_);
    if (!hooks_ran_) {
      shutdown_hooks_.push_back(std::move(hook));
      return;
    }
  }
  // Called without the lock, so that a hook may add another hook.
  hook();
}

void Runtime::run_shutdown_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    if (hooks_ran_) return;
    hooks_ran_ = true;
    hooks.swap(shutdown_hooks_);
  }
  for (auto& hook : hooks) hook();
}

void Runtime::shutdown() {
  run_shutdown_hooks();
  std::lock_guard lock(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  io_->guard.reset();
  io_->context.stop();
  for (auto& t : io_threads_)
    if (t.joinable()) t.join();
}

}  // namespace velmora
