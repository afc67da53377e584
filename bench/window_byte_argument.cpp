// A large byte argument through the window's command bridge against a plain page load of the same
// size, in the real window (run it on a display; bench/run_all.sh starts Xvfb for it): the page
// hands a 64 MiB Uint8Array to `persist_image_binary` as its `bytes` argument and fetches a 64 MiB
// packaged file from its own app:// protocol, a few times each, and reports both medians. Then it
// starts one more large call and at once asks a built-in window operation, which must answer within
// 1 s. Target: the large invocation costs at most 2 times the fetch.
//
//   bench_window_byte_argument [runs]   (default 5)
#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "shell/core/asset_table.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora;

constexpr double kTarget = 2.0;
constexpr double kFollowerBoundMs = 1000;
constexpr std::size_t kSize = 64 * 1024 * 1024;

constexpr std::string_view kPage =
    R"(<!doctype html><html><head><meta charset="utf-8">)"
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; connect-src 'self'">)"
    R"(</head><body></body></html>)";

// The packaged file: random bytes (as incompressible as a photograph), packed at the fastest
// setting, since the best one takes minutes for 64 MiB and unpacks no faster.
std::shared_ptr<const AssetTable> assets() {
  static std::string page = test::brotli(kPage);
  static std::string big = [] {
    std::string raw(kSize, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i < kSize; i += 8) {
      std::uint64_t word = random();
      std::copy_n(reinterpret_cast<const char*>(&word), 8, raw.data() + i);
    }
    std::string out(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                          reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
  }();
  return std::make_shared<AssetTable>(std::vector<PackedAsset>{
      {"/index.html", reinterpret_cast<const std::uint8_t*>(page.data()), page.size()},
      {"/big.bin", reinterpret_cast<const std::uint8_t*>(big.data()), big.size()},
  });
}

constexpr const char* kMeasure = R"js(
const ipc = window.__VELMORA_IPC__;
const size = 64 * 1024 * 1024;
const bytes = new Uint8Array(size);
const words = new Uint32Array(bytes.buffer);
let x = 2463534242;
for (let i = 0; i < words.length; ++i) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; words[i] = x >>> 0; }
function median(times) { times.sort((a, b) => a - b); return times[Math.floor(times.length / 2)]; }
async function timed(step) {
  await step();  // warm-up
  const times = [];
  for (let i = 0; i < runs; ++i) {
    const began = performance.now();
    await step();
    times.push(performance.now() - began);
  }
  return median(times);
}
const fetchMs = await timed(async () => {
  const response = await fetch("/big.bin", { cache: "no-store" });
  const body = await response.arrayBuffer();
  if (body.byteLength !== size) throw "the fetch read " + body.byteLength + " bytes";
});
const invokeMs = await timed(() => ipc.invoke("persist_image_binary", { bytes, extension: "png" }));
const large = ipc.invoke("persist_image_binary", { bytes, extension: "png" });
const sent = performance.now();
await ipc.invoke("plugin:window|is_visible");
const followerMs = performance.now() - sent;
await large;
return JSON.stringify({ fetchMs, invokeMs, followerMs });
)js";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  auto result = test::run_window_probe({
      .assets = assets(),
      .script = "const runs = " + std::to_string(runs) + ";\n" + kMeasure,
      .limit = std::chrono::seconds(0),
  });
  if (!result) {
    std::fprintf(stderr, "the page did not report: %s\n", result.error().c_str());
    return 1;
  }
  auto figures = parse_json(*result);
  if (!figures) return 1;
  const double invoke_ms = (*figures)["invokeMs"].get<double>();
  const double fetch_ms = (*figures)["fetchMs"].get<double>();
  const double follower_ms = (*figures)["followerMs"].get<double>();
  std::printf("a 64 MiB byte argument and a 64 MiB fetch in the window, %d runs each\n", runs);
  std::printf("  invoke persist_image_binary  median %.1f ms\n", invoke_ms);
  std::printf("  fetch (app:// file)          median %.1f ms\n", fetch_ms);
  std::printf("  a window operation sent right after a large invoke: %.1f ms (bound %.0f ms)\n",
              follower_ms, kFollowerBoundMs);
  std::printf("window byte argument: invoke/fetch ratio %.2f (target <= %.2f)%s\n",
              fetch_ms > 0 ? invoke_ms / fetch_ms : 0.0, kTarget,
              follower_ms <= kFollowerBoundMs ? "" : "; the follower missed its bound");
  return 0;
}
