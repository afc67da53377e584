// The shell core driven in-process: routing of built-in operations through the access table, the
// window operations of the page's title bar, events, dialogs, the opener, the setup step and the
// main-window reveal. The loop runs on the test thread and is pumped between steps.
#include <glib.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/compiled_config.hpp"
#include "app/dispatch.hpp"
#include "app/reveal.hpp"
#include "app/state_setup.hpp"
#include "base/log.hpp"
#include "commands/external_agent/agent_state/state.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/core/window.hpp"
#include "shell/headless/headless_platform.hpp"
#include "support/ending_loop.hpp"
#include "support/harness.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

// Runs the shell core on a headless platform within the test process and checks its replies,
// events, windows and log lines. The fixture joins a private GLib context, an event loop, scripted
// dialogs, a recording platform and the core, which refer to one another and so are built and
// released in a fixed order. Most tests send an operation through `call`, which brings the reply
// back to the loop and pumps until it arrives. Events are read from the platform's record after a
// pump. The last tests run the loop for real, to check calls from other threads and the end of the
// run.
struct Delivered {
  std::string event;
  Json payload;
  std::vector<std::string> webviews;
};

class RecordingPlatform : public HeadlessPlatform {
 public:
  using HeadlessPlatform::HeadlessPlatform;
  // Keeps a copy of every delivery, including those with no listening web view, so tests can tell
  // "sent to nobody" from "not sent".
  void deliver_event(std::string_view event, const Json& payload,
                     const std::vector<std::string>& webviews) override {
    delivered.push_back({std::string(event), payload, webviews});
  }
  std::vector<Delivered> delivered;
};

struct Answer {
  // A count rather than a flag, so that a second reply to one invocation can be noticed.
  int replies = 0;
  bool ok = false;
  Json value;
};

class ShellCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { start(build_app_context(packaged_asset_table())); }

  // Builds each part after those it refers to. A test that needs another context or dialog script
  // calls `TearDown` first and then this. With the default empty script, dialogs answer as
  // dismissed.
  void start(std::shared_ptr<const ShellContext> context, Json dialog_answers = Json::object()) {
    // A context of its own, so pumping runs only this fixture's sources. The reference taken here
    // is given back in `TearDown`.
    loop_ = std::make_unique<EventLoop>(context_ = g_main_context_new());
    dialogs_ = std::make_unique<DialogScript>(dialog_answers);
    // The callback uses `core_`, which is set only at the end of this function, so no window may
    // close before then. Removing the label here is what makes a closed window disappear from the
    // core.
    platform_ =
        std::make_unique<RecordingPlatform>(*loop_, *dialogs_, [this](const std::string& label) {
          closed_.push_back(label);
          core_->remove_window(label);
        });
    ShellSetup setup;
    setup.state = create_app_state();
    setup.context = std::move(context);
    setup.on_page_load = &on_main_page_load;
    setup.setup = &setup_app;
    setup.opener_plugin = setup.dialog_plugin = true;
    setup.invoke_handler = &invoke_handler;
    AppPaths paths;
    // All directories lie under the temporary root, which keeps the tests away from the user's
    // real data.
    paths.app_data = root_.path() / "data" / "com.brannock.quillmoor-canvas";
    paths.app_local_data = root_.path() / "local" / "com.brannock.quillmoor-canvas";
    paths.temp = root_.path() / "temp";
    core_ = ShellCore::create(std::move(setup), *platform_, *loop_, paths);
  }

  // Releases in reverse order of building, the context last. After a call from within a test,
  // `start` must follow: the framework calls this again at the end, and the context would
  // otherwise be released twice.
  void TearDown() override {
    core_.reset();
    platform_.reset();
    loop_.reset();
    g_main_context_unref(context_);
  }

  // Runs what is ready now and returns without blocking; it does not wait for work still under way
  // on another thread.
  void pump() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  std::shared_ptr<Window> create_main() {
    auto window = core_->create_window(*core_->context().find_window("main"));
    // Not a fatal assertion, since those cannot be used in a function that returns a value. The
    // caller gets null if creation failed.
    EXPECT_TRUE(window);
    return window ? *window : nullptr;
  }

  // Sends one invocation as the page would and waits for its reply. The defaults stand for the
  // main window with a local origin; the access tests change one of them at a time.
  Answer call(std::string name, Json args = Json::object(), std::string window = "main",
              bool local = true) {
    // Shared with the reply callback, so a reply that comes after the wait was given up still has
    // a valid place to write to.
    auto answer = std::make_shared<Answer>();
    Invocation invocation;
    invocation.command = std::move(name);
    invocation.body = std::move(args);
    invocation.window_label = invocation.webview_label = std::move(window);
    invocation.local_origin = local;
    // Replies come from the loop thread (built-ins) or an executor thread (commands); each is
    // recorded on the loop thread, which the test pumps until one has arrived.
    EventLoop& loop = *loop_;
    invocation.reply = ReplyChannel([answer, &loop](bool ok, Json value) {
      // Posting to the loop means `Answer` is touched on the test thread only and needs no lock.
      loop.post([answer, ok, value = std::move(value)] {
        ++answer->replies;
        answer->ok = ok;
        answer->value = value;
      });
    });
    core_->invoke(std::move(invocation));
    // Without a reply in 30 seconds the answer comes back with `replies` 0 and `ok` false, so the
    // test fails instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answer->replies == 0 && std::chrono::steady_clock::now() < deadline) {
      // The short sleep keeps the wait from spinning while an executor thread works.
      if (!g_main_context_iteration(context_, FALSE))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Collects a second reply that is already queued; without this, the check for exactly one
    // reply in `error` could miss it.
    pump();
    return *answer;
  }

  Json value(std::string name, Json args = Json::object()) {
    // `name` is passed as a copy because the failure message below still needs it.
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  std::string error(std::string name, Json args = Json::object(), std::string window = "main",
                    bool local = true) {
    auto a = call(name, std::move(args), std::move(window), local);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.replies, 1);
    // A refusal is normally a plain string; anything else is dumped as JSON so that the comparison
    // shows it.
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

  test::TempDir root_;
  GMainContext* context_ = nullptr;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<DialogScript> dialogs_;
  std::unique_ptr<RecordingPlatform> platform_;
  std::shared_ptr<ShellCore> core_;
  std::vector<std::string> closed_;
};

TEST_F(ShellCoreTest, RoutesApplicationCommandsAndBuiltInsSeparately) {
  create_main();
  EXPECT_EQ(value("frontend_ready"), Json(nullptr));
  // An unknown application command is "not found", and names are case-sensitive. A built-in that
  // is not granted is instead refused by the access table.
  EXPECT_EQ(error("nope"), "Command nope not found");
  EXPECT_EQ(error("Frontend_ready"), "Command Frontend_ready not found");
  EXPECT_EQ(error("plugin:window|toggle_maximize"),
            "Command plugin:window|toggle_maximize not allowed by ACL");
  EXPECT_EQ(error("plugin:opener|open_path", {{"path", "/tmp"}}),
            "Command plugin:opener|open_path not allowed by ACL");
  // Application commands are not gated by window or origin; built-ins are.
  EXPECT_TRUE(call("frontend_ready", Json::object(), "other").ok);
  // No window called `other` exists in this test; the refusal depends on the label the caller
  // gives.
  EXPECT_EQ(error("plugin:window|is_visible", Json::object(), "other"),
            "Command plugin:window|is_visible not allowed by ACL");
  EXPECT_EQ(error("plugin:app|name", Json::object(), "main", false),
            "Command plugin:app|name not allowed by ACL");
  // Granted operations that mean nothing here say so.
  EXPECT_EQ(error("plugin:menu|new"), "plugin:menu|new is not supported by this shell");
  EXPECT_EQ(error("plugin:tray|set_visible"),
            "plugin:tray|set_visible is not supported by this shell");
  EXPECT_EQ(value("plugin:app|name"), Json("Quillmoor"));
  EXPECT_EQ(value("plugin:app|version"), Json("0.1.36"));
  EXPECT_EQ(value("plugin:app|identifier"), Json("com.brannock.quillmoor-canvas"));
  // An argument error of a built-in uses the frame of the application's commands.
  EXPECT_EQ(error("plugin:opener|open_url", {{"url", 5}}),
            "invalid args `url` for command `plugin:opener|open_url`: invalid type: integer `5`, "
            "expected a string");
}

