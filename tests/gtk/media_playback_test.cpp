// Local video and audio play in the real window under Xvfb: a test page (its own asset table,
// with the same kind of content security policy as the product page) plays an H.264 MP4, a VP8
// WebM and a WAV made here with GStreamer's tools from files in the data folder. Each reaches
// readyState 4 and plays on for a second; the videos report their frame size; the media endpoint
// logs each request; files outside the scope, a link leading out and a request without
// the run's secret are refused with 403.
#include <glib.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"
#include "util/percent.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

// The page the window shows instead of the product page: nothing but a policy like the product's.
constexpr std::string_view kTestPage =
    R"(<!doctype html><html><head><meta charset="utf-8">)"
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; )"
    R"(img-src 'self' asset: data: blob:; media-src 'self' asset: blob:; connect-src 'self' asset:">)"
    R"(</head><body></body></html>)";

struct MediaFile {
  std::string tag;  // "video" or "audio"
  fs::path path;
  int width = 0, height = 0;
  bool play = true;  // false: only its metadata is loaded
};

struct Probe {
  std::vector<MediaFile> files;
  fs::path outside, link;
  std::vector<std::pair<std::string, int>> refusals;  // what was asked, the status
  std::vector<std::string> media_log;
  std::mutex log_mutex;
};
Probe probe;

// How long the page waits at most for each step of one file, in seconds: ready (metadata, or
// enough to play through), play() settled, and a second played. The run's limit covers them all,
// so a step that stalls is reported as such rather than as a page that never answered.
constexpr int kReadyWait = 45, kPlayWait = 30, kAdvanceWait = 30;

// Plays each file in turn; resolves with what it saw and the media base the bridge hands out.
// Only one file's player lives at a time: each element is emptied before the next is made, so a
// player still buffering is never torn down by the collector while another one loads.
constexpr const char* kProbe = R"js(
const ipc = window.__VELMORA_IPC__;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const within = (promise, ms, late) =>
  Promise.race([promise, sleep(ms).then(() => { throw new Error(late); })]);
function release(element) {
  element.pause();
  element.removeAttribute("src");
  element.load();
  element.remove();
}
async function play(tag, path, playing) {
  const element = document.createElement(tag);
  // A file that is only inspected loads no more than its metadata.
  element.preload = playing ? "auto" : "metadata";
  // Sound that starts without a user's gesture is refused; muted media still plays.
  element.muted = true;
  element.src = ipc.assetUrl(path);
  document.body.appendChild(element);
  const seen = { path, src: element.src };
  const awaited = playing ? "canplaythrough" : "loadedmetadata";
  seen.ready = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve("no " + awaited + " within " + waits.ready + " s"),
                             waits.ready * 1000);
    element.addEventListener(awaited, () => { clearTimeout(timer); resolve("ok"); }, { once: true });
    element.addEventListener("error", () => {
      clearTimeout(timer);
      resolve("error " + (element.error ? element.error.code + " " + element.error.message : ""));
    }, { once: true });
  });
  seen.readyState = element.readyState;
  if (seen.ready !== "ok") { release(element); return seen; }
  if (!playing) {
    seen.width = element.videoWidth;
    seen.height = element.videoHeight;
    release(element);
    return seen;
  }
  try {
    const late = "play() did not settle within " + waits.play + " s";
    await within(element.play(), waits.play * 1000, late);
  } catch (error) { seen.playError = String(error); release(element); return seen; }
  const from = element.currentTime, began = performance.now();
  while (element.currentTime - from < 1.0 && performance.now() - began < waits.advance * 1000)
    await sleep(50);
  seen.advanced = element.currentTime - from;
  seen.wallMs = performance.now() - began;
  if (tag === "video") { seen.width = element.videoWidth; seen.height = element.videoHeight; }
  release(element);
  return seen;
}
const played = [];
for (const file of files) played.push(await play(file.tag, file.path, file.play));
return JSON.stringify({ played, base: ipc.assetUrl("/x.mp4").slice(0, -"%2Fx.mp4".length) });
)js";

std::string fmt_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

int status_of(httplib::Client& client, const std::string& target) {
  auto res = client.Get(target);
  return res ? res->status : -1;
}

// Asks the endpoint, still running, for what it must refuse.
void ask_refusals(const std::string& base) {
  constexpr std::string_view scheme = "http://";
  const auto path_start = base.find('/', scheme.size());
  const std::string authority = base.substr(scheme.size(), path_start - scheme.size());
  const std::string prefix = base.substr(path_start);
  httplib::Client client("127.0.0.1", std::stoi(authority.substr(authority.find(':') + 1)));
  auto encoded = [](const fs::path& p) { return percent_encode_component(p.string()); };
  probe.refusals = {
      {"outside the scope", status_of(client, prefix + encoded(probe.outside))},
      {"a link leading out", status_of(client, prefix + encoded(probe.link))},
      {"no secret", status_of(client, "/" + encoded(probe.files[0].path))},
      {"with the secret", status_of(client, prefix + encoded(probe.files[0].path))},
  };
}

