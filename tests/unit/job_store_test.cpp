// The generation job table in projects.db: creation, the additive migration of older tables, the
// scrub pass, and the checks of the insert and the load.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "commands/generation/job_sanitizers.hpp"
#include "commands/generation/job_store.hpp"
#include "support/harness.hpp"

namespace velmora {
namespace {

class JobStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_file() const { return paths().app_data / "projects.db"; }
  const AppPaths& paths() const { return app->paths(); }

  // A connection of another program, without the job store's schema step.
  sqlite::Connection raw() {
    std::filesystem::create_directories(paths().app_data);
    auto c = sqlite::Connection::open(db_file(), 0x2 | 0x4);  // read-write, create
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }
  void exec(const std::string& sql) {
    auto c = raw();
    auto done = c.execute_batch(sql);
    ASSERT_TRUE(done) << done.error();
  }
  // The first column of the first row, as text ("NULL" for null).
  std::string query(const std::string& sql) {
    auto c = raw();
    auto q = c.prepare(sql);
    EXPECT_TRUE(q) << q.error();
    auto row = q->step();
    if (!row || !*row) return "no row";
    if (q->column_type(0) == sqlite::ColumnType::Null) return "NULL";
    return q->column_as_text(0);
  }

  // The current table, made by the job store for another app and copied here without rows, so
  // that this app's first opening still runs its schema step.
  void make_current_table() {
    auto other = test::TestApp::create();
    ASSERT_TRUE(open_generation_job_db(other->paths()));
    auto made = sqlite::Connection::open(other->paths().app_data / "projects.db", 0x2);
    auto schema = made->prepare("SELECT sql FROM sqlite_master WHERE name = 'ai_generation_jobs'");
    ASSERT_TRUE(schema && schema->step().value_or(false));
    exec(schema->column_as_text(0));
  }

  NewGenerationJob job(std::string id, std::string status = "queued") {
    NewGenerationJob j;
    j.job_id = std::move(id);
    j.provider_id = "custom";
    j.media_type = "image";
    j.status = std::move(status);
    j.phase = "submit";
    j.network_route = "system";
    return j;
  }

