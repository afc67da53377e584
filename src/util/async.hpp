#pragma once
// Small building blocks for coroutine tasks on the Asio runtime:
//
//   Event            a flag that is set once and wakes every task that waits for it
//   make_oneshot<T>  a one-shot channel; a sender dropped without sending wakes the receiver with
//                    "closed"
//   Semaphore        an async semaphore (and AsyncMutex, one permit) for locks held across waits
//   spawn_task       a task handle that carries the task's result or a description of its failure
//   with_timeout     races an operation against a timer and cancels the loser
//
// Rules for code that uses them: never hold a std lock across `co_await` (the task may resume on
// another thread); write coroutines as named functions that take their parameters by value; every
// wait here is cancellable, so it can lose a race of `||` cleanly.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::async {

using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;
using Duration = std::chrono::steady_clock::duration;

// Completion token for awaited operations that report errors as a value instead of throwing:
// `auto [ec, n] = co_await stream.async_read_some(buffer, async::use_tuple);`
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Waits for `duration`; never throws (a cancelled sleep just ends early).
inline Task<void> sleep_for(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

namespace detail {
// True once the channel's event loop has stopped for good. Its tasks can no longer be resumed,
// and at the loop's end a channel must not be woken at all: the loop abandons the waiting
// operations first (destroying their tasks), and waking such a channel would reach for a waiter
// that is gone. That happens when a task destroyed at the end releases the last owner of, say, a
// signal's sender.
template <class Channel>
bool channel_loop_stopped(Channel& channel) {
  auto executor = channel.get_executor();
  auto* io = executor.template target<asio::io_context::executor_type>();
  return io && io->context().stopped();
}
}  // namespace detail

// The waits here park on Asio channels that never buffer, and a wait starts under the same lock
// as the wake-up that ends it: Asio 1.22 forgets a buffered channel's free space when its last
// waiting receive is cancelled (its try_send fails from then on until a receive waits again), so
// a wake-up or a permit handed over by buffering could be lost after any lost race of `||`.
using WaitChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

namespace detail {
// Starts a receive on `channel` unless `ready()` (called under `mutex`) says there is no need;
// `ready()` and the start happen under the lock, so a waker that holds it sees the receive.
// Completes with no error once woken or when ready, with an error when cancelled.
template <class Ready>
Task<std::error_code> park_unless(std::mutex& mutex, WaitChannel& channel, Ready ready) {
  auto [ec] = co_await asio::async_initiate<decltype(use_tuple), void(std::error_code)>(
      [&mutex, &channel, ready](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler, channel.get_executor());
        std::unique_lock lock(mutex);
        if (ready()) {
          lock.unlock();
          asio::post(executor, [handler = std::move(handler)]() mutable {
            std::move(handler)(std::error_code{});
          });
          return;
        }
        channel.async_receive(asio::bind_cancellation_slot(
            slot, asio::bind_executor(executor, [handler = std::move(handler)](
                                                    std::error_code error, bool) mutable {
              std::move(handler)(error);
            })));
      },
      use_tuple);
  co_return ec;
}
}  // namespace detail

// A flag that is set once; any number of tasks may wait for it, from any thread.
class Event {
 public:
  explicit Event(Executor executor) : channel_(std::move(executor), 0) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() {
    std::lock_guard lock(mutex_);
    set_.store(true);
    if (detail::channel_loop_stopped(channel_)) return;
    channel_.cancel();  // wakes every waiting task; each sees the flag
  }
  bool is_set() const { return set_.load(); }

  // Resumes once the event is set, or early when the wait is cancelled (check is_set()).
  Task<void> wait() {
    if (set_.load()) co_return;
    (void)co_await detail::park_unless(mutex_, channel_, [this] { return set_.load(); });
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> set_{false};
  WaitChannel channel_;
};

// ---- one-shot channel ----

// What a receiver gets when the sender went away without sending.
struct Closed {};

namespace detail {
template <class T>
struct OneshotState {
  explicit OneshotState(Executor executor) : ready(std::move(executor)) {}
  std::mutex mutex;
  std::optional<T> value;
  bool taken = false;
  std::atomic<bool> receiver_alive{true};
  Event ready;  // set on a send and when the sender is dropped
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Hands the value over; false when this sender was already used or is empty.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
    }
    state_->ready.set();
    state_.reset();
    return true;
  }
  // Whether the receiving end still exists.
  bool receiver_alive() const { return state_ && state_->receiver_alive.load(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  void close() {
    if (state_) state_->ready.set();
    state_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (state_) state_->receiver_alive.store(false);
  }

  // True once a value was sent or the sender was dropped.
  bool ready() const { return state_ && state_->ready.is_set(); }
  // Resumes when ready() (or early when cancelled).
  Task<void> wait() {
    auto state = state_;
    if (state) co_await state->ready.wait();
  }
  // The value, or Closed when the sender was dropped without sending. Does not wait.
  std::optional<std::expected<T, Closed>> try_receive() {
    if (!ready()) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<std::expected<T, Closed>> got;
    if (!state_->value || state_->taken) {
      got.emplace(std::unexpect, Closed{});
    } else {
      state_->taken = true;
      got.emplace(std::move(*state_->value));
    }
    return got;
  }
  // Waits for the value; Closed when the sender was dropped (or the wait was cancelled).
  Task<std::expected<T, Closed>> receive() {
    co_await wait();
    auto got = try_receive();
    if (!got) co_return std::unexpected(Closed{});
    co_return std::move(*got);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(Executor executor) {
  auto state = std::make_shared<detail::OneshotState<T>>(std::move(executor));
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---- semaphore ----

// Free permits are a count; a released permit goes straight to a waiting task when there is one.
// The semaphore must outlive its permits.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release() {
      if (owner_) owner_->put_back();
      owner_ = nullptr;
    }

   private:
    Semaphore* owner_ = nullptr;
  };

  Semaphore(Executor executor, std::size_t permits)
      : free_(permits), channel_(std::move(executor), 0) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit; an empty Permit when the wait was cancelled.
  Task<Permit> acquire() {
    auto ec = co_await detail::park_unless(mutex_, channel_, [this] {
      if (free_ == 0) return false;
      --free_;
      return true;
    });
    // No error: a free permit was taken at once, or a released one was handed over.
    if (ec) co_return Permit{};
    co_return Permit(this);
  }
  // A permit when one is free at once, else an empty Permit.
  Permit try_acquire() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return Permit{};
    --free_;
    return Permit(this);
  }

 private:
  void put_back() {
    std::lock_guard lock(mutex_);
    // A waiting acquire takes it over; with none waiting (or the loop gone) it is free again.
    if (detail::channel_loop_stopped(channel_) || !channel_.try_send(std::error_code{}, true))
      ++free_;
  }

  std::mutex mutex_;
  std::size_t free_;
  WaitChannel channel_;
};

// A lock that may be held across waits.
class AsyncMutex {
 public:
  explicit AsyncMutex(Executor executor) : semaphore_(std::move(executor), 1) {}
  Task<Semaphore::Permit> lock() { return semaphore_.acquire(); }
  Semaphore::Permit try_lock() { return semaphore_.try_acquire(); }

