#pragma once
// The shell's event loop: a GLib main loop on the thread that runs it (the main thread). Other
// threads post tasks to it; `call` runs a function there and waits for its result.
#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

typedef struct _GMainContext GMainContext;

namespace velmora {

class EventLoop {
 public:
  // `context` is the GLib context to run (nullptr: the default context, which GTK needs). The
  // constructing thread becomes the loop thread.
  explicit EventLoop(GMainContext* context = nullptr);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool is_loop_thread() const {
    return std::this_thread::get_id() == owner_.load(std::memory_order_acquire);
  }

  // Queues a task; tasks run in the order they were posted. False once the loop has ended.
  bool post(std::function<void()> task);

  // Like `post`, for a task that owns objects of the loop thread (GTK and WebKit objects): `use`
  // runs with `owned` on the loop thread, and `owned` is released there, never on the calling
  // thread. When the loop has ended, or ends before the task runs, `owned` is left unreleased:
  // the process is ending, and no other thread may release it.
  template <class T, class F>
  bool post_owned(std::unique_ptr<T> owned, F use) {
    T* raw = owned.release();
    return post([raw, use = std::move(use)]() mutable {
      std::unique_ptr<T> held(raw);
      use(*held);
    });
  }

  // Runs `f` on the loop thread (at once when called there) and returns its result. When the
  // task cannot be delivered (the loop has ended) the result is the error "the event loop is not
  // running". `f` returns std::expected<T, std::string>.
  template <class F>
  auto call(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (is_loop_thread()) return f();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // The task holds the only reference to the promise: a task the loop drops unrun breaks the
    // promise, and that is what ends this wait.
    if (!post([promise = std::move(promise), f = std::move(f)]() mutable {
          promise->set_value(f());
        }))
      return std::unexpected(std::string(kNotRunning));
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string(kNotRunning));  // dropped unrun when the loop ended
    }
  }

  // Calls `end` on the loop thread for SIGINT, SIGTERM and SIGHUP (a closed terminal, the end of
  // the session), each time one arrives, instead of the signal's own end of the process; also
  // once for one that the application held while it started (hold_end_signals). While `run`
  // runs, its thread takes those signals even where they are blocked (as the application blocks
  // them from its start); once it returns, the thread's mask is as it was.
  void on_termination_signals(std::function<void()> end);

  // Runs until `quit`; returns the code given to `quit`. Tasks still queued afterwards are
  // dropped without running.
  int run();
  void quit(int code);
  bool running() const;
  // The loop will not run again (its thread cannot go on: the display is gone): from now on
  // `post` refuses, and what is queued is dropped unrun, which ends the waits of `call`. On the
  // loop thread.
  void abandon();

  GMainContext* context() const;

  static constexpr std::string_view kNotRunning = "the event loop is not running";

 private:
  struct State;
  std::shared_ptr<State> state_;
  // Set by the constructor and by `run`, read by any thread.
  std::atomic<std::thread::id> owner_;
};

}  // namespace velmora
