#pragma once
// The async executor: an io_context served by a small thread pool (sockets, timers, short tasks),
// an elastic pool for blocking work (HTTP requests, files, child processes, long waits), which
// grows when every worker is busy and lets idle workers go, so a long wait never starves others,
// and one serial thread that runs its tasks one at a time in the order they were queued.
//
// An executor waits for its own threads when it ends, so it must never end on one of them. An
// object that owns an executor and is shared with its tasks is created with `share_executor_owner`:
// when its last reference goes on an executor thread, it is destroyed on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/settling_work.hpp"

namespace asio {
class io_context;
}

namespace velmora {

// Starts a detached thread running `body`; throws std::system_error when no thread can start.
using ThreadStarter = std::function<void(std::function<void()> body)>;

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 1024,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10),
                        ThreadStarter start_thread = {});
  // Waits for the queued and running tasks. Ending a pool on one of its own workers would wait
  // for itself: that is a fault of the caller and stops the process.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a task. When a new worker is needed and cannot start while none runs, the task is
  // dropped (outside the pool's lock) and the cause is returned.
  std::expected<void, std::string> submit(std::function<void()> task);
  std::size_t thread_count() const;
  // The calling thread is one of this pool's workers.
  bool on_worker() const;

 private:
  void worker_loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  ThreadStarter start_thread_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// One thread that runs tasks one at a time, in the order they were queued. It starts with the
// first task and ends (after the queued tasks) with `stop`.
class SerialQueue {
 public:
  explicit SerialQueue(ThreadStarter start_thread = {});
  ~SerialQueue();  // stop()
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues a task; the cause when the thread cannot start or the queue has stopped.
  std::expected<void, std::string> submit(std::function<void()> task);
  // Runs what is queued, then ends the thread and waits for it. Not on the queue's own thread.
  void stop();
  bool on_queue_thread() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  ThreadStarter start_thread_;
  bool started_ = false;
  bool running_ = false;
  bool stopping_ = false;
};

class Executor {
 public:
  explicit Executor(std::size_t io_threads = 2);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  asio::io_context& io();

  // A detached short task on the io threads (must not block).
  void spawn(std::function<void()> task);
  // A detached task on the blocking pool; the cause when it cannot be queued.
  std::expected<void, std::string> spawn_blocking(std::function<void()> task);
  // A task on the serial thread, after every task queued there before it; the cause when it
  // cannot be queued.
  std::expected<void, std::string> spawn_serial(std::function<void()> task);
  // Runs `task` on the io threads once `delay` has passed.
  void run_after(std::chrono::nanoseconds delay, std::function<void()> task);

  // Runs `hook` when the application ends (run_shutdown_hooks), at the latest at the start of
  // shutdown, before the io threads stop and the blocking pool is waited for: the place to end
  // child processes whose waits hold blocking workers. A hook added after that runs at once.
  void on_shutdown(std::function<void()> hook);
  // Runs the hooks once; later calls do nothing.
  void run_shutdown_hooks();

  // The work that the application's end waits for (see SettlingWork), shared by every task of
  // this executor.
  const SettlingWork& settling() const { return settling_; }

  // Runs the shutdown hooks and the serial thread's queued tasks, stops the io threads and waits
  // for the blocking pool. Never on one of this executor's own threads.
  void shutdown();
  // The calling thread is one of this executor's threads (io, blocking or serial).
  bool on_own_thread() const;

 private:
  struct Io;
  std::unique_ptr<Io> io_;
  std::vector<std::thread> io_threads_;
  BlockingPool blocking_;
  SerialQueue serial_;
  std::mutex shutdown_mutex_;
  std::mutex hooks_mutex_;
  std::vector<std::function<void()>> shutdown_hooks_;
  bool hooks_ran_ = false;
  bool shut_down_ = false;
  SettlingWork settling_;
};

// The calling thread belongs to some executor (an io thread, a blocking worker, a serial thread).
bool on_executor_thread();

// Runs `release` at once, or, on an executor thread, on a new thread of its own. When no thread can
// start there, `release` is not run (the object is left alive rather than ending an executor on its
// own thread) and the fault is logged.
void release_off_executor_threads(std::function<void()> release);

// A shared owner of an executor: its destructor never runs on an executor thread.
template <class T>
std::shared_ptr<T> share_executor_owner(T* owner) {
  return std::shared_ptr<T>(owner, [](T* p) { release_off_executor_threads([p] { delete p; }); });
}

}  // namespace velmora
