#pragma once
// The headless shell's face: the packaged page, the asset access and the command surface on
// 127.0.0.1, for a browser or curl. Every request needs the per-run token (bearer header, or the
// cookie set when the page is opened with ?token=), a Host of 127.0.0.1 or localhost with this
// port, and no foreign Origin.
//
//   POST /__ipc/<command>   JSON body (or application/octet-stream bytes) -> {"ok":true,"value":v}
//                           or {"ok":false,"error":e} after the command's one reply
//   GET  /__events          server-sent events: data: {"event":name,"payload":value}
//   GET  /__windows         the virtual windows' state
//   GET  /__recorded        opener calls and dialogs that the page made
//   POST /__page-load       {"event":"started"|"finished"} from the page's bridge
//   GET  /__shell/init.js   the bridge and the global scripts the page loads first
//   GET  /asset/<path>      local files, as the window's asset:// protocol
//   GET  anything else      the packaged interface
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace velmora {

class ShellCore;
class HeadlessPlatform;

class HeadlessServer {
 public:
  HeadlessServer(ShellCore& core, HeadlessPlatform& platform, std::string token);
  ~HeadlessServer();

  // Binds 127.0.0.1:<port> (0: a free port chosen by the system); the bound port, or an error.
  std::expected<int, std::string> bind(int port);
  void start();
  void stop();

  int port() const { return port_; }
  std::string start_url() const;

 private:
  void install_routes();

  ShellCore& core_;
  HeadlessPlatform& platform_;
  std::string token_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace velmora
