// The window closed while generation services are still answering its page's submissions, by the
// window manager or by the loss of the display: the window leaves the screen at once, and the work
// in flight settles behind it. The services answer only once the test lets them (after it has
// seen the window go), and what they answered is stored: the ppio image and the kie task id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "shell/core/window_host.hpp"
#include "shell/gtk/gtk_window.hpp"
#include "support/child_process.hpp"
#include "support/mock_http.hpp"
#include "support/scoped_env.hpp"
#include "support/window/window_probe.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

// Last: the X headers define macros that the headers above must not see.
#include <gdk/gdkx.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::MockReply;

constexpr const char* kPpioPath = "/v3/gemini-3.1-flash-image-text-to-image";
constexpr const char* kCreateTask = "/api/v1/jobs/createTask";

// The page's part: a ppio job and a kie job submitted, the kie submission left waiting on its
// service. It answers the ppio job's id.
constexpr const char* kSubmitScript = R"js(
const ipc = window.__VELMORA_IPC__;
for (const provider of ["ppio", "kie"]) await ipc.invoke("set_api_key", {provider, apiKey: "K"});
const request = (model) => ({request: {prompt: "p", model, size: "1K", aspect_ratio: "1:1"}});
const job = await ipc.invoke("submit_generate_image_job", request("ppio/gemini-3.1-flash"));
ipc.invoke("submit_generate_image_job", request("kie/nano-banana-2"));
return job;)js";

// Both services answer only once released.
void script_services(test::MockHttpServer& mock) {
  auto held = [](MockReply reply) {
    reply.hold = "services";
    return reply;
  };
  mock.enqueue("POST", kPpioPath,
               held(MockReply::json(200, {{"image_urls", {"https://r/late.png"}}})));
  mock.enqueue(
      "POST", kCreateTask,
      held(MockReply::json(200, {{"code", 200}, {"msg", "ok"}, {"data", {{"taskId", "t1"}}}})));
}

// Every service of the application at the stand-in.
void point_services_at(test::ScopedEnv& env, const std::string& origin) {
  env.set("VELMORA_PPIO_BASE_URL", origin)
      .set("VELMORA_KIE_BASE_URL", origin)
      .set("VELMORA_KIE_UPLOAD_BASE_URL", origin)
      .set("NO_PROXY", "127.0.0.1,localhost")
      .set("no_proxy", "127.0.0.1,localhost");
}

std::size_t requests_to(const test::MockHttpServer& mock, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : mock.requests()) n += r.path == path;
  return n;
}

// True once both services have been asked (they then wait for the release).
bool both_asked(const test::MockHttpServer& mock, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (requests_to(mock, kPpioPath) == 0 || requests_to(mock, kCreateTask) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// What a command prints; its exit status in `status`.
std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int code = ::pclose(pipe);
  if (status != nullptr) *status = code;
  return out;
}

bool mapped(unsigned long xid) {
  return run_command("xwininfo -id " + std::to_string(xid)).find("IsViewable") != std::string::npos;
}

// The X id of the main window, on the window's thread.
unsigned long main_window_xid(AppHandle& app) {
  auto window =
      std::dynamic_pointer_cast<GtkShellWindow>(dynamic_cast<WindowHost&>(app).get_window("main"));
  if (!window) return 0;
  GdkWindow* gdk = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(window->web_view())));
  return gdk != nullptr ? gdk_x11_window_get_xid(gdk) : 0;
}

