// Long local videos in the real window under Xvfb play to their end: an H.264 MP4 with its index
// first, one with its index at the end and a VP8 WebM, each of at least 20 s and 9 MB (made here
// with GStreamer's tools), and one of them sought to 80 % first, all at once. They play while the
// application's peak memory grows by less than 64 MiB, and while they play neither of the web
// view's helper processes holds one of the application's sockets.
//
// On a machine busy with other tests, the web view's player now and then stops for good at some
// point of a video although it has every byte of it (its buffered range covers the whole
// duration): about one playback in twenty, the same with a plain file server in place of the
// endpoint and with one video at a time, and never with the machine kept busy by busy loops alone.
// Such a stall is the player's, not the endpoint's, so that video is played once more in a new
// element; a video whose bytes did not all arrive is never played again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/dispatch.hpp"
#include "base/app_handle.hpp"
#include "support/proc_probe.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kTestPage =
    R"(<!doctype html><html><head><meta charset="utf-8">)"
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; )"
    R"(media-src 'self' asset: blob:; connect-src 'self' asset:">)"
    R"(</head><body></body></html>)";

constexpr std::uint64_t kMinBytes = 9ull * 1000 * 1000;
constexpr double kSeconds = 22;

struct Measured {
  long peak_before_kib = -1, peak_after_kib = -1;
  int media_port = 0;
  std::vector<std::string> helpers;      // "<name> <pid>" of each helper looked at
  std::vector<std::string> leaks;        // the application's sockets a helper holds
  std::vector<std::string> inheritable;  // the endpoint's sockets without close-on-exec
};
Measured measured;

// Looks, while the videos play, at every descriptor of the web view's helper processes (children
// of this process) for a socket this process holds as well, and at the endpoint's own sockets.
void inspect_descriptors(int media_port) {
  std::set<std::string> ours;
  const auto endpoint = test::tcp_sockets_on_port(media_port);
  for (const auto& d : test::open_descriptors(::getpid())) {
    if (!d.target.starts_with("socket:")) continue;
    ours.insert(d.target);
    if (endpoint.contains(d.target) && !d.close_on_exec()) {
      std::ostringstream text;
      text << "descriptor " << d.fd << " (" << d.target << ") flags 0" << std::oct << d.flags;
      measured.inheritable.push_back(text.str());
    }
  }
  for (pid_t helper : test::children_named("WebKit")) {
    std::ifstream comm("/proc/" + std::to_string(helper) + "/comm");
    std::string name;
    std::getline(comm, name);
    measured.helpers.push_back(name + " " + std::to_string(helper));
    for (const auto& d : test::open_descriptors(helper)) {
      if (!ours.contains(d.target)) continue;
      std::ostringstream text;
      text << name << " " << helper << " holds " << d.target
           << (endpoint.contains(d.target) ? " (the media endpoint's)" : "") << " as descriptor "
           << d.fd << ", flags 0" << std::oct << d.flags;
      measured.leaks.push_back(text.str());
    }
  }
}

bool route(Invocation invocation) {
  if (invocation.command == "mark_memory") {
    measured.peak_before_kib = test::status_kib("VmHWM");
    invocation.reply.success(nullptr);
    return true;
  }
  if (invocation.command == "inspect_descriptors") {
    const auto& args = std::get<Json>(invocation.body);
    const std::string base = args.at("base").get<std::string>();
    measured.media_port = std::stoi(base.substr(std::string_view("http://127.0.0.1:").size()));
    inspect_descriptors(measured.media_port);
    invocation.reply.success(nullptr);
    return true;
  }
  return invoke_handler(std::move(invocation));
}

// Plays every file at once, each to its end (one from 80 % of its length); resolves with what
// each element saw.
constexpr const char* kProbe = R"js(
const ipc = window.__VELMORA_IPC__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The player has every byte: one buffered range from the start to the end.
const wholly_buffered = (element) => element.buffered.length === 1 &&
  element.buffered.start(0) <= 0.05 && element.buffered.end(0) >= element.duration - 0.05;
async function play_once(file) {
  const element = document.createElement("video");
  element.preload = "auto";
  element.muted = true;
  element.src = ipc.assetUrl(file.path);
  document.body.appendChild(element);
  const seen = { name: file.name };
  const failed = new Promise((resolve) => element.addEventListener("error", () =>
    resolve("error " + (element.error ? element.error.code + " " + element.error.message : "")),
    { once: true }));
  const event = (name) => new Promise((resolve) =>
    element.addEventListener(name, () => resolve("ok"), { once: true }));
  const within = (promise, ms, what) => Promise.race([promise, failed,
    sleep(ms).then(() => "no " + what + " within " + ms / 1000 + " s")]);
  seen.metadata = await within(event("loadedmetadata"), 30000, "loadedmetadata");
  if (seen.metadata !== "ok") { seen.readyState = element.readyState; element.remove(); return seen; }
  seen.duration = element.duration;
  if (file.seek) {
    const seeked = event("seeked");
    element.currentTime = element.duration * file.seek;
    seen.seeked = await within(seeked, 30000, "seeked");
    seen.from = element.currentTime;
  }
  let ended = false;
  element.addEventListener("ended", () => { ended = true; }, { once: true });
  let error = "";
  failed.then((text) => { error = text; });
  try { await element.play(); } catch (e) { seen.playError = String(e); element.remove(); return seen; }
  const began = performance.now();
  const limit = (element.duration - element.currentTime) * 1000 + 45000;
  // The player's own end: the ended event, or its last frame shown and held for two seconds (the
  // player in this web view does not always report the end of an MP4 it has read whole). A time
  // that stands still for 15 s with every byte buffered is the player's stall.
  let last = element.currentTime, moved = began, held = 0;
  for (;;) {
    await sleep(100);
    const now = performance.now();
    held = element.currentTime >= element.duration - 0.05 ? held + 100 : 0;
    if (ended) { seen.end = "ok"; break; }
    if (held >= 2000) { seen.end = "last frame held"; break; }
    if (error) { seen.end = error; break; }
    if (element.currentTime !== last) { last = element.currentTime; moved = now; }
    if (now - moved > 15000 && wholly_buffered(element)) { seen.end = "stalled"; break; }
    if (now - began > limit) { seen.end = "no end within " + limit / 1000 + " s"; break; }
  }
  seen.endedEvent = element.ended;
  seen.wallSeconds = (performance.now() - began) / 1000;
  seen.currentTime = element.currentTime;
  seen.readyState = element.readyState;
  element.remove();
  return seen;
}
async function play(file) {
  const seen = await play_once(file);
  if (seen.end !== "stalled") return seen;
  const again = await play_once(file);
  again.stalledBefore = seen;
  return again;
}
await ipc.invoke("mark_memory", {});
const playing = files.map(play);
// A few seconds in, every file is being read: look at the helpers' descriptors now.
await sleep(4000);
await ipc.invoke("inspect_descriptors",
                 { base: ipc.assetUrl("/x.mp4").slice(0, -"%2Fx.mp4".length) });
