/*
 * Runs the application's window with a caller's script in its page and answers the script's result
 * as text. `run_window_probe` fills a static `Run`, which the callbacks reach through `current`,
 * and blocks in the backend's `run`. Meanwhile `on_page_load` starts the script at the chosen load
 * and `script_finished` stores its result or error. A timer on the window's loop and a watchdog
 * thread outside it bound the time. The remaining functions serve such runs: they pack pages,
 * route a command, kill the web process or run a GStreamer pipeline.
 */
#include "support/window/window_probe.hpp"

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/compiled_config.hpp"
#include "app/dispatch.hpp"
#include "app/reveal.hpp"
#include "app/state_setup.hpp"
#include "base/app_handle.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/window_host.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace velmora::test {
namespace {

// One window runs per process, so the run's state is the process's.
struct Run {
  WindowProbe probe;
  AppHandle* app = nullptr;
  // Set once a load has been chosen for the script; later loads are then neither counted nor given
  // the script again.
  bool started = false;
  int loads = 0;
  std::optional<std::string> result;
  std::string error;
  guint limit_timer = 0;
};
// Must be set before the backend runs, since the callbacks dereference it without a check.
Run* current = nullptr;

// A script that throws, or whose promise is rejected, arrives here as a null value with `error`
// set. The value and its text are both owned here, so the text is copied into the run before it is
// freed.
void script_finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    gchar* text = jsc_value_to_string(value);
    current->result = text;
    g_free(text);
    g_object_unref(value);
    if (current->probe.on_result) current->probe.on_result(*current->result);
  } else {
    current->error = error != nullptr ? error->message : "no result";
    g_clear_error(&error);
  }
  // A script without a result ends the run even if the probe asked to stay open. The exit code is
  // 0 either way; `result` and `error` tell the outcome.
  if (current->probe.exit_after_script || !current->result) current->app->exit(0);
}

void on_page_load(AppHandle& app, std::string_view label, PageLoadEvent event) {
  // The application's own handler runs first and for every load, including those the probe skips.
  on_main_page_load(app, label, event);
  if (label != "main" || event != PageLoadEvent::Finished || current->started) return;
  ++current->loads;
  // The count starts at 1, so a probe that answers true only for 2 gets its script into the page
  // after the second finished load.
  if (current->probe.run_script_at && !current->probe.run_script_at(app, current->loads)) return;
  current->started = true;
  auto window =
      std::dynamic_pointer_cast<GtkShellWindow>(dynamic_cast<WindowHost&>(app).get_window("main"));
  if (!window) {
    current->error = "the main window is not a GTK window";
    app.exit(1);
    return;
  }
  // The script is the body of an async function: it may await, and it must use `return` to hand
  // back a value. The -1 marks the text as null-terminated, and the null world name runs it among
  // the page's own globals.
  webkit_web_view_call_async_javascript_function(window->web_view(), current->probe.script.c_str(),
                                                 -1, nullptr, nullptr, nullptr, nullptr,
                                                 &script_finished, nullptr);
}

// The limit's timer runs on the window's loop, so it cannot act while the loop is blocked or once
// the loop has ended and the run hangs on its way out. This one runs on a thread of its own: past
// the limit and a grace for the window's own end, it says so and ends the process, which then
// fails its test instead of waiting for the test runner's time-out.
class RunWatchdog {
 public:
  explicit RunWatchdog(std::chrono::seconds limit) {
    // Without a limit no thread is started, which the destructor recognises by `thread_` not being
    // joinable.
    if (limit.count() <= 0) return;
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      // The predicate covers spurious wake-ups and a run that ended before this thread began to
      // wait. With a limit of 60 s the process is ended after 90 s.
      if (ended_.wait_for(lock, limit + kGrace, [this] { return done_; })) return;
      std::fprintf(stderr,
                   "FAIL: the window run had not ended %lld s after its limit of %lld s; "
                   "ending the process\n",
                   static_cast<long long>(kGrace.count()), static_cast<long long>(limit.count()));
      std::fflush(stderr);
      // Where each thread waits, when a debugger is at hand: what held the run tells why.
      const std::string stacks = "command -v gdb >/dev/null && gdb -q -batch -p " +
                                 std::to_string(::getpid()) +
                                 " -ex 'thread apply all bt 30' 1>&2 2>/dev/null";
      [[maybe_unused]] const int ignored = std::system(stacks.c_str());
      // Skips static destructors and exit handlers, which could themselves block on whatever is
      // hanging.
      std::_Exit(3);
    });
  }
  ~RunWatchdog() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that the change cannot fall between the thread's check and its
      // sleep, where the notification would be lost.
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }
  RunWatchdog(const RunWatchdog&) = delete;
  RunWatchdog& operator=(const RunWatchdog&) = delete;

 private:
  static constexpr std::chrono::seconds kGrace{30};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

