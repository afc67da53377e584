#pragma once
// Ends an event loop in the moment after another thread has queued a task on it and before the
// loop runs that task: `start` begins the other thread's work from a source of higher priority
// than the loop's own tasks, which waits until the loop has something to run and then quits it.
// The loop runs `context`; the task is then dropped unrun, as at the end of an application.
#include <glib.h>

#include <functional>
#include <thread>

#include "shell/core/event_loop.hpp"

namespace velmora::test {

inline int run_loop_ending_with_a_task_queued(EventLoop& loop, GMainContext* context,
                                              std::function<void()> start) {
  struct Ending {
    EventLoop& loop;
    GMainContext* context;
    std::function<void()> start;
  } ending{loop, context, std::move(start)};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto& self = *static_cast<Ending*>(data);
        self.start();
        while (!g_main_context_pending(self.context)) std::this_thread::yield();
        self.loop.quit(0);
        return G_SOURCE_REMOVE;
      },
      &ending, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
  return loop.run();
}

}  // namespace velmora::test
