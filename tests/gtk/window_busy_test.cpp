// The real window under Xvfb stays responsive while a slow sync command runs: the page starts a
// sync command that sleeps for 6 s, then asks for a built-in window operation, whose reply must
// come back well before the slow command ends (and while it is still running). Sync commands run on the
// runtime's serial thread, so the window's loop never waits for them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "app/reveal.hpp"
#include "base/app_handle.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/builder.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace velmora {
namespace {

constexpr auto kSlowCommandTime = std::chrono::seconds(6);
// A window reply that waited for the slow command would take the whole 6 s; an idle machine
// answers in a few milliseconds, a heavily loaded one (parallel builds and tests) in about one
// second.
constexpr double kWindowReplyBoundMs = 3000;

// The seam: a sync command that only sleeps, standing in for a large save or a busy database.
const CommandSpec& slow_sync_command() {
  static const CommandSpec spec =
      command("slow_sync_probe", CommandMode::Sync, []() -> CommandResult {
        std::this_thread::sleep_for(kSlowCommandTime);
        return Json("slept");
      });
  return spec;
}

bool route(Invocation invocation) {
  if (invocation.command == slow_sync_command().name) {
    dispatch_command(slow_sync_command(), std::move(invocation));
    return true;
  }
  return invoke_handler(std::move(invocation));
}

// Runs in the page once it has loaded; resolves with what it measured.
constexpr const char* kProbe = R"js(
const ipc = window.__VELMORA_IPC__;
let slowDone = false;
const slow = ipc.invoke("slow_sync_probe").then((v) => { slowDone = true; return v; });
await new Promise((resolve) => setTimeout(resolve, 300));
const started = performance.now();
const visible = await ipc.invoke("plugin:window|is_visible");
const windowMs = performance.now() - started;
const slowRunning = !slowDone;
const slowResult = await slow;
return JSON.stringify({ windowMs, visible, slowRunning, slowResult });
)js";

struct Probe {
  AppHandle* app = nullptr;
  bool started = false;
  std::optional<std::string> result;
  std::string error;
};
Probe probe;

void probe_finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    probe.result = text;
    g_free(text);
    g_object_unref(value);
  } else {
    probe.error = error != nullptr ? error->message : "no result";
    g_clear_error(&error);
  }
  probe.app->exit(0);
}

void on_page_load(AppHandle& app, std::string_view label, PageLoadEvent event) {
  on_main_page_load(app, label, event);
  if (label != "main" || event != PageLoadEvent::Finished || probe.started) return;
  probe.started = true;
  auto window = std::dynamic_pointer_cast<GtkShellWindow>(app.get_window("main"));
  if (!window) {
    probe.error = "the main window is not a GTK window";
    app.exit(1);
    return;
  }
  webkit_web_view_call_async_javascript_function(window->web_view(), kProbe, -1, nullptr, nullptr,
                                                 nullptr, nullptr, &probe_finished, nullptr);
}

TEST(WindowUnderXvfb, AnswersAWindowOperationWhileASlowSyncCommandRuns) {
  register_gtk_backend();
  auto backend = choose_shell_backend();
  ASSERT_TRUE(backend) << backend.error();

  ShellSetup setup;
  setup.state = create_app_state();
  setup.context = build_app_context(packaged_asset_table());
  setup.on_page_load = &on_page_load;
  setup.setup = [](AppHandle& app) -> std::expected<void, std::string> {
    probe.app = &app;
    // A page that never loads ends the run instead of hanging it.
    g_timeout_add_seconds(
        60,
        [](gpointer) -> gboolean {
          probe.error = "the page did not answer within 60 s";
          probe.app->exit(2);
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return setup_app(app);
  };
  setup.opener_plugin = setup.dialog_plugin = true;
  setup.invoke_handler = &route;
  auto code = (*backend)->run(std::move(setup));
  ASSERT_TRUE(code) << code.error();
  ASSERT_TRUE(probe.result) << probe.error;

  RecordProperty("measured", *probe.result);
  Json measured = Json::parse(*probe.result);
  EXPECT_EQ(measured["slowResult"], Json("slept"));
  EXPECT_EQ(measured["slowRunning"], Json(true)) << *probe.result;
  EXPECT_EQ(measured["visible"], Json(true)) << *probe.result;
  EXPECT_LT(measured["windowMs"].get<double>(), kWindowReplyBoundMs) << *probe.result;
}

}  // namespace
}  // namespace velmora
