// The scripted loopback HTTP server of the tests as a program, for end-to-end tests.
//
//   mock_http_server [--port N] [--script FILE] [--port-file FILE] [--log FILE]
//
// Listens on 127.0.0.1 (port 0 or absent: a free port), loads the script file (the JSON form of
// MockHttpServer::load_script), writes the port to --port-file once it listens, appends one JSON
// line per request to --log and serves the /__mock/ control endpoints. SIGINT or SIGTERM end it.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "support/mock_http.hpp"
#include "util/atomic_file.hpp"
#include "util/named_file.hpp"

namespace {

// A script of canned replies; the largest a test hands over is far below this.
constexpr std::uint64_t kMaxScriptBytes = 64u << 20;

int usage() {
  std::fprintf(
      stderr,
      "usage: mock_http_server [--port N] [--script FILE] [--port-file FILE] [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;
  int port = 0;
  std::string script_path, port_file, log_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port")
      port = std::stoi(value);
    else if (arg == "--script")
      script_path = value;
    else if (arg == "--port-file")
      port_file = value;
    else if (arg == "--log")
      log_path = value;
    else
      return usage();
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server threads start

  test::MockHttpServer server(port);
  server.enable_control_endpoints();
  if (!script_path.empty()) {
    auto text = read_named_file(script_path, kMaxScriptBytes);
    auto script = text ? parse_json(*text) : std::nullopt;
    auto loaded = script ? server.load_script(*script)
                         : std::unexpected(std::string("the script file is not readable JSON"));
    if (!loaded) {
      std::fprintf(stderr, "mock_http_server: %s\n", loaded.error().c_str());
      return 1;
    }
  }
  std::mutex log_mutex;
  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    server.on_request([&](const test::MockRequest& request) {
      std::lock_guard lock(log_mutex);
      log << dump_json(request.to_json()) << '\n' << std::flush;
    });
  }
  if (!port_file.empty()) {
    auto written = write_file_atomically(port_file, std::to_string(server.port()) + "\n");
    if (!written) {
      std::fprintf(stderr, "mock_http_server: %s\n", written.error().c_str());
      return 1;
    }
  }
  std::printf("mock http server listening on %s\n", server.origin().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