TEST_F(ShellCoreTest, TitleBarOperations) {
  auto window = create_main();
  EXPECT_EQ(value("plugin:window|is_maximized"), Json(false));
  // The returned value is ignored, but `value` still expects the operation to succeed.
  value("plugin:window|maximize");
  EXPECT_EQ(value("plugin:window|is_maximized"), Json(true));
  value("plugin:window|unmaximize");
  EXPECT_EQ(value("plugin:window|is_maximized"), Json(false));
  value("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(value("plugin:window|is_maximized"), Json(true));
  value("plugin:window|minimize");
  EXPECT_EQ(value("plugin:window|is_minimized"), Json(true));
  value("plugin:window|start_dragging");
  EXPECT_EQ(value("plugin:window|title"), Json("Quillmoor / quillmoor"));
  EXPECT_EQ(value("plugin:window|is_decorated"), Json(false));
  EXPECT_EQ(value("plugin:window|get_all_windows"), Json::array({"main"}));
  EXPECT_EQ(value("plugin:window|primary_monitor")["name"], Json("headless"));
  // The caller is still `main`, so access is granted, and the failure comes from looking up the
  // window named in the arguments.
  EXPECT_EQ(error("plugin:window|is_visible", {{"label", "nobody"}}), "window `nobody` not found");
  // Closing goes through the platform's callback, which records the label and removes the window
  // from the core; both effects are checked.
  value("plugin:window|close");
  EXPECT_EQ(closed_, std::vector<std::string>{"main"});
  EXPECT_EQ(core_->get_window("main"), nullptr);
}

TEST_F(ShellCoreTest, EventsReachTheListeningWebViewsInOrder) {
  // No window is created here: the caller's label `main` is enough to register a listener.
  auto id = value("plugin:event|listen", {{"event", "custom-http-stream"}});
  ASSERT_TRUE(id.is_number_unsigned());
  core_->emit("custom-http-stream", Json{{"streamId", "a"}, {"chunk", 1}});
  core_->emit("custom-http-stream", Json{{"streamId", "a"}, {"chunk", 2}});
  core_->emit("portability-progress", Json{{"jobId", "j"}});
  // Delivery happens on the loop, so the record is read only after pumping.
  pump();
  ASSERT_EQ(platform_->delivered.size(), 3u);
  EXPECT_EQ(platform_->delivered[0].payload["chunk"], 1);
  EXPECT_EQ(platform_->delivered[1].payload["chunk"], 2);
  EXPECT_EQ(platform_->delivered[0].webviews, std::vector<std::string>{"main"});
  // `portability-progress` has no listener. It still reaches the platform, with an empty list.
  EXPECT_TRUE(platform_->delivered[2].webviews.empty());

  // Addressed to `other`, so `main` is left out although it is still listening at this point. This
  // is delivery 3; the one emitted after `unlisten` is delivery 4.
  value("plugin:event|emit_to",
        {{"target", "other"}, {"event", "custom-http-stream"}, {"payload", 7}});
  value("plugin:event|unlisten", {{"event", "custom-http-stream"}, {"eventId", id}});
  core_->emit("custom-http-stream", Json(3));
  pump();
  ASSERT_EQ(platform_->delivered.size(), 5u);
  EXPECT_TRUE(platform_->delivered[3].webviews.empty());
  EXPECT_TRUE(platform_->delivered[4].webviews.empty());
  EXPECT_EQ(
      error("plugin:event|listen", {{"event", "bad event!"}}),
      "invalid event name `bad event!`: only letters, digits, `-`, `/`, `:` and `_` are allowed");
}

TEST_F(ShellCoreTest, DialogsAnswerFromTheScriptThenAsDismissed) {
  // Replaces the core from `SetUp` with one whose dialogs have scripted answers.
  TearDown();
  start(build_app_context(packaged_asset_table()),
        Json::parse(R"({"ask": [true], "open": [["/a", "/b"]], "save": ["/out.png"]})"));
  // The script holds one answer for `ask`: the first call uses it up and the second counts as
  // dismissed, which gives false. `open` below goes the same way and ends with null.
  EXPECT_EQ(value("plugin:dialog|ask", {{"message", "Delete?"}}), Json(true));
  EXPECT_EQ(value("plugin:dialog|ask", {{"message", "Delete?"}}), Json(false));
  EXPECT_EQ(value("plugin:dialog|confirm", {{"message", "Sure?"}, {"kind", "warning"}}),
            Json(false));
  EXPECT_EQ(value("plugin:dialog|message", {{"message", "Done"}}), Json("Ok"));
  EXPECT_EQ(
      value("plugin:dialog|open",
            {{"multiple", true}, {"filters", {{{"name", "Images"}, {"extensions", {"png"}}}}}}),
      Json::array({"/a", "/b"}));
  EXPECT_EQ(value("plugin:dialog|open"), Json(nullptr));
  EXPECT_EQ(value("plugin:dialog|save", {{"defaultPath", "x.png"}}), Json("/out.png"));
  EXPECT_EQ(error("plugin:dialog|message"),
            "invalid args `message` for command `plugin:dialog|message`: command "
            "plugin:dialog|message missing "
            "required key message");
  EXPECT_EQ(error("plugin:dialog|message", {{"message", "m"}, {"kind", "fatal"}}),
            "unknown dialog kind `fatal`: expected info, warning or error");
  // Two `ask`, one `confirm`, one `message`, two `open` and one `save` make seven; the two refused
  // `message` calls are not recorded.
  EXPECT_EQ(platform_->recorded()["dialogs"].size(), 7u);
}

TEST_F(ShellCoreTest, OpenerRecordsWhatItAdmits) {
  // Revealing needs an existing path, so the folder is made before it is used.
  fs::create_directories(root_.path() / "temp");
  EXPECT_EQ(value("plugin:opener|open_url", {{"url", "https://example.com/x"}}), Json(nullptr));
  EXPECT_EQ(error("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            "Not allowed to open url file:///etc/passwd");
  // The same kind of address is admitted above; here it is refused because the call names a
  // program to open it with.
  EXPECT_EQ(error("plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "firefox"}}),
            "Not allowed to open url https://example.com");
  std::string folder = (root_.path() / "temp").string();
  EXPECT_EQ(value("plugin:opener|reveal_item_in_dir", {{"paths", {folder}}}), Json(nullptr));
  EXPECT_EQ(error("plugin:opener|reveal_item_in_dir", {{"paths", {folder + "/missing"}}}),
            "Failed to reveal " + folder + "/missing: the path does not exist");
  // Only the two admitted requests are recorded, in call order.
  EXPECT_EQ(
      platform_->recorded()["opener"],
      Json::array({Json{{"openUrl", "https://example.com/x"}}, Json{{"revealItems", {folder}}}}));
}

TEST_F(ShellCoreTest, PathOperations) {
  EXPECT_EQ(value("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "images"}}),
            Json((root_.path() / "data/com.brannock.quillmoor-canvas/images").string()));
  // The parts are joined and then normalised: `/a`, `b/../c` and `d.png` give `/a/c/d.png`, as
  // `b/..` cancels out.
  EXPECT_EQ(value("plugin:path|join", {{"paths", {"/a", "b/../c", "d.png"}}}), Json("/a/c/d.png"));
  EXPECT_EQ(value("plugin:path|basename", {{"path", "/a/c/d.png"}, {"ext", ".png"}}), Json("d"));
  EXPECT_EQ(value("plugin:path|dirname", {{"path", "/a/c/d.png"}}), Json("/a/c"));
  EXPECT_EQ(value("plugin:path|extname", {{"path", "/a/c/d.png"}}), Json("png"));
  EXPECT_EQ(value("plugin:path|is_absolute", {{"path", "a/b"}}), Json(false));
  EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "nowhere"}}),
            "unknown directory `nowhere`");
  // An absolute path is refused, since it would lead out of the chosen directory.
  EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "/etc"}}),
            "the path to append must be relative");
}