TEST(MediaUnderXvfb, PlaysLocalVideoAndAudioThroughTheMediaEndpoint) {
  // The machine may have no sound card: the test's own home folder gives ALSA a default device
  // that takes the samples and drops them, so audio plays as it would on a desktop.
  std::ofstream(fs::path(g_get_home_dir()) / ".asoundrc") << "pcm.!default { type null }\n";
  const AppPaths paths = AppPaths::resolve();
  const fs::path media = paths.app_data / "media";
  fs::create_directories(media);
  const std::string frames = "videotestsrc num-buffers=90 ! video/x-raw,framerate=30/1,";
  const std::vector<std::pair<MediaFile, std::string>> made = {
      {{"video", media / "clip.mp4", 320, 240},
       frames + "width=320,height=240 ! videoconvert ! video/x-raw,format=I420 ! "
                "x264enc speed-preset=ultrafast ! h264parse ! mp4mux ! filesink location="},
      // About 24 MB of noise with its index at the end: to read its metadata the player must seek,
      // so the endpoint answers byte ranges. (Small files are read whole in one request.)
      {{"video", media / "index-at-end.mp4", 320, 240, false},
       "videotestsrc pattern=snow num-buffers=360 ! video/x-raw,framerate=30/1,"
       "width=320,height=240 ! videoconvert ! video/x-raw,format=I420 ! "
       "x264enc speed-preset=ultrafast bitrate=16000 ! h264parse ! mp4mux ! filesink location="},
      {{"video", media / "clip.webm", 256, 144},
       frames + "width=256,height=144 ! vp8enc deadline=1 ! webmmux ! filesink location="},
      {{"audio", media / "tone.wav"},
       "audiotestsrc num-buffers=150 ! audio/x-raw,rate=44100,channels=1 ! wavenc ! "
       "filesink location="},
  };
  for (const auto& [file, pipeline] : made) {
    auto failed = test::make_with_gstreamer(pipeline + file.path.string());
    ASSERT_FALSE(failed) << *failed;
    probe.files.push_back(file);
  }
  // Outside every scope folder (the data, local data and temporary folders), and a link to it.
  probe.outside = fs::path(g_get_home_dir()) / "outside.mp4";
  probe.link = media / "link.mp4";
  fs::copy_file(media / "clip.mp4", probe.outside, fs::copy_options::overwrite_existing);
  fs::create_symlink(probe.outside, probe.link);

  log::ScopedCapture capture([](log::Level, std::string_view target, std::string_view line) {
    if (target != "velmora_lib::shell::media") return;
    std::lock_guard lock(probe.log_mutex);
    probe.media_log.emplace_back(line);
  });

  const Json waits = {{"ready", kReadyWait}, {"play", kPlayWait}, {"advance", kAdvanceWait}};
  Json files = Json::array();
  for (const auto& f : probe.files)
    files.push_back({{"tag", f.tag}, {"path", f.path.string()}, {"play", f.play}});
  auto result = test::run_window_probe({
      .assets = test::packed_pages({{"/index.html", std::string(kTestPage)}}),
      .script =
          "const files = " + files.dump() + ";\nconst waits = " + waits.dump() + ";\n" + kProbe,
      .limit = std::chrono::seconds(
          static_cast<long>(probe.files.size()) * (kReadyWait + kPlayWait + kAdvanceWait) + 60),
      // The endpoint still runs: ask it for what it must refuse.
      .on_result =
          [](const std::string& text) {
            auto measured = parse_json(text);
            if (measured && measured->contains("base"))
              ask_refusals((*measured)["base"].get<std::string>());
          },
  });
  ASSERT_TRUE(result) << result.error();
  RecordProperty("measured", *result);
  Json measured = Json::parse(*result);

  const auto& played = measured["played"];
  ASSERT_EQ(played.size(), probe.files.size()) << *result;
  for (std::size_t i = 0; i < played.size(); ++i) {
    const auto& seen = played[i];
    const auto& file = probe.files[i];
    SCOPED_TRACE(seen.dump());
    EXPECT_TRUE(seen["src"].get<std::string>().starts_with("http://127.0.0.1:"));
    ASSERT_EQ(seen["ready"], Json("ok"));
    if (file.play) {
      EXPECT_EQ(seen["readyState"], Json(4));
      EXPECT_GE(seen["advanced"].get<double>(), 1.0);
    } else {
      EXPECT_GE(seen["readyState"].get<int>(), 1);
    }
    if (file.tag == "video") {
      EXPECT_EQ(seen["width"], Json(file.width));
      EXPECT_EQ(seen["height"], Json(file.height));
    }
  }
  const std::vector<std::pair<std::string, int>> refusals = {{"outside the scope", 403},
                                                             {"a link leading out", 403},
                                                             {"no secret", 403},
                                                             {"with the secret", 200}};
  EXPECT_EQ(probe.refusals, refusals);
  // Every file the player read went through the endpoint (its requests are logged at debug), and
  // the large MP4 was read in byte ranges.
  std::lock_guard lock(probe.log_mutex);
  for (const auto& file : probe.files) {
    const std::string name = percent_encode_component(file.path.filename().string());
    bool logged = false, ranged = false;
    for (const auto& line : probe.media_log) {
      if (line.find(name) == std::string::npos) continue;
      logged = true;
      ranged |= line.find("range bytes=") != std::string::npos && line.ends_with("-> 206");
    }
    EXPECT_TRUE(logged) << file.path;
    if (!file.play) {
      EXPECT_TRUE(ranged) << file.path << "\n" << fmt_lines(probe.media_log);
    }
  }
}

}  // namespace
}  // namespace velmora
