// The grsai client: the model variant rule, the draw body with inline reference images, the reply
// envelope and the result query, against the loopback mock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/grsai/grsai_provider.hpp"
#include "providers/grsai/grsai_request.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"
#include "support/provider_support.hpp"
#include "util/base64.hpp"

namespace velmora::providers::grsai {
namespace {

using test::describe;
using test::MockHttpServer;
using test::MockReply;
using ::testing::StartsWith;

using Extra = std::optional<std::map<std::string, Json>>;

// The `grsai_pro_model` option counts for the pro models alone: nano-banana-2 keeps its name
// whatever the option says. A model outside the known names, "flux" or a wrongly cased
// "Nano-Banana-2", becomes nano-banana-pro.
TEST(GrsaiModels, VariantFollowsTheModelAndGrsaiProModel) {
  struct Case {
    std::string model;
    Extra extra;
    std::string variant;
  };
  auto pro = [](Json value) {
    return Extra(std::map<std::string, Json>{{"grsai_pro_model", value}});
  };
  // The option is trimmed and has to be a string from the nano-banana-pro family. It is not
  // checked against a list, so "nano-banana-pro-anything" passes. "flux-pro" and the number 4 are
  // ignored without an error, and the model's own name stands.
  const Case cases[] = {
      {"grsai/nano-banana-pro", std::nullopt, "nano-banana-pro"},
      {"grsai/nano-banana-pro", pro("  nano-banana-pro-vip  "), "nano-banana-pro-vip"},
      {"grsai/nano-banana-pro", pro("flux-pro"), "nano-banana-pro"},
      {"grsai/nano-banana-pro", pro(4), "nano-banana-pro"},
      {"grsai/nano-banana-pro", pro("nano-banana-pro-anything"), "nano-banana-pro-anything"},
      {"grsai/nano-banana-pro", Extra(std::map<std::string, Json>{}), "nano-banana-pro"},
      {"grsai/nano-banana-pro-cl", std::nullopt, "nano-banana-pro-cl"},
      {"grsai/nano-banana-pro-cl", pro("nano-banana-pro-vt"), "nano-banana-pro-vt"},
      {"grsai/nano-banana-2", pro("nano-banana-pro-vt"), "nano-banana-2"},
      {"nano-banana-2", std::nullopt, "nano-banana-2"},
      {"grsai/flux", std::nullopt, "nano-banana-pro"},
      {"grsai/Nano-Banana-2", std::nullopt, "nano-banana-pro"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grsai_model_variant(test::image_request(c.model, {}, c.extra)), c.variant) << c.model;
}

// Anything after "grsai/" is claimed, even nothing, because the variant rule turns unknown names
// into a default. Bare ids must match a known one exactly, so "nano-banana-pro-8k" is refused here
// although the option above would take such a name. "grsai" without the slash is no prefix.
TEST(GrsaiModels, SupportsItsPrefixAndTheKnownBareIds) {
  for (std::string_view yes :
       {"grsai/", "grsai/anything", "nano-banana-2", "nano-banana-pro", "nano-banana-pro-vt",
        "nano-banana-pro-cl", "nano-banana-pro-vip", "nano-banana-pro-4k-vip"})
    EXPECT_TRUE(grsai_supports_model(yes)) << yes;
  for (std::string_view no : {"GRSAI/nano-banana-2", "Nano-Banana-2", "nano-banana-pro-8k",
                              "kie/nano-banana-2", "grsai", ""})
    EXPECT_FALSE(grsai_supports_model(no)) << no;
}

// `grsai_` comes last because its constructor uses the mock's origin and the recorder's sleeper;
// it is also the first to be destroyed. Drawing and querying are both POST requests, so the two
// helpers differ in the path alone.
class GrsaiClient : public ::testing::Test {
 protected:
  GrsaiClient()
      : grsai_(mock_.origin(), http::ClientOptions{},
               PollPacing{kPollInterval, sleeps_.sleeper()}) {
    (void)grsai_.set_api_key("K");
  }
  void draw_reply(MockReply r) { mock_.enqueue("POST", std::string(kDrawPath), std::move(r)); }
  void result_reply(MockReply r) { mock_.enqueue("POST", std::string(kResultPath), std::move(r)); }

  MockHttpServer mock_;
  test::SleepRecorder sleeps_;
  test::TempDir dir_;
  GrsaiProvider grsai_;
};

TEST_F(GrsaiClient, DrawBodyKeepsItsOrderAndInlinesReferences) {
  std::string path = test::write_file(dir_.path() / "ref.png", "PNGDATA");
  // Long enough to be taken for bare base64 and sent unchanged. A string of 256 characters is
  // still refused in the next test, so length is part of that decision.
  std::string bare(300, 'B');
  draw_reply(MockReply::json(200, Json::parse(R"({"code":0,"data":{"id":"g1"}})")));
  auto submitted = grsai_.submit_resumable(test::image_request(
      "grsai/nano-banana-2",
      std::vector<std::string>{" https://h/a.png ", path, "data:image/png;base64,QUJD",
                               "/nowhere/missing.png", "data:image/png,QUJD", "   ", bare,
                               "file://" + path}));
  EXPECT_EQ(describe(submitted), "submitted g1");

  auto requests = mock_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kDrawPath);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer K");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const std::string file_b64 = base64::encode(std::string_view("PNGDATA"));
  // The members are in the service's order and not sorted, and the comparison is on the whole
  // text, so building this body from a sorted JSON object would fail here.
  EXPECT_EQ(requests[0].body,
            R"({"model":"nano-banana-2","prompt":"p","aspectRatio":"1:1","imageSize":"1K",)"
            R"("urls":["https://h/a.png",")" +
                file_b64 + R"(","QUJD",")" + bare + R"(",")" + file_b64 +
                R"("],"webHook":"-1","shutProgress":true})");
}

