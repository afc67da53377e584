// The provider interface's shared values, the registry's model-id resolution and listing, and the
// base-URL settings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/log.hpp"
#include "providers/generate_request.hpp"
#include "providers/provider_registry.hpp"
#include "providers/service_settings.hpp"

namespace velmora::providers {
namespace {

TEST(GenerateRequestDto, ReadsObjectsAndSixElementArrays) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: read succeeds
  };
  const Case cases[] = {
      {R"({"prompt":"p","model":"m","size":"1K","aspect_ratio":"1:1","extra":1})", nullptr},
      {R"({"prompt":"p","model":"m","size":"1K","aspect_ratio":"1:1","reference_images":null,"extra_params":null})",
       nullptr},
      {R"(["p","m","1K","1:1",["a"],{"k":true}])", nullptr},
      {R"(["p","m","1K","1:1",null])",
       "invalid length 5, expected struct GenerateRequestDto with 6 elements"},
      {R"(["p","m","1K","1:1",null,null,null])",
       "invalid length 7, expected struct GenerateRequestDto with 6 elements"},
      {R"({"prompt":"p","model":"m","aspect_ratio":"1:1"})", "missing field `size`"},
      {R"({"prompt":"p","model":"m","size":"1K"})", "missing field `aspect_ratio`"},
      {R"({"prompt":null,"model":"m","size":"1K","aspect_ratio":"1:1"})",
       "invalid type: null, expected a string"},
      {R"({"prompt":"p","model":"m","size":"1K","aspect_ratio":"1:1","reference_images":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"prompt":"p","model":"m","size":"1K","aspect_ratio":"1:1","extra_params":[]})",
       "invalid type: sequence, expected a map"},
      {R"("p")", "invalid type: string \"p\", expected struct GenerateRequestDto"},
  };
  for (const auto& c : cases) {
    auto read = GenerateRequestDto::read(*parse_json(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
  auto full = GenerateRequestDto::read(*parse_json(R"(["p","m","1K","1:1",["a","b"],{"k":true}])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->reference_images, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full->extra_params->at("k"), true);
  auto without = GenerateRequestDto::read(*parse_json(R"(["p","m","1K","1:1",null,null])"));
  EXPECT_FALSE(without->reference_images);
  EXPECT_FALSE(without->extra_params);
}

TEST(AiError, DisplayTexts) {
  const std::pair<AiErrorKind, const char*> cases[] = {
      {AiErrorKind::Provider, "Provider error: x"},
      {AiErrorKind::Network, "Network error: x"},
      {AiErrorKind::ImageProcessing, "Image processing error: x"},
      {AiErrorKind::Json, "JSON error: x"},
      {AiErrorKind::Io, "IO error: x"},
      {AiErrorKind::InvalidRequest, "Invalid request: x"},
      {AiErrorKind::ModelNotSupported, "Model not supported: x"},
      {AiErrorKind::TaskNotFound, "Task not found: x"},
      {AiErrorKind::TaskFailed, "Task failed: x"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ((AiError{kind, "x"}.display_text()), text);
}

TEST(NormalizeModelId, TakesTheTextAfterTheFirstSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"kie/nano-banana-2", "nano-banana-2"},
      {"a/b/c", "b/c"},
      {"nano-banana-2", "nano-banana-2"},
      {"kie/", ""},
      {"", ""},
      {"/x", "x"},
  };
  for (const auto& [id, model] : cases) EXPECT_EQ(normalize_model_id(id), model) << id;
}

// A client that only answers the registry's questions and counts supports_model calls.
class FakeProvider : public AiProvider {
 public:
  FakeProvider(std::string name, std::vector<std::string> models,
               std::function<bool(std::string_view)> accepts)
      : name_(std::move(name)), models_(std::move(models)), accepts_(std::move(accepts)) {}
  std::string_view name() const override { return name_; }
  bool supports_model(std::string_view model) const override {
    ++asked;
    return accepts_(model);
  }
  std::vector<std::string> list_models() const override { return models_; }
  AiResult<void> set_api_key(std::string) const override { return {}; }
  AiResult<std::string> generate(GenerateRequestDto) const override { return std::string("url"); }
  mutable std::atomic<int> asked{0};

 private:
  std::string name_;
  std::vector<std::string> models_;
  std::function<bool(std::string_view)> accepts_;
};

bool nano_banana(std::string_view id) {
  auto model = normalize_model_id(id);
  return model == "nano-banana-2" || model == "nano-banana-pro";
}

struct FourClients {
  std::shared_ptr<FakeProvider> ppio = std::make_shared<FakeProvider>(
      "ppio", std::vector<std::string>{"ppio/gemini-3.1-flash"}, [](std::string_view id) {
        return id == "ppio/gemini-3.1-flash" || id == "gemini-3.1-flash";
      });
  std::shared_ptr<FakeProvider> grsai = std::make_shared<FakeProvider>(
      "grsai", std::vector<std::string>{"grsai/nano-banana-2", "grsai/nano-banana-pro"},
      [](std::string_view id) { return id.starts_with("grsai/") || id == "nano-banana-2"; });
  std::shared_ptr<FakeProvider> kie = std::make_shared<FakeProvider>(
      "kie", std::vector<std::string>{"kie/nano-banana-2", "kie/nano-banana-pro"}, nano_banana);
  std::shared_ptr<FakeProvider> fal = std::make_shared<FakeProvider>(
      "fal",
      std::vector<std::string>{"fal/nano-banana-2", "fal/nano-banana-pro", "kie/nano-banana-2"},
      nano_banana);
  ProviderRegistry registry;
  FourClients() {
    for (const auto& p : {ppio, grsai, kie, fal}) registry.register_provider(p);
  }
};

TEST(ProviderRegistry, ResolvesByPrefixThenByAskingTheClients) {
  FourClients c;
  const std::pair<const char*, const AiProvider*> cases[] = {
      {"kie/nano-banana-pro", c.kie.get()},
      {"kie/abc", c.kie.get()},  // the prefix alone decides; kie reports the model itself
      {"ppio/anything", c.ppio.get()},
      {"grsai/x", c.grsai.get()},
      {"gemini-3.1-flash", c.ppio.get()},
      {"KIE/nano-banana-2", c.kie.get()},  // no such id: the scan, in registration order
      {"other/nano-banana-pro", c.kie.get()},
      {"abc", nullptr},
      {"", nullptr},
  };
  for (const auto& [model, expected] : cases)
    EXPECT_EQ(c.registry.resolve_provider_for_model(model).get(), expected) << model;
  c.ppio->asked = 0;
  c.kie->asked = 0;
  c.registry.resolve_provider_for_model("kie/nano-banana-2");
  EXPECT_EQ(c.ppio->asked + c.kie->asked, 0);
  EXPECT_EQ(c.registry.lookup_default_provider().get(), c.ppio.get());
  EXPECT_EQ(c.registry.find("kie").get(), c.kie.get());
  EXPECT_EQ(c.registry.find("KIE"), nullptr);
}

TEST(ProviderRegistry, ListsEveryModelOnceInByteOrder) {
  FourClients c;
  c.registry.register_provider(
      std::make_shared<FakeProvider>("zed", std::vector<std::string>{"Zed/x", "fal/nano-banana-2"},
                                     [](std::string_view) { return false; }));
  EXPECT_EQ(
      c.registry.list_all_models(),
      (std::vector<std::string>{"Zed/x", "fal/nano-banana-2", "fal/nano-banana-pro",
                                "grsai/nano-banana-2", "grsai/nano-banana-pro", "kie/nano-banana-2",
                                "kie/nano-banana-pro", "ppio/gemini-3.1-flash"}));
}

TEST(ProviderRegistry, RegistrationLogsReplacesAndKeepsTheFirstAsDefault) {
  std::vector<std::string> lines;
  log::ScopedCapture capture([&](log::Level, std::string_view target, std::string_view line) {
    if (target == "velmora_lib::ai") lines.emplace_back(line);
  });
  auto none = [](std::string_view) { return false; };
  auto first = std::make_shared<FakeProvider>("a", std::vector<std::string>{"a/1"}, none);
  auto second = std::make_shared<FakeProvider>("b", std::vector<std::string>{"b/1"}, none);
  auto replacement = std::make_shared<FakeProvider>("a", std::vector<std::string>{"a/2"}, none);
  ProviderRegistry registry;
  EXPECT_EQ(registry.lookup_default_provider(), nullptr);
  registry.register_provider(first);
  registry.register_provider(second);
  registry.register_provider(replacement);
  EXPECT_EQ(registry.lookup_default_provider().get(), replacement.get());
  EXPECT_EQ(registry.list_all_models(), (std::vector<std::string>{"a/2", "b/1"}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Registering AI provider: a"), std::string::npos);
}

TEST(ProviderRegistry, TheBuiltRegistryStartsWithPpio) {
  ProviderRegistry registry = init_provider_registry(ProviderSettings{});
  ASSERT_NE(registry.lookup_default_provider(), nullptr);
  EXPECT_EQ(registry.lookup_default_provider()->name(), "ppio");
  EXPECT_EQ(registry.resolve_provider_for_model("ppio/gemini-3.1-flash")->name(), "ppio");
  EXPECT_EQ(registry.resolve_provider_for_model("gemini-3.1-flash-edit")->name(), "ppio");
}

TEST(LazyProviderRegistry, IsBuiltOnceUnderConcurrentFirstUse) {
  std::atomic<int> built{0};
  LazyProviderRegistry lazy([&] {
    ++built;
    return ProviderSettings{};
  });
  std::vector<const ProviderRegistry*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &lazy.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(built, 1);
  for (const auto* r : seen) EXPECT_EQ(r, seen[0]);
}

TEST(ProviderSettings, OriginsAccepted) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:5000", true},
      {"https://api.example.com", true},
      {"http://[::1]:8080", true},
      {"http://localhost", true},
      {"http://127.0.0.1:5000/", false},
      {"http://h/v3", false},
      {"ftp://h", false},
      {"HTTP://h", false},
      {"http://", false},
      {"http://h:", false},
      {"http://h:0", false},
      {"http://h:65536", false},
      {"http://u:p@h", false},
      {"http://h?x", false},
      {"http://h#x", false},
      {" http://h", false},
      {"http://h x", false},
      {"http://[::1", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_plain_origin(text), ok) << text;
}

TEST(ProviderSettings, EnvironmentOverridesAValidOriginAndRefusesOthers) {
  std::vector<std::string> warnings;
  log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
    if (level == log::Level::Warn) warnings.emplace_back(line);
  });
  setenv("VELMORA_PPIO_BASE_URL", "http://127.0.0.1:5000", 1);
  setenv("VELMORA_FAL_BASE_URL", "http://user:secret@127.0.0.1:5000/", 1);
  ProviderSettings settings = ProviderSettings::from_environment();
  unsetenv("VELMORA_PPIO_BASE_URL");
  unsetenv("VELMORA_FAL_BASE_URL");

  EXPECT_EQ(settings.ppio_base_url, "http://127.0.0.1:5000");
  EXPECT_EQ(settings.fal_base_url, kDefaultFalBaseUrl);
  EXPECT_EQ(settings.kie_base_url, kDefaultKieBaseUrl);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("VELMORA_FAL_BASE_URL"), std::string::npos);
  EXPECT_EQ(warnings[0].find("secret"), std::string::npos);
  EXPECT_EQ(settings.http.limits.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(settings.http.limits.low_speed_time, std::chrono::seconds(120));
}

}  // namespace
}  // namespace velmora::providers
