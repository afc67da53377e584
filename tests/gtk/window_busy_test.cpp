// The real window under Xvfb stays responsive while a slow sync command runs: the page starts a
// sync command that sleeps for 6 s, then asks for a built-in window operation, whose reply must
// come back well before the slow command ends (and while it is still running). Sync commands run on
// the executor's serial thread, so the window's loop never waits for them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/dispatch.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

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

TEST(WindowUnderXvfb, AnswersAWindowOperationWhileASlowSyncCommandRuns) {
  auto result = test::run_window_probe(
      {.script = kProbe, .invoke_handler = test::routing_with(slow_sync_command())});
  ASSERT_TRUE(result) << result.error();

  RecordProperty("measured", *result);
  Json measured = Json::parse(*result);
  EXPECT_EQ(measured["slowResult"], Json("slept"));
  EXPECT_EQ(measured["slowRunning"], Json(true)) << *result;
  EXPECT_EQ(measured["visible"], Json(true)) << *result;
  EXPECT_LT(measured["windowMs"].get<double>(), kWindowReplyBoundMs) << *result;
}

}  // namespace
}  // namespace velmora