TEST_F(ShellCoreTest, SetupCreatesTheMainWindowHiddenAndOnlyOnce) {
  std::vector<std::string> warnings;
  // Installed before the setup step runs, so that a warning raised during it is caught.
  log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
    if (level == log::Level::Warn) warnings.emplace_back(line);
  });
  ASSERT_TRUE(setup_app(*core_));
  auto window = core_->get_window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->is_visible(), false);
  EXPECT_EQ(window->snapshot()->inner_size.width, 1280u);
  // A label can be used once: the second creation from the same record is refused, and the first
  // window stays.
  auto again = core_->create_window(*core_->context().find_window("main"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a window with the label `main` already exists");
  // The agent runtime is prepared and its broker started without a warning.
  EXPECT_TRUE(warnings.empty()) << warnings.front();
  EXPECT_TRUE(core_->state().get<ExternalAgentState>().broker_running);
}

TEST_F(ShellCoreTest, SetupWithoutAMainWindowRecordEndsTheRun) {
  // The built context is const, so the test edits a copy. It must be changed before `start` hands
  // it to the core.
  auto context = std::make_shared<ShellContext>(*build_app_context(packaged_asset_table()));
  context->config.windows.clear();
  TearDown();
  start(context);
  // `run` carries out the setup step itself and returns its failure as an error instead of an exit
  // code.
  auto code = core_->run();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "Failed to setup app: missing main window config");
}

