#pragma once
// The shell builder: what start-up registers before the event loop runs, and the choice of the
// backend that runs it (the WebKitGTK window, or the headless shell for tests and machines
// without a display).
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/invocation.hpp"

namespace velmora {

struct ShellContext;
class AppState;
class AppHandle;

enum class PageLoadEvent { Started, Finished };
enum class ShellPlugin { Opener, Dialog };

using PageLoadHook =
    std::function<void(AppHandle& app, std::string_view webview_label, PageLoadEvent event)>;
using SetupStep = std::function<std::expected<void, std::string>(AppHandle& app)>;
using InvokeHandler = std::function<bool(Invocation invocation)>;
// The names of a command's arguments that are byte lists (none for an unknown command), so that
// a body can read them straight into bytes. Callable from any thread.
using ByteArguments = std::function<std::vector<std::string_view>(std::string_view command)>;

// Everything a backend needs to run the application.
struct ShellSetup {
  std::shared_ptr<AppState> state;
  PageLoadHook on_page_load;
  SetupStep setup;
  bool opener_plugin = false;
  bool dialog_plugin = false;
  InvokeHandler invoke_handler;
  ByteArguments byte_arguments;
  std::shared_ptr<const ShellContext> context;
};

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;
  // Runs the event loop on the calling (main) thread until the application ends. The result is the
  // process exit code, or an error when the shell cannot be built or started.
  virtual std::expected<int, std::string> run(ShellSetup setup) = 0;
};

using ShellBackendFactory = std::function<std::unique_ptr<ShellBackend>()>;

// Each backend registers its factory here before the shell runs (the process entry registers the
// backends it was built with): the window backend, and the headless one.
void set_window_backend_factory(ShellBackendFactory factory);
void set_headless_backend_factory(ShellBackendFactory factory);

// VELMORA_SHELL=headless selects the headless backend; anything else the window backend.
std::expected<std::unique_ptr<ShellBackend>, std::string> choose_shell_backend();

class ShellBuilder {
 public:
  ShellBuilder& manage(std::shared_ptr<AppState> state);
  ShellBuilder& on_page_load(PageLoadHook hook);
  ShellBuilder& setup(SetupStep step);
  ShellBuilder& plugin(ShellPlugin plugin);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  ShellBuilder& byte_arguments(ByteArguments names);

  // Runs the shell with the configuration; the result is the exit code of the ended event loop.
  std::expected<int, std::string> run(std::shared_ptr<const ShellContext> context);
  // For tests: run with a given backend.
  std::expected<int, std::string> run(std::shared_ptr<const ShellContext> context,
                                      ShellBackend& backend);

 private:
  ShellSetup setup_;
};

}  // namespace velmora
