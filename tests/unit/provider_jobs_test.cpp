// Generation jobs driven by the built-in services, through the command dispatch with the mock
// standing in for the services. A restart is a new application on the same data folder; where a
// run must end abruptly it runs in a new process of this test program that kills itself with
// SIGKILL (started afresh rather than forked, so it inherits no locks of this process's threads).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "commands/generation/active_generation_jobs.hpp"
#include "commands/generation/job_store.hpp"
#include "commands/generation/provider_jobs.hpp"
#include "support/eventually.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"
#include "support/provider_support.hpp"

namespace velmora {
namespace {

using test::MockHttpServer;
using test::MockReply;
using test::TestApp;

constexpr const char* kCreateTask = "/api/v1/jobs/createTask";
constexpr const char* kRecordInfo = "/api/v1/jobs/recordInfo";
constexpr const char* kPpioTextToImage = "/v3/gemini-3.1-flash-image-text-to-image";

MockReply kie_created(std::string_view task_id) {
  return MockReply::json(200, {{"code", 200}, {"msg", "ok"}, {"data", {{"taskId", task_id}}}});
}
MockReply kie_state(Json data) {
  return MockReply::json(200, {{"code", 200}, {"data", std::move(data)}});
}
MockReply kie_success(std::string_view url) {
  return kie_state({{"state", "success"}, {"resultJson", Json{{"resultUrls", {url}}}.dump()}});
}

Json request(std::string model) {
  return {
      {"request",
       {{"prompt", "p"}, {"model", std::move(model)}, {"size", "1K"}, {"aspect_ratio", "1:1"}}}};
}

// The records logged while it lives, for a test to look through.
class LoggedLines {
 public:
  LoggedLines()
      : capture_([this](log::Level level, std::string_view, std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(level, std::string(line));
        }) {}
  // How many records of `level` contain every one of `parts`.
  std::size_t count(log::Level level, std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [at, line] : lines_)
      n += at == level && std::all_of(parts.begin(), parts.end(), [&](std::string_view part) {
             return line.find(part) != std::string::npos;
           });
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> lines_;
  log::ScopedCapture capture_;
};

// What another program does with the database: a write transaction held until it goes.
class WriteLockOfAnotherConnection {
 public:
  explicit WriteLockOfAnotherConnection(const std::filesystem::path& db)
      : connection_(*sqlite::Connection::open(db, 0x2)) {  // read-write
    auto begun = connection_.execute_batch("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun) << begun.error();
  }
  ~WriteLockOfAnotherConnection() { (void)connection_.execute_batch("ROLLBACK"); }

 private:
  sqlite::Connection connection_;
};

class ProviderJobsTest : public ::testing::Test {
 protected:
  // One start of the program on the shared data folder, with every service at the mock.
  std::shared_ptr<TestApp> start() {
    auto app = TestApp::create_on(folder.path());
    test::use_provider_settings(*app, test::mock_provider_settings(mock, {}));
    return app;
  }
  static void set_key(TestApp& app, const char* provider) {
    auto set = app.call("set_api_key", {{"provider", provider}, {"apiKey", "K"}});
    ASSERT_TRUE(set.ok) << set.value;
  }
  static std::string submit(TestApp& app, std::string model) {
    auto submitted = app.call("submit_generate_image_job", request(std::move(model)));
    EXPECT_TRUE(submitted.ok) << submitted.value;
    return submitted.value.is_string() ? submitted.value.get<std::string>() : "";
  }
  static Json poll(TestApp& app, const std::string& job_id) {
    auto polled = app.call("get_generate_image_job", {{"jobId", job_id}});
    EXPECT_TRUE(polled.ok) << polled.value;
    return polled.value;
  }
  std::optional<GenerationJobRow> row(TestApp& app, const std::string& job_id) {
    auto loaded = load_generation_job(app.paths(), job_id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : mock.requests()) n += r.path == path;
    return n;
  }