 private:
  Semaphore semaphore_;
};

// ---- task handles ----

// Why a task did not run to its end: it threw, or it was cancelled.
struct TaskFailure {
  std::string description;
};
template <class T>
using TaskOutcome = std::expected<T, TaskFailure>;

// The description of an exception that ended a task.
std::string describe_task_failure(std::exception_ptr failure);

namespace detail {
template <class T>
struct TaskState {
  explicit TaskState(Executor ex) : executor(ex), done(ex) {}
  Executor executor;
  Event done;
  std::mutex mutex;
  std::optional<TaskOutcome<T>> outcome;
  asio::cancellation_signal cancel;  // emitted on the executor only
};
}  // namespace detail

// The handle of a spawned task. Dropping the handle detaches the task, which runs on.
template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool finished() const { return state_ && state_->done.is_set(); }
  // Resumes once the task has finished (or early when the wait is cancelled).
  Task<void> wait() {
    auto state = state_;
    if (state) co_await state->done.wait();
  }
  // Waits and takes the outcome (a failure when the wait was cancelled or the outcome was taken).
  Task<TaskOutcome<T>> join() {
    co_await wait();
    auto got = try_take();
    if (!got) co_return std::unexpected(TaskFailure{"task result is unavailable"});
    co_return std::move(*got);
  }
  // The outcome when the task has finished; nothing while it runs or once it was taken.
  std::optional<TaskOutcome<T>> try_take() {
    if (!finished()) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto out = std::move(state_->outcome);
    state_->outcome.reset();
    return out;
  }
  // Asks the task to stop: the operation it waits on is cancelled.
  void abort() {
    if (!state_) return;
    auto state = state_;
    asio::post(state->executor, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
TaskHandle<T> spawn_task(Executor executor, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(executor);
  auto finish = [state](TaskOutcome<T> outcome) {
    {
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
    }
    state->done.set();
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(
        executor, std::move(task),
        asio::bind_cancellation_slot(state->cancel.slot(), [finish](std::exception_ptr failure) {
          if (failure)
            finish(std::unexpected(TaskFailure{describe_task_failure(failure)}));
          else
            finish(TaskOutcome<void>{});
        }));
  } else {
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(
                       state->cancel.slot(), [finish](std::exception_ptr failure, T value) {
                         if (failure)
                           finish(std::unexpected(TaskFailure{describe_task_failure(failure)}));
                         else
                           finish(TaskOutcome<T>(std::move(value)));
                       }));
  }
  return TaskHandle<T>(std::move(state));
}

// ---- time limits ----

// The operation's value when it finishes within `limit`; nothing when the timer fires first, in
// which case the operation is cancelled (and has ended when this returns).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> operation, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(operation) || sleep_for(limit));
  if (raced.index() == 0) co_return std::optional<T>(std::move(std::get<0>(raced)));
  co_return std::nullopt;
}

// True when the operation finished within `limit`.
inline Task<bool> with_timeout(Task<void> operation, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(operation) || sleep_for(limit));
  co_return raced.index() == 0;
}

// Waits for the task at most `limit`; past it the task is asked to stop (see TaskHandle::abort).
// True when it had finished in time. The handle must outlive the wait.
template <class T>
Task<bool> wait_or_abort(TaskHandle<T>& task, Duration limit) {
  if (task.finished()) co_return true;
  // The await is a statement of its own: inside the condition GCC 12 miscompiles this template
  // (the task crashes when it resumes).
  bool in_time = co_await with_timeout(task.wait(), limit);
  if (!in_time) task.abort();
  co_return in_time;
}

// ---- waiting from a plain thread ----

// Runs the task on `executor` and blocks the calling thread until it has finished; an exception
// that ended the task is thrown here. The calling thread must not be one the executor needs.
template <class T>
T block_on(Executor executor, Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor, std::move(task), [promise](std::exception_ptr failure) {
      if (failure)
        promise->set_exception(failure);
      else
        promise->set_value();
    });
  } else {
    asio::co_spawn(executor, std::move(task), [promise](std::exception_ptr failure, T value) {
      if (failure)
        promise->set_exception(failure);
      else
        promise->set_value(std::move(value));
    });
  }
  return future.get();
}

}  // namespace velmora::async
