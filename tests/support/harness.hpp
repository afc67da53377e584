#pragma once
// An in-process application for tests: a real context, a fresh application state, an executor and
// temporary per-user folders, with virtual windows and recorded events. `call` drives the command
// dispatch with a fake reply channel and waits for the one reply.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/app_config.hpp"
#include "base/app_handle.hpp"
#include "base/executor.hpp"
#include "base/invocation.hpp"
#include "base/managed_state.hpp"
#include "shell/core/window.hpp"
#include "shell/core/window_host.hpp"

namespace velmora::test {

// A loopback port on which nothing listens (bound once by the kernel's choice, then released).
int unused_loopback_port();

// A temporary folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A window that only keeps its state.
class VirtualWindow : public Window {
 public:
  explicit VirtualWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  WindowResult show() override;
  WindowResult hide() override;
  WindowResult set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  WindowResult minimize() override;
  WindowResult maximize() override;
  WindowResult unmaximize() override;
  WindowResult close() override;
  WindowResult start_dragging() override;
  std::expected<bool, std::string> is_maximized() override;
  std::expected<bool, std::string> is_minimized() override;
  std::expected<bool, std::string> is_focused() override;
  std::expected<std::string, std::string> title() override;
  std::expected<LogicalSize, std::string> inner_size() override;
  std::expected<double, std::string> scale_factor() override;

  int show_count() const;

 private:
  mutable std::mutex mutex_;
  std::string label_;
  bool visible_ = true, focused_ = false, maximized_ = false, minimized_ = false;
  int shows_ = 0;
};

struct Reply {
  bool ok = false;
  Json value;
};

struct EmittedEvent {
  std::string name;
  Json payload;
};

class TestApp : public AppHandle, public WindowHost, public std::enable_shared_from_this<TestApp> {
 public:
  static std::shared_ptr<TestApp> create();
  // An application whose per-user folders lie under `root` and are kept after it ends: a later
  // TestApp on the same root is the next start of the program by the same user.
  static std::shared_ptr<TestApp> create_on(const std::filesystem::path& root);
  ~TestApp() override;

  const AppContext& context() const override { return *context_; }
  AppState& state() override { return *state_; }
  Executor& executor() override { return *executor_; }
  const AppPaths& paths() const override { return paths_; }
  void emit(std::string_view event, const Json& payload) override;
  void run_on_main_thread(std::function<void()> task) override;
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void exit(int code) override { exit_code_ = code; }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowConfig& config) override;

  // Calls a command and waits (at most `timeout`) for its reply.
  Reply call(std::string_view command, const Json& args = Json::object(),
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Reply call_bytes(std::string_view command, std::vector<std::uint8_t> bytes,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Lower level: hands the invocation to the dispatch and reports whether it was handled and
  // whether the reply had arrived before the dispatch returned.
  struct PendingReply {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Reply> reply;
  };
  struct Dispatched {
    bool handled = false;
    bool replied_before_return = false;
    std::shared_ptr<PendingReply> pending;
  };
  Dispatched dispatch(std::string_view command, InvokeBody body);
  static std::optional<Reply> wait(const Dispatched& d, std::chrono::milliseconds timeout);

  std::vector<EmittedEvent> events() const;
  // Called on the sending thread after each event is recorded (a test acts at a given point of a
  // job: between two archive entries, say).
  void on_event(std::function<void(const EmittedEvent&)> observer);
  std::shared_ptr<VirtualWindow> add_window(std::string label);
  const std::filesystem::path& root() const { return base_; }
  std::optional<int> exit_code() const { return exit_code_; }
  // Called at the very end of the destructor, once the executor has ended.
  void on_end(std::function<void()> done) { on_end_ = std::move(done); }

 private:
  explicit TestApp(std::optional<std::filesystem::path> shared_root = std::nullopt);
  TempDir root_;
  std::filesystem::path base_;
  std::shared_ptr<const AppContext> context_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Executor> executor_;
  AppPaths paths_;
  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<VirtualWindow>, std::less<>> windows_;
  std::vector<EmittedEvent> events_;
  std::optional<int> exit_code_;
  std::function<void()> on_end_;
  std::function<void(const EmittedEvent&)> observer_;
};

}  // namespace velmora::test