  std::shared_ptr<test::TestApp> app = test::TestApp::create();
};

constexpr const char* kLegacyTable =
    "CREATE TABLE ai_generation_jobs (job_id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, "
    "status TEXT NOT NULL, resumable INTEGER NOT NULL DEFAULT 0, external_task_id TEXT, "
    "external_task_meta_json TEXT, result TEXT, error TEXT, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);";

TEST_F(JobStoreTest, FreshDatabaseGetsTheFullTableAndBothIndexes) {
  ASSERT_TRUE(open_generation_job_db(paths()));
  EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('ai_generation_jobs')"), "22");
  EXPECT_EQ(query("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                  "type = 'index' AND tbl_name = 'ai_generation_jobs' AND sql IS NOT NULL "
                  "ORDER BY name)"),
            "idx_ai_generation_jobs_status,idx_ai_generation_jobs_updated_at");
  EXPECT_EQ(query("PRAGMA journal_mode"), "wal");
}

TEST_F(JobStoreTest, LegacyTableIsMigratedAndScrubbedOnce) {
  exec(std::string(kLegacyTable) +
       "INSERT INTO ai_generation_jobs VALUES ('j1', 'kie', 'running', 1, 't1', "
       "'{\"apiKey\":\"x\"}', 'https://r', 'Authorization: Bearer abc failed', 5, 6);"
       "INSERT INTO ai_generation_jobs VALUES ('j2', 'fal', 'running', 1, 't2', "
       "'{ \"status_url\" : \"https://q/s\" }', NULL, NULL, 5, 6);"
       "INSERT INTO ai_generation_jobs VALUES ('j3', 'fal', 'running', 1, 't3', 'not json', "
       "NULL, NULL, 5, 6);");
  ASSERT_TRUE(open_generation_job_db(paths()));

  EXPECT_EQ(query("SELECT group_concat(name, ',') FROM pragma_table_info('ai_generation_jobs')"),
            "job_id,provider_id,status,resumable,external_task_id,external_task_meta_json,result,"
            "error,created_at,updated_at,media_type,model_id,config_fingerprint,phase,"
            "poll_descriptor_json,result_url,error_category,network_route,submit_attempts,"
            "consecutive_network_errors,last_poll_at,sensitive_fields_scrubbed");
  EXPECT_EQ(query("SELECT error FROM ai_generation_jobs WHERE job_id = 'j1'"),
            "[credential omitted] [credential omitted] [credential omitted] failed");
  EXPECT_EQ(query("SELECT coalesce(poll_descriptor_json, 'NULL') || '|' || "
                  "coalesce(external_task_meta_json, 'NULL') || '|' || sensitive_fields_scrubbed "
                  "|| '|' || result FROM ai_generation_jobs WHERE job_id = 'j1'"),
            "NULL|NULL|1|https://r");
  EXPECT_EQ(query("SELECT poll_descriptor_json FROM ai_generation_jobs WHERE job_id = 'j2'"),
            R"({"status_url":"https://q/s"})");
  EXPECT_EQ(query("SELECT poll_descriptor_json FROM ai_generation_jobs WHERE job_id = 'j3'"),
            "NULL");
  EXPECT_EQ(query("SELECT media_type || phase || network_route || submit_attempts || "
                  "consecutive_network_errors FROM ai_generation_jobs WHERE job_id = 'j2'"),
            "imagesubmitsystem00");

  // A second opening finds nothing to scrub and writes nothing.
  exec(
      "CREATE TABLE writes (n INTEGER); INSERT INTO writes VALUES (0);"
      "CREATE TRIGGER count_writes AFTER UPDATE ON ai_generation_jobs "
      "BEGIN UPDATE writes SET n = n + 1; END;");
  ASSERT_TRUE(open_generation_job_db(paths()));
  EXPECT_EQ(query("SELECT n FROM writes"), "0");
}

TEST_F(JobStoreTest, MigrationStopsAtTheFirstColumnThatCannotBeAdded) {
  // Column names are compared exactly, so MODEL_ID does not count as model_id; adding model_id
  // then fails because SQLite's names are case-insensitive.
  exec(
      "CREATE TABLE ai_generation_jobs (job_id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, "
      "status TEXT NOT NULL, resumable INTEGER NOT NULL DEFAULT 0, external_task_id TEXT, "
      "external_task_meta_json TEXT, result TEXT, error TEXT, created_at INTEGER NOT NULL, "
      "updated_at INTEGER NOT NULL, MODEL_ID TEXT);");
  auto opened = load_generation_job(paths(), "x");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "Failed to migrate generation job column model_id: duplicate column name: model_id");
  EXPECT_EQ(query("SELECT group_concat(name, ',') FROM pragma_table_info('ai_generation_jobs') "
                  "WHERE cid >= 11"),
            "media_type");
}

TEST_F(JobStoreTest, InsertChecksAndSanitizesBeforeWriting) {
  // Refusals of the checks happen before the database is even opened.
  auto pending = insert_generation_job_row(paths(), job("a", "pending"));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), "unsupported generation job status: pending");
  auto twice = job("a");
  twice.submit_attempts = 2;
  EXPECT_EQ(insert_generation_job_row(paths(), twice).error(),
            "generation job submit_attempts cannot exceed 1");
  auto token = job("a");
  token.poll_descriptor_json = R"({"token":"x"})";
  EXPECT_EQ(insert_generation_job_row(paths(), token).error(),
            "poll descriptor contains sensitive field: token");
  EXPECT_FALSE(std::filesystem::exists(db_file()));

  auto odd = job("a", "submitting");
  odd.submit_attempts = 1;
  odd.poll_descriptor_json = "not json";
  odd.result = "data:image/png;base64,AAAA";
  odd.result_url = "ftp://x/y.png";
  odd.external_task_id = "  t-1  ";
  odd.config_fingerprint = "has secret";
  odd.error = "api_key=sk-1 refused";
  odd.error_category = "bad category";
  ASSERT_TRUE(insert_generation_job_row(paths(), odd));
  auto row = load_generation_job(paths(), "a");
  ASSERT_TRUE(row && *row);
  const auto& r = **row;
  EXPECT_EQ(r.status, "submitting");
  EXPECT_EQ(r.submit_attempts, 1u);
  EXPECT_EQ(r.poll_descriptor_json, std::nullopt);
  EXPECT_EQ(r.result, std::nullopt);
  EXPECT_EQ(r.result_url, std::nullopt);
  EXPECT_EQ(r.external_task_id, "t-1");
  EXPECT_EQ(r.config_fingerprint, std::nullopt);
  EXPECT_EQ(r.error, "[credential omitted] refused");
  EXPECT_EQ(r.error_category, std::nullopt);
  EXPECT_EQ(r.consecutive_network_errors, 0u);
  EXPECT_EQ(r.last_poll_at, std::nullopt);
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_EQ(query("SELECT sensitive_fields_scrubbed FROM ai_generation_jobs"), "1");

  auto again = job("a");
  auto duplicate = insert_generation_job_row(paths(), again);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(),
            "Failed to insert generation job: UNIQUE constraint failed: ai_generation_jobs.job_id");
  EXPECT_EQ(query("SELECT status FROM ai_generation_jobs WHERE job_id = 'a'"), "submitting");
}

