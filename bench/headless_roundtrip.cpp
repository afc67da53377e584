// Round trips of a command that does no work and logs nothing through the headless shell's HTTP
// server (the real dispatch and the serial thread of sync commands: `cancel_portability_operation`
// of a job that does not run), next to a plain cpp-httplib server with the same socket options
// (TCP_NODELAY, keep-alive) that answers in its handler, and to the shell's loopback transport
// alone, answering in its handler as well (what the shell adds beyond it is the way to the command
// and back). Each client is one kept-alive connection. Target: the shell's median is at most 2
// times the plain server's; the last line is the ratio.
//
//   bench_headless_roundtrip [requests]   (default 3000)
#include <arpa/inet.h>
#include <glib.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/compiled_config.hpp"
#include "app/dispatch.hpp"
#include "app/state_setup.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/access_token.hpp"
#include "shell/headless/headless_platform.hpp"
#include "shell/headless/http_server.hpp"
#include "shell/loopback_http/server.hpp"
#include "support/raw_http_client.hpp"
#include "util/uuid.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 2.0;
constexpr std::string_view kCommandBody = R"({"jobId":"bench"})";

struct Figures {
  double median_ms = 0, p99_ms = 0;
  int failed = 0;
};

Figures measure(int port, const std::string& token, int requests) {
  std::string request = "POST /__ipc/cancel_portability_operation HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nAuthorization: Bearer " + token +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(kCommandBody.size()) + "\r\n\r\n" +
                        std::string(kCommandBody);
  test::RawHttpClient client(port);
  if (!client.connected()) {
    std::perror("connect");
    std::exit(1);
  }
  Figures figures;
  // The command must answer as a success, or the figures would time an error reply.
  if (!client.send(request)) std::exit(1);
  auto first = client.read_answer();
  if (!first || first->body != R"({"ok":true,"value":null})") {
    std::fprintf(stderr, "the command did not succeed: %s\n", first ? first->body.c_str() : "");
    std::exit(1);
  }
  for (int i = 0; i < 100; ++i) client.round_trip(request);  // warm-up
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(requests));
  for (int i = 0; i < requests; ++i) {
    auto begun = Clock::now();
    if (!client.round_trip(request)) {
      ++figures.failed;
      break;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  if (times.empty()) return figures;
  std::sort(times.begin(), times.end());
  figures.median_ms = times[times.size() / 2];
  figures.p99_ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  return figures;
}

// The transport with a handler that admits everything and answers at once.
class PlainHandler : public http1::Handler {
 public:
  std::optional<http1::Reply> admit(const http1::RequestHead&, http1::Fields&) override {
    return std::nullopt;
  }
  void serve(http1::Request, http1::Responder responder) override {
    responder.reply(
        http1::Reply{.content_type = "application/json", .body = R"({"ok":true,"value":null})"});
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 3000;

  // The plain server.
  httplib::Server plain;
  plain.set_tcp_nodelay(true);
  plain.set_keep_alive_max_count(static_cast<std::size_t>(requests) + 200);
  plain.Post(R"(/__ipc/.+)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true,"value":null})", "application/json");
  });
  int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread plain_thread([&] { plain.listen_after_bind(); });

  // The headless shell's server in front of the real dispatch.
  GMainContext* context = g_main_context_new();
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<DialogScript> dialogs;
  std::unique_ptr<HeadlessPlatform> platform;
  std::shared_ptr<ShellCore> core;
  std::promise<void> ready;
  std::thread loop_thread([&] {
    loop = std::make_unique<EventLoop>(context);
    dialogs = std::make_unique<DialogScript>();
    platform = std::make_unique<HeadlessPlatform>(*loop, *dialogs, [](const std::string&) {});
    ShellSetup setup;
    setup.state = create_app_state();
    setup.context = build_app_context(packaged_asset_table());
    setup.invoke_handler = &invoke_handler;
    AppPaths paths;
    paths.temp = std::filesystem::temp_directory_path() / ("velmora-bench-" + new_uuid_v4());
    paths.app_data = paths.temp / "data";
    paths.app_local_data = paths.temp / "local";
    core = std::make_shared<ShellCore>(std::move(setup), *platform, *loop, paths);
    ready.set_value();
    loop->run();
  });
  ready.get_future().wait();
  const std::string token = new_access_token().value();
  auto server = std::make_unique<HeadlessServer>(*core, *platform, token);
  auto port = server->bind(0);
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().c_str());
    return 1;
  }
  server->start();

  PlainHandler plain_handler;
  http1::Server transport(
      plain_handler, http1::ServerLimits{.max_request_body = 1024, .max_bodies_in_flight = 1024});
  auto transport_port = transport.bind(0);
  if (!transport_port) {
    std::fprintf(stderr, "%s\n", transport_port.error().c_str());
    return 1;
  }
  transport.start();

  Figures shell = measure(*port, token, requests);
  Figures base = measure(plain_port, token, requests);
  Figures alone = measure(*transport_port, token, requests);
  std::printf("%d no-op commands on one kept-alive connection\n", requests);
  std::printf("  headless shell     median %.3f ms  p99 %.3f ms%s\n", shell.median_ms, shell.p99_ms,
              shell.failed ? "  (the connection was closed)" : "");
  std::printf("  plain cpp-httplib  median %.3f ms  p99 %.3f ms%s\n", base.median_ms, base.p99_ms,
              base.failed ? "  (the connection was closed)" : "");
  std::printf("  transport alone    median %.3f ms  p99 %.3f ms%s\n", alone.median_ms, alone.p99_ms,
              alone.failed ? "  (the connection was closed)" : "");
  transport.stop();
  server->stop();
  plain.stop();
  plain_thread.join();
  loop->post([&] { loop->quit(0); });
  loop_thread.join();
  server.reset();
  std::error_code ignored;
  std::filesystem::remove_all(core->paths().temp, ignored);
  core.reset();
  platform.reset();
  loop.reset();
  g_main_context_unref(context);
  std::printf("headless bridge: shell/plain ratio %.2f (target <= %.2f)\n",
              base.median_ms > 0 ? shell.median_ms / base.median_ms : 0.0, kTarget);
  return shell.failed || base.failed || alone.failed ? 1 : 0;
}