TEST_F(ShellCoreTest, RevealTriggers) {
  std::vector<std::pair<log::Level, std::string>> records;
  log::ScopedCapture capture([&](log::Level level, std::string_view target, std::string_view line) {
    // Lines from other log targets are dropped, because the test counts records exactly.
    if (target == kLogTarget) records.emplace_back(level, std::string(line));
  });
  // Gives false for an index past the end, so a missing record fails the check instead of reading
  // out of bounds.
  auto ends_with = [&](std::size_t i, std::string_view text) {
    return i < records.size() && records[i].second.ends_with(text);
  };
  // No window yet: the fallback warns twice and reveals nothing.
  reveal_main_window_fallback(*core_);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(ends_with(0, "frontend_ready timeout after 3500ms, forcing main window reveal"));
  EXPECT_TRUE(ends_with(1, "main window not found while trying to reveal UI"));
  records.clear();

  auto window = create_main();
  // Hidden explicitly, so that the later change to visible can only come from the reveal.
  ASSERT_TRUE(window->hide());
  // Neither call may reveal: the first is only the start of a load, and the second has a label
  // that differs in case.
  on_main_page_load(*core_, "main", PageLoadEvent::Started);
  on_main_page_load(*core_, "Main", PageLoadEvent::Finished);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(window->is_visible(), false);
  on_main_page_load(*core_, "main", PageLoadEvent::Finished);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(ends_with(0, "main page loaded, revealing main window"));
  EXPECT_EQ(window->is_visible(), true);
  EXPECT_EQ(window->is_focused(), true);
  // Visible: the fallback ends without a record.
  reveal_main_window_fallback(*core_);
  EXPECT_EQ(records.size(), 1u);
  // Unlike the fallback, `frontend_ready` logs each time even if the window is already visible:
  // one earlier record plus three gives four.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(value("frontend_ready"), Json(nullptr));
  EXPECT_EQ(records.size(), 4u);
  EXPECT_TRUE(ends_with(3, "frontend_ready received, revealing main window"));
}

