// The headless shell's server as a client meets it: the input is sent over a loopback socket to
// a server of this process (the transport's connection loop and the shell's routes: the access
// token, Host, Origin and the cookie; /__ipc commands, /__page-load, the event stream, assets and
// pages), the sending side is closed, and the reply is read until the server closes. In the
// input "$P" stands for the server's port and "$T" for its access token, so that requests can be
// admitted; the dictionary holds the fields and routes. The commands are "echo", which answers the
// body it got, and the project store's own rows, run by the application's dispatch over a
// database in the scratch folder.
//
// Every input must end with the connection closed in time, with replies that start with a status
// line. A request that carries no token is refused (403 or a malformed-request answer), and the
// refusal is the last thing sent on that connection.
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/compiled_config.hpp"
#include "app/dispatch.hpp"
#include "app/state_setup.hpp"
#include "commands/project_state/register.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/event_loop.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/headless_platform.hpp"
#include "shell/headless/http_server.hpp"
#include "shell/headless/limits.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "fuzzing-access-token-7c1d";

// The bodies that a request may carry and that may be held at once: small, so that inputs reach
// them, and in the program's own order (two of the largest bodies in flight).
constexpr std::uint64_t kMaxBody = 64 * 1024;
constexpr std::uint64_t kMaxBodiesInFlight = 2 * kMaxBody;
static_assert(kMaxBodiesInFlight / kMaxBody ==
              kMaxRequestBodiesInFlightBytes / kMaxRequestBodyBytes);

// The project store's rows: they read and write only its database in the application's folder.
const CommandRows& project_rows() {
  static const CommandRows rows = [] {
    CommandRows made;
    register_project_state_commands(made);
    return made;
  }();
  return rows;
}

const CommandSpec* project_row(std::string_view name) {
  for (const auto& spec : project_rows())
    if (spec.name == name) return &spec;
  return nullptr;
}

// The server and the shell core it serves, on a loop thread of their own. The time limits are
// short, so that an input that leaves a request unfinished ends soon.
class ServedShell {
 public:
  ServedShell() {
    std::promise<void> ready;
    loop_thread_ = std::thread([this, &ready] {
      context_ = g_main_context_new();
      loop_ = std::make_unique<EventLoop>(context_);
      platform_ = std::make_unique<HeadlessPlatform>(*loop_, dialogs_, [](const std::string&) {});
      ShellSetup setup;
      setup.state = create_app_state();
      setup.context = build_app_context(packaged_asset_table());
      setup.invoke_handler = [](Invocation invocation) {
        if (invocation.command == "echo") {
          if (auto* json = std::get_if<Json>(&invocation.body))
            invocation.reply.success(*json);
          else
            invocation.reply.success(Json{{"bytes", std::get<ByteBody>(invocation.body).size()}});
          return true;
        }
        const CommandSpec* spec = project_row(invocation.command);
        if (spec == nullptr) return false;
        dispatch_command(*spec, std::move(invocation));
        return true;
      };
      setup.byte_arguments = [](std::string_view name) {
        const CommandSpec* spec = project_row(name);
        return spec ? byte_list_keys(*spec) : std::vector<std::string_view>{};
      };
      const auto& root = fuzz::scratch_folder();
      AppPaths paths;
      paths.app_data = root / "data";
      paths.app_local_data = root / "local";
      paths.temp = root / "temp";
      core_ = ShellCore::create(std::move(setup), *platform_, *loop_, paths);
      ready.set_value();
      loop_->run();
    });
    ready.get_future().wait();
    HeadlessServerLimits limits{.command_deadline = 2s,
                                .header_deadline = 1s,
                                .idle_timeout = 1s,
                                .body_stall_timeout = 1s,
                                .body_grace = 1s,
                                .stream_stall_timeout = 1s,
                                .max_request_body = kMaxBody,
                                .max_bodies_in_flight = kMaxBodiesInFlight};
    server_ = std::make_unique<HeadlessServer>(*core_, *platform_, std::string(kToken), limits);
    auto bound = server_->bind(0);
    fuzz::check(bound.has_value(), "the server does not bind", bound ? "" : bound.error());
    port_ = *bound;
    server_->start();
  }