return JSON.stringify(await Promise.all(playing));
)js";

TEST(MediaUnderXvfb, LongVideosPlayToTheirEndInBoundedMemoryAndHelpersHoldNoSocketOfOurs) {
  const AppPaths paths = AppPaths::resolve();
  const fs::path media = paths.app_data / "media";
  fs::create_directories(media);
  // Noise at a high bitrate reaches 9 MB at a small frame size, so making the files is quick.
  const int frames = static_cast<int>(kSeconds * 30);
  const std::string noise = "videotestsrc pattern=snow num-buffers=" + std::to_string(frames) +
                            " ! video/x-raw,framerate=30/1,width=320,height=240 ! videoconvert ! "
                            "video/x-raw,format=I420 ! ";
  const std::string h264 = noise + "x264enc speed-preset=ultrafast bitrate=4500 ! h264parse ! ";
  struct File {
    std::string name;
    fs::path path;
    std::string pipeline;
  };
  const std::vector<File> files = {
      {"mp4, index first", media / "index-first.mp4",
       h264 + "mp4mux faststart=true ! filesink location="},
      {"mp4, index last", media / "index-last.mp4", h264 + "mp4mux ! filesink location="},
      {"webm", media / "noise.webm",
       noise + "vp8enc deadline=1 target-bitrate=4500000 ! webmmux ! filesink location="},
  };
  for (const auto& file : files) {
    auto failed = test::make_with_gstreamer(file.pipeline + file.path.string());
    ASSERT_FALSE(failed) << *failed;
    ASSERT_GE(fs::file_size(file.path), kMinBytes) << file.name;
  }
  Json played = Json::array();
  for (const auto& file : files)
    played.push_back({{"name", file.name}, {"path", file.path.string()}, {"seek", 0}});
  played.push_back(
      {{"name", "mp4, index first, from 80 %"}, {"path", files[0].path.string()}, {"seek", 0.8}});

  auto result = test::run_window_probe({
      .assets = test::packed_pages({{"/index.html", std::string(kTestPage)}}),
      .script = "const files = " + played.dump() + ";\n" + kProbe,
      .limit = std::chrono::seconds(280),
      .invoke_handler = &route,
      .on_result = [](const std::string&) { measured.peak_after_kib = test::status_kib("VmHWM"); },
  });
  ASSERT_TRUE(result) << result.error();
  RecordProperty("measured", *result);
  Json seen = Json::parse(*result);
  ASSERT_EQ(seen.size(), played.size()) << *result;
  for (const auto& element : seen) {
    SCOPED_TRACE(element.dump());
    if (element.contains("stalledBefore"))
      RecordProperty("player_stall", element["stalledBefore"].dump());
    EXPECT_EQ(element["metadata"], Json("ok"));
    EXPECT_GE(element.value("duration", 0.0), kSeconds - 1);
    EXPECT_TRUE(element["end"] == Json("ok") || element["end"] == Json("last frame held"))
        << element["end"];
    EXPECT_GE(element.value("currentTime", 0.0), element.value("duration", 1.0) - 0.05);
  }
  EXPECT_EQ(seen[3]["seeked"], Json("ok")) << *result;
  EXPECT_GE(seen[3].value("from", 0.0), 0.75 * kSeconds) << *result;

  RecordProperty("peak_growth_kib",
                 std::to_string(measured.peak_after_kib - measured.peak_before_kib));
  ASSERT_GT(measured.peak_before_kib, 0);
  EXPECT_LT(measured.peak_after_kib - measured.peak_before_kib, 64 * 1024)
      << "KiB more at the peak while the videos played";

  ASSERT_GT(measured.media_port, 0) << "the descriptors were not looked at";
  std::string helpers;
  for (const auto& h : measured.helpers) helpers += h + "; ";
  EXPECT_GE(measured.helpers.size(), 2u) << "the network and the web process: " << helpers;
  for (const auto& leak : measured.leaks) ADD_FAILURE() << leak;
  for (const auto& socket : measured.inheritable) ADD_FAILURE() << "inheritable: " << socket;
}

}  // namespace
}  // namespace velmora
