// The cost of a new TLS connection to a server that closes every connection after one reply: a
// pooled client, whose exchanges share their TLS sessions so that every connection after the
// first resumes one, next to the same client on a server that resumes no session (a full
// handshake every time), one request after another on one thread, the two in turns. Prints, per
// connection, the median wall time and the client thread's CPU time, and how many connections
// the servers saw resumed. Target: a resumed connection's median time is at most 0.8 times a full
// handshake's; the last line is the ratio.
//
//   bench_tls_reconnect [requests]   (default 200)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/closing_tls_peer.hpp"
#include "util/http_client.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr double kTarget = 0.8;

double thread_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Figures {
  std::vector<double> wall_ms;  // of each connection
  double cpu_ms = 0;            // in all
  int resumed = 0, connections = 0, failed = 0;
  double median_ms() {
    std::sort(wall_ms.begin(), wall_ms.end());
    return wall_ms.empty() ? 0 : wall_ms[wall_ms.size() / 2];
  }
};

// One client and its own peer.
struct Side {
  test::ClosingTlsPeer peer;
  http::Client client;
  Figures figures;
  int resumed_before = 0, connections_before = 0;

  Side(bool resumes, const std::filesystem::path& folder)
      : peer(folder / (resumes ? "resumed" : "full"), resumes), client(options()) {
    // One exchange first, outside the figures: the first connection of either client is a full
    // handshake, and the process's first one loads the trust store.
    if (!client.send(http::Request::get(peer.origin() + "/"))) ++figures.failed;
    resumed_before = peer.resumed();
    connections_before = peer.connections();
  }
  http::ClientOptions options() const {
    http::ClientOptions o;
    o.ca_file = peer.certificate().string();
    o.proxy = http::Proxy::none();
    o.pooled_idle_time = std::chrono::seconds(30);
    return o;
  }
  void run(int requests) {
    for (int i = 0; i < requests; ++i) {
      const double cpu_start = thread_cpu_ms();
      const auto start = Clock::now();
      auto reply = client.send(http::Request::get(peer.origin() + "/"));
      figures.wall_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      figures.cpu_ms += thread_cpu_ms() - cpu_start;
      if (!reply || reply->text() != "ok") ++figures.failed;
    }
    figures.resumed = peer.resumed() - resumed_before;
    figures.connections = peer.connections() - connections_before;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  const auto folder =
      std::filesystem::temp_directory_path() / ("velmora-bench-tls-" + std::to_string(::getpid()));
  for (const char* name : {"full", "resumed"}) std::filesystem::create_directories(folder / name);
  int failed = 0;
  {
    Side full(false, folder), resumed(true, folder);
    if (!full.peer.ok() || !resumed.peer.ok()) {
      std::fprintf(stderr, "the TLS peer did not start\n");
      return 1;
    }
    // In turns of ten, so that both see the same load of the machine.
    for (int done = 0; done < requests; done += 10) {
      full.run(std::min(10, requests - done));
      resumed.run(std::min(10, requests - done));
    }
    for (auto* side : {&full, &resumed}) {
      Figures& f = side->figures;
      std::printf(
          "%-15s median %.2f ms and %.2f ms of client CPU per connection, %d of %d resumed, "
          "%d failed, key exchange %s\n",
          side == &full ? "full handshake" : "resumed", f.median_ms(), f.cpu_ms / requests,
          f.resumed, f.connections, f.failed, side->peer.last_key_exchange().c_str());
      failed += f.failed;
    }
    const double ratio = resumed.figures.median_ms() / full.figures.median_ms();
    std::printf("tls reconnect: resumed / full handshake = %.2f (target <= %.1f)\n", ratio,
                kTarget);
  }
  std::filesystem::remove_all(folder);
  return failed == 0 ? 0 : 1;
}
