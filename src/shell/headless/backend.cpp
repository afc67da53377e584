/*
 * Runs the shell without a display, as a server on the loopback address. run() reads its settings
 * from the environment first, so a bad port or dialog script ends the start before anything is
 * built. It then wires loop, dialogs, platform and core together, binds the server with a new
 * token, and stays in core->run() until the application exits. The callback given to core->run()
 * publishes the address and token.
 */
#include "shell/headless/backend.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "base/log.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/headless/access_token.hpp"
#include "shell/headless/headless_platform.hpp"
#include "shell/headless/http_server.hpp"
#include "util/atomic_file.hpp"

namespace velmora {
namespace {

constexpr std::string_view kTarget = "velmora_lib::shell::headless";

std::expected<int, std::string> port_from_environment() {
  const char* text = std::getenv("VELMORA_HEADLESS_PORT");
  // Unset or empty gives 0, which run() passes to bind(); the port reported later comes from
  // server.port().
  if (text == nullptr || *text == '\0') return 0;
  std::string_view value(text);
  int port = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  // The `end` check refuses trailing text: "80x" parses as 80 but stops at the x. 70000 fits an
  // int, so the range check has to catch it.
  if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535)
    return std::unexpected(
        fmt::format("VELMORA_HEADLESS_PORT must be a port number, not `{}`", value));
  return port;
}

std::expected<void, std::string> write_info_file(const HeadlessServer& server,
                                                 const std::string& token) {
  const char* file = std::getenv("VELMORA_HEADLESS_INFO");
  // The file is optional: without a path, nothing is written and the start goes on.
  if (file == nullptr || *file == '\0') return {};
  Json info{{"url", server.start_url()}, {"port", server.port()}, {"token", token}};
  // Mode 0600 because the file holds the access token.
  if (auto written = write_file_atomically(file, dump_json(info) + "\n", 0600); !written)
    return std::unexpected("cannot write the headless shell's information file: " +
                           written.error());
  ::chmod(file, 0600);
  return {};
}

class HeadlessBackend : public ShellBackend {
 public:
  std::expected<int, std::string> run(ShellSetup setup) override {
    auto port = port_from_environment();
    if (!port) return std::unexpected(port.error());
    auto script = DialogScript::from_environment();
    if (!script) return std::unexpected(script.error());

    GMainContext* context = g_main_context_new();
    auto loop = std::make_shared<EventLoop>(context);
    g_main_context_unref(context);
    auto dialogs = *script;
    // The platform is needed to create the core, yet its callback needs the core. Capturing this
    // pointer by reference lets the callback see the value assigned below; it must not run before
    // then.
    ShellCore* core_ref = nullptr;
    auto platform =
        std::make_shared<HeadlessPlatform>(*loop, *dialogs, [&core_ref](const std::string& label) {
          core_ref->remove_window(label);
          // With "main" and a second window open, closing the second keeps the application
          // running, while closing "main" ends it.
          if (label == "main" || core_ref->windows().empty())
            core_ref->exit(0);  // closing the application
        });
    auto core = ShellCore::create(std::move(setup), *platform, *loop, AppPaths::resolve());
    core->hold(loop);
    core->hold(dialogs);
    core->hold(platform);
    core_ref = core.get();

    auto made = new_access_token();
    if (!made) return std::unexpected(made.error());
    const std::string token = std::move(*made);
    HeadlessServer server(*core, *platform, token);
    auto bound = server.bind(*port);
    if (!bound) return std::unexpected(bound.error());
    server.start();
    loop->on_termination_signals([core_ref] { core_ref->exit(0); });
    auto code = core->run([&]() -> std::expected<void, std::string> {
      log::info(kTarget, "headless shell listening on http://127.0.0.1:{}/", server.port());
      return write_info_file(server, token);
    });
    server.stop();
    return code;
  }
};

}  // namespace

std::unique_ptr<ShellBackend> make_headless_backend() {
  return std::make_unique<HeadlessBackend>();
}

void register_headless_backend() {
  set_headless_backend_factory(&make_headless_backend);
}

}  // namespace velmora