TEST_F(JobStoreTest, LoadReadsOddStoredValuesAndAnswersEveryKey) {
  ASSERT_TRUE(insert_generation_job_row(paths(), job("Job-1")));
  exec(
      "UPDATE ai_generation_jobs SET resumable = 2, poll_descriptor_json = '{broken', "
      "submit_attempts = 4294967297");
  auto row = load_generation_job(paths(), "Job-1");
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->resumable);
  EXPECT_EQ((*row)->submit_attempts, 1u);  // the low 32 bits
  Json record = to_generation_job_record(**row).to_json();
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "job_id",         "status",           "result",          "error",
          "media_type",     "provider_id",      "model_id",        "config_fingerprint",
          "phase",          "external_task_id", "poll_descriptor", "result_url",
          "error_category", "network_route",    "submit_attempts", "consecutive_network_errors",
          "last_poll_at",   "resumable",        "created_at",      "updated_at"}));
  EXPECT_EQ(record["poll_descriptor"], nullptr);
  EXPECT_EQ(record["model_id"], nullptr);

  auto other_case = load_generation_job(paths(), "job-1");
  ASSERT_TRUE(other_case);
  EXPECT_FALSE(*other_case);

  exec("UPDATE ai_generation_jobs SET status = x'41'");  // a blob
  auto mistyped = load_generation_job(paths(), "Job-1");
  ASSERT_FALSE(mistyped);
  EXPECT_TRUE(mistyped.error().starts_with("Failed to load generation job: ")) << mistyped.error();

  EXPECT_TRUE(touch_generation_job(paths(), "no such job"));
}

// Rows an older build wrote with a service's reply bytes as they came: the first opening rewrites
// them decoded, and a row that arrives later still reads back as UTF-8.
TEST_F(JobStoreTest, TextsThatAreNotUtf8AreDecodedOnceAndOnEveryRead) {
  // The current table, then filled by another program.
  make_current_table();
  auto insert = [&](const std::string& id) {
    auto c = raw();
    auto done = c.execute(
        "INSERT INTO ai_generation_jobs (job_id, provider_id, status, error, result, "
        "sensitive_fields_scrubbed, created_at, updated_at) VALUES (?1, 'ppio', 'failed', ?2, ?3, "
        "1, 1, ?4)",
        id,
        std::string("bad\xFF\xFE"
                    "end"),
        std::string("caf\xC3"), std::int64_t{id == "old" ? 1 : 2});
    ASSERT_TRUE(done) << done.error();
  };
  insert("old");

  auto listed = app->call("list_generation_jobs", Json::object());
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["error"], "bad\uFFFD\uFFFDend");
  EXPECT_EQ(listed.value[0]["result"], "caf\uFFFD");
  EXPECT_EQ(query("SELECT hex(error) || ' ' || hex(result) FROM ai_generation_jobs"),
            "626164EFBFBDEFBFBD656E64 636166EFBFBD");

  // The schema step is done for this file in this process; a row written now is decoded on read.
  insert("new");
  listed = app->call("list_generation_jobs", Json::object());
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0]["job_id"], "new");
  EXPECT_EQ(listed.value[0]["error"], "bad\uFFFD\uFFFDend");
  auto polled = app->call("get_generation_job_record", {{"jobId", "new"}});
  ASSERT_TRUE(polled.ok) << polled.value;
  EXPECT_EQ(polled.value["result"], "caf\uFFFD");
}

