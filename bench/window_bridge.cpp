// The window's command bridge against a plain page load, in the real window (run it on a display;
// bench/run_all.sh starts Xvfb for it): the page times 1,000 invocations of a no-op command
// through the script-message channel and 1,000 fetches of a tiny packaged file through the app://
// protocol, one after another, in batches of 50, and reports both medians. Target: an invocation
// costs at most 1.5 times a fetch.
//
//   bench_window_bridge [count]   (default 1000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/dispatch.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora;

constexpr double kTarget = 1.5;

constexpr std::string_view kPage =
    R"(<!doctype html><html><head><meta charset="utf-8">)"
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; connect-src 'self'">)"
    R"(</head><body></body></html>)";
constexpr std::string_view kTiny = "ok\n";

const CommandSpec& noop_command() {
  static const CommandSpec spec =
      command("bench_noop", CommandMode::Sync, []() -> CommandResult { return Json(nullptr); });
  return spec;
}

constexpr const char* kMeasure = R"js(
const ipc = window.__VELMORA_IPC__;
function median(times) { times.sort((a, b) => a - b); return times[Math.floor(times.length / 2)]; }
// The page's clock ticks in whole milliseconds, so each figure is the median of batches of 50
// steps, divided by 50.
async function timed(step) {
  for (let i = 0; i < 50; ++i) await step();  // warm-up
  const times = [];
  for (let batch = 0; batch < Math.max(1, Math.floor(count / 50)); ++batch) {
    const began = performance.now();
    for (let i = 0; i < 50; ++i) await step();
    times.push((performance.now() - began) / 50);
  }
  return median(times);
}
const invokeMs = await timed(() => ipc.invoke("bench_noop"));
const fetchMs = await timed(async () => { const r = await fetch("/tiny.txt", { cache: "no-store" }); await r.text(); });
return JSON.stringify({ invokeMs, fetchMs });
)js";

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  auto result = test::run_window_probe({
      .assets = test::packed_pages(
          {{"/index.html", std::string(kPage)}, {"/tiny.txt", std::string(kTiny)}}),
      .script = "const count = " + std::to_string(count) + ";\n" + kMeasure,
      .limit = std::chrono::seconds(0),
      .invoke_handler = test::routing_with(noop_command()),
  });
  if (!result) {
    std::fprintf(stderr, "the page did not report: %s\n", result.error().c_str());
    return 1;
  }
  auto figures = parse_json(*result);
  if (!figures) return 1;
  const double invoke_ms = (*figures)["invokeMs"].get<double>();
  const double fetch_ms = (*figures)["fetchMs"].get<double>();
  std::printf("%d no-op invocations and %d fetches of a tiny packaged file in the window\n", count,
              count);
  std::printf("  invoke (script message)  median %.3f ms\n", invoke_ms);
  std::printf("  fetch (app:// file)      median %.3f ms\n", fetch_ms);
  std::printf("window bridge: invoke/fetch ratio %.2f (target <= %.2f)\n",
              fetch_ms > 0 ? invoke_ms / fetch_ms : 0.0, kTarget);
  return 0;
}
