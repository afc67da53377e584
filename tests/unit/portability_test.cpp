// Project bundles: the job frame, the bundle records, the media reference walk and the settings
// backup files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/portability/bundle_records.hpp"
#include "commands/portability/import_staging.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/project_state/media_walk.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/partial_file_ledger.hpp"

namespace velmora {
namespace {

using test::TestApp;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<test::EmittedEvent> progress_events(const TestApp& app) {
  std::vector<test::EmittedEvent> out;
  for (auto& e : app.events())
    if (e.name == "portability-progress") out.push_back(e);
  return out;
}

// A request for an id no job uses waits for the next job with that id, which fails before any
// work and consumes it; the one after runs normally. Two requests cancel one job only.
TEST(PortabilityJobs, CancelRequestIsConsumedByTheNextJob) {
  auto app = TestApp::create();
  const Json args = {{"path", "/nonexistent/bundle.zip"}, {"jobId", "j"}};
  EXPECT_EQ(app->call("cancel_portability_operation", {{"jobId", "j"}}).value, Json(nullptr));
  EXPECT_EQ(app->call("cancel_portability_operation", {{"jobId", "j"}}).value, Json(nullptr));
  auto cancelled = app->call("inspect_project_bundle", args);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value, Json("portability-cancelled"));
  auto real = app->call("inspect_project_bundle", args);
  EXPECT_FALSE(real.ok);
  EXPECT_TRUE(real.value.get<std::string>().starts_with("read-failed:")) << real.value;
  EXPECT_TRUE(progress_events(*app).empty());
  // An empty text is an id like any other.
  app->call("cancel_portability_operation", {{"jobId", ""}});
  EXPECT_EQ(app->call("inspect_project_bundle", {{"path", "/x"}, {"jobId", ""}}).value,
            Json("portability-cancelled"));
}

// Bundle jobs beyond the running limit wait for a place; a waiting job answers a cancel request
// at once, and a freed place goes to the next waiting job.
TEST(PortabilityJobs, JobsOverTheLimitWaitTheirTurnAndStayCancellable) {
  auto app = TestApp::create();
  PortabilityJobs& jobs = app->state().get<PortabilityJobs>();
  std::vector<PortabilityJobs::RunSlot> running;
  for (std::size_t i = 0; i < kMaxRunningBundleJobs; ++i)
    running.push_back(*jobs.wait_for_slot("held"));
  std::atomic<bool> answered = false;
  test::Reply cancelled;
  std::thread waiting([&] {
    cancelled = app->call("inspect_project_bundle", {{"path", "/nonexistent.zip"}, {"jobId", "w"}});
    answered = true;
  });
  // Once the job waits, it has taken its pending cancellations: only the wait can see this one.
  EXPECT_TRUE(test::eventually([&] { return jobs.waiting_for_slot() == 1; }));
  EXPECT_FALSE(answered);
  app->call("cancel_portability_operation", {{"jobId", "w"}});
  const bool seen = test::eventually([&] { return answered.load(); });
  if (!seen) running.clear();  // lets the job go on, so that it can be joined
  waiting.join();
  ASSERT_TRUE(seen) << "the waiting job did not answer the cancel request";
  EXPECT_EQ(cancelled.value, Json("portability-cancelled"));
  EXPECT_TRUE(progress_events(*app).empty());

  std::atomic<bool> acquired = false;
  std::thread after([&] { acquired = jobs.wait_for_slot("next").has_value(); });
  EXPECT_TRUE(test::eventually([&] { return jobs.waiting_for_slot() == 1; }));
  EXPECT_FALSE(acquired);
  running.pop_back();
  after.join();
  EXPECT_TRUE(acquired);
  // The next job with the cancelled id runs normally.
  running.clear();
  auto real = app->call("inspect_project_bundle", {{"path", "/nonexistent.zip"}, {"jobId", "w"}});
  EXPECT_EQ(real.value, Json("read-failed:No such file or directory"));
}

TEST(PortabilityJobs, TakeCheckAndClear) {
  PortabilityJobs jobs;
  EXPECT_TRUE(take_portability_cancellation(jobs, "a"));
  jobs.request_cancel("a");
  EXPECT_EQ(check_portability_cancelled(jobs, "a").error(), "portability-cancelled");
  EXPECT_FALSE(check_portability_cancelled(jobs, "a"));  // a check does not consume
  EXPECT_TRUE(check_portability_cancelled(jobs, "b"));
  clear_portability_cancellation(jobs, "a");
  EXPECT_TRUE(check_portability_cancelled(jobs, "a"));
  auto now = current_time_millis();
  ASSERT_TRUE(now);
  EXPECT_GT(*now, 1'600'000'000'000);
}

ProjectBundleManifest golden_manifest() {
  ProjectBundleManifest m;
  m.format = "velmora-project";
  m.schema_version = 1;
  m.app_version = "0.1.36";
  m.created_at = "1700000000000";
  m.project = {"p1", "Storyboard \u2713", 2};
  m.assets.push_back({"assets/2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824.png",
                      "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
                      5,
                      "image",
                      {"nodes[0].data.imageUrl", "imagePool[0]"}});
  m.assets.push_back({"assets/486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7.mp4",
                      "486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7",
                      5,
                      "video",
                      {}});
  return m;
}

TEST(BundleFormat, ManifestWriterMatchesGoldenBytesAndReadsBack) {
  std::string golden = slurp(std::string(VELMORA_TEST_FIXTURES) + "/bundle/manifest.json");
  std::string written = write_manifest_text(golden_manifest());
  EXPECT_EQ(written, golden);
  auto read = read_manifest_text(written);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(write_manifest_text(*read), golden);
}

TEST(BundleFormat, ProjectFileIsCompactWithSortedMembers) {
  ProjectRecord r{"p", "n", 1, 2, 0, "[]", "[]", R"({"x":0,"y":0,"zoom":1})", "{}", std::nullopt};
  EXPECT_EQ(write_project_file_text(r),
            R"({"record":{"createdAt":1,"edgesJson":"[]","historyJson":"{}","id":"p",)"
            R"("imagePoolJson":null,"name":"n","nodeCount":0,"nodesJson":"[]","updatedAt":2,)"
            R"("viewportJson":"{\"x\":0,\"y\":0,\"zoom\":1}"},"schemaVersion":1})");
}