TEST_F(ShellCoreTest, WindowOperationsFromOtherThreadsGoThroughTheLoop) {
  auto window = create_main();
  std::expected<bool, std::string> seen;
  // The worker's window calls need the loop, which this thread starts only below. The worker then
  // ends it with `quit(0)`, the code that `run` returns.
  std::thread worker([&] {
    (void)window->show();
    seen = window->is_visible();
    loop_->quit(0);
  });
  EXPECT_EQ(loop_->run(), 0);
  // Joining before `seen` is read makes the worker's write visible here without a lock.
  worker.join();
  EXPECT_EQ(seen, true);
  // Once the loop has ended nothing can be delivered.
  std::thread late([&] { seen = window->is_visible(); });
  late.join();
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error(), "the event loop is not running");
}

// An operation queued just before the loop ends is dropped unrun. The thread that waits for it
// is answered; before, it waited for ever, and with it the application's end, which waits for
// that thread (the window's reveal timer asking whether the window is visible).
TEST_F(ShellCoreTest, AnOperationTheEndingLoopDropsIsAnsweredNotRunning) {
  auto window = create_main();
  // A future can be waited on with a time limit, which joining a thread cannot.
  std::promise<std::expected<bool, std::string>> seen;
  auto answer = seen.get_future();
  std::thread worker;
  EXPECT_EQ(test::run_loop_ending_with_a_task_queued(*loop_, context_, [&] {
              worker = std::thread([&] { seen.set_value(window->is_visible()); });
            }),
            0);
  // A generous bound that only a wait without end exceeds.
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Joining would hang the test as well, and destroying a thread that is still joinable would
    // end the whole process.
    worker.detach();
    FAIL() << "the operation's caller still waits after the loop has ended";
  }
  worker.join();
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the event loop is not running");
}


// The display lost after the loop has ended, while the window's toolkit is let go, brings the
// end a second time: the end that ran with the loop is not run again, so nothing is reported
// twice (the work still held at the bound among it) and the shutdown hooks run once. Here the
// loop ends at the end's bound, with a piece of work still held.
TEST_F(ShellCoreTest, AnEndAfterTheLoopHasEndedRunsNothingAgain) {
  std::atomic<int> hooks = 0;
  core_->executor().on_shutdown([&] { ++hooks; });
  // Holding this work keeps the executor from settling, so the end runs into its bound and has
  // something to report.
  auto held = core_->executor().settling().hold("a piece of work the test holds");
  // The end's reports, as the loop's thread makes them.
  const auto loop_thread = std::this_thread::get_id();
  // Log lines may come from other threads too, so the records need a lock even though only this
  // thread's are kept.
  std::mutex mutex;
  std::vector<std::string> records;
  log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
    std::lock_guard lock(mutex);
    if (level >= log::Level::Warn && std::this_thread::get_id() == loop_thread)
      records.emplace_back(line);
  });
  // Queued before `run`, so the exit is carried out inside the running loop.
  loop_->post([this] { core_->exit(0); });
  auto code = core_->run();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  // Marks how many reports the first end made; anything recorded beyond this index was reported
  // again.
  std::size_t after_the_loop = 0;
  {
    // The lock ends with this block. Held any longer, it would deadlock with the capture if the
    // second end logged something.
    std::lock_guard lock(mutex);
    after_the_loop = records.size();
    ASSERT_GT(after_the_loop, 0u) << "the work held at the bound was not reported";
  }
  EXPECT_EQ(core_->end_without_loop(0), 0);
  // Released only after the second end, so the work was still held then and could have been
  // reported twice.
  held.release();
  EXPECT_EQ(hooks, 1);
  std::lock_guard lock(mutex);
  for (std::size_t i = after_the_loop; i < records.size(); ++i)
    ADD_FAILURE() << "reported again: " << records[i];
}

}  // namespace
}  // namespace velmora
