// The window's media endpoint under load, in the real window under Xvfb: while 200 connections
// that never send a byte and one connection that sends header lines without end are held open
// against it, a <video> of the page still loads its metadata well before those connections could
// be cut at the head deadline.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
#include "base/app_handle.hpp"
#include "shell/loopback_http/limits.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTestPage =
    R"(<!doctype html><html><head><meta charset="utf-8">)"
    R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; )"
    R"(media-src 'self' asset: blob:; connect-src 'self' asset:">)"
    R"(</head><body></body></html>)";

int connect_to(int port, bool blocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// The hostile clients: idle sockets, and one that floods a head with header lines (with the
// run's secret, so it gets as far into the endpoint as a head can), connecting again whenever the
// endpoint cuts it off.
class Load {
 public:
  void start(const std::string& base) {
    constexpr std::string_view scheme = "http://127.0.0.1:";
    const int port = std::stoi(base.substr(scheme.size()));
    const std::string target = base.substr(base.find('/', scheme.size()));
    for (int i = 0; i < 200; ++i) idle_.push_back(connect_to(port, false));
    flood_ = std::thread([this, port, target] {
      const std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
      const std::string head = "GET " + target + "clip HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      while (!stop_) {
        int fd = connect_to(port, true);
        timeval tv{0, 200'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        while (open && !stop_) open = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) > 0;
        ::close(fd);
      }
    });
  }
  ~Load() {
    stop_ = true;
    if (flood_.joinable()) flood_.join();
    for (int fd : idle_)
      if (fd >= 0) ::close(fd);
  }

 private:
  std::vector<int> idle_;
  std::thread flood_;
  std::atomic<bool> stop_ = false;
};
Load* load = nullptr;

bool route(Invocation invocation) {
  if (invocation.command == "start_media_load") {
    const auto& args = std::get<Json>(invocation.body);
    load->start(args.at("base").get<std::string>());
    invocation.reply.success(nullptr);
    return true;
  }
  return invoke_handler(std::move(invocation));
}

// Loads the clip's metadata once before the load and once while it runs.
constexpr const char* kProbe = R"js(
const ipc = window.__VELMORA_IPC__;
async function metadata_ms() {
  const element = document.createElement("video");
  element.preload = "metadata";
  element.muted = true;
  const began = performance.now();
  element.src = ipc.assetUrl(clip) + "?" + began;  // never the cached answer
  document.body.appendChild(element);
  const ready = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve("no metadata within 30 s"), 30000);
    element.addEventListener("loadedmetadata", () => { clearTimeout(timer); resolve("ok"); });
    element.addEventListener("error", () => { clearTimeout(timer); resolve("error"); });
  });
  const ms = performance.now() - began;
  element.remove();
  return { ready, ms, width: element.videoWidth };
}
const before = await metadata_ms();
await ipc.invoke("start_media_load", { base: ipc.assetUrl("/x.mp4").slice(0, -"%2Fx.mp4".length) });
await new Promise((resolve) => setTimeout(resolve, 300));
const during = await metadata_ms();
return JSON.stringify({ before, during });
)js";

TEST(MediaUnderXvfb, VideoLoadsItsMetadataBesideIdleAndFloodingConnections) {
  const AppPaths paths = AppPaths::resolve();
  fs::create_directories(paths.app_data / "media");
  const fs::path clip = paths.app_data / "media" / "clip.mp4";
  const std::string command =
      "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,framerate=30/1,width=320,"
      "height=240 ! videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast ! "
      "h264parse ! mp4mux ! filesink location=" +
      clip.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << "scripts/setup installs gstreamer1.0-tools";
  Load running;
  load = &running;
  auto result = test::run_window_probe({
      .assets = test::packed_pages({{"/index.html", std::string(kTestPage)}}),
      .script = "const clip = " + Json(clip.string()).dump() + ";\n" + kProbe,
      .limit = std::chrono::seconds(90),
      .invoke_handler = &route,
  });
  ASSERT_TRUE(result) << result.error();
  RecordProperty("measured", *result);
  Json measured = Json::parse(*result);
  ASSERT_EQ(measured["before"]["ready"], "ok") << *result;
  ASSERT_EQ(measured["during"]["ready"], "ok") << *result;
  EXPECT_EQ(measured["during"]["width"], 320) << *result;
  // A video kept behind the hostile connections would load only once the endpoint cut them.
  const double bound_ms =
      std::chrono::duration<double, std::milli>(http1::kHeaderDeadline).count() / 2;
  EXPECT_LT(measured["during"]["ms"].get<double>(), bound_ms) << *result;
}

}  // namespace
}  // namespace velmora