// The strict manifest reader: each row changes the golden manifest text.
TEST(BundleFormat, ManifestReaderRefusals) {
  const std::string golden = write_manifest_text(golden_manifest());
  auto replaced = [&](std::string from, std::string to) {
    std::string text = golden;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {replaced("\"format\"", "\"comment\": \"hi\",\n  \"format\""), ""},
      {replaced("\"format\"", "\"appVersion\": \"9\",\n  \"format\""),
       "duplicate field `appVersion`"},
      {replaced("\"schemaVersion\": 1", "\"schemaVersion\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {replaced("\"schemaVersion\": 1", "\"schemaVersion\": -1"),
       "invalid value: integer `-1`, expected u32"},
      {replaced("\"schemaVersion\": 1", "\"schemaVersion\": 1.0"),
       "invalid type: floating point `1.0`, expected u32"},
      {replaced("\"createdAt\": \"1700000000000\"", "\"createdAt\": 1700000000000"),
       "invalid type: integer `1700000000000`, expected a string"},
      {replaced("\"createdAt\": \"1700000000000\"", "\"createdAt\": \"yesterday\""), ""},
      {replaced(",\n      \"roles\": []", ""), "missing field `roles`"},
      {replaced("\"size\": 5", "\"size\": -5"), "invalid value: integer `-5`, expected u64"},
      {std::string(200, '[') + std::string(200, ']'), "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto read = read_manifest_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << "\n" << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(BundleFormat, WarningWithoutPathIsWrittenAsNull) {
  EXPECT_EQ(dump_json(warning_json({"external-source", "m", std::nullopt})),
            R"({"code":"external-source","message":"m","path":null})");
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

ProjectRecord walk_record(std::string nodes, std::string history = "{}",
                          std::optional<std::string> pool = std::nullopt) {
  return {"p", "n", 1, 1, 0, std::move(nodes), "[]", "{}", std::move(history), std::move(pool)};
}

// The collecting walk: each row is a project and the whole index it yields.
TEST(MediaWalk, CollectsTheReferencesAndTheirRoles) {
  struct Case {
    const char* what;
    ProjectRecord record;
    MediaReferenceIndex expected;
  };
  const Case cases[] = {
      {"imageUrl deep in history",
       walk_record("[]", R"({"future":[{"nodes":[{},{},{},{"data":{"imageUrl":"a.png"}}]}]})"),
       {{"a.png", {"history.future[0].nodes[3].data.imageUrl"}}}},
      {"a media member holding an object is not descended into",
       walk_record(R"([{"imageUrl":{"videoUrl":"v.mp4"}}])"),
       {}},
      {"url only in an element below referenceImages",
       walk_record(R"([{"data":{"url":"no1","referenceImages":[{},{"url":"yes",)"
                   R"("meta":{"url":"no2"}}]}}])"),
       {{"yes", {"nodes[0].data.referenceImages[1].url"}}}},
      {"snapshotHistory texts, but not referenceImages texts",
       walk_record(R"([{},{"data":{"snapshotHistory":["s.png"],"referenceImages":["r.png"]}}])"),
       {{"s.png", {"nodes[1].data.snapshotHistory[0]"}}}},
      {"pool references are skipped, the pool entry is collected",
       walk_record(R"([{"imageUrl":"__img_ref__:3"}])", "{}", R"(["a","b","c","d.png",5])"),
       {{"a", {"imagePool[0]"}},
        {"b", {"imagePool[1]"}},
        {"c", {"imagePool[2]"}},
        {"d.png", {"imagePool[3]"}}}},
      {"an empty imageUrl", walk_record(R"([{"imageUrl":""}])"), {}},
      {"one text under two members",
       walk_record(R"([{"imageUrl":"x","coverUrl":"x"}])"),
       {{"x", {"nodes[0].imageUrl", "nodes[0].coverUrl"}}}},
      {"a leading space is kept",
       walk_record(R"([{"audioUrl":" a.mp3"}])"),
       {{" a.mp3", {"nodes[0].audioUrl"}}}},
      {"nodesJson that is not JSON", walk_record("[{"), {}},
      {"url of an object inside snapshotHistory below referenceImages",
       walk_record(R"([{"data":{"referenceImages":[{},{"snapshotHistory":[{"url":"u"}]}]}}])"),
       {{"u", {"nodes[0].data.referenceImages[1].snapshotHistory[0].url"}}}},
      // The path is the text of names and indexes, whatever the names hold.
      {"url below names that only look like referenceImages",
       walk_record(R"([{"xreferenceImages":[{"url":"u"}],"referenceImages[":{"url":"v"}}])"),
       {{"u", {"nodes[0].xreferenceImages[0].url"}}}},
      {"a name given twice keeps its later value",
       walk_record(R"([{"data":{"imageUrl":"a","videoUrl":"b"},"data":{"imageUrl":"c"}},)"
                   R"({"imageUrl":"d","imageUrl":{"imageUrl":"e"}}])",
                   R"({"imagePool":["f"],"imagePool":"g","past":[{"nodes":[{"coverUrl":"h"}]}]})"),
       {{"c", {"nodes[0].data.imageUrl"}}, {"h", {"history.past[0].nodes[0].coverUrl"}}}},
      // A text is read whatever its depth, and a reference deep in it has the path the walk sees.
      {"arrays past the depth values are built to",
       walk_record(std::string(128, '[') + R"({"imageUrl":"a"})" + std::string(128, ']')),
       {{"a", {"nodes" + repeated("[0]", 128) + ".imageUrl"}}}},
      {"objects in the history and a nest beside a reference",
       walk_record(
           R"([{"imageUrl":"b","x":)" + std::string(200, '[') + std::string(200, ']') + "}]",
           R"({"past":[)" + repeated(R"({"x":)", 130) + R"({"coverUrl":"c"})" +
               std::string(130, '}') + "]}"),
       {{"b", {"nodes[0].imageUrl"}},
        {"c", {"history.past[0]" + repeated(".x", 130) + ".coverUrl"}}}},
      {"a deep nest that does not close",
       walk_record(R"([{"imageUrl":"b","x":)" + std::string(200, '[') + "}]"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(collect_project_media_references(c.record).value(), c.expected);
  }
}

// The rewriting walk: each row is nodesJson (or the pool) before and after.
TEST(MediaWalk, RewritesReferencesIntoNormalForm) {
  const ReferenceRewriteMap map = {{"/home/u/a.png", "bundle://assets/aa.png"}};
  struct Case {
    const char* what;
    std::string nodes;
    std::string expected;
  };
  const Case cases[] = {
      {"mapped", R"([{"imageUrl":"/home/u/a.png"}])", R"([{"imageUrl":"bundle://assets/aa.png"}])"},
      {"unmapped bundle reference", R"([{"imageUrl":"bundle://bundle://x.png"}])",
       R"([{"imageUrl":"bundle-missing://x.png"}])"},
      {"pool reference and empty text unchanged", R"([{"imageUrl":"__img_ref__:3","coverUrl":""}])",
       R"([{"coverUrl":"","imageUrl":"__img_ref__:3"}])"},
      {"white space removed, members sorted", "[ { \"b\" : 1, \"a\" : 2 } ]", R"([{"a":2,"b":1}])"},
      {"url of an object inside snapshotHistory below referenceImages, as it is collected",
       R"([{"data":{"referenceImages":[{},{"snapshotHistory":[{"url":"bundle://u"}]}]}}])",
       R"([{"data":{"referenceImages":[{},{"snapshotHistory":[{"url":"bundle-missing://u"}]}]}}])"},
      {"not JSON", "[{", "[]"},
      {"escapes and numbers as the parser reads them and the library writes them",
       R"([{"t\u0041":"\/\u00e9\ud83d\ude00\u001f\"\\\t"},-0,1.0,1E2,-1e-7,0.5e1,)"
       R"(18446744073709551616,-9223372036854775809])",
       "[{\"tA\":\"/\u00e9\U0001F600\\u001f\\\"\\\\\\t\"},0,1.0,100.0,-1e-07,5.0,"
       "1.8446744073709552e+19,-9.223372036854776e+18]"},
      {"a name given twice keeps its later value",
       R"([{"b":{"imageUrl":"/home/u/a.png"},"a":2,"b":[1]}])", R"([{"a":2,"b":[1]}])"},
      {"deep arrays around a reference",
       std::string(130, '[') + R"({"imageUrl":"/home/u/a.png"})" + std::string(130, ']'),
       std::string(130, '[') + R"({"imageUrl":"bundle://assets/aa.png"})" + std::string(130, ']')},
      {"deep objects under a media member, written in normal form",
       R"([{"imageUrl":)" + repeated(R"({"y":1,"x":)", 150) + "{}" + std::string(150, '}') + "}]",
       R"([{"imageUrl":)" + repeated(R"({"x":)", 150) + "{}" + repeated(R"(,"y":1})", 150) + "}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = rewrite_project_media_references(walk_record(c.nodes), map);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->nodes_json, c.expected);
  }
  auto out = rewrite_project_media_references(
      walk_record("[]", "not json", R"(["bundle://assets/b.png","/home/u/a.png",1])"), map);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->history_json, "{}");
  EXPECT_EQ(out->image_pool_json,
            R"(["bundle-missing://assets/b.png","bundle://assets/aa.png",1])");
  auto no_pool = rewrite_project_media_references(walk_record("[]"), {});
  ASSERT_TRUE(no_pool);
  EXPECT_EQ(no_pool->image_pool_json, "[]");
}

// What the index of a reading holds is bounded: a hundred references do not fit 4 KiB.
TEST(MediaWalk, ReadingPastItsMemoryBoundFails) {
  std::string nodes = "[";
  for (int i = 0; i < 100; ++i)
    nodes +=
        (i == 0 ? "" : ",") + std::string(R"({"imageUrl":"/m/)") + std::to_string(i) + ".png\"}";
  nodes += "]";
  ProjectTextReader reader(true, 4096);
  auto refused = reader.read(nodes, ProjectText::Nodes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProjectTextReader::Fault::TooLarge);
  EXPECT_TRUE(ProjectTextReader(true, 1 << 20).read(nodes, ProjectText::Nodes));

  // So are the open containers where references may stand, however deep; a nest where none can
  // stand costs nothing.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  refused = ProjectTextReader(false, 64 << 10).read(deep, ProjectText::Nodes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ProjectTextReader::Fault::TooLarge);
  EXPECT_TRUE(ProjectTextReader(false, 4 << 20).read(deep, ProjectText::Nodes));
  for (auto kind : {ProjectText::Plain, ProjectText::ImagePool}) {
    auto facts = ProjectTextReader(false, 4096).read("[" + deep + "]", kind);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->type, JsonTextFacts::Type::Array);
    EXPECT_EQ(facts->elements, 1u);
  }
  auto media_member =
      ProjectTextReader(false, 4096).read(R"([{"imageUrl":)" + deep + "}]", ProjectText::Nodes);
  EXPECT_TRUE(media_member);
}

TEST(SettingsFile, SizeLimitIsInclusive) {
  auto app = TestApp::create();
  test::TempDir dir;
  auto exact = dir.path() / "exact.json";
  auto over = dir.path() / "over.json";
  std::ofstream(exact, std::ios::binary) << std::string(16'777'216, 'a');
  std::ofstream(over, std::ios::binary) << std::string(16'777'217, 'a');
  auto read = app->call("read_portability_text_file", {{"path", exact.string()}});
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value.get_ref<const std::string&>().size(), 16'777'216u);
  EXPECT_EQ(app->call("read_portability_text_file", {{"path", over.string()}}).value,
            Json("size-limit:settings file is too large"));

  auto target = dir.path() / "new" / "w.json";
  auto too_big = app->call("write_portability_text_file",
                           {{"path", target.string()}, {"content", std::string(16'777'217, 'b')}});
  EXPECT_EQ(too_big.value, Json("size-limit:settings file is too large"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new"));
  EXPECT_TRUE(app->call("write_portability_text_file",
                        {{"path", target.string()}, {"content", std::string(16'777'216, 'b')}})
                  .ok);
  EXPECT_EQ(std::filesystem::file_size(target), 16'777'216u);
}

TEST(SettingsFile, WriteCreatesFoldersAndReplacesWhole) {
  auto app = TestApp::create();
  test::TempDir dir;
  auto folder = dir.path() / "new" / "dir";
  auto target = folder / "s.json";
  for (const char* content : {"{\"first\":\"a much longer first text\"}", "{\"b\":2}"}) {
    auto reply =
        app->call("write_portability_text_file", {{"path", target.string()}, {"content", content}});
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(reply.value, Json(nullptr));
    EXPECT_EQ(app->call("read_portability_text_file", {{"path", target.string()}}).value,
              Json(content));
  }
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"s.json"});
  // The partial file was recorded while it stood in the user's folder, and is no longer.
  auto records = *app->paths().app_data_dir() / "partial-files";
  EXPECT_TRUE(std::filesystem::is_directory(records));
  EXPECT_TRUE(std::filesystem::is_empty(records));
}

// A file that is replaced keeps its permission bits, whatever the umask takes from a new file; a
// new file gets 0644 less the umask.
TEST(SettingsFile, AReplacedFileKeepsItsPermissionBits) {
  auto mode_of = [](const std::filesystem::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? fmt::format("{:o}", info.st_mode & 0777) : "none";
  };
  auto app = TestApp::create();
  test::TempDir dir;
  const mode_t umask_bits = ::umask(022);
  for (mode_t before : {0600, 0640, 0660, 0604}) {
    SCOPED_TRACE(before);
    auto target = dir.path() / "backup.json";
    std::filesystem::remove(target);
    std::ofstream(target) << "{}";
    ASSERT_EQ(::chmod(target.c_str(), before), 0);
    ASSERT_TRUE(app->call("write_portability_text_file",
                          {{"path", target.string()}, {"content", "{\"k\":1}"}})
                    .ok);
    EXPECT_EQ(mode_of(target), fmt::format("{:o}", before));
  }
  auto fresh = dir.path() / "fresh.json";
  ASSERT_TRUE(
      app->call("write_portability_text_file", {{"path", fresh.string()}, {"content", "x"}}).ok);
  EXPECT_EQ(mode_of(fresh), "644");
  ::umask(umask_bits);
}

TEST(SettingsFile, Failures) {
  auto app = TestApp::create();
  test::TempDir dir;
  auto bad = dir.path() / "bad.json";
  std::ofstream(bad, std::ios::binary) << "ok \xff\xfe";
  auto read_error = [&](const std::filesystem::path& p) {
    return app->call("read_portability_text_file", {{"path", p.string()}}).value.get<std::string>();
  };
  EXPECT_TRUE(read_error(bad).starts_with("read-failed:"));
  EXPECT_TRUE(read_error(dir.path()).starts_with("read-failed:"));
  EXPECT_TRUE(read_error(dir.path() / "missing").starts_with("read-failed:"));
  for (const char* path : {"", "/"})
    EXPECT_EQ(app->call("write_portability_text_file", {{"path", path}, {"content", "x"}}).value,
              Json("write-failed:destination has no parent directory"));
  // A folder where the file should go: the rename fails and no temporary file is left.
  std::filesystem::create_directories(dir.path() / "taken" / "inner");
  auto taken = app->call("write_portability_text_file",
                         {{"path", (dir.path() / "taken").string()}, {"content", "x"}});
  EXPECT_TRUE(taken.value.get<std::string>().starts_with("write-failed:")) << taken.value;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".partial"));
}

// What a stopped import left in "portability-tmp" is removed; a link there is removed itself and
// what it points at stays.
TEST(PortabilityStaging, SweepRemovesLeftoversWithoutFollowingLinks) {
  test::TempDir dir;
  auto staging = dir.path() / "portability-tmp";
  std::filesystem::create_directories(staging / "3f2a" / "inner");
  std::ofstream(staging / "3f2a" / "inner" / "a.png") << "x";
  std::filesystem::create_directories(dir.path() / "keep");
  std::ofstream(dir.path() / "keep" / "b.png") << "y";
  std::filesystem::create_directory_symlink(dir.path() / "keep", staging / "link");
  {  // An import still running holds its folder: the sweep passes over it.
    auto running = HeldStagingFolder::make(staging / "9c1d");
    ASSERT_TRUE(running) << running.error();
    std::ofstream(staging / "9c1d" / "c.png") << "z";
    EXPECT_EQ(sweep_portability_staging(dir.path()), 2u);
    EXPECT_TRUE(std::filesystem::exists(staging / "9c1d" / "c.png"));
  }
  EXPECT_EQ(sweep_portability_staging(dir.path()), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(staging));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "keep" / "b.png"));
  EXPECT_EQ(sweep_portability_staging(dir.path() / "absent"), 0u);
}

// The partial files that another run recorded go at the next start, with the siblings the archive
// writer makes of them; nothing else in the user's folder is touched, whatever a record says.
TEST(PartialFileLedger, SweepRemovesOnlyRecordedPartialFiles) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path user = dir.path() / "Desktop";
  const fs::path ledger_folder = dir.path() / "data" / "partial-files";
  fs::create_directories(user);
  fs::create_directories(ledger_folder);
  auto partial = [&](const std::string& uuid) { return user / ("." + uuid + ".partial"); };
  const std::string a = "0b7c4a4e-6c2e-4d8e-9a51-3f1d2c9b8e71",
                    b = "5e2f3a1b-0c4d-4e6f-8a9b-1c2d3e4f5a6b";
  auto record = [&](const std::string& name, const std::string& pid, const fs::path& target) {
    std::ofstream(ledger_folder / name) << pid << "\n" << target.string();
  };
  std::ofstream(partial(a)) << "half an archive";
  std::ofstream(partial(a).string() + ".Xq3Zr9") << "libzip's own";
  std::ofstream(partial(b)) << "not recorded";
  std::ofstream(user / "photo.png") << "the user's";
  fs::create_directories(user / ("." + b + ".partial.d"));
  record("11111111-2222-4333-8444-555555555555", "1", partial(a));
  record("21111111-2222-4333-8444-555555555555", "1", user / "photo.png");
  record("31111111-2222-4333-8444-555555555555", "1", "relative/.x.partial");
  // The system reads a path up to its first NUL byte: this one would name the user's photo.
  record("41111111-2222-4333-8444-555555555555", "1",
         (user / "photo.png").string() + std::string(1, '\0') + "/." + a + ".partial");
  PartialFileLedger ledger(ledger_folder);
  {
    auto held = HeldFolder::open(user);
    ASSERT_TRUE(held);
    auto own = ledger.record(*held, "." + b + ".partial");  // this process's, still being written
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(ledger.sweep(), 2u);
    EXPECT_TRUE(fs::exists(partial(b)));
    EXPECT_EQ(std::distance(fs::directory_iterator(ledger_folder), fs::directory_iterator()), 1);
  }
  EXPECT_TRUE(fs::is_empty(ledger_folder));  // the entry's record goes with it
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(user)) left.insert(e.path().filename().string());
  EXPECT_EQ(left,
            (std::set<std::string>{"photo.png", "." + b + ".partial", "." + b + ".partial.d"}));
}

// The partial files of atomic writes in one of the application's own folders: one whose writer
// still holds it stays until it is let go, one that an ended writer left goes; nothing else there
// is touched, a link named like a partial file is not followed and a folder so named stays.
TEST(AbandonedPartialFiles, SweepTakesOnlyPartialFilesNoWriterHolds) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path store = dir.path() / "videos";
  fs::create_directories(store);
  const std::string uuid = "0b7c4a4e-6c2e-4d8e-9a51-3f1d2c9b8e71";
  auto partial = [&](const std::string& target) { return "." + target + "." + uuid + ".partial"; };
  const std::string left = partial("a.mp4"), held = partial("b.mp4"), bare = "." + uuid + ".partial";
  const std::set<std::string> others = {"a.mp4", ".a.mp4", ".a.mp4.partial", partial("c.mp4"),
                                        partial("d.mp4")};
  for (const std::string& name : {left, held, bare, std::string("a.mp4"), std::string(".a.mp4"),
                                  std::string(".a.mp4.partial")})
    std::ofstream(store / name) << "half a video";
  std::ofstream(dir.path() / "user.mp4") << "the user's";
  fs::create_symlink(dir.path() / "user.mp4", store / partial("c.mp4"));
  fs::create_directory(store / partial("d.mp4"));
  auto folder = HeldFolder::open(store);
  ASSERT_TRUE(folder);
  auto names = [&] {
    std::set<std::string> found;
    for (auto& e : fs::directory_iterator(store)) found.insert(e.path().filename().string());
    return found;
  };
  {
    const int writer = ::open((store / held).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    EXPECT_EQ(remove_abandoned_partial_files(*folder), 2u);
    std::set<std::string> expected = others;
    expected.insert(held);
    EXPECT_EQ(names(), expected);
    ::close(writer);  // the writer ends, however it ends
  }
  EXPECT_EQ(remove_abandoned_partial_files(*folder), 1u);
  EXPECT_EQ(names(), others);
  std::ifstream user(dir.path() / "user.mp4");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(user), {}), "the user's");
}

// A killed writer's partial file goes from the folder it was made in, wherever that folder's path
// leads by the next start: found under its new name beside the old one, and never taken from
// another folder that now answers to the old path.
TEST(PartialFileLedger, SweepRemovesOnlyFromTheFolderTheFileWasMadeIn) {
  namespace fs = std::filesystem;
  const std::string name = ".0b7c4a4e-6c2e-4d8e-9a51-3f1d2c9b8e71.partial";
  const std::vector<std::string> files = {name, name + ".Xq3Zr9"};  // with an archive sibling
  auto plant = [&](const fs::path& folder) {
    for (const auto& file : files) std::ofstream(folder / file) << "half an archive";
  };
  auto holds = [&](const fs::path& folder) {
    return fs::exists(fs::symlink_status(folder / files[0])) &&
           fs::exists(fs::symlink_status(folder / files[1]));
  };
  struct Case {
    const char* what;
    // Changes the tree below the root once the file is in root/Desktop; gives the folder that
    // holds it then and the folders that answer to its old path and must keep their files.
    std::function<std::pair<fs::path, std::vector<fs::path>>(const fs::path&)> change;
    bool removed;
  };
  const Case cases[] = {
      {"the folder stays",
       [](const fs::path& r) {
         return std::pair{r / "Desktop", std::vector<fs::path>{}};
       },
       true},
      {"renamed, a link to another folder in its place",
       [&](const fs::path& r) {
         fs::rename(r / "Desktop", r / "Desktop.old");
         fs::create_directory_symlink(r / "other", r / "Desktop");
         return std::pair{r / "Desktop.old", std::vector<fs::path>{r / "other"}};
       },
       true},
      {"renamed, a new folder in its place",
       [&](const fs::path& r) {
         fs::rename(r / "Desktop", r / "Desktop.old");
         fs::create_directory(r / "Desktop");
         plant(r / "Desktop");
         return std::pair{r / "Desktop.old", std::vector<fs::path>{r / "Desktop"}};
       },
       true},
      {"moved into another folder, a new folder in its place",
       [&](const fs::path& r) {
         fs::create_directory(r / "away");
         fs::rename(r / "Desktop", r / "away" / "Desktop");
         fs::create_directory(r / "Desktop");
         plant(r / "Desktop");
         return std::pair{r / "away" / "Desktop", std::vector<fs::path>{r / "Desktop"}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path root = dir.path() / "home", records = dir.path() / "partial-files";
    fs::create_directories(root / "Desktop");
    fs::create_directories(root / "other");
    plant(root / "other");
    {
      // What a killed writer leaves: the record as it was written, no longer locked.
      auto held = HeldFolder::open(root / "Desktop");
      ASSERT_TRUE(held);
      auto entry = PartialFileLedger(records).record(*held, name);
      ASSERT_TRUE(entry) << entry.error();
      ASSERT_EQ(std::distance(fs::directory_iterator(records), fs::directory_iterator()), 1);
      fs::copy_file(fs::directory_iterator(records)->path(),
                    records / "a1111111-2222-4333-8444-555555555555");
      plant(root / "Desktop");
    }
    auto [holder, others] = c.change(root);
    EXPECT_EQ(PartialFileLedger(records).sweep(), c.removed ? 2u : 0u);
    EXPECT_EQ(holds(holder), !c.removed);
    for (const auto& folder : others) EXPECT_TRUE(holds(folder)) << folder;
    EXPECT_TRUE(holds(root / "other"));
    EXPECT_TRUE(fs::is_empty(records));
  }
}

}  // namespace
}  // namespace velmora
