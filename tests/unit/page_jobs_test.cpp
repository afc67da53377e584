// The job records of generations the interface runs itself, through the command dispatch.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/harness.hpp"

namespace velmora {
namespace {

// Sends every request through app->call, so argument decoding, the job rules and storage are
// exercised together, and refusals are compared as exact texts. gtest builds a new fixture for
// each test, which calls TestApp::create again, so job ids can repeat between tests. created and
// updated expect success and hand back the job as stored, update_error expects a refusal and hands
// back its text, and create and update return the raw reply for cases that need both halves.
class PageJobsTest : public ::testing::Test {
 protected:
  test::Reply create(Json request) {
    return app->call("create_generation_job", Json{{"request", std::move(request)}});
  }
  test::Reply update(Json request) {
    return app->call("update_generation_job_record", Json{{"request", std::move(request)}});
  }
  // emplace adds a member only when it is absent, so a test that passes its own mediaType or
  // providerId keeps it. The request has to be an object, because emplace throws on an array. The
  // expectation does not stop the test: after a failed call the returned value is the error, not a
  // job.
  Json created(Json request) {
    request.emplace("mediaType", "image");
    request.emplace("providerId", "custom");
    auto reply = create(std::move(request));
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.value;
  }
  Json updated(Json request) {
    auto reply = update(std::move(request));
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.value;
  }
  // An update that succeeds by mistake returns a job object; dumping it gives the caller's
  // comparison a readable text, where get<std::string>() would throw.
  std::string update_error(Json request) {
    auto reply = update(std::move(request));
    EXPECT_FALSE(reply.ok) << reply.value;
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
  }