  // Runs one scenario of ProviderJobsChild in a new process of this program on the shared data
  // folder; it answers through a file and then dies by SIGKILL, before any orderly shutdown.
  Json run_killed_program(std::string scenario) {
    auto out = folder.path() / "child-answer.json";
    std::vector<std::string> env_text = {
        "VELMORA_TEST_JOB_SCENARIO=" + scenario,
        "VELMORA_TEST_JOB_ROOT=" + folder.path().string(),
        "VELMORA_TEST_MOCK_ORIGIN=" + mock.origin(),
        "VELMORA_TEST_ANSWER_FILE=" + out.string(),
        "VELMORA_TEST_ARRIVED_FILE=" + arrived_file().string(),
    };
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", also = "--gtest_also_run_disabled_tests",
                filter = "--gtest_filter=ProviderJobsChild.DISABLED_RunAndDie";
    char* argv[] = {self.data(), also.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    std::string output = (folder.path() / "child-output.txt").string();
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, self.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << read_text(output);
    return parse_json(read_text(out)).value_or(Json(nullptr));
  }
  static std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The mock lives in this process; it tells a child that a request arrived through this file.
  std::filesystem::path arrived_file() const { return folder.path() / "request-arrived"; }

  static std::filesystem::path db_of(const TestApp& app) {
    return app.paths().app_data / "projects.db";
  }

  MockHttpServer mock;
  test::TempDir folder;
};

TEST_F(ProviderJobsTest, KieJobSurvivesTwoRestartsAndIsSubmittedOnce) {
  mock.enqueue("POST", kCreateTask, kie_created("t1"));
  mock.enqueue("GET", kRecordInfo, kie_state({{"state", "generating"}}));
  mock.enqueue("GET", kRecordInfo, kie_success("https://r/1.png"));

  // Run 1 submits and is killed before its first poll.
  Json job_id = run_killed_program("kie");
  ASSERT_TRUE(job_id.is_string()) << job_id;
  EXPECT_EQ(requests_to(kRecordInfo), 0u);

  {  // Run 2.
    auto app = start();
    set_key(*app, "kie");
    Json running = poll(*app, job_id);
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["provider_id"], "kie");
    EXPECT_EQ(running["external_task_id"], "t1");
    EXPECT_EQ(running["submit_attempts"], 1);
    EXPECT_EQ(running["resumable"], true);
  }
  {  // Run 3.
    auto app = start();
    set_key(*app, "kie");
    Json done = poll(*app, job_id);
    EXPECT_EQ(done["status"], "succeeded");
    EXPECT_EQ(done["result"], "https://r/1.png");
    EXPECT_EQ(done["result_url"], nullptr);
    EXPECT_EQ(done["phase"], "submit");
    EXPECT_EQ(poll(*app, job_id), done);  // finished jobs are answered unchanged
  }
  EXPECT_EQ(requests_to(kCreateTask), 1u);
  EXPECT_EQ(requests_to(kRecordInfo), 2u);
}

TEST_F(ProviderJobsTest, PpioJobIsMarkedInterruptedAfterARestart) {
  // The service holds its reply for longer than run 1 lives.
  mock.enqueue("POST", kPpioTextToImage,
               MockReply::json(200, {{"image_urls", {"https://r/p.png"}}})
                   .delayed(std::chrono::seconds(20)));
  mock.on_request(
      [file = arrived_file()](const test::MockRequest&) { std::ofstream(file) << "1"; });
  Json run1 = run_killed_program("ppio");
  ASSERT_TRUE(run1.is_array()) << run1;
  std::string job_id = run1[0];
  EXPECT_EQ(run1[1]["status"], "running");
  EXPECT_EQ(run1[1]["resumable"], false);
  EXPECT_EQ(run1[1]["error_category"], nullptr);

  auto app = start();
  Json interrupted = poll(*app, job_id);
  EXPECT_EQ(interrupted["status"], "unknown");
  EXPECT_EQ(interrupted["error"], std::string(kJobInterruptedError));
  EXPECT_EQ(interrupted["error_category"], "interrupted");
  // The category is only in that one answer; the row keeps status and error.
  Json later = poll(*app, job_id);
  EXPECT_EQ(later["status"], "unknown");
  EXPECT_EQ(later["error"], std::string(kJobInterruptedError));
  EXPECT_EQ(later["error_category"], nullptr);
  EXPECT_EQ(requests_to(kPpioTextToImage), 1u);
}

TEST_F(ProviderJobsTest, TransientPollErrorIsRedactedAndChangesNothing) {
  auto app = start();
  set_key(*app, "kie");
  mock.enqueue("POST", kCreateTask, kie_created("t1"));
  mock.enqueue("GET", kRecordInfo, MockReply::text(502, "upstream Authorization: Bearer abc"));
  mock.enqueue("GET", kRecordInfo, kie_success("https://r/2.png"));
  std::string job_id = submit(*app, "kie/nano-banana-2");
  auto before = row(*app, job_id);
  ASSERT_TRUE(before);

  Json transient = poll(*app, job_id);
  EXPECT_EQ(transient["status"], "running");
  EXPECT_EQ(transient["error_category"], "network");
  EXPECT_EQ(transient["error"],
            "Provider error: KIE recordInfo failed 502 Bad Gateway: upstream [credential omitted] "
            "[credential omitted] [credential omitted]");
  auto after = row(*app, job_id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "running");
  EXPECT_EQ(after->error, std::nullopt);
  EXPECT_EQ(after->updated_at, before->updated_at);

  EXPECT_EQ(poll(*app, job_id)["status"], "succeeded");
}

TEST_F(ProviderJobsTest, UnknownIdAnswersThePlaceholderAndWritesNothing) {
  auto app = start();
  Json placeholder = poll(*app, "nope");
  Json expected = not_found_job_record("nope").to_json();
  expected["created_at"] = expected["updated_at"] = placeholder["created_at"];
  EXPECT_EQ(placeholder, expected);
  EXPECT_EQ(placeholder["status"], "not_found");
  EXPECT_EQ(placeholder["error"], "job not found");
  EXPECT_EQ(placeholder["provider_id"], "unknown");
  EXPECT_EQ(placeholder["created_at"], placeholder["updated_at"]);
  EXPECT_EQ(app->call("list_generation_jobs").value, Json::array());
}

TEST_F(ProviderJobsTest, ResumableSubmissionOutcomes) {
  auto app = start();
  set_key(*app, "kie");
  set_key(*app, "grsai");
  set_key(*app, "fal");

  // A refused submission leaves a failed row, so the job is visible and never sent again.
  mock.enqueue("POST", kCreateTask, MockReply::text(500, ""));
  auto refused = app->call("submit_generate_image_job", request("kie/nano-banana-2"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Provider error: KIE createTask failed 500 Internal Server Error: ");
  Json jobs = app->call("list_generation_jobs").value;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["status"], "failed");
  EXPECT_EQ(jobs[0]["error"], "Provider error: KIE createTask failed 500 Internal Server Error:");
  EXPECT_EQ(jobs[0]["submit_attempts"], 1);
  ASSERT_TRUE(app->call("forget_generation_job", {{"jobId", jobs[0]["job_id"]}}).ok);

  // An image answered with the submission.
  mock.enqueue(
      "POST", "/v1/draw/nano-banana",
      MockReply::json(200, {{"code", 0}, {"data", {{"results", {{{"url", "https://g/1"}}}}}}}));
  std::string at_once = submit(*app, "grsai/nano-banana-2");
  Json done = poll(*app, at_once);
  EXPECT_EQ(done["status"], "succeeded");
  EXPECT_EQ(done["phase"], "materializing");
  EXPECT_EQ(done["result"], "https://g/1");
  EXPECT_EQ(done["result_url"], "https://g/1");

  // A task whose descriptor cannot be stored: the row stays submitting, the task id is logged.
  mock.enqueue("POST", "/fal-ai/nano-banana-2",
               MockReply::json(200, {{"request_id", "fal-task-7"},
                                     {"status_url", "https://q/s?token=abc"},
                                     {"response_url", nullptr}}));
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;
  {
    log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
      std::lock_guard lock(warnings_mutex);
      if (level == log::Level::Warn) warnings.emplace_back(line);
    });
    auto unstorable = app->call("submit_generate_image_job", request("fal/nano-banana-2"));
    EXPECT_FALSE(unstorable.ok);
    EXPECT_EQ(unstorable.value, "poll descriptor contains credential or payload data");
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("fal-task-7"), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("K\""), std::string::npos);
  Json all = app->call("list_generation_jobs").value;
  ASSERT_EQ(all.size(), 2u);
  Json stuck = all[0]["provider_id"] == "fal" ? all[0] : all[1];
  EXPECT_EQ(stuck["status"], "submitting");
  EXPECT_EQ(stuck["submit_attempts"], 1);
  EXPECT_EQ(requests_to("/fal-ai/nano-banana-2"), 1u);
}

TEST_F(ProviderJobsTest, PollOutcomesOfResumableJobs) {
  auto app = start();
  set_key(*app, "kie");
  mock.enqueue("POST", kCreateTask, kie_created("t1"));
  mock.enqueue("GET", kRecordInfo, kie_state({{"state", "generating"}}));
  std::string pending = submit(*app, "kie/nano-banana-2");
  auto before = row(*app, pending);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  Json answer = poll(*app, pending);
  EXPECT_EQ(answer["updated_at"], before->updated_at);  // the answer is from before the touch
  EXPECT_GT(row(*app, pending)->updated_at, before->updated_at);

  // An inline payload cannot be stored, so the job fails instead of succeeding without a result.
  mock.reset();
  mock.enqueue("GET", kRecordInfo, kie_success("data:image/png;base64,AAAA"));
  Json inline_payload = poll(*app, pending);
  EXPECT_EQ(inline_payload["status"], "failed");
  EXPECT_EQ(inline_payload["error"], std::string(kInlinePayloadError));
  EXPECT_EQ(inline_payload["result"], nullptr);

  // A failed task stores the bare message.
  mock.reset();
  mock.enqueue("POST", kCreateTask, kie_created("t2"));
  mock.enqueue("GET", kRecordInfo, kie_state({{"state", "fail"}, {"failMsg", "nsfw"}}));
  std::string failing = submit(*app, "kie/nano-banana-2");
  Json failed = poll(*app, failing);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "nsfw");

