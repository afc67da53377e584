// The four built-in clients together: their order in the registry, the listing, and that no
// client sends anything before it has a key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "providers/provider_registry.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"
#include "support/provider_support.hpp"

namespace velmora::providers {
namespace {

using ::testing::ElementsAre;

TEST(ImageProviders, RegisteredInOrderWithPpioAsTheDefault) {
  test::MockHttpServer mock;
  auto settings = test::mock_provider_settings(mock, {});
  std::vector<std::string> names;
  for (const auto& provider : build_providers(settings)) names.emplace_back(provider->name());
  EXPECT_THAT(names, ElementsAre("ppio", "grsai", "kie", "fal"));

  auto registry = init_provider_registry(settings);
  EXPECT_EQ(registry.lookup_default_provider()->name(), "ppio");
  EXPECT_THAT(registry.list_all_models(),
              ElementsAre("fal/nano-banana-2", "fal/nano-banana-pro", "grsai/nano-banana-2",
                          "grsai/nano-banana-pro", "kie/nano-banana-2", "kie/nano-banana-pro",
                          "ppio/gemini-3.1-flash"));
  for (auto [model, provider] : {std::pair{"kie/abc", "kie"},
                                 {"fal/nano-banana-pro", "fal"},
                                 {"grsai/x", "grsai"},
                                 {"other/nano-banana-pro", "kie"},
                                 {"KIE/nano-banana-2", "kie"},
                                 {"nano-banana-pro-vt", "grsai"}})
    EXPECT_EQ(registry.resolve_provider_for_model(model)->name(), provider) << model;
  for (const char* name : {"kie", "fal", "grsai"})
    EXPECT_TRUE(registry.find(name)->supports_resumable());
}

TEST(ImageProviders, NoKeyMeansNothingIsSent) {
  test::MockHttpServer mock;
  auto registry = init_provider_registry(test::mock_provider_settings(mock, {}));
  for (const char* name : {"kie", "fal", "grsai"}) {
    auto provider = registry.find(name);
    auto request = test::image_request(std::string(name) + "/nano-banana-2",
                                       std::vector<std::string>{"data:image/png;base64,QUJD"});
    const std::string expected = "Invalid request: API key not set";
    EXPECT_EQ(test::display(provider->generate(request)), expected) << name;
    EXPECT_EQ(test::display(provider->submit_resumable(request)), expected) << name;
    EXPECT_EQ(test::display(provider->poll_resumable({"t1", std::nullopt})), expected) << name;
  }
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST(ImageProviders, SetApiKeyReachesEachClientByItsExactId) {
  test::MockHttpServer mock;
  auto app = test::TestApp::create();
  test::use_provider_settings(*app, test::mock_provider_settings(mock, {}));
  for (const char* name : {"ppio", "grsai", "kie", "fal"}) {
    auto reply = app->call("set_api_key", {{"provider", name}, {"apiKey", "K"}});
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value;
  }
  auto reply = app->call("set_api_key", {{"provider", "Fal"}, {"apiKey", "K"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "Unknown provider: Fal");
}

}  // namespace
}  // namespace velmora::providers
