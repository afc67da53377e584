/*
 * Collects the start-up registrations in one ShellSetup and hands it to a backend, chosen by an
 * environment variable from two registered factories. Factories must be registered before the
 * choice is made. Running moves the setup away, so a builder serves one run.
 */
#include "shell/core/builder.hpp"

#include <cstdlib>
#include <mutex>

namespace velmora {
namespace {
// Guards both factories below.
std::mutex g_factory_mutex;
ShellBackendFactory g_window_factory;
ShellBackendFactory g_headless_factory;
}  // namespace

// A later registration replaces the earlier one.
void set_window_backend_factory(ShellBackendFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_window_factory = std::move(factory);
}

void set_headless_backend_factory(ShellBackendFactory factory) {
  std::lock_guard lock(g_factory_mutex);
  g_headless_factory = std::move(factory);
}

// The lock is held while the factory runs, so a factory must not call this function or the
// setters: the mutex is not recursive.
std::expected<std::unique_ptr<ShellBackend>, std::string> choose_shell_backend() {
  std::lock_guard lock(g_factory_mutex);
  const char* mode = std::getenv("VELMORA_SHELL");
  // The null test comes first, as a string_view cannot be built from null. The match is exact, so
  // "Headless" selects the window backend.
  if (mode != nullptr && std::string_view(mode) == "headless") {
    if (!g_headless_factory) return std::unexpected("this build has no headless backend");
    return g_headless_factory();
  }
  if (!g_window_factory)
    return std::unexpected(
        "this build has no window backend; start it with VELMORA_SHELL=headless");
  return g_window_factory();
}

ShellBuilder& ShellBuilder::manage(std::shared_ptr<AppState> state) {
  setup_.state = std::move(state);
  return *this;
}
ShellBuilder& ShellBuilder::on_page_load(PageLoadHook hook) {
  setup_.on_page_load = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupStep step) {
  setup_.setup = std::move(step);
  return *this;
}
// Any value other than Opener turns on the dialog plugin.
ShellBuilder& ShellBuilder::plugin(ShellPlugin plugin) {
  (plugin == ShellPlugin::Opener ? setup_.opener_plugin : setup_.dialog_plugin) = true;
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  setup_.invoke_handler = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::byte_arguments(ByteArguments names) {
  setup_.byte_arguments = std::move(names);
  return *this;
}

std::expected<int, std::string> ShellBuilder::run(std::shared_ptr<const ShellContext> context) {
  // The backend is owned here and destroyed once its run has returned.
  auto backend = choose_shell_backend();
  if (!backend) return std::unexpected(backend.error());
  return run(std::move(context), **backend);
}

std::expected<int, std::string> ShellBuilder::run(std::shared_ptr<const ShellContext> context,
                                                  ShellBackend& backend) {
  setup_.context = std::move(context);
  return backend.run(std::move(setup_));
}

}  // namespace velmora
