// set_api_key, list_models and generate_image through the command dispatch, with the mock
// standing in for ppio.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "providers/provider_registry.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"

namespace velmora {
namespace {

using test::MockHttpServer;
using test::MockReply;

// The path expected when a request has no reference images; with one, the client uses another
// path.
constexpr const char* kTextToImage = "/v3/gemini-3.1-flash-image-text-to-image";

// Null `refs` leaves `reference_images` out of the request instead of sending it as null. The
// fields sit one level down, under `request`, because that is the name of the command's argument.
Json request_json(std::string model, Json refs = nullptr) {
  Json request = {
      {"prompt", "p"}, {"model", std::move(model)}, {"size", "1K"}, {"aspect_ratio", "1:1"}};
  if (!refs.is_null()) request["reference_images"] = std::move(refs);
  return Json{{"request", std::move(request)}};
}

class GenerationCommandsTest : public ::testing::Test {
 protected:
  // `app` exists already through its member initializer, so this replaces its registry before a
  // test body runs. A test that needs other settings calls `use_settings` again.
  void SetUp() override {
    use_settings([](providers::ProviderSettings&) {});
  }

  // Points every client at the mock, with the settings changed by `adjust`; before the first call.
  template <class Adjust>
  void use_settings(Adjust adjust) {
    providers::ProviderSettings settings;
    settings.ppio_base_url = settings.kie_base_url = settings.kie_upload_base_url =
        settings.fal_base_url = settings.grsai_base_url = mock.origin();
    // Runs after the base URLs are set, so `adjust` may override those too. The factory below
    // captures `settings` by value because the registry may call it after this local is gone.
    adjust(settings);
    app->state().manage(
        std::make_shared<providers::LazyProviderRegistry>([settings] { return settings; }));
  }

  test::Reply set_key(const char* provider, const char* key) {
    return app->call("set_api_key", Json{{"provider", provider}, {"apiKey", key}});
  }

  // Declared before `app` so that it is destroyed after the fixture has let go of the app, whose
  // clients talk to it.
  MockHttpServer mock;
  std::shared_ptr<test::TestApp> app = test::TestApp::create();
};

// The key travels from one command to the next through the app's shared registry. Storing it
// answers null. The image URL lies on the mock itself, yet one request is seen in total: the
// command returns the URL and does not download the image.
TEST_F(GenerationCommandsTest, GeneratesWithTheKeyThatWasSet) {
  mock.enqueue("POST", kTextToImage,
               MockReply::json(200, Json{{"image_urls", {mock.origin() + "/img/1.png"}}}));
  auto stored = set_key("ppio", "K");
  ASSERT_TRUE(stored.ok) << stored.value;
  EXPECT_EQ(stored.value, nullptr);

  auto generated = app->call("generate_image", request_json("ppio/gemini-3.1-flash"));
  ASSERT_TRUE(generated.ok) << generated.value;
  EXPECT_EQ(generated.value, mock.origin() + "/img/1.png");

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, kTextToImage);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer K");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].body,
            R"({"aspect_ratio":"1:1","output_format":"image/png","prompt":"p","size":"1K"})");
}

// The data URL loses its prefix: "data:image/png;base64,QUJD" is sent as "QUJD". The model id also
// works without "ppio/".
TEST_F(GenerationCommandsTest, AReferenceImageUsesTheEditEndpoint) {
  mock.enqueue("POST", "/v3/gemini-3.1-flash-image-edit",
               MockReply::json(200, Json{{"image_urls", {"u"}}}));
  ASSERT_TRUE(set_key("ppio", "K").ok);
  auto generated =
      app->call("generate_image",
                request_json("gemini-3.1-flash", Json::array({"data:image/png;base64,QUJD"})));
  ASSERT_TRUE(generated.ok) << generated.value;
  EXPECT_EQ(
      mock.requests().at(0).body,
      R"({"aspect_ratio":"1:1","image_base64s":["QUJD"],"output_format":"image/png","prompt":"p","size":"1K"})");
}

