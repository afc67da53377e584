// The command dispatch: exact names, argument extraction in declared order with the surface's
// error texts, sync commands one at a time in arrival order off the calling thread, and exactly
// one reply for every invocation.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <numeric>

#include "app/dispatch.hpp"
#include "support/harness.hpp"

namespace velmora {
namespace {

using test::TestApp;

// Drives command dispatch by two routes. Commands of the table mostly go through TestApp, which
// returns the reply; probe commands built in a test, and the tests that count answers, use a
// hand-made Invocation whose ReplyChannel writes into a shared Counted. A test that needs final
// counts waits for the first reply of each call, then calls end_app, and only then reads the
// counts under their mutex, since a reply can come from another thread. The expected text for an
// absent required key comes from one helper, which the error tests and the table test share.
std::string missing(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

// Every answer that reaches the sink of one invocation, counted.
struct Counted {
  // Guards the three result fields below. The sink writes them on whichever thread answers, and
  // wait() lets go of the lock before it returns, so a test locks again to read them.
  std::mutex mutex;
  std::condition_variable arrived;
  int replies = 0;
  bool ok = false;
  Json value;

  // Returns at once if an answer came before the call, because the predicate looks at the count
  // and not at the notification. False means the time ran out. True proves at least one answer,
  // not exactly one.
  bool wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, timeout, [this] { return replies > 0; });
  }
};

// The sink holds its own reference to the counter, so an answer that comes after the test has
// dropped its pointer still has somewhere to land.
Invocation counted_invocation(const std::shared_ptr<TestApp>& app, std::string command, Json body,
                              const std::shared_ptr<Counted>& counted) {
  Invocation invocation;
  invocation.command = std::move(command);
  invocation.body = std::move(body);
  invocation.app = app;
  invocation.reply = ReplyChannel([counted](bool ok, Json value) {
    std::lock_guard lock(counted->mutex);
    // Only the first answer is stored; a later one just raises the count. A success followed by an
    // error leaves replies at 2 and ok true, so the surplus shows without hiding what came first.
    if (++counted->replies == 1) {
      counted->ok = ok;
      counted->value = std::move(value);
    }
    counted->arrived.notify_all();
  });
  return invocation;
}

// Ends the application and waits until its executor has finished every task, so that no late
// answer can still arrive after the counts are read.
void end_app(std::shared_ptr<TestApp>& app) {
  // Shared between this function and the callback, so the promise still exists if the wait below
  // gives up and the callback runs later.
  auto ended = std::make_shared<std::promise<void>>();
  app->on_end([ended] { ended->set_value(); });
  auto done = ended->get_future();
  // The parameter is a reference, so this clears the caller's own pointer, and the caller must not
  // use app afterwards. Any other owner of the application would delay its end.
  app.reset();
  // A failed ASSERT leaves only this helper; the calling test records the failure and carries on.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// The near misses differ by case, by a trailing blank and by a lost last letter, so neither
// trimming nor prefix matching can slip in unnoticed.
TEST(Dispatch, NamesMatchExactly) {
  auto app = TestApp::create();
  for (const char* name :
       {"Get_project_record", "get_project_record ", "get_project_recor", "plugin_x", ""}) {
    auto d = app->dispatch(name, Json::object());
    EXPECT_FALSE(d.handled) << name;
    // The name is put into the text as it came: the empty one gives "Command  not found", with two
    // blanks in a row.
    EXPECT_EQ(app->call(name).value, Json(fmt::format("Command {} not found", name)));
  }
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
}

TEST(Dispatch, ArgumentErrors) {
  auto app = TestApp::create();
  struct Case {
    const char* command;
    const char* args;
    std::string error;
  };
  const std::string limit = "invalid args `limit` for command `list_generation_jobs`: ";
  // A body of null, [] or ["p1"] counts as having no keys, so the required key is missing; a key
  // that is present with null is a type error instead. 4294967296 is 2^32, one more than a u32
  // holds, hence "invalid value", while 2.5 and "5" are of the wrong type. The
  // dreamina_multiframe2video rows pin the order: a bad transitionDurations is reported before the
  // absent videoResolution, which in turn is reported before a bad duration.
  const Case cases[] = {
      {"get_project_record", "{}", missing("projectId", "get_project_record")},
      {"get_project_record", "null", missing("projectId", "get_project_record")},
      {"get_project_record", "[]", missing("projectId", "get_project_record")},
      {"get_project_record", "[\"p1\"]", missing("projectId", "get_project_record")},
      {"get_project_record", R"({"projectId":null})",
       "invalid args `projectId` for command `get_project_record`: invalid type: null, expected a "
       "string"},
      {"get_project_record", R"({"ProjectId":"p"})", missing("projectId", "get_project_record")},
      {"list_generation_jobs", R"({"limit":-1})",
       limit + "invalid value: integer `-1`, expected u32"},
      {"list_generation_jobs", R"({"limit":2.5})",
       limit + "invalid type: floating point `2.5`, expected u32"},
      {"list_generation_jobs", R"({"limit":4294967296})",
       limit + "invalid value: integer `4294967296`, expected u32"},
      {"list_generation_jobs", R"({"limit":"5"})",
       limit + "invalid type: string \"5\", expected u32"},
      {"rename_project_record", "{}", missing("projectId", "rename_project_record")},
      {"rename_project_record", R"({"projectId":"p","name":"n","updatedAt":"1"})",
       "invalid args `updatedAt` for command `rename_project_record`: invalid type: string \"1\", "
       "expected i64"},
      {"prepare_node_image_binary", R"({"bytes":[1,256]})",
       "invalid args `bytes` for command `prepare_node_image_binary`: invalid value: integer "
       "`256`, expected u8"},
      {"prepare_node_image_binary", R"({"bytes":[-1]})",
       "invalid args `bytes` for command `prepare_node_image_binary`: invalid value: integer `-1`, "
       "expected u8"},
      {"prepare_node_image_binary", R"({"bytes":"AAE="})",
       "invalid args `bytes` for command `prepare_node_image_binary`: invalid type: string "
       "\"AAE=\", expected a "
       "sequence"},
      {"dreamina_session_rename", R"({"sessionId":"12","name":"n"})",
       "invalid args `sessionId` for command `dreamina_session_rename`: invalid type: string "
       "\"12\", expected i64"},
      {"dreamina_text2video", R"({"prompt":"p","duration":2.5})",
       "invalid args `duration` for command `dreamina_text2video`: invalid type: floating point "
       "`2.5`, expected u32"},
      {"dreamina_multiframe2video", R"({"videoResolution":"720p"})",
       missing("imagePaths", "dreamina_multiframe2video")},
      {"dreamina_multiframe2video", R"({"imagePaths":[],"transitionDurations":[1]})",
       "invalid args `transitionDurations` for command `dreamina_multiframe2video`: invalid type: "
       "integer `1`, "
       "expected a string"},
      {"dreamina_multiframe2video", R"({"imagePaths":[],"duration":2.5})",
       missing("videoResolution", "dreamina_multiframe2video")},
      {"persist_video_source", R"({"source":"s","headers":{"a":1}})",
       "invalid args `headers` for command `persist_video_source`: invalid type: integer `1`, "
       "expected a string"},
      {"upsert_project_record", R"({"record":"x"})",
       "invalid args `record` for command `upsert_project_record`: invalid type: string \"x\", "
       "expected struct "
       "ProjectRecord"},
      {"upsert_project_record", R"({"record":null})",
       "invalid args `record` for command `upsert_project_record`: invalid type: null, expected "
       "struct "
       "ProjectRecord"},
      {"prepare_jianying_draft",
       R"({"draftRootDir":"r","draftName":"n","jobId":"j","materials":[1]})",
       "invalid args `materials` for command `prepare_jianying_draft`: invalid type: integer `1`, "
       "expected struct "
       "JianyingMaterialRequest"},
  };
  for (const auto& c : cases) {
    auto reply = app->call(c.command, Json::parse(c.args));
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
    // The reply must be a plain JSON string holding the whole text, not an object around it.
    EXPECT_EQ(reply.value, Json(c.error)) << c.command << " " << c.args;
  }
  // Nothing was written by any refused call.
  EXPECT_FALSE(std::filesystem::exists(app->paths().app_data));
}

TEST(Dispatch, OptionalArgumentsAbsentOrNullPassExtraction) {
  auto app = TestApp::create();
  // The handler reports what it received: an absent or null optional argument arrives as
  // nothing, a present one as its value.
  static const CommandSpec spec = command(
      "optional_arguments_probe", CommandMode::Sync,
      [](const std::optional<std::uint32_t>& limit,
         const std::optional<std::string>& name) -> CommandResult {
        // Both arms are wrapped in Json because the two sides of a conditional need a common type.
        // An absent value thus shows up in the reply as an explicit null.
        return Json{{"limit", limit ? Json(*limit) : Json(nullptr)},
                    {"name", name ? Json(*name) : Json(nullptr)}};
      },
      arg<std::optional<std::uint32_t>>("limit"), arg<std::optional<std::string>>("name"));
  const Json nothing{{"limit", nullptr}, {"name", nullptr}};
  // An unknown key is ignored, and a body that is no object counts as empty. The row with limit 0
  // makes sure that zero arrives as a value and is not taken for an absent argument.
  const std::pair<const char*, Json> cases[] = {
      {"{}", nothing},
      {R"({"limit":null,"name":null})", nothing},
      {R"({"other":1})", nothing},
      {"null", nothing},
      {"[]", nothing},
      {R"({"limit":7})", Json{{"limit", 7}, {"name", nullptr}}},
      {R"({"name":"n","limit":0})", Json{{"limit", 0}, {"name", "n"}}},
  };
  for (const auto& [args, seen] : cases) {
    auto counted = std::make_shared<Counted>();
    dispatch_command(
        spec, counted_invocation(app, "optional_arguments_probe", Json::parse(args), counted));
    ASSERT_TRUE(counted->wait(std::chrono::seconds(10))) << args;
    std::lock_guard lock(counted->mutex);
    EXPECT_TRUE(counted->ok) << args << ": " << counted->value.dump();
    EXPECT_EQ(counted->value, seen) << args;
  }
  // The table's commands with optional arguments pass extraction the same way.
  for (const char* args : {"{}", R"({"limit":null})", R"({"other":1})", "null", "[]"}) {
    auto reply = app->call("list_generation_jobs", Json::parse(args));
    EXPECT_TRUE(reply.ok) << args << ": " << reply.value.dump();
    EXPECT_TRUE(reply.value.is_array()) << args << ": " << reply.value.dump();
  }
  // Only extraction is checked here: an empty list is a valid byte sequence, and whatever the
  // handler then says about having no bytes is left open.
  auto empty_bytes = app->call("prepare_node_image_binary", Json::parse(R"({"bytes":[]})"));
  // The type is tested first because get<std::string>() throws on a value that is not a string.
  EXPECT_FALSE(empty_bytes.value.is_string() &&
               empty_bytes.value.get<std::string>().starts_with("invalid args"));
}

TEST(Dispatch, BytePayloads) {
  auto app = TestApp::create();
  // A command with a supplied argument, optional or not, refuses a byte payload.
  for (auto [command, key] :
       {std::pair{"get_project_record", "projectId"}, std::pair{"list_generation_jobs", "limit"},
        std::pair{"dreamina_session_list", "limit"}}) {
    // The format string numbers its fields because the key and the command each appear twice in
    // the text.
    auto reply = app->call_bytes(command, {1, 2, 3});
    EXPECT_EQ(
        reply.value,
        Json(fmt::format("invalid args `{0}` for command `{1}`: command {1} expected a value for "
                         "key {0} but the IPC call used a bytes payload",
                         key, command)));
  }
  // The commands that take no supplied argument run whatever the body is.
  int without_supplied = 0;
  for (const auto& spec : command_table()) {
    // A parameter counts as supplied when it is not injected; one such parameter is enough to
    // leave the command out of this loop.
    bool supplied = std::any_of(spec.params.begin(), spec.params.end(),
                                [](const ParamInfo& p) { return !p.injected; });
    if (supplied) continue;
    ++without_supplied;
    auto reply = app->call_bytes(spec.name, {7});
    // A handler may still fail for reasons of its own, so only the extraction prefix is ruled out.
    // A reply that is not a string becomes empty text, which passes.
    std::string text = reply.value.is_string() ? reply.value.get<std::string>() : "";
    EXPECT_FALSE(text.starts_with("invalid args")) << spec.name;
  }
  // Pins how many commands the loop reached, so it cannot pass by running none. Change it when a
  // command without supplied arguments is added or removed, or when one gains its first.
  EXPECT_EQ(without_supplied, 13);
}

TEST(Dispatch, InjectedKeysInTheBodyChangeNothing) {
  auto app = TestApp::create();
  // Both calls lack projectId and must fail with the same text; the extra keys carry the names of
  // injected parameters and must not be mistaken for arguments.
  auto plain = app->call("get_project_record", Json::object());
  auto with_injected =
      app->call("get_project_record", Json::parse(R"({"app":1,"db":{"x":1},"state":null})"));
  EXPECT_EQ(plain.value, with_injected.value);
  app->add_window("main");
  // The same rule on a call that succeeds: values of the wrong type under injected names do not
  // even cause a type error.
  auto ready = app->call("frontend_ready", Json::parse(R"({"app":"x","state":[]})"));
  EXPECT_TRUE(ready.ok);
  EXPECT_EQ(ready.value, Json(nullptr));
}

TEST(Dispatch, SyncCommandsRunOneAtATimeInArrivalOrderOffTheCallingThread) {
  auto app = TestApp::create();
  // Written by the handler and by the reply sinks, read by the test. The mutex covers the three
  // vectors; the two counters are atomic because the handler changes them outside the lock.
  struct Seen {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<int> replies;
    std::atomic<int> running = 0;
    std::atomic<int> most_at_once = 0;
  };
  Seen record;
  Seen* seen = &record;
  std::promise<void> open;
  // A shared future, since each of the twenty calls waits on it; once it is set, the later ones
  // pass straight through. The handler's wait is bounded, so a dispatch that ran it on the calling
  // thread would fail the check for early replies instead of hanging the test.
  std::shared_future<void> opened = open.get_future().share();
  // Local to the test: the application is ended (every task finished) before it goes.
  const CommandSpec spec = command(
      "serial_probe", CommandMode::Sync,
      [seen, opened](std::uint32_t index) -> CommandResult {
        int now = ++seen->running;
        seen->most_at_once = std::max(seen->most_at_once.load(), now);
        // The first call holds the thread until the test has queued every call.
        opened.wait_for(std::chrono::seconds(5));
        {
          std::lock_guard lock(seen->mutex);
          seen->order.push_back(static_cast<int>(index));
          seen->threads.push_back(std::this_thread::get_id());
        }
        // Stretches the time spent inside the handler, so that a second call running alongside
        // would be likely to show in the counters.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --seen->running;
        return Json(index);
      },
      arg<std::uint32_t>("index"));

  constexpr int kCalls = 20;
  std::vector<std::shared_ptr<Counted>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto counted = std::make_shared<Counted>();
    Invocation invocation = counted_invocation(app, "serial_probe", Json{{"index", i}}, counted);
    // Takes the place of the sink made by counted_invocation, because this one must also note
    // which call answered. That lets the order of replies be checked apart from the order of
    // execution.
    invocation.reply = ReplyChannel([counted, i, seen](bool ok, Json value) {
      {
        // The inner block lets go of this lock before the next one is taken, so the two are never
        // held together.
        std::lock_guard lock(seen->mutex);
        seen->replies.push_back(i);
      }
      std::lock_guard lock(counted->mutex);
      ++counted->replies;
      counted->ok = ok;
      counted->value = std::move(value);
      counted->arrived.notify_all();
    });
    dispatch_command(spec, std::move(invocation));
    calls.push_back(counted);
  }
  // Nothing has answered while the calls were queued: the calling thread did not run them.
  {
    std::lock_guard lock(record.mutex);
    EXPECT_TRUE(record.replies.empty());
  }
  // Opened only after the check above; any earlier and a reply could rightly have arrived by then.
  open.set_value();
  for (auto& c : calls) ASSERT_TRUE(c->wait(std::chrono::seconds(10)));
  // Must come before record and spec leave scope, as the handler and the sinks hold a bare pointer
  // to record.
  end_app(app);

  std::vector<int> in_order(kCalls);
  // Fills in 0 to 19, the order in which the calls were dispatched; execution and replies are both
  // compared with it.
  std::iota(in_order.begin(), in_order.end(), 0);
  std::lock_guard lock(record.mutex);
  EXPECT_EQ(record.order, in_order);
  EXPECT_EQ(record.replies, in_order);
  EXPECT_EQ(record.most_at_once.load(), 1);
  // Stops here if the count is wrong, so that front() below is never called on an empty vector.
  ASSERT_EQ(record.threads.size(), static_cast<std::size_t>(kCalls));
  for (auto id : record.threads) {
    // One thread ran them all, and it is not the one that dispatched them.
    EXPECT_EQ(id, record.threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST(Dispatch, AsyncRepliesArriveFromATask) {
  auto app = TestApp::create();
  // An async command's reply, its argument errors included, arrives from a task after the call.
  auto async = app->dispatch("export_project_bundle", Json::object());
  // Being handled means that the name was found, not that the arguments were good: this call lacks
  // projectId, and its error still comes through the reply.
  EXPECT_TRUE(async.handled);
  auto reply = TestApp::wait(async, std::chrono::seconds(10));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, Json(missing("projectId", "export_project_bundle")));
}

// While a command runs, the application's end can name it: by its name and the ids and files its
// arguments carry, in declared order, escaped for the log; its other arguments are left out. Once
// it has answered, nothing is held.
TEST(Dispatch, ARunningCommandIsNamedByItsIdsAndFiles) {
  struct Case {
    const char* body;
    std::string named;
  };
  // In the first body the \n is a JSON escape, so the argument holds a real line break, and the
  // expected name shows it as a backslash and an n. The prompt is left out. In the second body the
  // prompt is left out again and the null path adds nothing, so the name has no parentheses at
  // all.
  const Case cases[] = {
      {R"({"projectId":"p1","prompt":"private words","destinationPath":"/home/a/p.zip",
           "jobId":"job\n7","sessionId":3})",
       "command naming_probe (projectId p1, destinationPath /home/a/p.zip, jobId job\\n7, "
       "sessionId 3)"},
      {R"({"prompt":"private words","path":null})", "command naming_probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto app = TestApp::create();
    // Two signals frame the check: entered says that the handler is running, and release lets it
    // finish. The command is sure to be in progress in between.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    const CommandSpec spec = command(
        "naming_probe", CommandMode::Async,
        [released, entered](auto&&...) -> CommandResult {
          // May be set only once, as a second set_value on the same promise throws; each spec is
          // therefore dispatched a single time.
          entered->set_value();
          released.wait();
          return Json(true);
        },
        arg<std::optional<std::string>>("projectId"), arg<std::optional<std::string>>("prompt"),
        arg<std::optional<std::string>>("destinationPath"), velmora::app,
        arg<std::optional<std::string>>("jobId"), arg<std::optional<std::int64_t>>("sessionId"),
        arg<std::optional<std::string>>("path"));
    auto counted = std::make_shared<Counted>();
    dispatch_command(spec, counted_invocation(app, "naming_probe", Json::parse(c.body), counted));
    // Without this wait the list could be read before the handler has started.
    entered->get_future().wait();
    EXPECT_EQ(app->executor().settling().still_held(), std::vector<std::string>{c.named});
    release.set_value();
    ASSERT_TRUE(counted->wait(std::chrono::seconds(30)));
    EXPECT_TRUE(counted->ok);
    // The reply alone does not prove that the hold is gone, so this waits for it with a deadline
    // instead of reading the list once.
    EXPECT_TRUE(app->executor().settling().wait_until(std::chrono::steady_clock::now() +
                                                      std::chrono::seconds(30)));
    end_app(app);
  }
}

// The sink of every invocation counts its answers; once the application has ended (its executor
// has finished every task) each count must be exactly one, and never the dropped-channel answer.
TEST(Dispatch, EveryInvocationGetsExactlyOneReply) {
  auto app = TestApp::create();
  app->add_window("main");
  std::vector<std::pair<std::string, std::shared_ptr<Counted>>> calls;
  for (const auto& spec : command_table()) {
    // Two bodies for each command in the table, none waited for here, so the calls can overlap.
    // With the 86 commands the table test expects, that makes 172 calls, and 222 with the fifty
    // below.
    for (const char* body : {"{}", "null"}) {
      auto counted = std::make_shared<Counted>();
      ASSERT_TRUE(invoke_handler(
          counted_invocation(app, std::string(spec.name), Json::parse(body), counted)));
      calls.emplace_back(fmt::format("{} {}", spec.name, body), counted);
    }
  }
  for (int i = 0; i < 50; ++i) {
    auto counted = std::make_shared<Counted>();
    ASSERT_TRUE(invoke_handler(counted_invocation(app, "list_models", Json::object(), counted)));
    calls.emplace_back("list_models", counted);
  }
  // Shows that each call got a first answer. A second one could still be on its way, which is why
  // the counts are read only after end_app.
  for (auto& [what, counted] : calls) EXPECT_TRUE(counted->wait(std::chrono::seconds(30))) << what;
  end_app(app);
  for (auto& [what, counted] : calls) {
    std::lock_guard lock(counted->mutex);
    EXPECT_EQ(counted->replies, 1) << what;
    // A dropped channel also answers exactly once, so the count alone would not reveal a command
    // that lost its reply.
    EXPECT_NE(counted->value, Json("reply channel dropped")) << what;
  }

  // The counter sits behind a pointer because a lambda that is not mutable cannot change its own
  // captures. The sink would fail on a second call, so the error sent after the success has to be
  // swallowed by the channel.
  ReplyChannel channel([count = std::make_shared<int>(0)](bool, Json) { EXPECT_EQ(++*count, 1); });
  channel.success(Json(1));
  channel.error(Json("late"));
  EXPECT_TRUE(channel.answered());
}

TEST(Dispatch, ADroppedReplyChannelAnswersAnError) {
  auto answer = std::make_shared<std::optional<Json>>();
  {
    ReplyChannel channel([answer](bool ok, Json v) {
      // Only an error is kept, so a channel that answered with success on being dropped would
      // leave this empty and fail the check below.
      if (!ok) *answer = v;
    });
  }
  // Checked right after the block, so the answer must come from the channel's destruction itself
  // and not from a later task.
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, Json("reply channel dropped"));
}

