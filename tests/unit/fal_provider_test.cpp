// The fal queue client against the loopback mock: the submit body and model paths, the poll
// descriptor, the status and result URL fall-through and the same-origin rule for fal's URLs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "providers/fal/fal_provider.hpp"
#include "support/mock_http.hpp"
#include "support/provider_support.hpp"

namespace velmora::providers::fal {
namespace {

using test::describe;
using test::MockHttpServer;
using test::MockReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A 200 reply whose body has the single member `status`, the word a poll branches on. The word
// goes out exactly as given, so a case can also send a wrongly cased one.
MockReply status(std::string_view word) {
  return MockReply::json(200, {{"status", word}});
}

// Member order matters here: the constructor reads `mock_.origin()` and `sleeps_.sleeper()`, so
// both members must be declared, and so built, before `fal_`. Destruction runs the other way and
// ends the client while the server it points at still exists.
class FalClient : public ::testing::Test {
 protected:
  FalClient()
      : fal_(mock_.origin(), http::ClientOptions{}, PollPacing{kPollInterval, sleeps_.sleeper()}) {
    (void)fal_.set_api_key("K");
  }
  std::string url(std::string_view path) const { return mock_.origin() + std::string(path); }
  // Gives the requests in the order they arrived, as method and path. The query string is a
  // separate field of a request and is not part of these entries, so a test that cares about it
  // has to read `query` itself.
  std::vector<std::string> asked() const {
    std::vector<std::string> paths;
    for (const auto& r : mock_.requests()) paths.push_back(r.method + " " + r.path);
    return paths;
  }