// The key is checked before the model. "abc" therefore reports the missing key at first, and
// "Model not supported" once ppio has a key.
TEST_F(GenerationCommandsTest, FailuresBeforeAnyRequest) {
  // Without a key, for a served and for an unclaimed model (the default provider answers).
  for (const char* model : {"ppio/gemini-3.1-flash", "abc"}) {
    auto reply = app->call("generate_image", request_json(model));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Invalid request: API key not set") << model;
  }
  // `aspect_ratio` is missing as well, but the error names one field, `size`.
  auto incomplete =
      app->call("generate_image", Json{{"request", {{"prompt", "p"}, {"model", "m"}}}});
  EXPECT_FALSE(incomplete.ok);
  EXPECT_EQ(incomplete.value,
            "invalid args `request` for command `generate_image`: missing field `size`");

  // Provider ids are matched exactly; these are never registered.
  for (const char* provider : {"KIE", "PPIO", "ppio/gemini-3.1-flash", ""}) {
    auto reply = set_key(provider, "K");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, std::string("Unknown provider: ") + provider);
  }
  ASSERT_TRUE(set_key("ppio", "K").ok);
  auto unclaimed = app->call("generate_image", request_json("abc"));
  EXPECT_FALSE(unclaimed.ok);
  EXPECT_EQ(unclaimed.value, "Model not supported: abc");
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(GenerationCommandsTest, ListsEveryModelIdOnceInByteOrder) {
  auto first = app->call("list_models");
  ASSERT_TRUE(first.ok);
  auto models = first.value.get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(models.begin(), models.end()));
  // `adjacent_find` sees equal neighbours only, so it proves that there are no duplicates just
  // because the list was found sorted.
  EXPECT_EQ(std::adjacent_find(models.begin(), models.end()), models.end());
  EXPECT_NE(std::find(models.begin(), models.end(), "ppio/gemini-3.1-flash"), models.end());
  EXPECT_EQ(app->call("list_models").value, first.value);
}

// The times depend on each other. The transfer gives up after about 1 second without data, the
// mock would answer after 30, and the test waits at most 20. An error inside that window thus
// comes from the speed limit and not from the late reply.
TEST_F(GenerationCommandsTest, AStalledServiceEndsAtTheLowSpeedLimitWithoutBlockingTheKey) {
  use_settings([](providers::ProviderSettings& s) {
    s.http.limits.low_speed_time = std::chrono::seconds(1);
  });
  mock.enqueue(
      "POST", kTextToImage,
      MockReply::json(200, Json{{"image_urls", {"late"}}}).delayed(std::chrono::seconds(30)));
  ASSERT_TRUE(set_key("ppio", "K").ok);

  // `dispatch` returns without waiting, unlike `call`. Waiting for the mock to see the request
  // makes sure that the key is replaced while the call is in flight and not before it starts.
  auto pending = app->dispatch("generate_image", request_json("ppio/gemini-3.1-flash"));
  ASSERT_TRUE(pending.handled);
  ASSERT_TRUE(mock.wait_for_requests(1, std::chrono::seconds(10)));
  // While the request hangs, a new key is taken at once.
  auto replaced = app->call("set_api_key", Json{{"provider", "ppio"}, {"apiKey", "K2"}},
                            std::chrono::seconds(1));
  EXPECT_TRUE(replaced.ok);

  auto reply = test::TestApp::wait(pending, std::chrono::seconds(20));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_TRUE(reply->value.get<std::string>().starts_with("Network error: ")) << reply->value;
}

// The callback can run on another thread than the test, hence the mutex. It and `lines` are
// declared before the capture so that they outlive it. The two replies on one path cover success
// and a 401, so the search for the key includes the lines of a refused call.
TEST_F(GenerationCommandsTest, LogsMilestonesButNeverTheKey) {
  const std::string key = "sk-live-0123456789";
  std::mutex mutex;
  std::vector<std::string> lines;
  log::ScopedCapture capture([&](log::Level, std::string_view, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  mock.enqueue("POST", kTextToImage,
               MockReply::json(200, Json{{"image_urls", {"https://r/1.png"}}}));
  mock.enqueue("POST", kTextToImage, MockReply::text(401, "invalid key"));
  ASSERT_TRUE(set_key("ppio", key.c_str()).ok);
  EXPECT_TRUE(app->call("generate_image", request_json("ppio/gemini-3.1-flash")).ok);
  EXPECT_EQ(app->call("generate_image", request_json("ppio/gemini-3.1-flash")).value,
            "Provider error: API error 401 Unauthorized: invalid key");

  // Held to the end of the test because `logged` reads `lines` without locking, while the capture
  // is still installed.
  std::lock_guard lock(mutex);
  auto logged = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("Setting API key for provider: ppio"));
  EXPECT_TRUE(logged("Generating image with model: ppio/gemini-3.1-flash"));
  EXPECT_TRUE(logged("Generated image: https://r/1.png"));
  EXPECT_FALSE(logged(key));
}

}  // namespace
}  // namespace velmora
