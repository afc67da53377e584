/*
 * Runs tasks on three kinds of threads: io threads driving an asio context, a pool for blocking
 * work that grows and shrinks, and one thread that takes tasks in order. Each thread notes its
 * owner in a thread-local pointer, by which shutdown and the destructors detect that they would
 * wait for themselves. The pool and the serial queue each guard their state with one mutex and
 * release it while a task runs. Shutdown runs the hooks, drains the serial queue, then joins the
 * io threads; the pool is drained by its own destructor.
 */
#include "base/executor.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cassert>
#include <cstdlib>
#include <system_error>

#include "base/log.hpp"
#include "util/spin_wait.hpp"

namespace velmora {
namespace {

// The executor objects the calling thread serves, if any.
thread_local const BlockingPool* t_pool = nullptr;
thread_local const SerialQueue* t_serial = nullptr;
thread_local const Executor* t_io_of = nullptr;

void start_detached(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

// Runs one task; nothing it throws leaves the thread.
void run_task(std::function<void()>& task, std::string_view what) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kLogTarget, "{} failed: {}", what, e.what());
  } catch (...) {
    log::error(kLogTarget, "{} failed", what);
  }
}

// A wait that would never end: report it and stop, rather than hang without a trace.
[[noreturn]] void ended_on_own_thread(std::string_view what) {
  log::error(kLogTarget, "{} was ended on one of its own threads", what);
  assert(false && "a runtime was ended on one of its own threads");
  std::abort();
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                           ThreadStarter start_thread)
    : max_threads_(max_threads),
      idle_timeout_(idle_timeout),
      start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(&start_detached)) {}

BlockingPool::~BlockingPool() {
  if (on_worker()) ended_on_own_thread("the blocking pool");
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool BlockingPool::on_worker() const {
  return t_pool == this;
}

std::expected<void, std::string> BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // The queue already holds the new task. With one idle worker, the first submit sees 1 >= 1 and
  // only wakes it; a second submit before that worker gets the lock finds 1 >= 2 false and starts
  // another thread, unless max_threads_ is reached.
  if (idle_ >= queue_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return {};
  }
  // The thread is counted once it exists; it cannot take the lock before the count is made.
  try {
    start_thread_([this] { worker_loop(); });
  } catch (const std::exception& e) {
    // A counted worker looks at the queue again before it ends, so the task can stay queued and
    // still be taken.
    if (threads_ > 0) {
      log::warn(kLogTarget, "cannot start another blocking worker ({}); the task waits", e.what());
      return {};
    }
    std::function<void()> dropped = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    dropped = nullptr;  // may release the last reference to its owner: not under the lock
    return std::unexpected(fmt::format("cannot start a thread: {}", e.what()));
  }
  ++threads_;
  return {};
}

void BlockingPool::worker_loop() {
  t_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      // Stopping counts only once the queue is empty, so tasks queued before the end still run.
      if (stopping_) break;
      ++idle_;
      bool woke =
          wake_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      // False means the timeout passed with nothing queued and no stop, so this surplus worker
      // retires.
      if (!woke) break;
      continue;
    }
    {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_task(task, "blocking task");
      // The task (and what it holds) is released here, before the lock is taken again.
    }
    lock.lock();
  }
  t_pool = nullptr;
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

SerialQueue::SerialQueue(ThreadStarter start_thread)
    : start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(&start_detached)) {}

SerialQueue::~SerialQueue() {
  stop();
}

bool SerialQueue::on_queue_thread() const {
  return t_serial == this;
}

std::expected<void, std::string> SerialQueue::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    task = nullptr;
    return std::unexpected(std::string("the runtime has shut down"));
  }
  // started_ is set only after the start succeeds, so a failed start leaves the next submit to try
  // again.
  if (!started_) {
    try {
      start_thread_([this] { run(); });
    } catch (const std::exception& e) {
      lock.unlock();
      task = nullptr;  // released outside the lock
      return std::unexpected(fmt::format("cannot start a thread: {}", e.what()));
    }
    started_ = running_ = true;
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return {};
}

