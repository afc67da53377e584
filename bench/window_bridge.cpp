// The window's command bridge against a plain page load, in the real window (run it on a display;
// bench/run_all.sh starts Xvfb for it): the page times 1,000 invocations of a no-op command
// through the script-message channel and 1,000 fetches of a tiny packaged file through the app://
// protocol, one after another, and reports both medians. Target: an invocation costs at most 1.5
// times a fetch.
//
//   bench_window_bridge [count]   (default 1000)
#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "app/reveal.hpp"
#include "base/app_handle.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/builder.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora;

constexpr double kTarget = 1.5;

constexpr std::string_view kPage =
    R"(<!doctype html><html><head><meta charset="utf-8">)"
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; connect-src 'self'">)"
    R"(</head><body></body></html>)";
constexpr std::string_view kTiny = "ok\n";

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::shared_ptr<const AssetTable> bench_assets() {
  static const std::string page = brotli(kPage), tiny = brotli(kTiny);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
  return std::make_shared<AssetTable>(std::vector<PackedAsset>{
      {"/index.html", bytes(page), page.size()}, {"/tiny.txt", bytes(tiny), tiny.size()}});
}

const CommandSpec& noop_command() {
  static const CommandSpec spec =
      command("bench_noop", CommandMode::Sync, []() -> CommandResult { return Json(nullptr); });
  return spec;
}

bool route(Invocation invocation) {
  if (invocation.command == noop_command().name) {
    dispatch_command(noop_command(), std::move(invocation));
    return true;
  }
  return invoke_handler(std::move(invocation));
}

constexpr const char* kMeasure = R"js(
const ipc = window.__VELMORA_IPC__;
function median(times) { times.sort((a, b) => a - b); return times[Math.floor(times.length / 2)]; }
async function timed(step) {
  for (let i = 0; i < 50; ++i) await step();  // warm-up
  const times = [];
  for (let i = 0; i < count; ++i) {
    const began = performance.now();
    await step();
    times.push(performance.now() - began);
  }
  return median(times);
}
const invokeMs = await timed(() => ipc.invoke("bench_noop"));
const fetchMs = await timed(async () => { const r = await fetch("/tiny.txt", { cache: "no-store" }); await r.text(); });
return JSON.stringify({ invokeMs, fetchMs });
)js";

struct Run {
  AppHandle* app = nullptr;
  int count = 1000;
  bool started = false;
  std::optional<std::string> result;
  std::string error;
} run;

void measured(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    run.result = text;
    g_free(text);
    g_object_unref(value);
  } else {
    run.error = error != nullptr ? error->message : "no result";
    g_clear_error(&error);
  }
  run.app->exit(0);
}

void on_page_load(AppHandle& app, std::string_view label, PageLoadEvent event) {
  on_main_page_load(app, label, event);
  if (label != "main" || event != PageLoadEvent::Finished || run.started) return;
  run.started = true;
  auto window = std::dynamic_pointer_cast<GtkShellWindow>(app.get_window("main"));
  if (!window) {
    run.error = "the main window is not a GTK window";
    app.exit(1);
    return;
  }
  std::string body = "const count = " + std::to_string(run.count) + ";\n" + kMeasure;
  webkit_web_view_call_async_javascript_function(window->web_view(), body.c_str(), -1, nullptr,
                                                 nullptr, nullptr, nullptr, &measured, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  run.count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  register_gtk_backend();
  auto backend = choose_shell_backend();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  ShellSetup setup;
  setup.state = create_app_state();
  setup.context = build_app_context(bench_assets());
  setup.on_page_load = &on_page_load;
  setup.setup = [](AppHandle& app) -> std::expected<void, std::string> {
    run.app = &app;
    return setup_app(app);
  };
  setup.opener_plugin = setup.dialog_plugin = true;
  setup.invoke_handler = &route;
  auto code = (*backend)->run(std::move(setup));
  if (!code || !run.result) {
    std::fprintf(stderr, "the page did not report: %s\n",
                 !code ? code.error().c_str() : run.error.c_str());
    return 1;
  }
  auto figures = parse_json(*run.result);
  if (!figures) return 1;
  const double invoke_ms = (*figures)["invokeMs"].get<double>();
  const double fetch_ms = (*figures)["fetchMs"].get<double>();
  std::printf("%d no-op invocations and %d fetches of a tiny packaged file in the window\n",
              run.count, run.count);
  std::printf("  invoke (script message)  median %.3f ms\n", invoke_ms);
  std::printf("  fetch (app:// file)      median %.3f ms\n", fetch_ms);
  std::printf("window bridge: invoke/fetch ratio %.2f (target <= %.2f)\n",
              fetch_ms > 0 ? invoke_ms / fetch_ms : 0.0, kTarget);
  return 0;
}
