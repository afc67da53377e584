// The command dispatch: exact names, argument extraction in declared order with the surface's
// error texts, sync replies inside the call and async replies after it.
#include <gtest/gtest.h>

#include <fstream>

#include "app/dispatch.hpp"
#include "support/harness.hpp"

namespace velmora {
namespace {

using test::TestApp;

std::string missing(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

TEST(Dispatch, NamesMatchExactly) {
  auto app = TestApp::create();
  for (const char* name :
       {"Get_project_record", "get_project_record ", "get_project_recor", "plugin_x", ""}) {
    auto d = app->dispatch(name, Json::object());
    EXPECT_FALSE(d.handled) << name;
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
    EXPECT_EQ(reply.value, Json(c.error)) << c.command << " " << c.args;
  }
  // Nothing was written by any refused call.
  EXPECT_FALSE(std::filesystem::exists(app->paths().app_data));
}

TEST(Dispatch, OptionalArgumentsAbsentOrNullPassExtraction) {
  auto app = TestApp::create();
  for (const char* args : {"{}", R"({"limit":null})", R"({"other":1})", "null", "[]"}) {
    auto reply = app->call("list_generation_jobs", Json::parse(args));
    std::string text = reply.value.is_string() ? reply.value.get<std::string>() : "";
    EXPECT_FALSE(text.starts_with("invalid args")) << args << ": " << reply.value.dump();
  }
  auto empty_bytes = app->call("prepare_node_image_binary", Json::parse(R"({"bytes":[]})"));
  EXPECT_FALSE(empty_bytes.value.is_string() &&
               empty_bytes.value.get<std::string>().starts_with("invalid args"));
}

TEST(Dispatch, BytePayloads) {
  auto app = TestApp::create();
  // A command with a supplied argument, optional or not, refuses a byte payload.
  for (auto [command, key] :
       {std::pair{"get_project_record", "projectId"}, std::pair{"list_generation_jobs", "limit"},
        std::pair{"dreamina_session_list", "limit"}}) {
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
    bool supplied = std::any_of(spec.params.begin(), spec.params.end(),
                                [](const ParamInfo& p) { return !p.injected; });
    if (supplied) continue;
    ++without_supplied;
    auto reply = app->call_bytes(spec.name, {7});
    std::string text = reply.value.is_string() ? reply.value.get<std::string>() : "";
    EXPECT_FALSE(text.starts_with("invalid args")) << spec.name;
  }
  EXPECT_EQ(without_supplied, 13);
}

TEST(Dispatch, InjectedKeysInTheBodyChangeNothing) {
  auto app = TestApp::create();
  auto plain = app->call("get_project_record", Json::object());
  auto with_injected =
      app->call("get_project_record", Json::parse(R"({"app":1,"db":{"x":1},"state":null})"));
  EXPECT_EQ(plain.value, with_injected.value);
  app->add_window("main");
  auto ready = app->call("frontend_ready", Json::parse(R"({"app":"x","state":[]})"));
  EXPECT_TRUE(ready.ok);
  EXPECT_EQ(ready.value, Json(nullptr));
}

TEST(Dispatch, SyncRepliesInsideTheCallAsyncAfterIt) {
  auto app = TestApp::create();
  auto sync = app->dispatch("get_project_record", Json::object());
  EXPECT_TRUE(sync.handled);
  EXPECT_TRUE(sync.replied_before_return);

  // An async command's reply, its argument errors included, arrives from a task after the call.
  auto async = app->dispatch("export_project_bundle", Json::object());
  EXPECT_TRUE(async.handled);
  auto reply = TestApp::wait(async, std::chrono::seconds(10));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, Json(missing("projectId", "export_project_bundle")));
}

TEST(Dispatch, EveryInvocationGetsExactlyOneReply) {
  auto app = TestApp::create();
  std::vector<TestApp::Dispatched> calls;
  for (int i = 0; i < 50; ++i) calls.push_back(app->dispatch("list_models", Json::object()));
  for (auto& d : calls) {
    auto reply = TestApp::wait(d, std::chrono::seconds(10));
    EXPECT_TRUE(reply);
  }
  ReplyChannel channel([count = std::make_shared<int>(0)](bool, Json) { EXPECT_EQ(++*count, 1); });
  channel.success(Json(1));
  channel.error(Json("late"));
  EXPECT_TRUE(channel.answered());
}

TEST(Dispatch, ADroppedReplyChannelAnswersAnError) {
  auto answer = std::make_shared<std::optional<Json>>();
  {
    ReplyChannel channel([answer](bool ok, Json v) {
      if (!ok) *answer = v;
    });
  }
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, Json("reply channel dropped"));
}

// The table against a fixture written from the command list: every name, its mode, the keys and
// kinds of its supplied arguments in declared order, and its injected parameters.
TEST(CommandTable, MatchesTheCommandList) {
  std::ifstream in(std::string(VELMORA_TEST_FIXTURES) + "/command_table.json");
  Json rows = Json::parse(in);
  ASSERT_EQ(rows.size(), 86u);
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
  EXPECT_EQ(sync, 19);
}

// Bad bodies of every shape answer an error value (or run a command that needs no argument).
TEST(CommandTable, AnyBodyGetsAReply) {
  auto app = TestApp::create();
  app->add_window("main");
  const char* bodies[] = {
      "null", "[]", "\"x\"", "5", "[1,2,3,4,5,6,7,8,9,10,11]", R"({"request":[]})"};
  for (const auto& spec : command_table()) {
    for (const char* body : bodies) {
      auto reply = app->call(spec.name, Json::parse(body));
      EXPECT_FALSE(reply.value.is_string() &&
                   reply.value.get<std::string>().starts_with("test harness"))
          << spec.name << " " << body;
    }
  }
}

}  // namespace
}  // namespace velmora