// The table against a fixture written from the command list: every name, its mode, the keys and
// kinds of its supplied arguments in declared order, and its injected parameters.
TEST(CommandTable, MatchesTheCommandList) {
  // If the file cannot be opened, the parse of the empty stream throws and the test fails there.
  std::ifstream in(std::string(VELMORA_TEST_FIXTURES) + "/command_table.json");
  Json rows = Json::parse(in);
  ASSERT_EQ(rows.size(), 86u);
  // Each row is looked up by name below; with equal sizes and distinct names in the fixture, the
  // table can hold no command that the fixture lacks.
  ASSERT_EQ(command_table().size(), 86u);
  auto app = TestApp::create();
  app->add_window("main");
  int sync = 0;
  for (const auto& row : rows) {
    std::string name = row["name"];
    SCOPED_TRACE(name);
    const CommandSpec* spec = find_command(name);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(to_string(spec->mode), row["mode"].get<std::string>());
    sync += spec->mode == CommandMode::Sync;
    std::vector<std::pair<std::string, std::string>> supplied, expected;
    std::vector<std::string> injected;
    // Splits the parameters into two lists and keeps the order within each. Where an injected one
    // stands among the supplied ones is not compared, and for injected ones only the key is.
    for (const auto& p : spec->params) {
      if (p.injected)
        injected.emplace_back(p.key);
      else
        supplied.emplace_back(p.key, p.kind);
    }
    for (const auto& p : row["supplied"]) expected.emplace_back(p["key"], p["kind"]);
    EXPECT_EQ(supplied, expected);
    EXPECT_EQ(injected, row["injected"].get<std::vector<std::string>>());

    // An empty object fails on the first required key, or reaches the handler.
    auto reply = app->call(name, Json::object());
    // Kinds that begin with "optional" are passed over, as their absence is no error. The first of
    // the others is the key the reply must name, even when several are missing.
    auto first_required = std::find_if(
        row["supplied"].begin(), row["supplied"].end(),
        [](const Json& p) { return !p["kind"].get<std::string>().starts_with("optional"); });
    if (first_required != row["supplied"].end()) {
      EXPECT_EQ(reply.value, Json(missing((*first_required)["key"].get<std::string>(), name)));
    } else {
      std::string text = reply.value.is_string() ? reply.value.get<std::string>() : "";
      EXPECT_FALSE(text.starts_with("invalid args")) << text;
    }
  }
  // Counted from the table's own modes, so the other 67 of the 86 commands are async.
  EXPECT_EQ(sync, 19);
}