std::string brotli(std::string_view text) {
  // Sized for the worst case. `size` goes in as the room available and comes back as the bytes
  // written, to which the string is then cut.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::shared_ptr<const AssetTable> packed_pages(
    const std::vector<std::pair<std::string, std::string>>& pages) {
  // The table points at its names and bytes, so they live as long as the process (a handful of
  // pages per test).
  static std::vector<std::unique_ptr<std::pair<std::string, std::string>>> kept;
  std::vector<PackedAsset> assets;
  for (const auto& [path, text] : pages) {
    // Each pair is allocated separately because the table holds raw pointers: when `kept` grows,
    // its pairs stay put, whereas short strings moved along with the vector would change address.
    kept.push_back(std::make_unique<std::pair<std::string, std::string>>(path, brotli(text)));
    const auto& [name, bytes] = *kept.back();
    assets.push_back(
        {name.c_str(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  return std::make_shared<AssetTable>(std::move(assets));
}

// The handler holds `spec` by reference, so the spec must outlive the window run. Commands with
// another name go on to the application's own handler.
InvokeHandler routing_with(const CommandSpec& spec) {
  return [&spec](Invocation invocation) {
    if (invocation.command != spec.name) return invoke_handler(std::move(invocation));
    dispatch_command(spec, std::move(invocation));
    return true;
  };
}

std::optional<int> kill_web_process() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may vanish during the scan; its line is then empty, has no parentheses and is
    // skipped below.
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold spaces, so it ends at the last ')'.
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    // Reading starts behind the name: from "4321 (WebKitWebProces) S 4000" it takes state S and
    // parent 4000.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    // The kernel cuts names to 15 characters, hence the missing last "s". The parent check spares
    // web processes of other programs, and a zombie is passed over because signalling it would
    // succeed without ending anything.
    if (ppid != ::getpid() || !comm.starts_with("WebKitWebProces") || state == 'Z') continue;
    const int pid = std::stoi(name);
    if (::kill(pid, SIGKILL) == 0) return pid;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> run_window_probe(WindowProbe probe) {
  static Run run;
  // Clears what an earlier call in this process left, so that an old result cannot be taken for
  // the new one.
  run = Run{};
  run.probe = std::move(probe);
  current = &run;

  register_gtk_backend();
  auto backend = choose_shell_backend();
  if (!backend) return std::unexpected(backend.error());
  // The clock starts before the window exists and stops only when this function returns, so a hang
  // during shutdown is covered too.
  RunWatchdog watchdog(run.probe.limit);
  ShellSetup setup;
  setup.state = create_app_state();
  setup.context = build_app_context(run.probe.assets ? run.probe.assets : packaged_asset_table());
  setup.on_page_load = &on_page_load;
  setup.setup = [](AppHandle& app) -> std::expected<void, std::string> {
    // Comes first because the timer's callback exits through this pointer. The timer is in turn
    // armed before the probe's hook and the application's setup run.
    current->app = &app;
    if (current->probe.limit.count() > 0)
      current->limit_timer = g_timeout_add_seconds(
          static_cast<guint>(current->probe.limit.count()),
          [](gpointer) -> gboolean {
            current->error = "the page did not answer within " +
                             std::to_string(current->probe.limit.count()) + " s";
            // Returning G_SOURCE_REMOVE destroys the source, so the id is forgotten here to keep
            // `run_window_probe` from removing it a second time.
            current->limit_timer = 0;
            current->app->exit(2);
            return G_SOURCE_REMOVE;
          },
          nullptr);
    if (current->probe.on_setup) current->probe.on_setup(app);
    return setup_app(app);
  };
  setup.opener_plugin = setup.dialog_plugin = true;
  setup.invoke_handler =
      run.probe.invoke_handler ? run.probe.invoke_handler : InvokeHandler(&invoke_handler);
  setup.byte_arguments = &byte_list_arguments;
  auto code = (*backend)->run(std::move(setup));
  // A run that ended before its limit takes its timer along, so that it cannot end a later run.
  if (run.limit_timer != 0) g_source_remove(std::exchange(run.limit_timer, 0));
  // A backend failure is reported ahead of a missing result. Otherwise the reason is what a
  // callback left in `error`.
  if (!code) return std::unexpected(code.error());
  if (!run.result) return std::unexpected(run.error);
  return *run.result;
}

// Answers nothing on success and a message on failure.
std::optional<std::string> make_with_gstreamer(const std::string& pipeline) {
  std::string command = "gst-launch-1.0 -q " + pipeline;
  gchar** argv = nullptr;
  GError* error = nullptr;
  // Splits by shell quoting rules without starting a shell, so the "!" between pipeline elements
  // needs no escaping and "|" or "$" have no effect.
  if (!g_shell_parse_argv(command.c_str(), nullptr, &argv, &error)) {
    std::string message = error->message;
    g_clear_error(&error);
    return message;
  }
  gint status = 0;
  gchar* err = nullptr;
  gboolean ran = g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                              nullptr, &err, &status, &error);
  g_strfreev(argv);
  std::string stderr_text = err != nullptr ? err : "";
  g_free(err);
  // This is the case where the program could not be run at all; a pipeline that started and then
  // failed shows in the wait status below, with its own error output as the message.
  if (!ran) {
    std::string message = error->message;
    g_clear_error(&error);
    return message + " (scripts/setup installs gstreamer1.0-tools)";
  }
  if (!g_spawn_check_wait_status(status, nullptr)) return "gst-launch-1.0 failed: " + stderr_text;
  return std::nullopt;
}

}  // namespace velmora::test
