// The kie client against the loopback mock: the createTask body, the recordInfo queries and how
// each reply is read, through the generation command and through the client's own operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "providers/kie/kie_provider.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"
#include "support/provider_support.hpp"

namespace velmora::providers::kie {
namespace {

using test::describe;
using test::MockHttpServer;
using test::MockReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kCreate = "/api/v1/jobs/createTask";
constexpr std::string_view kRecord = "/api/v1/jobs/recordInfo";

MockReply created(std::string_view task_id) {
  return MockReply::json(200, {{"code", 200}, {"msg", "ok"}, {"data", {{"taskId", task_id}}}});
}
MockReply task(Json data) {
  return MockReply::json(200, {{"code", 200}, {"data", std::move(data)}});
}
MockReply succeeded(std::string_view result_json) {
  return task({{"state", "success"}, {"resultJson", result_json}});
}

class KieClient : public ::testing::Test {
 protected:
  KieClient()
      : kie_(KieEndpoints{mock_.origin(), mock_.origin()}, http::ClientOptions{},
             PollPacing{kPollInterval, sleeps_.sleeper()}) {
    (void)kie_.set_api_key("K");
  }
  std::vector<test::MockRequest> sent(std::string_view path) const {
    std::vector<test::MockRequest> out;
    for (auto& r : mock_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  MockHttpServer mock_;
  test::SleepRecorder sleeps_;
  KieProvider kie_;
};

TEST(KieCommand, GenerateImageCreatesTheTaskAndPollsUntilSuccess) {
  MockHttpServer mock;
  test::SleepRecorder sleeps;
  auto app = test::TestApp::create();
  test::use_provider_settings(*app, test::mock_provider_settings(mock, sleeps.sleeper()));
  mock.enqueue("POST", std::string(kCreate), created("t1"));
  mock.enqueue("GET", std::string(kRecord), task({{"state", "waiting"}}));
  mock.enqueue("GET", std::string(kRecord), succeeded(R"({"resultUrls":["","https://r/1.png"]})"));

  std::vector<std::string> logged;
  log::ScopedCapture capture(
      [&](log::Level, std::string_view, std::string_view line) { logged.emplace_back(line); });
  ASSERT_TRUE(app->call("set_api_key", {{"provider", "kie"}, {"apiKey", "K-secret"}}).ok);
  auto reply = app->call("generate_image", {{"request",
                                             {{"prompt", "p"},
                                              {"model", "kie/nano-banana-2"},
                                              {"size", "1K"},
                                              {"aspect_ratio", "1:1"}}}});
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, "https://r/1.png");

  auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kCreate);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer K-secret");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"input":{"aspect_ratio":"1:1","google_search":false,"image_input":[],)"
            R"("output_format":"png","prompt":"p","resolution":"1K"},"model":"nano-banana-2"})");
  for (int i : {1, 2}) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].path, kRecord);
    EXPECT_EQ(requests[i].query, "taskId=t1");
    EXPECT_EQ(requests[i].header("authorization"), "Bearer K-secret");
    EXPECT_FALSE(requests[i].has_header("content-type"));
    EXPECT_TRUE(requests[i].body.empty());
  }
  EXPECT_EQ(sleeps.waits(), std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(2500)});

  EXPECT_THAT(logged,
              ::testing::Contains(HasSubstr(
                  "[KIE Request] model: nano-banana-2, size: 1K, aspect_ratio: 1:1, refs: 0")));
  EXPECT_THAT(logged, ::testing::Contains(
                          HasSubstr("[KIE createTask] using uploaded image URLs: count=0")));
  for (const auto& line : logged) EXPECT_THAT(line, ::testing::Not(HasSubstr("K-secret")));
}

TEST_F(KieClient, BodyFollowsTheModelAndTheWebSearchFlag) {
  struct Case {
    std::string model;
    std::optional<std::map<std::string, Json>> extra;
    std::string input_tail;  // what follows aspect_ratio in the input object
  };
  const std::string rest =
      R"("image_input":[],"output_format":"png","prompt":"p","resolution":"1K"})";
  const Case cases[] = {
      {"kie/nano-banana-2", std::map<std::string, Json>{{"enable_web_search", true}},
       R"("google_search":true,)" + rest + R"(,"model":"nano-banana-2"})"},
      {"kie/nano-banana-2", std::map<std::string, Json>{{"enable_web_search", "true"}},
       R"("google_search":false,)" + rest + R"(,"model":"nano-banana-2"})"},
      {"kie/nano-banana-pro", std::map<std::string, Json>{{"enable_web_search", true}},
       rest + R"(,"model":"nano-banana-pro"})"},
      {"kie/Nano-Banana-2", std::nullopt, rest + R"(,"model":"Nano-Banana-2"})"},
  };
  mock_.enqueue("POST", std::string(kCreate), created("t"));
  for (const auto& c : cases) {
    auto submitted = kie_.submit_resumable(test::image_request(c.model, {}, c.extra));
    ASSERT_TRUE(submitted) << submitted.error().display_text();
    EXPECT_EQ(mock_.requests().back().body, R"({"input":{"aspect_ratio":"1:1",)" + c.input_tail)
        << c.model;
  }
}