TEST_F(GrsaiClient, ReferenceRulesBeforeAnyRequest) {
  struct Case {
    std::optional<std::vector<std::string>> references;
    bool with_key;
    std::string expected;  // the body's urls member, or the error
  };
  const Case cases[] = {
      {std::vector<std::string>{}, true, "no urls"},
      {std::nullopt, true, "no urls"},
      {std::vector<std::string>{"/nowhere/a.png"}, true,
       "Invalid request: Reference images are present but none could be encoded for GRSAI"},
      {std::vector<std::string>{dir_.path().string()}, true,
       "Invalid request: Reference images are present but none could be encoded for GRSAI"},
      {std::vector<std::string>{"/nowhere/a.png"}, false,
       "Invalid request: Reference images are present but none could be encoded for GRSAI"},
      {std::vector<std::string>{"https://h/a"}, false, "Invalid request: API key not set"},
      {std::vector<std::string>{std::string(256, 'A')}, true,
       "Invalid request: Reference images are present but none could be encoded for GRSAI"},
  };
  for (const auto& c : cases) {
    mock_.reset();
    // A fresh client per case, since the fixture's client already has a key and some cases need
    // one without. The sleeper may stay empty because these cases submit and never poll.
    GrsaiProvider client(mock_.origin(), http::ClientOptions{}, PollPacing{kPollInterval, {}});
    if (c.with_key) (void)client.set_api_key("");
    draw_reply(MockReply::json(200, Json::parse(R"({"code":0,"data":{"id":"g"}})")));
    auto submitted =
        client.submit_resumable(test::image_request("grsai/nano-banana-2", c.references));
    // "no urls" is a marker for this test and not text from the client. The other cases must leave
    // the queued draw reply unasked.
    if (c.expected == "no urls") {
      EXPECT_EQ(describe(submitted), "submitted g");
      // An empty key is still a key.
      ASSERT_EQ(mock_.request_count(), 1u);
      EXPECT_EQ(mock_.requests()[0].body.find("urls"), std::string::npos);
    } else {
      EXPECT_EQ(describe(submitted), c.expected);
      EXPECT_EQ(mock_.request_count(), 0u);
    }
  }
}

