#include "shell/core/shell_core.hpp"
#include "base/command_errors.hpp"

#include <fmt/format.h>

#include "base/app_config.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "base/managed_state.hpp"
#include "shell/core/access_table.hpp"
#include "shell/core/builtins.hpp"
#include "shell/core/limits.hpp"
#include "shell/core/window.hpp"

namespace velmora {
namespace {
constexpr std::string_view kTarget = "velmora_lib::shell";
constexpr std::string_view kPluginPrefix = "plugin:";

// A core whose work did not settle by the end's bound: its threads may still use it, so it is
// never destroyed, and the process ends without waiting for them.
void keep_until_the_process_ends(std::shared_ptr<ShellCore> core) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<ShellCore>>();
  std::lock_guard lock(mutex);
  kept->push_back(std::move(core));
}
}  // namespace

ShellCore::ShellCore(ShellSetup setup, ShellPlatform& platform, EventLoop& loop, AppPaths paths)
    : setup_(std::move(setup)),
      platform_(platform),
      loop_(loop),
      paths_(std::move(paths)),
      executor_(std::make_unique<Executor>(2)) {
  if (!setup_.state) setup_.state = std::make_shared<AppState>();
}

std::shared_ptr<ShellCore> ShellCore::create(ShellSetup setup, ShellPlatform& platform,
                                             EventLoop& loop, AppPaths paths) {
  return share_executor_owner(new ShellCore(std::move(setup), platform, loop, std::move(paths)));
}

ShellCore::~ShellCore() {
  executor_->shutdown();
  // Managed state (agent sessions, say) holds objects bound to the executor's io context: it goes
  // while the executor still exists, not after it.
  setup_.state.reset();
  executor_.reset();
}

std::shared_ptr<Window> ShellCore::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<Window>> ShellCore::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void ShellCore::release_windows() {
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
  }
  for (const auto& w : windows) events_.forget_webview(w->label());
}

void ShellCore::remove_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
  }
  events_.forget_webview(label);
}

std::expected<std::shared_ptr<Window>, std::string> ShellCore::create_window(
    const WindowConfig& config) {
  return loop_.call([&]() -> std::expected<std::shared_ptr<Window>, std::string> {
    if (get_window(config.label))
      return std::unexpected(
          fmt::format("a window with the label `{}` already exists", config.label));
    auto window = platform_.create_window(config);
    if (!window) return window;
    std::lock_guard lock(mutex_);
    windows_.push_back(*window);
    return window;
  });
}

void ShellCore::emit(std::string_view event, const Json& payload) {
  emit_to(std::nullopt, std::string(event), payload);
}

void ShellCore::emit_to(std::optional<std::string> target, std::string event, Json payload) {
  // Through the loop even from the loop thread, so events keep the order in which they were sent.
  loop_.post(
      [this, target = std::move(target), event = std::move(event), payload = std::move(payload)] {
        auto labels = events_.listeners(event, target);
        platform_.deliver_event(event, payload, labels);
      });
}

void ShellCore::run_on_main_thread(std::function<void()> task) {
  if (loop_.is_loop_thread()) {
    task();
    return;
  }
  if (!loop_.post(std::move(task)))
    log::warn(kTarget, "the event loop has ended; a task for it was dropped");
}

bool ShellCore::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool ShellCore::begin_closing(int code) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  closing_ = true;
  end_code_ = code;
  end_deadline_ = std::chrono::steady_clock::now() + kMaxEndSettleTime;
  return true;
}

void ShellCore::exit(int code) {
  if (!begin_closing(code)) return;
  const SettlingWork& settling = executor_->settling();
  log::info(kTarget,
            "the application is closing; waiting at most {} s for the work in flight ({} running)",
            kMaxEndSettleTime.count(), settling.held());
  run_on_main_thread([this] { platform_.close_windows_now(); });
  executor_->run_after(kMaxEndSettleTime, [this, code] { loop_.quit(code); });
  settling.begin_end([this, code] { loop_.quit(code); });
}

int ShellCore::end_without_loop(int code) {
  const bool first = begin_closing(code);
  loop_.abandon();
  if (first) executor_->settling().begin_end();
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    deadline = end_deadline_;
    code = end_code_;
  }
  executor_->settling().wait_until(deadline);
  after_loop();
  return code;
}

void ShellCore::after_loop() {
  if (std::exchange(after_loop_ran_, true)) return;
  const SettlingWork& settling = executor_->settling();
  settling.forget_settled();
  const std::vector<std::string> unsettled = settling.still_held();
  if (!unsettled.empty()) {
    log::warn(kTarget,
              "the application ends with {} pieces of work still in flight; what they hold is "
              "reported below",
              unsettled.size());
    for (const std::string& what : unsettled)
      log::warn(kTarget, "still in flight as the application ends: {}", what);
  }
  // What must not outlive the application (child processes of commands still running) is ended
  // now, and what did not settle is reported by its owner (a generation job's state, a tool's
  // output so far), even while those commands still hold the shell.
  executor_->run_shutdown_hooks();
  if (!unsettled.empty()) keep_until_the_process_ends(shared_from_this());
}

bool ShellCore::routes_from_any_thread(std::string_view command) {
  return !command.starts_with(kPluginPrefix);
}

void ShellCore::invoke(Invocation invocation) {
  if (!invocation.app) invocation.app = shared_from_this();
  ReplyChannel reply = invocation.reply;
  const std::string name = invocation.command;
  if (name.starts_with(kPluginPrefix)) {
    InvocationOrigin origin{invocation.local_origin, invocation.page_url, invocation.window_label,
                            invocation.webview_label};
    auto grants = context().access->authorize(name, origin);
    if (!grants) {
      reply.error(Json(grants.error()));
      return;
    }
    run_builtin(*this, invocation, *grants);
    return;
  }
  bool handled = setup_.invoke_handler && setup_.invoke_handler(std::move(invocation));
  if (!handled) reply.error(Json(command_not_found(name)));
}

void ShellCore::page_load(std::string_view webview_label, PageLoadEvent event) {
  if (setup_.on_page_load) setup_.on_page_load(*this, webview_label, event);
}

std::expected<int, std::string> ShellCore::run(
    std::function<std::expected<void, std::string>()> on_ready) {
  loop_.post([this, on_ready = std::move(on_ready)] {
    if (setup_.setup) {
      auto result = setup_.setup(*this);
      if (!result) {
        setup_error_ = "Failed to setup app: " + result.error();
        loop_.quit(101);
        return;
      }
    }
    if (on_ready) {
      if (auto ready = on_ready(); !ready) {
        setup_error_ = ready.error();
        loop_.quit(101);
      }
    }
  });
  int code = loop_.run();
  after_loop();
  if (!setup_error_.empty()) return std::unexpected(setup_error_);
  return code;
}

}  // namespace velmora