  std::shared_ptr<test::TestApp> app = test::TestApp::create();
};

TEST_F(PageJobsTest, CreateAppliesDefaultsAndClips) {
  Json job = created(Json::object());
  // The third group must start with 4 and the fourth with 8, 9, a or b, the marks of a random
  // (version 4) UUID.
  EXPECT_TRUE(std::regex_match(job["job_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << job["job_id"];
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["phase"], "submit");
  EXPECT_EQ(job["network_route"], "system");
  EXPECT_EQ(job["resumable"], true);
  EXPECT_EQ(job["submit_attempts"], 0);
  EXPECT_EQ(job["media_type"], "image");
  // A new job carries one time in both fields; two separate clock readings could differ.
  EXPECT_EQ(job["created_at"], job["updated_at"]);

  // Trimming comes before clipping: two spaces and 200 letters end as 160 letters, while cutting
  // first would leave only 158.
  Json clipped = created({{"jobId", std::string(100, 'j')},
                          {"modelId", "  " + std::string(200, 'm')},
                          {"status", " running "},
                          {"networkRoute", " direct "},
                          {"pollDescriptor", {{"taskId", "t"}}},
                          {"resultUrl", "data:x"},
                          {"error", "Bearer abc"},
                          {"errorCategory", " tls "}});
  EXPECT_EQ(clipped["job_id"], std::string(96, 'j'));
  EXPECT_EQ(clipped["model_id"], std::string(160, 'm'));
  EXPECT_EQ(clipped["status"], "running");
  // The status is trimmed before the attempt count is chosen, so " running " counts as submitted.
  EXPECT_EQ(clipped["submit_attempts"], 1);
  EXPECT_EQ(clipped["network_route"], "direct");
  EXPECT_EQ(clipped["poll_descriptor"], (Json{{"taskId", "t"}}));
  // A data: address is dropped to null and the job is still created; the refusal of bad input does
  // not extend to it.
  EXPECT_EQ(clipped["result_url"], nullptr);
  // The scheme word and the value after it are each replaced, which is why the mark appears twice.
  EXPECT_EQ(clipped["error"], "[credential omitted] [credential omitted]");
  EXPECT_EQ(clipped["error_category"], "tls");
  // A model id that is blank after trimming is stored as null, not as an empty text.
  EXPECT_EQ(created({{"jobId", "  abc  "}, {"modelId", "   "}})["model_id"], nullptr);

  // Statuses that imply a submission start with one attempt.
  for (std::string status : {"submitting", "running", "materializing", "succeeded", "unknown",
                             "recoverable_wait", "failed", "canceled", "not_found"}) {
    // The other four statuses start at zero, even failed and canceled, since none of them shows
    // that a submission was made.
    bool submitted = status == "submitting" || status == "running" || status == "materializing" ||
                     status == "succeeded" || status == "unknown";
    EXPECT_EQ(created({{"status", status}})["submit_attempts"], submitted ? 1 : 0) << status;
  }
}

TEST_F(PageJobsTest, CreateRefusals) {
  struct Case {
    Json request;
    std::string error;
  };
  // Blank statuses and routes are quoted after trimming, so those messages end right after the
  // colon and space. An array is read as the request's fields by position, with mediaType second
  // and providerId third. Two elements are therefore too few; fifteen nulls fail at the second
  // one, which must be a string, before the length matters; fourteen acceptable elements and one
  // more fail on the length.
  const Case cases[] = {
      {{{"mediaType", "image"}, {"providerId", "c"}, {"status", "pending"}},
       "unsupported generation job status: pending"},
      {{{"mediaType", "image"}, {"providerId", "c"}, {"status", "  "}},
       "unsupported generation job status: "},
      {{{"mediaType", "image"}, {"providerId", "c"}, {"networkRoute", "proxy"}},
       "unsupported network route: proxy"},
      {{{"mediaType", "image"}, {"providerId", "c"}, {"networkRoute", " "}},
       "unsupported network route: "},
      {{{"mediaType", "image"}, {"providerId", "c"}, {"pollDescriptor", {{"apiKey", "x"}}}},
       "poll descriptor contains sensitive field: apiKey"},
      {Json::object(),
       "invalid args `request` for command `create_generation_job`: missing field `mediaType`"},
      {Json::array({nullptr, "image"}),
       "invalid args `request` for command `create_generation_job`: invalid length 2, expected "
       "struct CreateGenerationJobDto with 14 elements"},
      {Json(std::vector<Json>(15, nullptr)),
       "invalid args `request` for command `create_generation_job`: invalid type: null, expected "
       "a string"},
      {Json::array({nullptr, "image", "c", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, 1}),
       "invalid args `request` for command `create_generation_job`: invalid length 15, expected "
       "fewer elements in array"},
  };
  for (const auto& c : cases) {
    // Uses create and not created, which would fill in the missing mediaType and cannot take the
    // array forms.
    auto reply = create(c.request);
    EXPECT_FALSE(reply.ok) << c.request;
    EXPECT_EQ(reply.value, c.error) << c.request;
  }
  // No refused request may leave a job behind.
  EXPECT_EQ(app->call("list_generation_jobs").value, Json::array());

  created({{"jobId", "same"}});
  // The second request differs in mediaType, so the lookup below can tell that the first job was
  // kept and not overwritten.
  auto duplicate = create({{"jobId", "same"}, {"mediaType", "video"}, {"providerId", "c"}});
  EXPECT_EQ(duplicate.value,
            "Failed to insert generation job: UNIQUE constraint failed: ai_generation_jobs.job_id");
  EXPECT_EQ(app->call("get_generation_job_record", {{"jobId", "same"}}).value["media_type"],
            "image");
}

TEST_F(PageJobsTest, SubmittingHappensOnceAndTheRouteStays) {
  created({{"jobId", "j"}});
  // Moving from queued to submitting raises the count from 0 to 1.
  Json submitting = updated({{"jobId", "j"}, {"status", "submitting"}});
  EXPECT_EQ(submitting["submit_attempts"], 1);
  // Repeating submitting while the job is still submitting is accepted. The phase is stored with
  // its spaces, unlike the status at creation.
  EXPECT_EQ(updated({{"jobId", "j"}, {"status", "submitting"}, {"phase", "  poll  "}})["phase"],
            "  poll  ");
  EXPECT_EQ(updated({{"jobId", "j"}, {"status", "running"}, {"externalTaskId", "t1"}})["status"],
            "running");
  // Once the job has gone on to running, going back to submitting would start the same generation
  // a second time.
  EXPECT_EQ(update_error({{"jobId", "j"}, {"status", "submitting"}}),
            "generation job submit already attempted; refusing duplicate submission");
  EXPECT_EQ(update_error({{"jobId", "j"}, {"networkRoute", "direct"}}),
            "generation job network route is immutable; create a separately approved migration "
            "instead");
  // An update does not trim the route, though creation does: the leading space makes the value
  // unknown, and the message shows it as a second space.
  EXPECT_EQ(update_error({{"jobId", "j"}, {"networkRoute", " system"}}),
            "unsupported network route:  system");
  // Naming the route the job already has is no change. Status and task id are absent from this
  // request and keep their values.
  Json same_route = updated({{"jobId", "j"}, {"networkRoute", "system"}});
  EXPECT_EQ(same_route["status"], "running");
  EXPECT_EQ(same_route["external_task_id"], "t1");
  // An update never inserts: the unknown id is refused and the list still holds one job.
  EXPECT_EQ(update_error({{"jobId", "nope"}}), "job not found");
  EXPECT_EQ(app->call("list_generation_jobs").value.size(), 1u);
}

TEST_F(PageJobsTest, UpdateRulesForErrorsResultsAndRecovery) {
  created({{"jobId", "e"}, {"status", "running"}});
  Json failed = updated({{"jobId", "e"},
                         {"status", "failed"},
                         {"error", "boom token=x"},
                         {"errorCategory", "http"},
                         {"result", "data:abc"},
                         {"lastPollAt", 42},
                         {"consecutiveNetworkErrors", 3}});
  // Only the credential part is replaced; the words around it stay readable.
  EXPECT_EQ(failed["error"], "boom [credential omitted]");
  EXPECT_EQ(failed["error_category"], "http");
  EXPECT_EQ(failed["result"], nullptr);
  EXPECT_EQ(failed["last_poll_at"], 42);
  EXPECT_EQ(failed["consecutive_network_errors"], 3);
  // Keeping the status keeps a blank or absent error and rewrites the rest.
  Json kept = updated({{"jobId", "e"}, {"error", ""}, {"resultUrl", "https://r/1.png"}});
  EXPECT_EQ(kept["error"], "boom [credential omitted]");
  EXPECT_EQ(kept["result_url"], "https://r/1.png");
  // A terminal job still accepts updates that leave its status alone, as the one above does, but
  // not a move back to running.
  EXPECT_EQ(update_error({{"jobId", "e"}, {"status", "running"}}),
            "terminal generation job cannot transition from failed to running");
  // The negative count is refused while the arguments are decoded, so the message names the
  // command and not a job rule.
  EXPECT_EQ(update_error({{"jobId", "e"}, {"consecutiveNetworkErrors", -1}}),
            "invalid args `request` for command `update_generation_job_record`: invalid value: "
            "integer `-1`, expected u32");

  // Success clears both the error stored at creation and the one sent with the update. The https
  // result is kept, where the data: result above became null.
  created({{"jobId", "s"}, {"status", "materializing"}, {"error", "old"}});
  Json succeeded = updated({{"jobId", "s"},
                            {"status", "succeeded"},
                            {"error", "x"},
                            {"errorCategory", "y"},
                            {"result", "https://r/2.png"}});
  EXPECT_EQ(succeeded["error"], nullptr);
  EXPECT_EQ(succeeded["error_category"], nullptr);
  EXPECT_EQ(succeeded["result"], "https://r/2.png");

  created({{"jobId", "u"}, {"status", "unknown"}});
  const char* needs_task = "unknown generation jobs require an external task id before recovery";
  EXPECT_EQ(update_error({{"jobId", "u"}, {"status", "running"}}), needs_task);
  // A task id the sanitizer refuses would not be stored, so it does not count for recovery.
  EXPECT_EQ(update_error(
                {{"jobId", "u"}, {"status", "recoverable_wait"}, {"externalTaskId", "Bearer abc"}}),
            needs_task);
  // A usable task id is not enough by itself: from unknown, materializing is refused with the same
  // text, while recoverable_wait is accepted below.
  EXPECT_EQ(update_error({{"jobId", "u"}, {"status", "materializing"}, {"externalTaskId", "t"}}),
            needs_task);
  Json recovered =
      updated({{"jobId", "u"}, {"status", "recoverable_wait"}, {"externalTaskId", "t"}});
  EXPECT_EQ(recovered["external_task_id"], "t");
  // Giving a job up needs no task id. A second job is used because the first has already left
  // unknown.
  created({{"jobId", "u2"}, {"status", "unknown"}});
  EXPECT_EQ(updated({{"jobId", "u2"}, {"status", "canceled"}})["status"], "canceled");
}

TEST_F(PageJobsTest, ListGetAndForget) {
  for (int i = 0; i < 3; ++i) {
    created({{"jobId", "job" + std::to_string(i)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // distinct updated_at
  }
  // Keeps the order of the reply, so the comparisons below check sorting as well as content.
  auto ids = [&](Json args) {
    std::vector<std::string> out;
    for (const auto& job : app->call("list_generation_jobs", args).value)
      out.push_back(job["job_id"]);
    return out;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids(Json::object()), (Ids{"job2", "job1", "job0"}));
  EXPECT_EQ(ids({{"limit", nullptr}}), (Ids{"job2", "job1", "job0"}));
  // A limit of 0 is raised to 1 and does not mean an empty list or no limit.
  EXPECT_EQ(ids({{"limit", 0}}), (Ids{"job2"}));
  EXPECT_EQ(ids({{"limit", 2}}), (Ids{"job2", "job1"}));
  EXPECT_EQ(ids({{"limit", 10000}}).size(), 3u);
  // Puts the update of job0 at a later time than the creation of job2; with equal times the order
  // would not be certain.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  updated({{"jobId", "job0"}});  // every update moves the job to the front
  EXPECT_EQ(ids({{"limit", 1}}), (Ids{"job0"}));
  EXPECT_FALSE(app->call("list_generation_jobs", {{"limit", 2.5}}).ok);

  // Reading and forgetting trim the id, so " job1 " finds job1.
  EXPECT_EQ(app->call("get_generation_job_record", {{"jobId", " job1 "}}).value["job_id"], "job1");
  EXPECT_EQ(app->call("get_generation_job_record", {{"jobId", "job9"}}).value, "job not found");

  EXPECT_EQ(app->call("forget_generation_job", {{"jobId", " job1"}}).value, true);
  // Forgetting an id that is already gone is not an error; the reply is false.
  EXPECT_EQ(app->call("forget_generation_job", {{"jobId", "job1"}}).value, false);
  // job0 stays ahead of job2 because of its later update, although it was created first.
  EXPECT_EQ(ids(Json::object()), (Ids{"job0", "job2"}));
}

}  // namespace
}  // namespace velmora