TEST_F(KieClient, HostedReferencesGoIntoImageInput) {
  mock_.enqueue("POST", std::string(kCreate), created("t"));
  auto submitted = kie_.submit_resumable(test::image_request(
      "kie/nano-banana-2", std::vector<std::string>{"https://a/1", "http://b/2"}));
  ASSERT_TRUE(submitted) << submitted.error().display_text();
  ASSERT_EQ(mock_.request_count(), 1u);
  EXPECT_THAT(mock_.requests()[0].body, HasSubstr(R"("image_input":["https://a/1","http://b/2"])"));
}

TEST_F(KieClient, CreateTaskReplies) {
  struct Case {
    MockReply reply;
    std::string expected;  // the task id, or the error's display text
  };
  const Case cases[] = {
      {created("t9"), "t9"},
      {created(""), ""},
      {MockReply::text(500, ""),
       "Provider error: KIE createTask failed 500 Internal Server Error: "},
      {MockReply::text(401, "no key"),
       "Provider error: KIE createTask failed 401 Unauthorized: no key"},
      {MockReply::json(200, Json::parse(R"({"code":200,"msg":"ok","data":null})")),
       "Provider error: KIE createTask missing taskId"},
      {MockReply::json(200, Json::parse(R"({"code":200,"msg":"ok"})")),
       "Provider error: KIE createTask missing taskId"},
      {MockReply::json(200, Json::parse(R"({"code":402,"msg":"credits","data":{"taskId":"x"}})")),
       "Provider error: KIE createTask rejected: credits"},
  };
  for (const auto& c : cases) {
    mock_.reset();
    mock_.enqueue("POST", std::string(kCreate), c.reply);
    auto submitted = kie_.submit_resumable(test::image_request("kie/nano-banana-2"));
    std::string got = submitted ? std::get<SubmittedTask>(*submitted).external_task_id
                                : submitted.error().display_text();
    EXPECT_EQ(got, c.expected) << c.reply.body;
    if (submitted) {
      EXPECT_EQ(std::get<SubmittedTask>(*submitted).poll_descriptor, std::nullopt);
    }
  }

  // Replies that are not a valid createTask answer quote the whole body.
  for (std::string body : {R"({"code":200,"data":{"taskId":"t"}})", R"({"code":200,"msg":null})",
                           R"({"code":"200","msg":"ok"})", R"({"code":200,"msg":"ok"} x)",
                           R"({"code":200,"msg":"ok","data":{"taskId":5}})"}) {
    mock_.reset();
    mock_.enqueue("POST", std::string(kCreate), MockReply::text(200, body));
    auto submitted = kie_.submit_resumable(test::image_request("kie/nano-banana-2"));
    ASSERT_FALSE(submitted) << body;
    EXPECT_THAT(submitted.error().display_text(),
                StartsWith("Provider error: KIE createTask invalid JSON response: "));
    EXPECT_THAT(submitted.error().display_text(), ::testing::EndsWith("; raw=" + body));
  }
}

TEST_F(KieClient, RecordInfoReplies) {
  struct Case {
    MockReply reply;
    std::string expected;  // "pending", "completed <url>", "failed <message>" or the error
  };
  const Case cases[] = {
      {task(Json::object()), "pending"},
      {task({{"state", nullptr}}), "pending"},
      {task({{"state", "queuing"}}), "pending"},
      {task({{"state", "generating"}}), "pending"},
      {succeeded(R"({"resultUrls":[" ","https://r/2"]})"), "completed  "},
      {task({{"state", "fail"}}), "failed KIE task failed"},
      {task({{"state", "fail"}, {"failMsg", ""}}), "failed "},
      {task({{"state", "fail"}, {"failMsg", "nsfw"}}), "failed nsfw"},
      {task({{"state", "SUCCESS"}}), "Provider error: KIE unexpected task state: SUCCESS"},
      {task({{"state", "success"}}), "Provider error: KIE success response missing resultJson"},
      {succeeded(""), "Provider error: KIE resultJson has no valid result URL"},
      {succeeded("not json"), "Provider error: KIE resultJson has no valid result URL"},
      {succeeded(R"({"resultUrls":[]})"), "Provider error: KIE resultJson has no valid result URL"},
      {succeeded(R"({"resultUrls":["",""]})"),
       "Provider error: KIE resultJson has no valid result URL"},
      {succeeded(R"({"resultUrls":[1]})"),
       "Provider error: KIE resultJson has no valid result URL"},
      {MockReply::json(200, {{"code", 200}}), "Provider error: KIE task query missing data"},
      {MockReply::json(200, {{"code", 500}, {"message", "busy"}}),
       "Provider error: KIE task query rejected: busy"},
      {MockReply::json(200, {{"code", 500}, {"msg", ""}, {"message", "busy"}}),
       "Provider error: KIE task query rejected: "},
      {MockReply::json(200, {{"code", 500}, {"msg", nullptr}}),
       "Provider error: KIE task query rejected: unknown query error"},
      {MockReply::text(502, "gateway"),
       "Provider error: KIE recordInfo failed 502 Bad Gateway: gateway"},
  };
  for (const auto& c : cases) {
    mock_.reset();
    mock_.enqueue("GET", std::string(kRecord), c.reply);
    // The descriptor plays no part in a kie poll.
    auto polled = kie_.poll_resumable({"task 1&2", Json{{"ignored", true}}});
    EXPECT_EQ(describe(polled), c.expected) << c.reply.body;
    ASSERT_EQ(mock_.request_count(), 1u);
    EXPECT_EQ(mock_.requests()[0].query, "taskId=task+1%262");
  }

  mock_.reset();
  mock_.enqueue("GET", std::string(kRecord), MockReply::text(200, "{"));
  auto polled = kie_.poll_resumable({"t", std::nullopt});
  EXPECT_THAT(describe(polled),
              StartsWith("Provider error: KIE recordInfo invalid JSON response: "));
  EXPECT_THAT(describe(polled), ::testing::EndsWith("; raw={"));
}

TEST_F(KieClient, GenerateEndsOnTheFirstTerminalAnswerOrError) {
  mock_.enqueue("POST", std::string(kCreate), created("t1"));
  mock_.enqueue("GET", std::string(kRecord), task({{"state", "generating"}}));
  mock_.enqueue("GET", std::string(kRecord), task(Json::object()));
  mock_.enqueue("GET", std::string(kRecord), task({{"state", "fail"}}));
  auto url = kie_.generate(test::image_request("kie/nano-banana-pro"));
  EXPECT_EQ(test::display(url), "Task failed: KIE task failed");
  EXPECT_EQ(sent(kRecord).size(), 3u);
  EXPECT_EQ(sleeps_.waits().size(), 2u);

  mock_.reset();
  mock_.enqueue("POST", std::string(kCreate), created("t2"));
  mock_.enqueue("GET", std::string(kRecord), MockReply::text(503, "down"));
  url = kie_.generate(test::image_request("kie/nano-banana-pro"));
  EXPECT_EQ(test::display(url),
            "Provider error: KIE recordInfo failed 503 Service Unavailable: down");
  EXPECT_EQ(sent(kRecord).size(), 1u);
}

TEST_F(KieClient, CreateTaskRefusesHostedUrlsThatAreNotWebUrls) {
  for (std::string url : {"HTTPS://a/1", "ftp://a/1", "/tmp/a.png"}) {
    auto task_id = kie_.kie_create_task("K", test::image_request("kie/nano-banana-2"),
                                        "nano-banana-2", {"https://ok", url});
    EXPECT_EQ(
        test::display(task_id),
        "Invalid request: KIE image_input contains non-http URL, upload step may have failed");
  }
  EXPECT_EQ(mock_.request_count(), 0u);
}

TEST_F(KieClient, UploadFailureCreatesNoTask) {
  auto submitted = kie_.submit_resumable(test::image_request(
      "kie/nano-banana-2", std::vector<std::string>{"asset://localhost/a.png"}));
  EXPECT_EQ(test::display(submitted),
            "Invalid request: Failed to read reference image for KIE upload: unsupported local "
            "protocol source: asset://localhost/a.png; source=asset://localhost/a.png");
  EXPECT_EQ(mock_.request_count(), 0u);
}

}  // namespace
}  // namespace velmora::providers::kie
