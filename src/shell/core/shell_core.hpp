#pragma once
// The backend-neutral shell: the application handle that commands and hooks receive, the router of
// invocations (built-in "plugin:" operations through the access table, every other name to the
// command handler), the windows by label, events to the pages and the setup step. A backend owns
// the event loop and the platform (windows, web views, dialogs, opener) and feeds the core the
// invocations and page loads of its web views, on the loop thread.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.hpp"
#include "shell/core/builder.hpp"
#include "shell/core/event_hub.hpp"
#include "shell/core/event_loop.hpp"
#include "shell/core/platform.hpp"
#include "shell/core/shell_context.hpp"
#include "shell/core/window_host.hpp"

namespace velmora {

class ShellCore : public AppHandle,
                  public WindowHost,
                  public std::enable_shared_from_this<ShellCore> {
 public:
  // The core as the backends share it: tasks hold it as the application handle, and the last of
  // them may end on an executor thread, so it is never destroyed on one (see share_executor_owner).
  static std::shared_ptr<ShellCore> create(ShellSetup setup, ShellPlatform& platform,
                                           EventLoop& loop, AppPaths paths);
  ShellCore(ShellSetup setup, ShellPlatform& platform, EventLoop& loop, AppPaths paths);
  ~ShellCore() override;

  // AppHandle
  const ShellContext& context() const override { return *setup_.context; }
  AppState& state() override { return *setup_.state; }
  Executor& executor() override { return *executor_; }
  const AppPaths& paths() const override { return paths_; }
  void emit(std::string_view event, const Json& payload) override;
  void run_on_main_thread(std::function<void()> task) override;
  bool is_main_thread() const override { return loop_.is_loop_thread(); }
  // Closes the application: the windows go from the screen at once, no new command is taken, and
  // the loop goes on until the work in flight has settled (kMaxEndSettleTime at most); then it
  // ends with `code`. Later calls (a second signal, the window's destruction) change nothing.
  void exit(int code) override;

  // WindowHost
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowConfig& config) override;

  // Routes one invocation from a page and sees that it gets exactly one reply. Loop thread only,
  // except for the commands that may be routed from any thread (below).
  void invoke(Invocation invocation);
  // The names of the command's arguments that are byte lists. Any thread.
  std::vector<std::string_view> byte_arguments(std::string_view command) const {
    return setup_.byte_arguments ? setup_.byte_arguments(command) : std::vector<std::string_view>{};
  }
  // An application command: the dispatch only queues it, so any thread may route it. The built-in
  // commands run as they are routed, on the loop thread.
  static bool routes_from_any_thread(std::string_view command);
  // A page load of a web view: hands it to the page-load hook. Loop thread only.
  void page_load(std::string_view webview_label, PageLoadEvent event);

  // Runs the setup step once the loop runs, then `on_ready`, then the loop until the application
  // ends. A failed setup step ends the loop with the error "Failed to setup app: <error>"; so does
  // a failed `on_ready` with its own error. Once the loop has ended the shutdown hooks run (what
  // was still unsettled is reported there); when work was left unsettled, the core is kept for
  // the rest of the process rather than waited for.
  std::expected<int, std::string> run(
      std::function<std::expected<void, std::string>()> on_ready = {});

  // The end when the loop's thread cannot go on (the display has gone, and the toolkit with it):
  // the application closes as `exit` closes it, without touching a window or the loop again;
  // the calling thread waits for the work in flight within the same bound and runs the shutdown
  // hooks. The caller ends the process with the code returned. On the loop thread.
  int end_without_loop(int code);

  // Since the application began to close, commands that arrive are refused with kClosingRefusal.
  bool closing() const;
  static constexpr std::string_view kClosingRefusal = velmora::kClosingRefusal;

  // Keeps a backend object (the loop, the platform) alive as long as the core: tasks that still
  // hold the application handle after the loop has ended may reach them.
  void hold(std::shared_ptr<void> owned) { held_.push_back(std::move(owned)); }

  // Sends an event to the listening pages; with a target only to that web view.
  void emit_to(std::optional<std::string> target, std::string event, Json payload);

  // The windows in the order they were created.
  std::vector<std::shared_ptr<Window>> windows() const;
  // Forgets a window that was closed.
  void remove_window(std::string_view label);
  // Lets every window go on the calling thread. The window backend calls it on its event-loop
  // thread once the loop has ended: a toolkit window must end on that thread, while the core
  // itself may end on a thread of its own (its last reference may go on an executor thread).
  void release_windows();

  EventHub& events() { return events_; }
  ShellPlatform& platform() { return platform_; }
  EventLoop& loop() { return loop_; }
  bool opener_enabled() const { return setup_.opener_plugin; }
  bool dialog_enabled() const { return setup_.dialog_plugin; }

 private:
  std::vector<std::shared_ptr<void>> held_;  // destroyed last
  ShellSetup setup_;
  ShellPlatform& platform_;
  EventLoop& loop_;
  AppPaths paths_;
  std::unique_ptr<Executor> executor_;
  EventHub events_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Window>> windows_;
  std::string setup_error_;
  // Set once, by the first `exit` or `end_without_loop`.
  bool closing_ = false;
  int end_code_ = 0;
  std::chrono::steady_clock::time_point end_deadline_;

  // Marks the application closing; false when it was already.
  bool begin_closing(int code);
  // Runs once the loop has ended, whichever way; a second call (the display lost after the loop
  // had ended) does nothing.
  void after_loop();
  bool after_loop_ran_ = false;
};

}  // namespace velmora