// The scrub judges a row's texts as they will be read: a fingerprint of malformed bytes within
// the limit is past it once each byte reads as a replacement character, and is dropped.
TEST_F(JobStoreTest, AnUnscrubbedRowIsScrubbedAsItWillBeRead) {
  make_current_table();
  auto c = raw();
  for (const auto& [id, fingerprint] :
       {std::pair<std::string, std::string>{"long", "model=" + std::string(100, '\xC6')},
        {"short", "model=" + std::string(10, '\xC6')}}) {
    auto done = c.execute(
        "INSERT INTO ai_generation_jobs (job_id, provider_id, status, config_fingerprint, "
        "sensitive_fields_scrubbed, created_at, updated_at) VALUES (?1, 'ppio', 'failed', ?2, 0, "
        "1, 1)",
        id, fingerprint);
    ASSERT_TRUE(done) << done.error();
  }
  ASSERT_TRUE(app->call("list_generation_jobs", Json::object()).ok);
  std::string replaced;
  for (int i = 0; i < 10; ++i) replaced += "\uFFFD";
  EXPECT_EQ(query("SELECT group_concat(job_id || '=' || coalesce(config_fingerprint, 'NULL'), ' ') "
                  "FROM (SELECT * FROM ai_generation_jobs ORDER BY job_id)"),
            "long=NULL short=model=" + replaced);
}

TEST_F(JobStoreTest, DataFolderAndDatabaseFilesArePrivate) {
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // The -wal and -shm files exist while a connection is open.
  auto open = open_generation_job_db(paths());
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(mode(paths().app_data), 0700u);
  for (const char* file : {"projects.db", "projects.db-wal", "projects.db-shm"})
    EXPECT_EQ(mode(paths().app_data / file), 0600u) << file;

  // A folder and files left looser by an older build are tightened at the next opening.
  auto later = test::TestApp::create();
  const auto& data = later->paths().app_data;
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0755);
  { auto c = sqlite::Connection::open(data / "projects.db", 0x2 | 0x4); }
  ::chmod((data / "projects.db").c_str(), 0644);
  auto reopened = open_generation_job_db(later->paths());
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "projects.db"), 0600u);
  EXPECT_EQ(mode(data / "projects.db-wal"), 0600u);
}

// Which failures an outcome waiting to be stored is written again for: those that pass with time
// (another writer's lock, a full disk, an I/O fault, a file that cannot be opened now), never a
// refusal of the status rules, a missing row or a database that is damaged.
TEST(JobStoreFailures, OnlyFailuresThatPassAreWorthAnotherTry) {
  const struct {
    std::string_view error;
    bool passes;
  } cases[] = {
      {"Failed to load generation job before update: database is locked", true},
      {"Failed to initialize ai_generation_jobs table: database table is locked", true},
      {"Failed to update generation job: database or disk is full", true},
      {"Failed to set journal_mode=WAL: disk I/O error", true},
      {"Failed to open SQLite DB: unable to open database file", true},
      {"Failed to create app data dir: No space left on device (os error 28)", true},
      {"Failed to load generation job before update: Query returned no rows", false},
      {"terminal generation job cannot transition from succeeded to unknown", false},
      {"generation job submit already attempted; refusing duplicate submission", false},
      {"Failed to resolve app data dir: unknown path", false},
      {"Failed to load generation job before update: database disk image is malformed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store_failure_can_pass(c.error), c.passes) << c.error;
}

}  // namespace
}  // namespace velmora
