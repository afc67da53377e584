/*
 * Each worker takes tasks from one shared queue under the mutex and runs them outside it, until
 * the destructor sets the stop flag, wakes every worker and joins them.
 */
#include "util/task_pool.hpp"

#include <algorithm>

namespace velmora {

TaskPool::TaskPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The queue can be empty here only when stopping, so tasks still queued at shutdown run
      // before the thread ends.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

std::size_t core_count() {
  return std::max<unsigned>(std::thread::hardware_concurrency(), 1);
}

}  // namespace velmora
