#pragma once
// The headless shell's face: the packaged page, the asset access and the command surface on
// 127.0.0.1, for a browser or curl. Every request needs the per-run token (bearer header, or the
// cookie set when the page is opened with ?token=), a Host of 127.0.0.1 or localhost with this
// port, and no foreign Origin.
//
//   POST /__ipc/<command>   JSON body (or application/octet-stream bytes) -> {"ok":true,"value":v}
//                           or {"ok":false,"error":e} after the command's one reply
//   GET  /__events          server-sent events: data: {"event":name,"payload":value}; a client
//                           that falls behind (kMaxQueuedEventBytes) or takes nothing
//                           for 30 s is disconnected
//   GET  /__windows         the virtual windows' state
//   GET  /__recorded        opener calls and dialogs that the page made
//   POST /__page-load       {"event":"started"|"finished"} from the page's bridge
//   GET  /__shell/init.js   the bridge and the global scripts the page loads first
//   GET  /asset/<path>      local files, as the window's asset:// protocol
//   GET  anything else      the packaged interface
//
// The requests travel on the shell's loopback transport (shell/loopback_http/server.hpp): its I/O
// thread, its bounds on heads and bodies, its worker pool for files and large bodies. Commands run
// on the shell's own threads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/invocation.hpp"
#include "shell/headless/limits.hpp"
#include "shell/loopback_http/server.hpp"

namespace velmora {

class ShellCore;
class HeadlessPlatform;

struct HeadlessServerLimits {
  std::chrono::milliseconds command_deadline = kCommandDeadline;
  std::chrono::milliseconds header_deadline = http1::kHeaderDeadline;
  std::chrono::milliseconds idle_timeout = http1::kIdleTimeout;
  std::chrono::milliseconds body_stall_timeout = http1::kBodyStallTimeout;
  std::chrono::milliseconds body_grace = http1::kBodyGrace;
  std::uint64_t body_minimum_rate = http1::kBodyMinimumRate;
  std::chrono::milliseconds body_rate_start = http1::kBodyRateStart;
  std::chrono::milliseconds body_rate_window = http1::kBodyRateWindow;
  std::chrono::milliseconds stream_stall_timeout = http1::kStreamStallTimeout;
  std::size_t max_unproven_connections = http1::kMaxUnprovenConnections;
  std::size_t max_connections_awaiting_body = http1::kMaxConnectionsAwaitingBody;
  std::uint64_t max_request_body = kMaxRequestBodyBytes;
  std::uint64_t max_bodies_in_flight = kMaxRequestBodiesInFlightBytes;
};

class HeadlessServer {
 public:
  HeadlessServer(ShellCore& core, HeadlessPlatform& platform, std::string token,
                 HeadlessServerLimits limits = {});
  ~HeadlessServer();

  // Binds 127.0.0.1:<port> (0: a free port chosen by the system); the bound port, or an error.
  std::expected<int, std::string> bind(int port);
  void start();
  // Ends every connection and event stream and joins the server's threads. Idempotent.
  void stop();

  int port() const;
  std::string start_url() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