void SerialQueue::stop() {
  if (on_queue_thread()) ended_on_own_thread("the serial queue");
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return !running_; });
}

void SerialQueue::run() {
  t_serial = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;
    {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_task(task, "serial task");
    }
    // Sync commands come in runs (a page awaits one and sends the next): the next is looked for
    // briefly before the thread sleeps.
    spin_until([this] {
      // Each look takes the mutex itself, since the loop let go of it before the task. The wait at
      // the top of the loop checks again, so the outcome of the spin is not needed.
      std::lock_guard look(mutex_);
      return !queue_.empty() || stopping_;
    });
    lock.lock();
  }
  t_serial = nullptr;
  running_ = false;
  ended_.notify_all();
}

struct Executor::Io {
  asio::io_context context;
  // Keeps run() from returning while no work is pending, which would end the io threads.
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

Executor::Executor(std::size_t io_threads) : io_(std::make_unique<Io>()) {
  for (std::size_t i = 0; i < std::max<std::size_t>(io_threads, 1); ++i) {
    io_threads_.emplace_back([this] {
      t_io_of = this;
      for (;;) {
        try {
          // An exception from a handler leaves run(), and calling it again goes on with the
          // remaining handlers; a normal return means the context was stopped or ran out of work.
          io_->context.run();
          return;
        } catch (const std::exception& e) {
          log::error(kLogTarget, "async task failed: {}", e.what());
        }
      }
    });
  }
}

Executor::~Executor() {
  shutdown();
}

asio::io_context& Executor::io() {
  return io_->context;
}

void Executor::spawn(std::function<void()> task) {
  asio::post(io_->context, std::move(task));
}

std::expected<void, std::string> Executor::spawn_blocking(std::function<void()> task) {
  return blocking_.submit(std::move(task));
}

std::expected<void, std::string> Executor::spawn_serial(std::function<void()> task) {
  return serial_.submit(std::move(task));
}

void Executor::run_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  auto timer = std::make_shared<asio::steady_timer>(io_->context, delay);
  // The handler holds the timer: destroying the last reference would cancel the wait, and a
  // cancelled wait arrives with ec set and skips the task.
  timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
    if (!ec) task();
  });
}

void Executor::on_shutdown(std::function<void()> hook) {
  {
    std::lock_guard lock(hooks_mutex_);
    if (!hooks_ran_) {
      shutdown_hooks_.push_back(std::move(hook));
      return;
    }
  }
  // Called unlocked, so the hook may itself register another one without deadlock.
  hook();
}

void Executor::run_shutdown_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    if (hooks_ran_) return;
    // Flag and list change under one lock, so a hook added meanwhile is either in this batch or
    // run at once by on_shutdown.
    hooks_ran_ = true;
    hooks.swap(shutdown_hooks_);
  }
  for (auto& hook : hooks) hook();
}

bool Executor::on_own_thread() const {
  return t_io_of == this || blocking_.on_worker() || serial_.on_queue_thread();
}

void Executor::shutdown() {
  if (on_own_thread()) ended_on_own_thread("the runtime");
  run_shutdown_hooks();
  std::lock_guard lock(shutdown_mutex_);
  if (shut_down_) return;
  shut_down_ = true;
  // The io threads still run here, so the last serial tasks can rely on them.
  serial_.stop();
  io_->guard.reset();
  // Resetting the guard alone would let run() wait for every pending timer; stop() makes it return
  // without them.
  io_->context.stop();
  for (auto& t : io_threads_)
    if (t.joinable()) t.join();
}

bool on_executor_thread() {
  return t_pool != nullptr || t_serial != nullptr || t_io_of != nullptr;
}

void release_off_executor_threads(std::function<void()> release) {
  if (!on_executor_thread()) {
    release();
    return;
  }
  try {
    // The new thread carries no executor's mark, so an executor ended there passes the own-thread
    // checks.
    std::thread(std::move(release)).detach();
  } catch (const std::exception& e) {
    log::error(kLogTarget, "cannot start a thread to end an application object ({}); it is kept",
               e.what());
  }
}

}  // namespace velmora
