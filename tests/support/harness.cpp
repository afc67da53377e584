#include "support/harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/compiled_config.hpp"
#include "app/dispatch.hpp"
#include "app/state_setup.hpp"
#include "commands/dreamina/network_diagnosis.hpp"
#include "shell/core/asset_table.hpp"
#include "util/uuid.hpp"

namespace velmora::test {

int unused_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  path_ = base / ("velmora-test-" + new_uuid_v4());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

WindowResult VirtualWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  minimized_ = false;
  ++shows_;
  return {};
}
WindowResult VirtualWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  return {};
}
WindowResult VirtualWindow::set_focus() {
  std::lock_guard lock(mutex_);
  focused_ = true;
  return {};
}
std::expected<bool, std::string> VirtualWindow::is_visible() {
  std::lock_guard lock(mutex_);
  return visible_;
}
WindowResult VirtualWindow::minimize() {
  std::lock_guard lock(mutex_);
  minimized_ = true;
  return {};
}
WindowResult VirtualWindow::maximize() {
  std::lock_guard lock(mutex_);
  maximized_ = true;
  return {};
}
WindowResult VirtualWindow::unmaximize() {
  std::lock_guard lock(mutex_);
  maximized_ = false;
  return {};
}
WindowResult VirtualWindow::close() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  return {};
}
WindowResult VirtualWindow::start_dragging() {
  return {};
}
std::expected<bool, std::string> VirtualWindow::is_maximized() {
  std::lock_guard lock(mutex_);
  return maximized_;
}
std::expected<bool, std::string> VirtualWindow::is_minimized() {
  std::lock_guard lock(mutex_);
  return minimized_;
}
std::expected<bool, std::string> VirtualWindow::is_focused() {
  std::lock_guard lock(mutex_);
  return focused_;
}
std::expected<std::string, std::string> VirtualWindow::title() {
  return std::string("Quillmoor / quillmoor");
}
std::expected<LogicalSize, std::string> VirtualWindow::inner_size() {
  return LogicalSize{1280, 800};
}
std::expected<double, std::string> VirtualWindow::scale_factor() {
  return 1.0;
}
int VirtualWindow::show_count() const {
  std::lock_guard lock(mutex_);
  return shows_;
}

TestApp::TestApp(std::optional<std::filesystem::path> shared_root)
    : base_(shared_root.value_or(root_.path())),
      context_(build_app_context(packaged_asset_table())),
      state_(create_app_state()),
      executor_(std::make_unique<Executor>(2)),
      main_thread_(std::this_thread::get_id()) {
  // The network diagnosis never looks up or reaches the real service from a test: its resolver
  // finds nothing unless a test puts its own settings in place.
  dreamina::NetworkDiagnosisSettings diagnosis;
  diagnosis.host = "localhost";
  diagnosis.domain = "localhost";
  diagnosis.resolve = [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{});
  };
  state_->manage(std::make_shared<dreamina::NetworkDiagnosisSettings>(std::move(diagnosis)));
  paths_.app_data = base_ / "data" / "com.brannock.quillmoor-canvas";
  paths_.app_local_data = base_ / "local" / "com.brannock.quillmoor-canvas";
  paths_.temp = base_ / "temp";
  paths_.downloads = base_ / "Downloads";
  std::filesystem::create_directories(paths_.temp);
}

TestApp::~TestApp() {
  executor_->shutdown();
  // As the shell does: managed state goes while the executor still exists.
  state_.reset();
  executor_.reset();
  if (on_end_) on_end_();
}

namespace {
// Commands without arguments run in tests too; the update service's address then points at a
// loopback port where nothing listens, so no test sends a lookup or a request off this machine.
// A test that sets the address itself keeps its own.
void keep_the_update_service_on_loopback() {
  ::setenv("VELMORA_SERVER_CONFIG_BASE_URL", "http://127.0.0.1:9", 0);
}
}  // namespace

std::shared_ptr<TestApp> TestApp::create() {
  keep_the_update_service_on_loopback();
  return share_executor_owner(new TestApp());
}

std::shared_ptr<TestApp> TestApp::create_on(const std::filesystem::path& root) {
  keep_the_update_service_on_loopback();
  return share_executor_owner(new TestApp(root));
}

std::shared_ptr<Window> TestApp::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::shared_ptr<VirtualWindow> TestApp::add_window(std::string label) {
  std::lock_guard lock(mutex_);
  auto window = std::make_shared<VirtualWindow>(label);
  windows_[std::move(label)] = window;
  return window;
}

std::expected<std::shared_ptr<Window>, std::string> TestApp::create_window(
    const WindowConfig& config) {
  if (get_window(config.label))
    return std::unexpected(fmt::format("a window with label `{}` already exists", config.label));
  auto window = add_window(config.label);
  if (!config.visible) (void)window->hide();
  return window;
}

void TestApp::emit(std::string_view event, const Json& payload) {
  std::function<void(const EmittedEvent&)> observer;
  EmittedEvent recorded{std::string(event), payload};
  {
    std::lock_guard lock(mutex_);
    events_.push_back(recorded);
    observer = observer_;
  }
  if (observer) observer(recorded);
}

void TestApp::on_event(std::function<void(const EmittedEvent&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<EmittedEvent> TestApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void TestApp::run_on_main_thread(std::function<void()> task) {
  task();
}

TestApp::Dispatched TestApp::dispatch(std::string_view command, InvokeBody body) {
  Dispatched d;
  d.pending = std::make_shared<PendingReply>();
  Invocation invocation;
  invocation.command = std::string(command);
  invocation.body = std::move(body);
  invocation.app = shared_from_this();
  invocation.reply = ReplyChannel([pending = d.pending](bool ok, Json value) {
    std::lock_guard lock(pending->mutex);
    pending->reply = Reply{ok, std::move(value)};
    pending->arrived.notify_all();
  });
  // Like the shell's router: keep the channel, and answer names that the dispatch does not handle.
  ReplyChannel channel = invocation.reply;
  d.handled = invoke_handler(std::move(invocation));
  {
    std::lock_guard lock(d.pending->mutex);
    d.replied_before_return = d.pending->reply.has_value();
  }
  if (!d.handled) channel.error(Json(command_not_found(command)));
  return d;
}

std::optional<Reply> TestApp::wait(const Dispatched& d, std::chrono::milliseconds timeout) {
  std::unique_lock lock(d.pending->mutex);
  d.pending->arrived.wait_for(lock, timeout, [&] { return d.pending->reply.has_value(); });
  return d.pending->reply;
}

Reply TestApp::call(std::string_view command, const Json& args, std::chrono::milliseconds timeout) {
  auto d = dispatch(command, args);
  auto reply = wait(d, timeout);
  if (!reply) return Reply{false, Json("test harness: no reply within the time-out")};
  return *reply;
}

Reply TestApp::call_bytes(std::string_view command, std::vector<std::uint8_t> bytes,
                          std::chrono::milliseconds timeout) {
  auto d = dispatch(command, ByteBody(std::move(bytes)));
  auto reply = wait(d, timeout);
  if (!reply) return Reply{false, Json("test harness: no reply within the time-out")};
  return *reply;
}

}  // namespace velmora::test
