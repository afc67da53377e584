#pragma once
// The async runtime: an io_context served by a small thread pool (sockets, timers, short tasks)
// and an elastic pool for blocking work (HTTP requests, files, child processes, long waits), which
// grows when every worker is busy and lets idle workers go, so a long wait never starves others.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}

namespace velmora {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 1024,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();  // waits for the queued and running tasks
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> task);
  std::size_t thread_count() const;

 private:
  void worker_loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  explicit Runtime(std::size_t io_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();

  // A detached short task on the io threads (must not block).
  void spawn(std::function<void()> task);
  // A detached task on the blocking pool.
  void spawn_blocking(std::function<void()> task);
  // Runs `task` on the io threads once `delay` has passed.
  void run_after(std::chrono::nanoseconds delay, std::function<void()> task);

  // Runs `hook` when the application ends (run_shutdown_hooks), at the latest at the start of
  // shutdown, before the io threads stop and the blocking pool is waited for: the place to end
  // child processes whose waits hold blocking workers. A hook added after that runs at once.
  void on_shutdown(std::function<void()> hook);
  // Runs the hooks once; later calls do nothing.
  void run_shutdown_hooks();

  // Runs the shutdown hooks, stops the io threads and waits for the blocking pool.
  void shutdown();

 private:
  struct Io;
  std::unique_ptr<Io> io_;
  std::vector<std::thread> io_threads_;
  BlockingPool blocking_;
  std::mutex shutdown_mutex_;
  std::mutex hooks_mutex_;
  std::vector<std::function<void()>> shutdown_hooks_;
  bool hooks_ran_ = false;
  bool shut_down_ = false;
};

}  // namespace velmora