  MockHttpServer mock_;
  test::SleepRecorder sleeps_;
  FalProvider fal_;
};

// Two references select the `/edit` form of the model path, and both go into `image_urls` in order
// and unchanged, the data URL included. The body is compared as text, which works because its
// members are in alphabetical order; a new member has to be added at its sorted place in the
// expected string.
TEST_F(FalClient, SubmitPostsToTheModelPathWithTheSortedBody) {
  mock_.enqueue("POST", "/fal-ai/nano-banana-pro/edit",
                MockReply::json(200, {{"request_id", "r1"}}));
  auto submitted = fal_.submit_resumable(test::image_request(
      "fal/nano-banana-pro",
      std::vector<std::string>{"https://a/1.png", "data:image/png;base64,QUJD"}));
  ASSERT_TRUE(submitted) << submitted.error().display_text();
  const auto& task = std::get<SubmittedTask>(*submitted);
  EXPECT_EQ(task.external_task_id, "r1");
  // The descriptor is what a later poll needs besides the task id. `model_path` keeps its `/edit`
  // ending, because the poll builds its request paths from it, and URLs that the reply did not
  // give are stored as null, not left out.
  EXPECT_EQ(
      dump_json(*task.poll_descriptor),
      R"({"model_path":"fal-ai/nano-banana-pro/edit","response_url":null,"status_url":null})");

  auto requests = mock_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/fal-ai/nano-banana-pro/edit");
  EXPECT_EQ(requests[0].header("authorization"), "Key K");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-fal-no-retry"), "1");
  EXPECT_EQ(
      requests[0].body,
      R"({"aspect_ratio":"1:1","enable_web_search":false,)"
      R"("image_urls":["https://a/1.png","data:image/png;base64,QUJD"],"limit_generations":true,)"
      R"("num_images":1,"output_format":"png","prompt":"p","resolution":"1K","safety_tolerance":6})");
}

TEST_F(FalClient, ModelPathAndOptionsFollowTheRequest) {
  struct Case {
    std::string model;
    std::optional<std::vector<std::string>> references;
    std::optional<std::map<std::string, Json>> extra;
    std::string path;
    std::string body_has;  // a piece of the body
    std::string log_has;   // a piece of the request log record
  };
  // Row one: an empty reference list counts as no references, so the path has no `/edit`. Row two:
  // the bare id works without `fal/`, and " Minimal " is trimmed and lowercased to "minimal". Row
  // three: model names are case sensitive, so "Nano-Banana-Pro" falls back to nano-banana-2. Row
  // four: options of the wrong type are ignored, so the number 3 sets no thinking level and the
  // string "true" leaves web search off.
  const Case cases[] = {
      {"fal/nano-banana-pro", std::vector<std::string>{}, std::nullopt, "/fal-ai/nano-banana-pro",
       R"("enable_web_search":false,"limit_generations")", "thinking_level: off"},
      {"nano-banana-pro", std::nullopt,
       std::map<std::string, Json>{{"thinking_level", " Minimal "}}, "/fal-ai/nano-banana-pro",
       R"("safety_tolerance":6,"thinking_level":"minimal"})", "thinking_level: minimal"},
      {"fal/Nano-Banana-Pro", std::nullopt,
       std::map<std::string, Json>{{"thinking_level", "off"}, {"enable_web_search", true}},
       "/fal-ai/nano-banana-2", R"("enable_web_search":true,)",
       "route: fal-ai/nano-banana-2, size: 1K, aspect_ratio: 1:1, web_search: true, "
       "thinking_level: off"},
      {"fal/nano-banana-2", std::vector<std::string>{"x"},
       std::map<std::string, Json>{{"thinking_level", 3}, {"enable_web_search", "true"}},
       "/fal-ai/nano-banana-2/edit", R"("enable_web_search":false,"image_urls":["x"])",
       "[FAL Request] model: fal/nano-banana-2, route: fal-ai/nano-banana-2/edit"},
  };
  for (const auto& c : cases) {
    // Resetting per case makes the request count of 1 and index 0 refer to this case alone. The
    // log capture also lives for one pass, and `logged` is declared ahead of it so that the
    // callback's target outlives the capture.
    mock_.reset();
    mock_.enqueue("POST", c.path, MockReply::json(200, {{"request_id", "r"}}));
    std::vector<std::string> logged;
    log::ScopedCapture capture(
        [&](log::Level, std::string_view, std::string_view line) { logged.emplace_back(line); });
    auto submitted = fal_.submit_resumable(test::image_request(c.model, c.references, c.extra));
    ASSERT_TRUE(submitted) << c.model << ": " << submitted.error().display_text();
    ASSERT_EQ(mock_.request_count(), 1u);
    EXPECT_EQ(mock_.requests()[0].path, c.path) << c.model;
    EXPECT_THAT(mock_.requests()[0].body, HasSubstr(c.body_has)) << c.model;
    // A case that doesn't look for `thinking_level` must not send the member at all. This covers
    // the option being unset, "off" and not a string: each is logged as a level or ignored, but
    // none reaches the body as a value such as "off" or 3.
    if (c.body_has.find("thinking_level") == std::string::npos) {
      EXPECT_THAT(mock_.requests()[0].body, ::testing::Not(HasSubstr("thinking_level")));
    }
    EXPECT_THAT(logged, ::testing::Contains(HasSubstr(c.log_has))) << c.model;
  }
}

TEST_F(FalClient, SubmitReplies) {
  mock_.enqueue(
      "POST", "/fal-ai/nano-banana-2",
      MockReply::json(
          200, {{"request_id", "r2"}, {"status_url", "https://q/s"}, {"response_url", nullptr}}));
  auto submitted = fal_.submit_resumable(test::image_request("fal/nano-banana-2"));
  ASSERT_TRUE(submitted);
  EXPECT_EQ(
      dump_json(*std::get<SubmittedTask>(*submitted).poll_descriptor),
      R"({"model_path":"fal-ai/nano-banana-2","response_url":null,"status_url":"https://q/s"})");

  mock_.reset();
  mock_.enqueue("POST", "/fal-ai/nano-banana-2", MockReply::text(422, "bad size"));
  EXPECT_EQ(test::display(fal_.submit_resumable(test::image_request("fal/nano-banana-2"))),
            "Provider error: FAL submit failed 422 Unprocessable Entity: bad size");

  // A missing id, an id that is a number and a body that is no JSON share one error. Its middle
  // part gives the reason and differs per body, so the test pins just the start and the raw body
  // at the end.
  for (std::string body : {R"({"status_url":"https://q/s"})", R"({"request_id":5})", "queued"}) {
    mock_.reset();
    mock_.enqueue("POST", "/fal-ai/nano-banana-2", MockReply::text(200, body));
    std::string text =
        test::display(fal_.submit_resumable(test::image_request("fal/nano-banana-2")));
    EXPECT_THAT(text, StartsWith("Provider error: FAL submit invalid JSON response: ")) << body;
    EXPECT_THAT(text, ::testing::EndsWith("; raw=" + body));
  }
}

// Status URLs are tried in a fixed order: the descriptor's own URL, the path under `model_path`,
// then the bare `/requests/r1/status`. A 404 or 405 moves on to the next. When the list runs out
// the error reports the last attempt alone, here the 405 with "c"; the earlier "a" and "b" are
// dropped.
TEST_F(FalClient, StatusFallsThroughOn404And405) {
  Json descriptor = {{"model_path", "fal-ai/nano-banana-pro"},
                     {"status_url", url("/own/status")},
                     {"response_url", nullptr}};
  mock_.enqueue("GET", "/own/status", MockReply::text(404, "a"));
  mock_.enqueue("GET", "/fal-ai/nano-banana-pro/requests/r1/status", MockReply::text(404, "b"));
  mock_.enqueue("GET", "/requests/r1/status", MockReply::text(405, "c"));
  auto polled = fal_.poll_resumable({"r1", descriptor});
  EXPECT_EQ(describe(polled), "Provider error: FAL status check failed on all endpoints: " +
                                  url("/requests/r1/status") + " 405 Method Not Allowed -> c");
  EXPECT_THAT(asked(),
              ElementsAre("GET /own/status", "GET /fal-ai/nano-banana-pro/requests/r1/status",
                          "GET /requests/r1/status"));
  // Each URL in the chain is sent the API key, the one taken from the descriptor included. That is
  // why the origin of descriptor URLs has to be checked before they are asked. A GET has no body
  // and so carries no content type.
  for (const auto& r : mock_.requests()) {
    EXPECT_EQ(r.header("authorization"), "Key K");
    EXPECT_FALSE(r.has_header("content-type"));
  }

  // Any other failure ends the poll at the first URL.
  mock_.reset();
  mock_.enqueue("GET", "/fal-ai/nano-banana-2/requests/r1/status", MockReply::text(500, "x"));
  // Without a descriptor the model path defaults to `fal-ai/nano-banana-2`. That makes the queued
  // 500 the first answer the poll sees.
  EXPECT_EQ(describe(fal_.poll_resumable({"r1", std::nullopt})),
            "Provider error: FAL status check failed 500 Internal Server Error: x");
  EXPECT_EQ(mock_.request_count(), 1u);
}

// The second mock has an origin of its own, so both descriptor URLs are dropped while `model_path`
// from the same descriptor is still used. One poll does the whole job: a COMPLETED status leads
// straight to the result fetch, which falls through on 404 just as the status check does, from the
// model path to `/requests/r1`.
TEST_F(FalClient, DescriptorUrlsOnAnotherOriginAreNeverAsked) {
  MockHttpServer other;
  Json descriptor = {{"model_path", "fal-ai/nano-banana-2/edit"},
                     {"status_url", other.origin() + "/s"},
                     {"response_url", other.origin() + "/r"}};
  mock_.enqueue("GET", "/fal-ai/nano-banana-2/edit/requests/r1/status", status("COMPLETED"));
  mock_.enqueue("GET", "/fal-ai/nano-banana-2/edit/requests/r1", MockReply::text(404, ""));
  mock_.enqueue("GET", "/requests/r1",
                MockReply::json(200, Json::parse(R"({"images":[{"url":"https://img/1.png"}]})")));
  EXPECT_EQ(describe(fal_.poll_resumable({"r1", descriptor})), "completed https://img/1.png");
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_THAT(asked(),
              ElementsAre("GET /fal-ai/nano-banana-2/edit/requests/r1/status",
                          "GET /fal-ai/nano-banana-2/edit/requests/r1", "GET /requests/r1"));

  // A descriptor URL on the queue's own origin is asked first.
  mock_.reset();
  // Just the result URL moves to the queue's origin; `status_url` still points at the other
  // server. The status is therefore asked under the model path and the result at `/own/result`,
  // which shows that each URL is judged separately. The mock matches on the path, and the query
  // must survive the trip. The image URL "u" comes back as it is, without having to be absolute.
  descriptor["response_url"] = url("/own/result?x=1");
  mock_.enqueue("GET", "/fal-ai/nano-banana-2/edit/requests/r1/status", status("COMPLETED"));
  mock_.enqueue("GET", "/own/result",
                MockReply::json(200, Json::parse(R"({"images":[{"url":"u"}]})")));
  EXPECT_EQ(describe(fal_.poll_resumable({"r1", descriptor})), "completed u");
  EXPECT_EQ(mock_.requests().back().query, "x=1");
}

TEST(FalOrigin, ComparesSchemeHostAndPort) {
  const std::string base = "http://127.0.0.1:5000";
  EXPECT_TRUE(same_origin("http://127.0.0.1:5000/a/b?c", base));
  EXPECT_FALSE(same_origin("http://127.0.0.1:5001/a", base));
  EXPECT_FALSE(same_origin("https://127.0.0.1:5000/a", base));
  EXPECT_FALSE(same_origin("http://localhost:5000/a", base));
  EXPECT_FALSE(same_origin("not a url", base));
  EXPECT_TRUE(same_origin("https://QUEUE.fal.run:443/x", "https://queue.fal.run"));
  EXPECT_TRUE(same_origin("http://h/x", "http://h:80"));

  // URLs read as a browser reads them: user info is not part of the origin, a backslash ends the
  // host, escapes and number forms are decoded, and schemes without an origin match nothing.
  const std::string queue = "https://queue.fal.run";
  struct Case {
    std::string url, base;
    bool same;
  } odd[] = {
      {"HTTPS://user:pw@QUEUE.FAL.RUN:0443/x", queue, true},
      {"https://queue.fal.run@evil.test/x", queue, false},
      {"https://evil.test\\@queue.fal.run/x", queue, false},
      {"https://queue%2Efal.run/x", queue, true},
      {"https://queue.fal.run./x", queue, false},
      {"https://queue.fal.run:80/x", queue, false},
      {"http://2130706433:5000/a", base, true},
      {"http://[0:0::1]:5000/a", "http://[::1]:5000", true},
      {"gopher://h/x", "gopher://h", false},
      {"file:///x", "file:///x", false},
  };
  for (const auto& c : odd) EXPECT_EQ(same_origin(c.url, c.base), c.same) << c.url;
}

// The URL handed on is the parsed one written out again, not the text that was received.
// Backslashes become slashes, `/own/../status` collapses to `/status`, and scheme and host turn
// lowercase. Passing on the raw text instead would let a second parser read another host from it
// than the one that was compared. The response URL has the host evil.test, so the first result URL
// is the built one with the default model path.
TEST(FalOrigin, OwnUrlsAreAskedAsChecked) {
  Json descriptor = {{"status_url", "HTTPS://Queue.fal.run\\own\\..\\status?x=1"},
                     {"response_url", "https://evil.test\\@queue.fal.run/r"}};
  FalPollUrls urls = fal_poll_urls("https://queue.fal.run", "r1", descriptor);
  EXPECT_EQ(urls.status.front(), "https://queue.fal.run/status?x=1");
  EXPECT_EQ(urls.result.front(), "https://queue.fal.run/fal-ai/nano-banana-2/requests/r1");
}

TEST_F(FalClient, StatusWordsAndResultReplies) {
  // `result` is empty for words that must not lead to a result fetch.
  struct Case {
    MockReply status;
    std::optional<MockReply> result;
    std::string expected;
  };
  const auto json = [](const char* text) { return MockReply::json(200, Json::parse(text)); };
  const Case cases[] = {
      {status("IN_QUEUE"), std::nullopt, "pending"},
      {status("IN_PROGRESS"), std::nullopt, "pending"},
      {status("FAILED"), std::nullopt, "failed FAL task ended with status FAILED"},
      {status("CANCELLED"), std::nullopt, "failed FAL task ended with status CANCELLED"},
      {status("ERROR"), std::nullopt, "failed FAL task ended with status ERROR"},
      {status("in_queue"), std::nullopt, "Provider error: FAL unexpected status: in_queue"},
      {status("COMPLETED"), json(R"({"response":{"images":[{"url":"https://a"}]}})"),
       "completed https://a"},
      {status("COMPLETED"), json(R"({"response":{"images":[{"image":{"url":" https://b "}}]}})"),
       "completed  https://b "},
      {status("COMPLETED"),
       json(R"({"response":{"images":[{"url":7}]},"images":[{"image":{"url":"https://c"}}]})"),
       "completed https://c"},
      {status("COMPLETED"), json(R"({"images":[{"url":"  "}],"b":1})"),
       R"(Provider error: FAL result has no image URL: {"b":1,"images":[{"url":"  "}]})"},
      {status("COMPLETED"), MockReply::text(500, "boom"),
       "Provider error: FAL result fetch failed 500 Internal Server Error: boom"},
      {status("COMPLETED"), MockReply::text(404, "gone"),
       "Provider error: FAL result fetch failed on all endpoints: "
       "<base>/requests/r1 404 Not Found -> gone"},
  };
  for (const auto& c : cases) {
    mock_.reset();
    mock_.enqueue("GET", "/fal-ai/nano-banana-2/requests/r1/status", c.status);
    // The result is queued at both places it may be fetched from, so a 404 at the first is met by
    // a 404 at the second. Cases that succeed or fail at once leave the second reply unused.
    if (c.result) {
      mock_.enqueue("GET", "/fal-ai/nano-banana-2/requests/r1", *c.result);
      mock_.enqueue("GET", "/requests/r1", *c.result);
    }
    std::string expected = c.expected;
    // `<base>` stands for the mock's origin, which the static table can't spell out; 6 is the
    // length of that marker.
    if (auto at = expected.find("<base>"); at != std::string::npos)
      expected.replace(at, 6, mock_.origin());
    EXPECT_EQ(describe(fal_.poll_resumable({"r1", std::nullopt})), expected) << c.status.body;
    if (!c.result) {
      EXPECT_EQ(mock_.request_count(), 1u);
    }
  }

  mock_.reset();
  // Two rules in one: a descriptor that is not an object is treated like none, so the default
  // model path is asked, and a reply without `status` is a decoding error, not an unexpected
  // status. An undecodable result, below, is reported differently, as a provider error with the
  // raw body.
  mock_.enqueue("GET", "/fal-ai/nano-banana-2/requests/r1/status", MockReply::text(200, "{}"));
  EXPECT_THAT(describe(fal_.poll_resumable({"r1", Json("not an object")})),
              StartsWith("Network error: error decoding response body: "));

  mock_.reset();
  mock_.enqueue("GET", "/fal-ai/nano-banana-2/requests/r1/status", status("COMPLETED"));
  mock_.enqueue("GET", "/fal-ai/nano-banana-2/requests/r1", MockReply::text(200, "<html>"));
  std::string text = describe(fal_.poll_resumable({"r1", std::nullopt}));
  EXPECT_THAT(text, StartsWith("Provider error: FAL result invalid JSON response: "));
  EXPECT_THAT(text, ::testing::EndsWith("; raw=<html>"));
}

// Replies queued for one path are served in order, which scripts the three status answers. The
// total of five requests is one submit, three status checks and one result fetch. Two waits mean
// one after each pending answer and none after COMPLETED.
TEST_F(FalClient, GeneratePollsEveryTwoSecondsUntilATerminalStatus) {
  mock_.enqueue("POST", "/fal-ai/nano-banana-2", MockReply::json(200, {{"request_id", "r1"}}));
  const std::string status_path = "/fal-ai/nano-banana-2/requests/r1/status";
  mock_.enqueue("GET", status_path, status("IN_QUEUE"));
  mock_.enqueue("GET", status_path, status("IN_PROGRESS"));
  mock_.enqueue("GET", status_path, status("COMPLETED"));
  mock_.enqueue("GET", "/fal-ai/nano-banana-2/requests/r1",
                MockReply::json(200, Json::parse(R"({"images":[{"url":"https://done"}]})")));
  EXPECT_EQ(test::display(fal_.generate(test::image_request("fal/nano-banana-2"))), "ok");
  EXPECT_EQ(sleeps_.waits(), std::vector<std::chrono::nanoseconds>(2, std::chrono::seconds(2)));
  EXPECT_EQ(asked().size(), 5u);

  // `reset` clears the mock but not `sleeps_`, so the waits have to be checked before this point.
  // A poll reports a failed task as an outcome; `generate` has to return a URL or an error and so
  // turns it into "Task failed".
  mock_.reset();
  mock_.enqueue("POST", "/fal-ai/nano-banana-2", MockReply::json(200, {{"request_id", "r1"}}));
  mock_.enqueue("GET", status_path, status("FAILED"));
  EXPECT_EQ(test::display(fal_.generate(test::image_request("fal/nano-banana-2"))),
            "Task failed: FAL task ended with status FAILED");
}

}  // namespace
}  // namespace velmora::providers::fal