  // Rows the interface made: a provider the registry lacks, and a canceled kie job.
  auto create = [&](Json fields) {
    fields.emplace("mediaType", "image");
    auto created = app->call("create_generation_job", {{"request", fields}});
    EXPECT_TRUE(created.ok) << created.value;
    return created.value["job_id"].get<std::string>();
  };
  std::string custom = create({{"providerId", "custom"}, {"status", "running"}});
  EXPECT_EQ(app->call("get_generate_image_job", {{"jobId", custom}}).value,
            "Provider not found for job: custom");
  std::string no_task = create({{"providerId", "kie"}, {"status", "running"}});
  Json missing = poll(*app, no_task);
  EXPECT_EQ(missing["status"], "failed");
  EXPECT_EQ(missing["error"], "missing external task id");
  mock.reset();
  mock.enqueue("GET", kRecordInfo, kie_success("https://r/3.png"));
  std::string canceled =
      create({{"providerId", "kie"}, {"status", "canceled"}, {"externalTaskId", "t3"}});
  EXPECT_EQ(app->call("get_generate_image_job", {{"jobId", canceled}}).value,
            "terminal generation job cannot transition from canceled to succeeded");
}

TEST_F(ProviderJobsTest, BackgroundJobOfAnUnclaimedModelFails) {
  auto app = start();
  set_key(*app, "ppio");
  std::string job_id = submit(*app, "abc");
  Json answer;
  for (int i = 0; i < 500; ++i) {
    answer = poll(*app, job_id);
    if (answer["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answer["status"], "failed");
  EXPECT_EQ(answer["error"], "Model not supported: abc");
  EXPECT_EQ(answer["provider_id"], "ppio");
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(ProviderJobsTest, ConcurrentFinishesNeverOverwriteATerminalStatus) {
  auto app = start();
  for (int i = 0; i < 20; ++i) {
    std::string id = "race-" + std::to_string(i);
    NewGenerationJob job{.job_id = id,
                         .provider_id = "kie",
                         .media_type = "image",
                         .status = "running",
                         .phase = "submit",
                         .resumable = true,
                         .network_route = "system",
                         .submit_attempts = 1};
    ASSERT_TRUE(insert_generation_job_row(app->paths(), job));
    std::expected<void, std::string> a, b;
    std::thread first([&] {
      a = finish_generation_job(app->paths(), id, {.status = "succeeded", .result = "https://r"});
    });
    std::thread second([&] {
      b = finish_generation_job(app->paths(), id, {.status = "failed", .error = "late"});
    });
    first.join();
    second.join();
    ASSERT_NE(a.has_value(), b.has_value()) << "both finishes were written";
    auto stored = row(*app, id);
    EXPECT_EQ(stored->status, a ? "succeeded" : "failed");
    const auto& refusal = a ? b.error() : a.error();
    EXPECT_TRUE(refusal.starts_with("terminal generation job cannot transition from ")) << refusal;
  }
  auto missing = finish_generation_job(app->paths(), "gone", {.status = "failed"});
  EXPECT_EQ(missing.error(), "Failed to load generation job before update: Query returned no rows");
}

// A service (or a proxy before it) that answers with bytes that are not UTF-8: the texts are
// decoded, the job fails visibly, and the list keeps answering with every row.
TEST_F(ProviderJobsTest, ReplyBodiesThatAreNotUtf8AreDecodedIntoErrorTexts) {
  auto app = start();
  set_key(*app, "ppio");
  set_key(*app, "kie");
  const std::string bad_body =
      "bad\xFF\xFE"
      "end";
  const std::string decoded = "bad\uFFFD\uFFFDend";

  mock.enqueue("POST", kPpioTextToImage, MockReply::text(502, bad_body));
  std::string ppio_job = submit(*app, "ppio/gemini-3.1-flash");
  Json failed;
  for (int i = 0; i < 500; ++i) {
    failed = poll(*app, ppio_job);
    if (failed["status"] != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "Provider error: API error 502 Bad Gateway: " + decoded);

  // A refused submission leaves a failed row with the decoded text.
  mock.enqueue("POST", kCreateTask, MockReply::text(502, bad_body));
  auto refused = app->call("submit_generate_image_job", request("kie/nano-banana-2"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "Provider error: KIE createTask failed 502 Bad Gateway: " + decoded);

  // A status query that meets such a reply answers the record, as a network fault.
  mock.reset();
  mock.enqueue("POST", kCreateTask, kie_created("t9"));
  mock.enqueue("GET", kRecordInfo, MockReply::text(502, bad_body));
  std::string kie_job = submit(*app, "kie/nano-banana-2");
  Json transient = poll(*app, kie_job);
  EXPECT_EQ(transient["status"], "running");
  EXPECT_EQ(transient["error_category"], "network");
  EXPECT_EQ(transient["error"],
            "Provider error: KIE recordInfo failed 502 Bad Gateway: " + decoded);

  auto listed = app->call("list_generation_jobs");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value.size(), 3u);
  for (const auto& job : listed.value) EXPECT_TRUE(job["error"].is_null() || job["error"] != "");
}

// A job whose task ends while it is being asked about answers the task's outcome, never an error
// and never "unknown": each job here is polled from the moment it is submitted.
TEST_F(ProviderJobsTest, BackgroundJobPolledWhileItsTaskEndsAnswersTheOutcome) {
  auto app = start();
  set_key(*app, "ppio");
  for (int round = 0; round < 100; ++round) {
    mock.enqueue("POST", kPpioTextToImage, MockReply::text(500, "down"));
    std::string job_id = submit(*app, "ppio/gemini-3.1-flash");
    Json polled;
    for (int i = 0; i < 100000; ++i) {
      auto answer = app->call("get_generate_image_job", {{"jobId", job_id}});
      ASSERT_TRUE(answer.ok) << "round " << round << ": " << answer.value;
      polled = answer.value;
      if (polled["status"] != "running") break;
    }
    ASSERT_EQ(polled["status"], "failed") << polled;
  }
}

// A service that quotes the key it was sent: the key's exact value never reaches a stored or
// returned error, and neither does the credential after an authorization scheme.
TEST_F(ProviderJobsTest, EchoedKeysAreRedactedFromStoredAndReturnedErrors) {
  auto app = start();
  const std::string key = "sk-FAL-0123456789abcdef";
  ASSERT_TRUE(app->call("set_api_key", {{"provider", "fal"}, {"apiKey", key}}).ok);
  ASSERT_TRUE(app->call("set_api_key", {{"provider", "kie"}, {"apiKey", key + "-kie"}}).ok);
  mock.enqueue(
      "POST", "/fal-ai/nano-banana-2",
      MockReply::text(401, "Invalid key: Key " + key + " (Authorization: Basic dXNlcg==)"));

  auto direct = app->call("generate_image", request("fal/nano-banana-2"));
  ASSERT_FALSE(direct.ok);
  EXPECT_EQ(direct.value,
            "Provider error: FAL submit failed 401 Unauthorized: Invalid key: Key [redacted] "
            "(Authorization: Basic [redacted]");

  auto submitted = app->call("submit_generate_image_job", request("fal/nano-banana-2"));
  ASSERT_FALSE(submitted.ok);
  const std::string returned = submitted.value.get<std::string>();
  EXPECT_EQ(returned.find(key), std::string::npos) << returned;
  EXPECT_EQ(returned.find("dXNlcg=="), std::string::npos) << returned;
  auto listed = app->call("list_generation_jobs");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1u);
  const std::string stored = listed.value[0]["error"];
  EXPECT_EQ(stored.find(key), std::string::npos) << stored;
  EXPECT_EQ(stored.find("sk-FAL"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("dXNlcg=="), std::string::npos) << stored;
}

// An outcome that still cannot be stored when the application ends is left in a warning, with
// the job id and what the service answered, and the end waits for no more than the try under way.
// Until then the job stays its task's: a poll answers it running, never interrupted.
TEST_F(ProviderJobsTest, AnOutcomeUnstoredAtTheEndIsLoggedAndTheEndGoesOn) {
  LoggedLines logged;
  auto app = start();
  set_key(*app, "ppio");
  ASSERT_TRUE(app->call("list_generation_jobs").ok);  // the job table, before the lock
  std::optional<WriteLockOfAnotherConnection> lock;
  const std::filesystem::path db = db_of(*app);
  mock.on_request([&](const test::MockRequest&) { lock.emplace(db); });
  mock.enqueue("POST", kPpioTextToImage,
               MockReply::json(200, {{"image_urls", {"https://r/late.png"}}}));
  std::string job_id = submit(*app, "ppio/gemini-3.1-flash");
  ASSERT_TRUE(test::eventually([&] {
    return logged.count(log::Level::Info, {job_id, "trying again"}) == 1;
  }));
  EXPECT_EQ(poll(*app, job_id)["status"], "running");

  // The end, wherever the application's last reference goes, and however long it takes.
  auto ended = std::make_shared<std::promise<void>>();
  app->on_end([ended] { ended->set_value(); });
  auto end = ended->get_future();
  app.reset();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(logged.count(log::Level::Warn, {job_id, "https://r/late.png", "database is locked"}),
            1u);
  mock.on_request(nullptr);
  lock.reset();
  // Nothing runs the job any more, in any process.
  auto next = start();
  EXPECT_EQ(poll(*next, job_id)["status"], "unknown");
  EXPECT_EQ(requests_to(kPpioTextToImage), 1u);
}

// A refusal is final: the outcome of a job whose row was removed while the service worked is
// tried once and logged, and the job leaves the set, so a later poll answers the placeholder.
TEST_F(ProviderJobsTest, AnOutcomeWhoseRowIsGoneIsNotTriedAgain) {
  LoggedLines logged;
  auto app = start();
  set_key(*app, "ppio");
  mock.on_request([&](const test::MockRequest&) {
    Json jobs = app->call("list_generation_jobs").value;
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(app->call("forget_generation_job", {{"jobId", jobs[0]["job_id"]}}).ok);
  });
  mock.enqueue("POST", kPpioTextToImage,
               MockReply::json(200, {{"image_urls", {"https://r/gone.png"}}}));
  std::string job_id = submit(*app, "ppio/gemini-3.1-flash");
  ASSERT_TRUE(test::eventually([&] {
    return logged.count(log::Level::Info, {"Failed to update non-resumable generation job: "
                                           "Failed to load generation job before update: Query "
                                           "returned no rows"}) == 1;
  }));
  mock.on_request(nullptr);
  EXPECT_EQ(logged.count(log::Level::Info, {job_id, "trying again"}), 0u);
  const auto& active = app->state().get<ActiveGenerationJobs>();
  EXPECT_TRUE(test::eventually([&] { return !active.contains(job_id); }));
  EXPECT_EQ(poll(*app, job_id)["status"], "not_found");
}

// A job's lock file stands while its service works and goes once the outcome has landed, before
// the job leaves the set: no poll comes in between that could remove it instead.
TEST_F(ProviderJobsTest, ALockFileGoesOnceItsOutcomeHasLanded) {
  auto app = start();
  set_key(*app, "kie");
  set_key(*app, "ppio");
  const std::filesystem::path locks = app->paths().app_data / kRunningJobsFolder;
  auto lock_files = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(locks, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  };
  std::mutex mutex;
  std::vector<std::vector<std::string>> while_asked;
  mock.on_request([&](const test::MockRequest&) {
    std::lock_guard lock(mutex);
    while_asked.push_back(lock_files());
  });
  mock.enqueue("POST", kCreateTask, kie_created("t1"));
  mock.enqueue("POST", kPpioTextToImage,
               MockReply::json(200, {{"image_urls", {"https://r/landed.png"}}}));
  const auto& active = app->state().get<ActiveGenerationJobs>();
  for (auto [model, landed] : {std::pair{"kie/nano-banana-2", "running"},
                               std::pair{"ppio/gemini-3.1-flash", "succeeded"}}) {
    SCOPED_TRACE(model);
    {
      std::lock_guard lock(mutex);
      while_asked.clear();
    }
    std::string job_id = submit(*app, model);
    ASSERT_TRUE(test::eventually([&] { return !active.contains(job_id); }));
    auto stored = row(*app, job_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, landed);
    std::lock_guard lock(mutex);
    EXPECT_EQ(while_asked, std::vector<std::vector<std::string>>{{job_id}});
    EXPECT_EQ(lock_files(), std::vector<std::string>{});
  }
  mock.on_request(nullptr);
}

// While what a resumable service answered to a submission is still being stored, the row has no
// task id yet: a poll of it, by this instance (from the job list) or by another one on the same
// data folder, answers it as it stands instead of failing it for a missing task id.
TEST_F(ProviderJobsTest, PollsOfASubmissionInFlightLeaveItBe) {
  auto app = start();
  auto other = start();
  set_key(*app, "kie");
  set_key(*other, "kie");
  Json here, there;
  mock.on_request([&](const test::MockRequest& request) {
    if (request.path != kCreateTask) return;
    Json jobs = app->call("list_generation_jobs").value;
    ASSERT_EQ(jobs.size(), 1u);
    here = app->call("get_generate_image_job", {{"jobId", jobs[0]["job_id"]}}).value;
    there = other->call("get_generate_image_job", {{"jobId", jobs[0]["job_id"]}}).value;
  });
  mock.enqueue("POST", kCreateTask, kie_created("t1"));
  std::string job_id = submit(*app, "kie/nano-banana-2");
  mock.on_request(nullptr);
  for (const Json* answer : {&here, &there}) {
    EXPECT_EQ((*answer)["status"], "submitting") << *answer;
    EXPECT_EQ((*answer)["error"], nullptr) << *answer;
  }
  auto stored = row(*app, job_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "running");
  EXPECT_EQ(stored->external_task_id, "t1");
  EXPECT_EQ(requests_to(kCreateTask), 1u);
}

// The first run of the restart tests, started by run_killed_program.
TEST(ProviderJobsChild, DISABLED_RunAndDie) {
  auto env = [](const char* name) {
    return std::string(std::getenv(name) ? std::getenv(name) : "");
  };
  auto app = TestApp::create_on(env("VELMORA_TEST_JOB_ROOT"));
  providers::ProviderSettings settings;
  settings.ppio_base_url = settings.kie_base_url = settings.kie_upload_base_url =
      settings.fal_base_url = settings.grsai_base_url = env("VELMORA_TEST_MOCK_ORIGIN");
  test::use_provider_settings(*app, settings);
  Json answer;
  if (env("VELMORA_TEST_JOB_SCENARIO") == "kie") {
    (void)app->call("set_api_key", {{"provider", "kie"}, {"apiKey", "K"}});
    answer = app->call("submit_generate_image_job", request("kie/nano-banana-2")).value;
  } else {
    (void)app->call("set_api_key", {{"provider", "ppio"}, {"apiKey", "K"}});
    Json id = app->call("submit_generate_image_job", request("ppio/gemini-3.1-flash")).value;
    std::filesystem::path arrived = env("VELMORA_TEST_ARRIVED_FILE");
    for (int i = 0; i < 1000 && !std::filesystem::exists(arrived); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    answer = Json{id, app->call("get_generate_image_job", {{"jobId", id}}).value};
  }
  std::ofstream(env("VELMORA_TEST_ANSWER_FILE")) << answer.dump();
  ::kill(::getpid(), SIGKILL);
}

}  // namespace
}  // namespace velmora
