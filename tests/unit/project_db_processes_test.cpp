// projects.db shared by several processes of the program: first openings of an old job table at
// the same moment, and writes that a SIGKILL interrupts. Each other process is a new process of
// this test program running one of the DISABLED_ tests at the end of this file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "commands/generation/job_store.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Asked every millisecond: the children start at once, and the writer is killed within a burst.
template <class Ready>
bool wait_until(Ready ready, std::chrono::milliseconds limit = 30s) {
  return test::eventually(ready, limit, 1ms);
}

sqlite::Connection raw_connection(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto c = sqlite::Connection::open(file, 0x2 | 0x4);  // read-write, create
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

// The job table as the first releases wrote it: none of the later columns.
constexpr const char* kOldJobTable =
    "CREATE TABLE ai_generation_jobs (job_id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, "
    "status TEXT NOT NULL, resumable INTEGER NOT NULL DEFAULT 0, external_task_id TEXT, "
    "external_task_meta_json TEXT, result TEXT, error TEXT, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);"
    "INSERT INTO ai_generation_jobs VALUES ('j1', 'kie', 'running', 1, 't1', NULL, NULL, "
    "'Authorization: Bearer abc', 5, 6);";

TEST(ProjectDbProcesses, TwoFirstOpeningsOfAnOldJobTableBothSucceed) {
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    test::TempDir root;
    const fs::path db = test::TestApp::create_on(root.path())->paths().app_data / "projects.db";
    ASSERT_TRUE(raw_connection(db).execute_batch(kOldJobTable));
    const fs::path go = root.path() / "go";
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      std::string n = std::to_string(i);
      children[i] = test::spawn_test_process(
          "ProjectDbChild.DISABLED_OpenTheJobTable",
          {{"VELMORA_TEST_ROOT", root.path().string()},
           {"VELMORA_TEST_READY_FILE", (root.path() / ("ready" + n)).string()},
           {"VELMORA_TEST_GO_FILE", go.string()},
           {"VELMORA_TEST_ANSWER_FILE", (root.path() / ("answer" + n)).string()}},
          root.path() / ("output" + n));
      ASSERT_GT(children[i], 0);
    }
    // Both are started and waiting; then both open at once.
    bool ready = wait_until(
        [&] { return fs::exists(root.path() / "ready0") && fs::exists(root.path() / "ready1"); });
    std::ofstream(go) << "go";
    for (pid_t child : children) test::wait_for_process(child);
    ASSERT_TRUE(ready);
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(read_text(root.path() / ("answer" + std::to_string(i))), "opened")
          << "round " << round << ", process " << i << ": "
          << read_text(root.path() / ("output" + std::to_string(i)));
    auto check = raw_connection(db);
    auto columns = check.prepare("SELECT count(*) FROM pragma_table_info('ai_generation_jobs')");
    ASSERT_TRUE(columns && columns->step().value_or(false));
    EXPECT_EQ(columns->column_int64(0), 22);
  }
}

// A process that upserts projects in a loop and notes each acknowledged id is killed at a random
// moment; every acknowledged project is there afterwards and the database file is sound.
TEST(ProjectDbProcesses, KilledWriterLosesNoAcknowledgedProject) {
  constexpr int kTrials = 5;
  constexpr std::size_t kBurst = 1000;
  std::mt19937 random(20260105);
  test::TempDir root;
  const fs::path acked = root.path() / "acknowledged";
  std::size_t expected_total = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    std::size_t kill_after = std::uniform_int_distribution<std::size_t>(1, kBurst - 1)(random);
    pid_t writer = test::spawn_test_process("ProjectDbChild.DISABLED_UpsertUntilKilled",
                                            {{"VELMORA_TEST_ROOT", root.path().string()},
                                             {"VELMORA_TEST_ANSWER_FILE", acked.string()},
                                             {"VELMORA_TEST_TRIAL", std::to_string(trial)},
                                             {"VELMORA_TEST_BURST", std::to_string(kBurst)}},
                                            root.path() / "output");
    ASSERT_GT(writer, 0);
    auto lines = [&] {
      std::string text = read_text(acked);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    bool reached = wait_until([&] { return lines() >= expected_total + kill_after; }, 120s);
    ::kill(writer, SIGKILL);
    int status = test::wait_for_process(writer);
    ASSERT_TRUE(reached) << read_text(root.path() / "output");
    ASSERT_TRUE(WIFSIGNALED(status)) << read_text(root.path() / "output");
    expected_total = lines();
  }

  std::set<std::string> acknowledged;
  std::istringstream in(read_text(acked));
  for (std::string id; std::getline(in, id);) acknowledged.insert(id);
  ASSERT_EQ(acknowledged.size(), expected_total);

  auto app = test::TestApp::create_on(root.path());
  auto db = raw_connection(app->paths().app_data / "projects.db");
  auto check = db.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value_or(false));
  EXPECT_EQ(check->column_as_text(0), "ok");
  auto ids = db.prepare("SELECT id FROM projects");
  ASSERT_TRUE(ids);
  std::set<std::string> stored;
  while (ids->step().value_or(false)) stored.insert(ids->column_as_text(0));
  for (const auto& id : acknowledged) EXPECT_TRUE(stored.contains(id)) << id << " was lost";
  // The program itself reads the file again.
  auto listed = app->call("list_project_summaries", Json::object());
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_GE(listed.value.size(), acknowledged.size());
}

// ---- the other processes ----

TEST(ProjectDbChild, DISABLED_OpenTheJobTable) {
  auto app = test::TestApp::create_on(env("VELMORA_TEST_ROOT"));
  std::ofstream(env("VELMORA_TEST_READY_FILE")) << "ready";
  fs::path go = env("VELMORA_TEST_GO_FILE");
  if (!wait_until([&] { return fs::exists(go); })) return;
  auto opened = load_generation_job(app->paths(), "j1");
  std::ofstream(env("VELMORA_TEST_ANSWER_FILE"))
      << (opened ? std::string("opened") : opened.error());
}

TEST(ProjectDbChild, DISABLED_UpsertUntilKilled) {
  auto app = test::TestApp::create_on(env("VELMORA_TEST_ROOT"));
  int out = ::open(env("VELMORA_TEST_ANSWER_FILE").c_str(),
                   O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const std::string trial = env("VELMORA_TEST_TRIAL");
  const std::size_t burst = std::stoul(env("VELMORA_TEST_BURST"));
  for (std::size_t i = 0; i < burst; ++i) {
    std::string id = "t" + trial + "-" + std::to_string(i);
    Json record{{"id", id},
                {"name", "project " + id},
                {"createdAt", 1},
                {"updatedAt", static_cast<std::int64_t>(i) + 1},
                {"nodeCount", 0},
                {"nodesJson", "[]"},
                {"edgesJson", "[]"},
                {"viewportJson", R"({"x":0})"},
                {"historyJson", "{}"},
                {"imagePoolJson", nullptr}};
    auto reply = app->call("upsert_project_record", {{"record", record}});
    ASSERT_TRUE(reply.ok) << reply.value;
    // Noted only once the command answered; the kernel keeps the line when the process dies.
    std::string line = id + "\n";
    ASSERT_EQ(::write(out, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Not killed within the burst: wait for it.
  std::this_thread::sleep_for(120s);
}

}  // namespace
}  // namespace velmora
