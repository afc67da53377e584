#include "shell/core/event_loop.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/end_signals.hpp"

namespace velmora {

struct EventLoop::State {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  bool ended = false;
  std::atomic<int> exit_code = 0;
  std::vector<guint> signal_sources;

  ~State() {
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }

  // Runs every queued task; scheduled once per batch of posts.
  static gboolean drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<State>*>(data);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(self.mutex);
        if (self.queue.empty() || self.ended) {
          self.drain_scheduled = false;
          return G_SOURCE_REMOVE;
        }
        task = std::move(self.queue.front());
        self.queue.pop_front();
      }
      task();
    }
  }
  static void release(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }
};

EventLoop::EventLoop(GMainContext* context)
    : state_(std::make_shared<State>()), owner_(std::this_thread::get_id()) {
  state_->context = context != nullptr ? g_main_context_ref(context)
                                       : g_main_context_ref(g_main_context_default());
  state_->loop = g_main_loop_new(state_->context, FALSE);
}

EventLoop::~EventLoop() {
  for (guint id : state_->signal_sources) {
    if (GSource* source = g_main_context_find_source_by_id(state_->context, id))
      g_source_destroy(source);
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    dropped.swap(state_->queue);
  }
}

GMainContext* EventLoop::context() const {
  return state_->context;
}

bool EventLoop::post(std::function<void()> task) {
  bool schedule = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return false;
    state_->queue.push_back(std::move(task));
    if (!state_->drain_scheduled) schedule = state_->drain_scheduled = true;
  }
  if (schedule) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &State::drain, new std::shared_ptr<State>(state_),
                          &State::release);
    g_source_attach(source, state_->context);
    g_source_unref(source);
  }
  return true;
}

void EventLoop::on_termination_signals(std::function<void()> end) {
  auto shared = std::make_shared<std::function<void()>>(std::move(end));
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    GSource* source = g_unix_signal_source_new(signal);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (**static_cast<std::shared_ptr<std::function<void()>>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        new std::shared_ptr<std::function<void()>>(shared),
        [](gpointer data) { delete static_cast<std::shared_ptr<std::function<void()>>*>(data); });
    state_->signal_sources.push_back(g_source_attach(source, state_->context));
    g_source_unref(source);
  }
  // One that came while the application started (platform/end_signals.hpp) is handled as one
  // that comes now, once the loop runs.
  if (take_held_end_signal()) post([shared] { (*shared)(); });
}

int EventLoop::run() {
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  bool own_context = state_->context != g_main_context_default();
  if (own_context) g_main_context_push_thread_default(state_->context);
  // A loop that handles the end signals takes them while it runs: the application holds them
  // blocked from its start (platform/end_signals.hpp), so one that came during the start-up is
  // handled now, and one that comes after the loop has ended changes nothing any more.
  const bool takes_end_signals = !state_->signal_sources.empty();
  sigset_t held;
  if (takes_end_signals) {
    const sigset_t end_signals = end_signal_set();
    pthread_sigmask(SIG_UNBLOCK, &end_signals, &held);
  }
  g_main_loop_run(state_->loop);
  if (takes_end_signals) pthread_sigmask(SIG_SETMASK, &held, nullptr);
  if (own_context) g_main_context_pop_thread_default(state_->context);
  abandon();
  return state_->exit_code;
}

void EventLoop::abandon() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    dropped.swap(state_->queue);
  }
  dropped.clear();  // outside the lock: a dropped task may hold a promise that wakes a caller
}

void EventLoop::quit(int code) {
  state_->exit_code = code;
  g_main_loop_quit(state_->loop);
}

bool EventLoop::running() const {
  return g_main_loop_is_running(state_->loop);
}

}  // namespace velmora