  ~ServedShell() {
    server_->stop();
    loop_->post([this] { loop_->quit(0); });
    loop_thread_.join();
    server_.reset();
    core_.reset();
    platform_.reset();
    loop_.reset();
    g_main_context_unref(context_);
  }

  int port() const { return port_; }

 private:
  std::thread loop_thread_;
  GMainContext* context_ = nullptr;
  std::unique_ptr<EventLoop> loop_;
  DialogScript dialogs_;
  std::unique_ptr<HeadlessPlatform> platform_;
  std::shared_ptr<ShellCore> core_;
  std::unique_ptr<HeadlessServer> server_;
  int port_ = 0;
};

ServedShell& shell() {
  static ServedShell* served = nullptr;
  if (served == nullptr) {
    served = new ServedShell();
    std::atexit([] { delete served; });
  }
  return *served;
}

std::string substituted(std::string_view input, int port) {
  std::string out;
  const std::string port_text = std::to_string(port);
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '$' && i + 1 < input.size() && (input[i + 1] == 'P' || input[i + 1] == 'T')) {
      out += input[i + 1] == 'P' ? port_text : std::string(kToken);
      ++i;
    } else {
      out += input[i];
    }
  }
  return out;
}

// Sends the request bytes, closes the sending side and reads until the server closes; nothing
// when the server neither closes nor answers within the time.
std::optional<std::string> exchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::check(fd >= 0, "no socket");
  timeval limit{.tv_sec = 8, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Closed with a reset once the reply is read: thousands of connections a second would
  // otherwise hold every local port in TIME_WAIT.
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The fuzzer's timer signal may interrupt the connect, which then goes on by itself.
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (connected != 0 && errno == EINTR) {
    pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&writable, 1, 8000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    connected = error == 0 && (writable.revents & POLLOUT) ? 0 : -1;
    errno = error;
  }
  if (connected != 0) {
    const int error = errno;
    ::close(fd);
    velmora::fuzz::fail("the server takes no connection", std::strerror(error));
  }
  // The server may refuse and close before it has read everything: a failed send is no fault.
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) break;
      ::close(fd);
      return std::nullopt;
    }
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

int status_of(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return -1;
  int status = 0;
  auto [end, ec] = std::from_chars(reply.data() + 9, reply.data() + 12, status);
  return ec == std::errc() && end == reply.data() + 12 ? status : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ServedShell& served = shell();
  const std::string request = substituted(fuzz::as_text(data, size), served.port());
  auto reply = exchange(served.port(), request);
  fuzz::check(reply.has_value(), "the connection neither ended nor answered in time");
  if (reply->empty()) return 0;
  const int status = status_of(*reply);
  fuzz::check(status >= 100, "a reply does not start with a status line", reply->substr(0, 64));
  if (request.find(kToken) != std::string::npos) return 0;

  // Without the token nothing is admitted: the first answer is a refusal, and the last.
  fuzz::check(status >= 400, "a request without the token was admitted", reply->substr(0, 64));
  auto head_end = reply->find("\r\n\r\n");
  fuzz::check(head_end != std::string::npos, "a refusal has no whole head");
  std::string_view head(reply->data(), head_end);
  fuzz::check(head.find("\r\nConnection: close") != std::string_view::npos,
              "a refusal keeps the connection open", head);
  std::size_t length = 0;
  if (auto at = head.find("\r\nContent-Length: "); at != std::string_view::npos)
    std::from_chars(head.data() + at + 18, head.data() + head.size(), length);
  const std::size_t rest = reply->size() - head_end - 4;
  fuzz::check(rest == length || rest == 0, "more follows a refusal", reply->substr(head_end));
  return 0;
}