// Bad bodies of every shape answer an error value (or run a command that needs no argument), once.
TEST(CommandTable, AnyBodyGetsAReply) {
  auto app = TestApp::create();
  app->add_window("main");
  // Covers null, an empty list, two scalars, a list of eleven numbers and an object whose
  // "request" has a list as its value. With 86 commands that makes 516 calls.
  const char* bodies[] = {
      "null", "[]", "\"x\"", "5", "[1,2,3,4,5,6,7,8,9,10,11]", R"({"request":[]})"};
  std::vector<std::pair<std::string, std::shared_ptr<Counted>>> calls;
  for (const auto& spec : command_table()) {
    for (const char* body : bodies) {
      auto counted = std::make_shared<Counted>();
      ASSERT_TRUE(invoke_handler(
          counted_invocation(app, std::string(spec.name), Json::parse(body), counted)));
      // Each call is waited for before the next is sent, unlike in the exactly-one-reply test, so
      // a command that hangs is named together with its body.
      EXPECT_TRUE(counted->wait(std::chrono::seconds(30))) << spec.name << " " << body;
      calls.emplace_back(fmt::format("{} {}", spec.name, body), counted);
    }
  }
  end_app(app);
  for (auto& [what, counted] : calls) {
    std::lock_guard lock(counted->mutex);
    EXPECT_EQ(counted->replies, 1) << what;
    EXPECT_NE(counted->value, Json("reply channel dropped")) << what;
  }
}

}  // namespace
}  // namespace velmora
