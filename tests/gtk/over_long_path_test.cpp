// A path text far past the system's limit, sent by the real window's page under Xvfb, is refused
// in the system's words and costs no more than the message that carries it: the same text as a
// member that no command reads raises this process's peak memory first, and the refusal then
// raises it by less than one more copy of the text.
#include <gtest/gtest.h>

#include <iostream>

#include "app/dispatch.hpp"
#include "support/proc_probe.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

// This process's peak memory so far, in KiB: the window's process is the test's own.
const CommandSpec& peak_command() {
  static const CommandSpec spec = command("peak_probe", CommandMode::Sync, []() -> CommandResult {
    return Json(test::status_kib("VmHWM"));
  });
  return spec;
}

constexpr const char* kProbe = R"js(
const ipc = window.__VELMORA_IPC__;
const text = "/tmp/" + "a".repeat(100 * 1000 * 1000);
const start = await ipc.invoke("peak_probe");
// Twice: the allocator reuses the first large message's buffers from then on.
await ipc.invoke("list_project_summaries", { ignored: text });
await ipc.invoke("list_project_summaries", { ignored: text });
const bridge = await ipc.invoke("peak_probe");
const began = performance.now();
let error = "resolved";
try { await ipc.invoke("load_image", { filePath: text }); } catch (e) { error = e; }
const ms = performance.now() - began;
const after = await ipc.invoke("peak_probe");
return JSON.stringify({ start, bridge, after, error, ms });
)js";

TEST(WindowUnderXvfb, AnOverLongPathCostsNoMoreThanItsMessage) {
  auto result = test::run_window_probe({.script = kProbe,
                                        .limit = std::chrono::seconds(240),
                                        .invoke_handler = test::routing_with(peak_command())});
  ASSERT_TRUE(result) << result.error();
  RecordProperty("measured", *result);
  std::cout << "measured: " << *result << "\n";
  Json measured = Json::parse(*result);
  EXPECT_EQ(measured["error"], Json("Failed to read file: File name too long (os error 36)"));
  const long bridge = measured["bridge"].get<long>(), after = measured["after"].get<long>();
  // Less than one more copy of the text (100 MB) on top of what its message cost.
  EXPECT_LT(after - bridge, 100'000'000 / 1024) << *result;
}

}  // namespace
}  // namespace velmora