// A program of its own (a display server, a window manager), ended by its id.
class Program {
 public:
  explicit Program(std::vector<std::string> argv, int pass_fd = -1) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (pass_fd >= 0 && pass_fd != 3) ::dup2(pass_fd, 3);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Program() { end(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    test::wait_for_process(pid_);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Whether a window manager serves the display (within a minute of its start).
bool window_manager_runs() {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = -1;
  while ((run_command("wmctrl -m", &status), status != 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  return status == 0;
}

struct StoredJobs {
  std::string ppio;  // "status result"
  std::string kie;   // "status task"
};

StoredJobs stored_jobs() {
  StoredJobs jobs;
  auto db = sqlite::Connection::open(AppPaths::resolve().app_data / "projects.db", 0x1);
  if (!db) return jobs;
  auto query = db->prepare(
      "SELECT provider_id, status, COALESCE(result, ''), COALESCE(external_task_id, '') FROM "
      "ai_generation_jobs");
  if (!query) return jobs;
  while (true) {
    auto step = query->step();
    if (!step || !*step) break;
    std::string provider = query->column_text(0).value_or("");
    std::string row =
        query->column_text(1).value_or("") + " " +
        (provider == "ppio" ? query->column_text(2) : query->column_text(3)).value_or("");
    (provider == "ppio" ? jobs.ppio : jobs.kie) = row;
  }
  return jobs;
}

// A data folder of the test's own (the child started for a test shares it).
void use_a_data_folder_of_its_own(test::ScopedEnv& env, const std::string& name) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  env.set("XDG_DATA_HOME", folder.string());
}

bool holds(const std::filesystem::path& file, std::string_view text) {
  std::ifstream in(file);
  const std::string lines((std::istreambuf_iterator<char>(in)), {});
  return lines.find(text) != std::string::npos;
}

void expect_settled(const test::MockHttpServer& mock) {
  StoredJobs jobs = stored_jobs();
  EXPECT_EQ(jobs.ppio, "succeeded https://r/late.png");
  EXPECT_EQ(jobs.kie, "running t1");
  EXPECT_EQ(requests_to(mock, kPpioPath), 1u);
  EXPECT_EQ(requests_to(mock, kCreateTask), 1u);
}

TEST(WindowEnd, AWindowClosedByItsWindowManagerGoesAtOnceAndItsWorkSettlesBehindIt) {
  test::MockHttpServer mock;
  script_services(mock);
  test::ScopedEnv env;
  point_services_at(env, mock.origin());
  use_a_data_folder_of_its_own(env, "window-end-manager");
  Program window_manager({"openbox"});
  ASSERT_TRUE(window_manager_runs()) << "the window manager did not start";

  std::atomic<bool> gone_before_the_answer{false};
  std::thread closer;
  test::WindowProbe probe;
  probe.script = kSubmitScript;
  probe.limit = 120s;
  probe.exit_after_script = false;
  AppHandle* app = nullptr;
  probe.on_setup = [&](AppHandle& handle) { app = &handle; };
  probe.on_result = [&](const std::string&) {
    const unsigned long xid = main_window_xid(*app);
    closer = std::thread([&mock, &gone_before_the_answer, xid] {
      if (both_asked(mock, 60s) && xid != 0) {
        run_command("wmctrl -i -c " + std::to_string(xid));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (mapped(xid) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(50ms);
        gone_before_the_answer = !mapped(xid);
      }
      mock.release("services");
    });
  };
  auto result = test::run_window_probe(std::move(probe));
  if (closer.joinable()) closer.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(gone_before_the_answer) << "the closed window stayed on the screen";
  expect_settled(mock);
}

// A dialog that waits for the user when the application ends goes with the window, answered as
// dismissed, so the end does not wait on it.
TEST(WindowEnd, AnOpenDialogGoesAtTheEnd) {
  test::ScopedEnv env;
  use_a_data_folder_of_its_own(env, "window-end-dialog");
  Program window_manager({"openbox"});
  ASSERT_TRUE(window_manager_runs()) << "the window manager did not start";
  std::atomic<int> unsettled{0};
  log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
    if (level == log::Level::Warn && line.find("still in flight") != std::string_view::npos)
      ++unsettled;
  });
  std::atomic<bool> dialog_shown{false}, dialog_gone{false};
  std::thread closer;
  test::WindowProbe probe;
  probe.script = R"js(
window.__VELMORA_IPC__.invoke("plugin:dialog|ask", {message: "Keep going?", title: "Question"});
return "asked";)js";
  probe.limit = 120s;
  probe.exit_after_script = false;
  probe.on_result = [&](const std::string&) {
    closer = std::thread([&] {
      auto dialog = [] {
        return run_command("xdotool search --onlyvisible --name '^Question$'")
                   .find_first_of("0123456789") == 0;
      };
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!dialog() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
      dialog_shown = dialog();
      // A modal dialog takes the window manager's close for itself, so the end here is the
      // session's: the signal a logout sends.
      ::kill(::getpid(), SIGTERM);
      while (dialog() && std::chrono::steady_clock::now() < deadline + 60s)
        std::this_thread::sleep_for(50ms);
      dialog_gone = !dialog();
    });
  };
  auto result = test::run_window_probe(std::move(probe));
  if (closer.joinable()) closer.join();
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(dialog_shown) << "the dialog did not come up";
  EXPECT_TRUE(dialog_gone) << "the dialog stayed on the screen after the application had ended";
  EXPECT_EQ(unsettled, 0) << "the end waited for the dialog";
}

// A save of 40 MB and the close sent in the same turn of the page: the save is stored whole.
TEST(WindowEnd, ASaveSentWithTheCloseIsStored) {
  test::ScopedEnv env;
  use_a_data_folder_of_its_own(env, "window-end-save");
  test::WindowProbe probe;
  probe.script = R"js(
const ipc = window.__VELMORA_IPC__;
const nodes = JSON.stringify(Array.from({length: 10000}, (_, i) => ({id: "n" + i, text: "x".repeat(4000)})));
ipc.invoke("upsert_project_record", {record: {id: "p1", name: "saved", createdAt: 1, updatedAt: 2,
  nodeCount: 10000, nodesJson: nodes, edgesJson: "[]", viewportJson: "{}", historyJson: "{}",
  imagePoolJson: null}});
ipc.invoke("plugin:window|close");
return "sent";)js";
  probe.limit = 120s;
  probe.exit_after_script = false;
  auto result = test::run_window_probe(std::move(probe));
  ASSERT_TRUE(result) << result.error();
  auto db = sqlite::Connection::open(AppPaths::resolve().app_data / "projects.db", 0x1);
  ASSERT_TRUE(db) << db.error();
  auto query = db->prepare("SELECT name, length(nodes_json) FROM projects WHERE id = 'p1'");
  ASSERT_TRUE(query) << query.error();
  auto step = query->step();
  ASSERT_TRUE(step && *step) << "the save was not stored";
  EXPECT_EQ(query->column_text(0).value_or(""), "saved");
  EXPECT_GT(query->column_int64(1).value_or(0), 40'000'000);
}

// Run by the test below on a display of its own, which it then ends. It writes what the page
// answered to the file that VELMORA_TEST_RESULT names and goes on until the display has gone.
TEST(WindowEnd, DISABLED_TheWindowOnItsOwnDisplay) {
  test::WindowProbe probe;
  probe.script = kSubmitScript;
  probe.limit = 120s;
  probe.exit_after_script = false;
  probe.on_result = [](const std::string& job) {
    std::ofstream(std::getenv("VELMORA_TEST_RESULT")) << job;
  };
  auto result = test::run_window_probe(std::move(probe));
  ADD_FAILURE() << "the window's run returned although its display has gone: "
                << (result ? *result : result.error());
}

TEST(WindowEnd, ALostDisplayEndsTheApplicationAsACloseDoesAfterItsWorkHasSettled) {
  test::MockHttpServer mock;
  script_services(mock);
  test::ScopedEnv env;
  point_services_at(env, mock.origin());
  use_a_data_folder_of_its_own(env, "window-end-display");
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("window-end-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  int display_pipe[2];
  ASSERT_EQ(::pipe(display_pipe), 0);
  Program display({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                  display_pipe[1]);
  ::close(display_pipe[1]);
  std::string number;
  char c;
  while (::read(display_pipe[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(display_pipe[0]);
  ASSERT_FALSE(number.empty()) << "the display did not start";

  const pid_t child = test::spawn_test_process(
      "WindowEnd.DISABLED_TheWindowOnItsOwnDisplay",
      {{"DISPLAY", ":" + number}, {"VELMORA_TEST_RESULT", (folder / "result").string()}},
      folder / "output");
  ASSERT_GT(child, 0);
  const bool asked = both_asked(mock, 90s);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(folder / "result") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  display.end();
  // The application has seen its display go and waits for its services, which are still held.
  const auto seen = std::chrono::steady_clock::now() + 60s;
  while (!holds(folder / "output", "the connection to the display was lost") &&
         std::chrono::steady_clock::now() < seen)
    std::this_thread::sleep_for(50ms);
  int status = 0;
  const bool still_running = ::waitpid(child, &status, WNOHANG) == 0;
  mock.release("services");
  if (still_running) status = test::wait_for_process(child);
  std::ifstream output(folder / "output");
  const std::string printed((std::istreambuf_iterator<char>(output)), {});
  std::filesystem::remove_all(folder, ec);
  ASSERT_TRUE(asked) << printed;
  EXPECT_TRUE(still_running) << "the application ended at once with its display:\n" << printed;
  ASSERT_TRUE(WIFEXITED(status)) << printed;
  EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
  expect_settled(mock);
}

}  // namespace
}  // namespace velmora
