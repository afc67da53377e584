// A window whose last reference goes on another thread once the application's loop has ended (a
// command still running as the application closes holds the window it asked for) is not destroyed
// on that thread: GTK is used only on the window's own thread, and the process is ending anyway.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/core/window_host.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "support/window/window_probe.hpp"

namespace velmora {
namespace {

std::thread::id window_thread;
std::atomic<bool> destroyed_elsewhere{false};

void on_view_destroyed(GtkWidget*, gpointer) {
  if (std::this_thread::get_id() != window_thread) destroyed_elsewhere = true;
}

// Ends with the application core: what the core holds goes last.
struct CoreEnd {
  std::promise<void> ended;
  ~CoreEnd() { ended.set_value(); }
};

// True once `done` is ready; the bound is one that only a wait without end exceeds.
bool comes(std::future<void>& done) {
  return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

TEST(WindowUnderXvfb, AWindowLastHeldByAnotherThreadAfterTheEndIsNotDestroyedThere) {
  window_thread = std::this_thread::get_id();
  AppHandle* app = nullptr;
  std::promise<bool> released;
  auto last_holder = released.get_future();
  std::future<void> core_ended;
  test::WindowProbe probe;
  probe.script = "return 'loaded';";
  probe.on_setup = [&](AppHandle& handle) {
    app = &handle;
    auto end = std::make_shared<CoreEnd>();
    core_ended = end->ended.get_future();
    dynamic_cast<ShellCore&>(handle).hold(std::move(end));
  };
  probe.on_result = [&](const std::string&) {
    auto window = std::dynamic_pointer_cast<GtkShellWindow>(
        dynamic_cast<WindowHost&>(*app).get_window("main"));
    ASSERT_TRUE(window);
    g_signal_connect(window->web_view(), "destroy", G_CALLBACK(&on_view_destroyed), nullptr);
    // A blocking task keeps the window until every other holder has let it go: the application
    // lets its windows go on the window's thread after its loop has ended.
    auto queued =
        app->executor().spawn_blocking([window = std::move(window), &released]() mutable {
          while (window.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          window.reset();
          released.set_value(true);
        });
    ASSERT_TRUE(queued) << queued.error();
  };
  auto result = test::run_window_probe(std::move(probe));
  ASSERT_TRUE(result) << result.error();
  // A command still running (the page's frontend_ready) may hold the application a little longer.
  ASSERT_TRUE(core_ended.valid());
  ASSERT_TRUE(comes(core_ended)) << "the application has not ended";
  ASSERT_EQ(last_holder.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(destroyed_elsewhere) << "the window was destroyed on the thread that held it last";
}

}  // namespace
}  // namespace velmora