TEST_F(GrsaiClient, DrawRepliesAndTheEnvelope) {
  struct Case {
    MockReply reply;
    std::string expected;
  };
  const auto json = [](const char* text) { return MockReply::json(200, Json::parse(text)); };
  // An image wins over a task id, so a reply with both is completed at once, and even an empty URL
  // counts as an image. The fields may sit at the top level without `data`. A code of 0, "0" or
  // 0.0, or none, lets the reply through; another code fails with `msg` or "unknown error". A null
  // `data` passes the envelope and then has no id, which gives a different error than a missing
  // `data`. The id 7 is not a string and counts as missing.
  const Case cases[] = {
      {json(R"({"code":0,"data":{"id":"g1","results":[{"url":"https://r"}]}})"),
       "completed https://r"},
      {json(R"({"code":0,"data":{"results":[{"url":""}]}})"), "completed "},
      {json(R"({"id":"top"})"), "submitted top"},
      {json(R"({"code":"0","id":"top"})"), "submitted top"},
      {json(R"({"code":0.0,"id":"top"})"), "submitted top"},
      {json(R"({"code":1})"), "Provider error: GRSAI API code 1: unknown error"},
      {json(R"({"code":-1,"msg":"bad"})"), "Provider error: GRSAI API code -1: bad"},
      {json(R"({"code":0})"), "Provider error: GRSAI response missing data field"},
      {json(R"({"code":0,"data":null})"), "Provider error: GRSAI response missing task id"},
      {json(R"({"code":0,"data":{"id":7,"results":[]}})"),
       "Provider error: GRSAI response missing task id"},
      {MockReply::text(401, "no"),
       "Provider error: GRSAI draw request failed 401 Unauthorized: no"},
  };
  for (const auto& c : cases) {
    mock_.reset();
    draw_reply(c.reply);
    EXPECT_EQ(describe(grsai_.submit_resumable(test::image_request("grsai/nano-banana-2"))),
              c.expected)
        << c.reply.body;
  }
  mock_.reset();
  draw_reply(MockReply::text(200, "<html>"));
  EXPECT_THAT(describe(grsai_.submit_resumable(test::image_request("grsai/nano-banana-2"))),
              StartsWith("Network error: error decoding response body: "));
}

TEST_F(GrsaiClient, ResultQueries) {
  struct Case {
    MockReply reply;
    std::string expected;
  };
  // Wraps the text in the success envelope, so these cases vary what is inside `data` alone.
  const auto data = [](const char* text) {
    return MockReply::json(200, {{"code", 0}, {"data", Json::parse(text)}});
  };
  // Results are read before the status, so "failed" with an image is completed. An absent status
  // or one that isn't a string is pending, but an unknown word is an error, and so is "succeeded"
  // without an image. The reason is the first string among `error` and `failure_reason`: "" is a
  // string and ends the search, whereas 5 is skipped and gives "quota".
  const Case cases[] = {
      {data(R"({"status":"failed","results":[{"url":"https://won"}]})"), "completed https://won"},
      {data(R"({"status":"running"})"), "pending"},
      {data(R"({})"), "pending"},
      {data(R"({"status":3})"), "pending"},
      {data(R"({"results":[],"status":"running"})"), "pending"},
      {data(R"({"results":[{"url":5}]})"), "pending"},
      {data(R"({"status":"failed","error":"","failure_reason":""})"), "failed "},
      {data(R"({"status":"failed","error":"nsfw","failure_reason":"x"})"), "failed nsfw"},
      {data(R"({"status":"failed","error":5,"failure_reason":"quota"})"), "failed quota"},
      {data(R"({"status":"failed"})"), "failed unknown failure"},
      {data(R"({"status":"queued"})"), "Provider error: GRSAI unexpected task status: queued"},
      {data(R"({"status":"succeeded"})"),
       "Provider error: GRSAI unexpected task status: succeeded"},
      {MockReply::json(200, {{"code", 2}, {"msg", "gone"}}),
       "Provider error: GRSAI API code 2: gone"},
      {MockReply::text(500, "x"),
       "Provider error: GRSAI result request failed 500 Internal Server Error: x"},
  };
  for (const auto& c : cases) {
    mock_.reset();
    result_reply(c.reply);
    // The descriptor is filled with something irrelevant to show that a query depends on the task
    // id alone; the body check below confirms that nothing from it is sent.
    EXPECT_EQ(describe(grsai_.poll_resumable({"g1", Json{{"ignored", 1}}})), c.expected)
        << c.reply.body;
    ASSERT_EQ(mock_.request_count(), 1u);
    EXPECT_EQ(mock_.requests()[0].body, R"({"id":"g1"})");
    EXPECT_EQ(mock_.requests()[0].header("authorization"), "Bearer K");
  }
}

// The three requests are one draw and two queries. The single wait follows the "running" answer;
// the second query has no status at all and finishes through its image.
TEST_F(GrsaiClient, GenerateQueriesUntilTheImageIsReady) {
  draw_reply(MockReply::json(200, Json::parse(R"({"code":0,"data":{"id":"g1"}})")));
  result_reply(MockReply::json(200, Json::parse(R"({"code":0,"data":{"status":"running"}})")));
  result_reply(
      MockReply::json(200, Json::parse(R"({"code":0,"data":{"results":[{"url":"https://r"}]}})")));
  auto url = grsai_.generate(test::image_request("grsai/nano-banana-pro"));
  ASSERT_TRUE(url) << url.error().display_text();
  EXPECT_EQ(*url, "https://r");
  EXPECT_EQ(mock_.request_count(), 3u);
  EXPECT_EQ(sleeps_.waits(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});

  // The recorder is not reset with the mock, so the waits were compared first. A failure without a
  // reason still gives a message, "unknown failure", which `generate` returns as an error.
  mock_.reset();
  draw_reply(MockReply::json(200, Json::parse(R"({"code":0,"data":{"id":"g2"}})")));
  result_reply(MockReply::json(200, Json::parse(R"({"code":0,"data":{"status":"failed"}})")));
  EXPECT_EQ(test::display(grsai_.generate(test::image_request("grsai/nano-banana-pro"))),
            "Task failed: unknown failure");

  // A draw that answers the image at once needs no query.
  mock_.reset();
  draw_reply(MockReply::json(
      200, Json::parse(R"({"code":0,"data":{"results":[{"url":"https://now"}]}})")));
  EXPECT_EQ(grsai_.generate(test::image_request("grsai/nano-banana-pro")).value_or(""),
            "https://now");
  EXPECT_EQ(mock_.request_count(), 1u);
}

}  // namespace
}  // namespace velmora::providers::grsai
