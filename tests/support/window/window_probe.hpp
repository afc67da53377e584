#pragma once
// Runs the real window (the GTK backend, on the display the caller set up) with a page of the
// caller's choosing, runs one script in it once the main page has loaded and closes the window
// when the script has answered. The window tests and the window's benchmark share it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/core/builder.hpp"

namespace velmora {
class AppHandle;
class AssetTable;
struct CommandSpec;
}  // namespace velmora

namespace velmora::test {

// Brotli-packs text the way the build packs the product's page.
std::string brotli(std::string_view text);

// An asset table of the given pages (path, text), packed like the product's.
std::shared_ptr<const AssetTable> packed_pages(
    const std::vector<std::pair<std::string, std::string>>& pages);

struct WindowProbe {
  // The page the window shows; the product's own page when empty.
  std::shared_ptr<const AssetTable> assets;
  // The body of an async script function run in the main page once it has loaded; the string it
  // resolves with is the probe's result.
  std::string script;
  // The run ends with an error when the page has not answered by then.
  std::chrono::seconds limit{60};
  // Routes the page's invocations; the application's own routing when empty.
  InvokeHandler invoke_handler;
  // Called on the window's thread with the result while the application still runs.
  std::function<void(const std::string& result)> on_result;
  // False: the application goes on once the script has answered, until something else closes it
  // (the window manager, a lost display).
  bool exit_after_script = true;
  // Called on the window's thread once the application is set up.
  std::function<void(AppHandle& app)> on_setup;
  // Called on the window's thread at each finished load of the main page (counted from 1) until
  // the script has started; the script starts at the first load for which it returns true. Empty:
  // at the first load.
  std::function<bool(AppHandle& app, int load)> run_script_at;
};

// The application's routing with one command of the caller's added (a probe of what the page
// measures, a command that stands in for slow work); `spec` lives as long as the program.
InvokeHandler routing_with(const CommandSpec& spec);

// The script's result, or what went wrong (the backend, the page or the script).
std::expected<std::string, std::string> run_window_probe(WindowProbe probe);

// Makes a media file with one gst-launch-1.0 pipeline run to its end; the error text, or nothing
// when the file was made.
std::optional<std::string> make_with_gstreamer(const std::string& pipeline);

// Kills (SIGKILL) the web process that this process started for its window; its id, or nothing
// when there is none.
std::optional<int> kill_web_process();

}  // namespace velmora::test
