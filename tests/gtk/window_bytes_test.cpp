// Byte arguments from the real window's page under Xvfb reach the commands as the bytes they are,
// whatever form the page hands them in; a call over the cap is refused with its error text, and a
// message that goes round the bridge is refused by the shell as well.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "app/dispatch.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

// Hands its text back, to show that a long text arrives whole however the bridge cuts it.
const CommandSpec& echo_command() {
  static const CommandSpec spec = command(
      "echo_probe", CommandMode::Sync, [](std::string text) -> CommandResult { return Json(text); },
      arg<std::string>("text"));
  return spec;
}

// Every byte value, in a form each: what `persist_image_binary` stored must be the same bytes.
constexpr const char* kProbe = R"js(
const ipc = window.__VELMORA_IPC__;
const bytes = new Uint8Array(3000);
for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7) % 256;
const backing = new Uint8Array(5000);
backing.set(bytes, 1000);
const forms = {
  typed: bytes,
  buffer: bytes.buffer.slice(0),
  part: backing.subarray(1000, 4000),
  plain: Array.from(bytes),
  short: Array.from(bytes.subarray(0, 10)),
};
const stored = {};
for (const [name, value] of Object.entries(forms)) {
  stored[name] = await ipc.invoke("persist_image_binary", { bytes: value, extension: "png" });
}
const errors = {};
async function error(promise) { try { await promise; return "resolved"; } catch (e) { return e; } }
// A byte list given for a text argument fails as the same numbers sent as JSON would.
errors.typedForText = await error(ipc.invoke("load_image", { filePath: bytes }));
errors.plainForText = await error(ipc.invoke("load_image", { filePath: Array.from(bytes) }));
errors.empty = await error(ipc.invoke("persist_image_binary", { bytes: new Uint8Array(0) }));
const big = new Uint8Array(257 * 1024 * 1024 + 1);
errors.overCap = await error(ipc.invoke("persist_image_binary", { bytes: big }));
const head = JSON.stringify({ cmd: "persist_image_binary", args: {}, byteKeys: ["bytes"] });
errors.overCapDirect = JSON.parse(await window.webkit.messageHandlers.ipc.postMessage([head, "A".repeat(257 * 1024 * 1024)])).error;
errors.countMismatch = JSON.parse(await window.webkit.messageHandlers.ipc.postMessage([head])).error;
// Texts longer than one piece, with a surrogate pair where a piece would end.
const texts = {};
// The bridge's JSON head puts the text this far in.
const offset = '{"cmd":"echo_probe","args":{"text":"'.length;
for (const at of [8 * 1024 * 1024 - 1 - offset, 8 * 1024 * 1024 - 2 - offset]) {
  const text = "x".repeat(at) + "\u{1F600}\u00e9\"\\" + "y".repeat(9 * 1024 * 1024);
  texts[at] = (await ipc.invoke("echo_probe", { text })) === text;
}
return JSON.stringify({ stored, errors, texts });
)js";

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WindowUnderXvfb, ByteArgumentsArriveAsTheirBytesAndOversizedCallsAreRefused) {
  auto result = test::run_window_probe(
      {.script = kProbe, .invoke_handler = test::routing_with(echo_command())});
  ASSERT_TRUE(result) << result.error();
  Json measured = Json::parse(*result);

  std::string expected(3000, '\0');
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>((i * 7) % 256);
  for (const char* form : {"typed", "buffer", "part", "plain"}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(file_bytes(measured["stored"][form].get<std::string>()), expected);
  }
  EXPECT_EQ(file_bytes(measured["stored"]["short"].get<std::string>()), expected.substr(0, 10));

  const Json& errors = measured["errors"];
  EXPECT_EQ(errors["typedForText"], errors["plainForText"]);
  EXPECT_NE(errors["typedForText"].get<std::string>().find("invalid args `filePath`"),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors["empty"], Json("Image bytes are empty"));
  const Json too_large("the command's arguments are larger than the 257 MiB a command takes");
  EXPECT_EQ(errors["overCap"], too_large);
  EXPECT_EQ(errors["overCapDirect"], too_large);
  EXPECT_EQ(errors["countMismatch"], Json("the message is not a command"));
  for (const auto& [at, same] : measured["texts"].items()) EXPECT_EQ(same, Json(true)) << at;
  EXPECT_EQ(measured["texts"].size(), 2u);
}

}  // namespace
}  // namespace velmora
