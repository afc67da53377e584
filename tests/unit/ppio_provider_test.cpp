// The ppio client against the loopback mock: endpoints, bodies, reference images and the reading
// of every reply.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "providers/ppio/ppio_provider.hpp"
#include "providers/reference_image.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"
#include "util/base64.hpp"

namespace velmora::providers::ppio {
namespace {

using test::MockHttpServer;
using test::MockReply;

constexpr const char* kTextToImage = "/v3/gemini-3.1-flash-image-text-to-image";
constexpr const char* kEdit = "/v3/gemini-3.1-flash-image-edit";

// Builds a request with prompt "p", size 1K and ratio 1:1, values that the expected bodies and log
// lines below repeat. Leaving out refs gives an absent list, which is not the same input as an
// empty one.
GenerateRequestDto request(std::string model,
                           std::optional<std::vector<std::string>> refs = std::nullopt) {
  return {"p", std::move(model), "1K", "1:1", std::move(refs), std::nullopt};
}

// The temporary stream is flushed and closed at the end of the statement, so a test can read the
// file back straight away.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class PpioTest : public ::testing::Test {
 protected:
  // Runs before each test. The key has to be set here because generate() refuses to run without
  // one, and the base URL points the client at this test's own mock.
  void SetUp() override {
    ProviderSettings settings;
    settings.ppio_base_url = mock.origin();
    provider = new_ppio_provider(settings);
    ASSERT_TRUE(provider->set_api_key("K"));
  }
  // Queues the same reply on both endpoints, so a call gets an answer whichever mode the provider
  // picks. Tests that care about the mode check the recorded path instead.
  void reply(MockReply r) {
    mock.enqueue("POST", kTextToImage, r);
    mock.enqueue("POST", kEdit, r);
  }

  MockHttpServer mock;
  test::TempDir dir;
  std::shared_ptr<const AiProvider> provider;
};

TEST_F(PpioTest, EditModeSendsTheUsableReferencesInOrder) {
  reply(MockReply::json(200, Json{{"image_urls", {"https://r/1.png"}}}));
  write_file(dir.path() / "a b.png", "PNGDATA");
  // The file on disk has a space in its name while the URL has %20, so it is found only if the URL
  // is decoded.
  const std::string file_url = "file://" + (dir.path() / "a%20b.png").string();
  // Of the six references two survive: the base64 data URL and the file URL. The web URL, the
  // missing file, the data URL without a base64 marker and the empty string are dropped without
  // failing the call.
  auto url = provider->generate(request(
      "ppio/gemini-3.1-flash",
      std::vector<std::string>{"https://example.com/x.png",
                               "  data:image/png;base64,!!not-base64  ", file_url,
                               (dir.path() / "missing.png").string(), "data:image/png,QUJD", ""}));
  ASSERT_TRUE(url) << url.error().display_text();
  EXPECT_EQ(*url, "https://r/1.png");

  auto seen = mock.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kEdit);
  // Compared as exact text, so key order counts. The data URL's payload is passed on trimmed but
  // not checked as base64, while the file's bytes are encoded here.
  EXPECT_EQ(seen[0].body, R"({"aspect_ratio":"1:1","image_base64s":["!!not-base64",")" +
                              base64::encode(std::string_view("PNGDATA")) +
                              R"("],"output_format":"image/png","prompt":"p","size":"1K"})");
}

// Neither a model name ending in "-edit" nor an empty reference list selects the edit endpoint.
TEST_F(PpioTest, OnlyReferenceImagesDecideTheMode) {
  reply(MockReply::json(200, Json{{"image_urls", {"u"}}}));
  ASSERT_TRUE(provider->generate(request("gemini-3.1-flash-edit")));
  ASSERT_TRUE(provider->generate(request("gemini-3.1-flash", std::vector<std::string>{})));
  for (const auto& r : mock.requests()) EXPECT_EQ(r.path, kTextToImage);
}

TEST_F(PpioTest, RequestsThatNeverReachTheService) {
  struct Case {
    GenerateRequestDto request;
    const char* error;
  };
  // Model names match by letter case, and the error repeats the name as given. When references are
  // present but all are web URLs, the call fails instead of falling back to text-to-image.
  const Case cases[] = {
      {request("GEMINI-3.1-FLASH"), "Model not supported: GEMINI-3.1-FLASH"},
      {request("abc"), "Model not supported: abc"},
      {request("ppio/gemini-3.1-flash",
               std::vector<std::string>{"https://a/1.png", "http://b/2.png"}),
       "Invalid request: Reference images are present but no valid base64 payload was found"},
  };
  for (const auto& c : cases) {
    auto result = provider->generate(c.request);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().display_text(), c.error);
  }
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST_F(PpioTest, ReadsEveryReply) {
  struct Case {
    MockReply reply;
    const char* result;  // the URL, or the error's display text
  };
  // Error statuses carry the body text, and an empty body still leaves the trailing ": ". With
  // status 200, a missing field and a null one are decoding errors, while an empty array decodes
  // and then fails for having no URL.
  const Case cases[] = {
      {MockReply::json(200, Json{{"image_urls", {"https://r/a.png", "https://r/b.png"}}, {"x", 1}}),
       "https://r/a.png"},
      {MockReply::text(401, "bad key"), "Provider error: API error 401 Unauthorized: bad key"},
      {MockReply::text(500, ""), "Provider error: API error 500 Internal Server Error: "},
      {MockReply::text(599, "odd"), "Provider error: API error 599 <unknown status code>: odd"},
      {MockReply::json(200, Json{{"other", 1}}),
       "Network error: error decoding response body: missing field `image_urls`"},
      {MockReply::json(200, Json{{"image_urls", nullptr}}),
       "Network error: error decoding response body: invalid type: null, expected a sequence"},
      {MockReply::json(200, Json{{"image_urls", Json::array()}}),
       "Provider error: No image URL in response"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so that only this case's reply can answer.
    mock.reset();
    reply(c.reply);
    auto result = provider->generate(request("ppio/gemini-3.1-flash"));
    EXPECT_EQ(result ? *result : result.error().display_text(), c.result);
  }
  mock.reset();
  reply(MockReply::text(200, "<html>"));
  auto not_json = provider->generate(request("ppio/gemini-3.1-flash"));
  ASSERT_FALSE(not_json);
  // Only the prefix is compared, which keeps the JSON parser's own wording out of the test.
  EXPECT_TRUE(
      not_json.error().display_text().starts_with("Network error: error decoding response body: "))
      << not_json.error().display_text();
}

TEST_F(PpioTest, LogsAtMostTheFirstHundredCharactersOfThePrompt) {
  reply(MockReply::json(200, Json{{"image_urls", {"u"}}}));
  std::vector<std::string> lines;
  // The capture must be alive while generate() runs. Lines from other targets are ignored so that
  // they don't upset the count below, and each view is copied into a string.
  log::ScopedCapture capture([&](log::Level, std::string_view target, std::string_view line) {
    if (target == "velmora_lib::ai::providers::ppio") lines.emplace_back(line);
  });
  std::string prompt;
  for (int i = 0; i < 150; ++i) prompt += "\xC3\xA9";  // two bytes per character
  auto r = request("ppio/gemini-3.1-flash");
  r.prompt = prompt;
  ASSERT_TRUE(provider->generate(r));

  // The body carries the whole prompt as raw UTF-8; only the log line is shortened.
  EXPECT_NE(mock.requests().at(0).body.find(prompt), std::string::npos);
  ASSERT_EQ(lines.size(), 3u);
  // 100 characters of two bytes each are 200 bytes. Cutting at 100 bytes would leave just 50
  // characters and fail the comparison.
  const std::string logged_prompt = prompt.substr(0, 200);
  EXPECT_TRUE(
      lines[0].ends_with("[PPIO Request] model: ppio/gemini-3.1-flash, mode: generate, size: 1K, "
                         "aspect_ratio: 1:1, prompt: " +
                         logged_prompt))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[PPIO API] URL: " + mock.origin() + kTextToImage));
  EXPECT_TRUE(lines[2].ends_with("Generated image: u"));
}

// set_api_key() accepts a key with a line break, and the failure comes from generate() as a
// network error before anything is sent.
TEST_F(PpioTest, AKeyThatIsNotAHeaderValueFailsWithoutShowingIt) {
  ASSERT_TRUE(provider->set_api_key("SECRET\r\nX-Injected: 1"));
  auto result = provider->generate(request("ppio/gemini-3.1-flash"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AiErrorKind::Network);
  EXPECT_EQ(result.error().display_text().find("SECRET"), std::string::npos);
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST(PpioProvider, DescribesItselfAndHasNoResumableOperations) {
  auto provider = new_ppio_provider(ProviderSettings{});
  EXPECT_EQ(provider->name(), "ppio");
  EXPECT_EQ(provider->list_models(), std::vector<std::string>{"ppio/gemini-3.1-flash"});
  // More names are supported than list_models() reports: the bare names work too, but the "-edit"
  // name is refused with the "ppio/" prefix.
  for (const char* id : {"ppio/gemini-3.1-flash", "gemini-3.1-flash", "gemini-3.1-flash-edit"})
    EXPECT_TRUE(provider->supports_model(id)) << id;
  for (const char* id : {"ppio/gemini-3.1-flash-edit", "Gemini-3.1-flash", "kie/nano-banana-2", ""})
    EXPECT_FALSE(provider->supports_model(id)) << id;
  EXPECT_FALSE(provider->supports_resumable());
  EXPECT_EQ(provider->submit_resumable(request("ppio/gemini-3.1-flash")).error().display_text(),
            "Provider error: Provider 'ppio' does not support resumable task submission");
  EXPECT_EQ(provider->poll_resumable({"t", std::nullopt}).error().display_text(),
            "Provider error: Provider 'ppio' does not support resumable task polling");
  // This provider never had a key set, so a supported model still fails.
  EXPECT_EQ(provider->generate(request("ppio/gemini-3.1-flash")).error().display_text(),
            "Invalid request: API key not set");
}

TEST(ReferenceImage, PathsOfFileUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"file:///home/u/a%20b.png", "/home/u/a b.png"},
      {"file://file:///C:/images/a.png", "C:/images/a.png"},
      {"/tmp/a%20b.png", "/tmp/a%20b.png"},  // plain paths are not decoded
      {"https://h/x.png", "https://h/x.png"},
      // The scheme is matched with its letter case: other cases name a path as written.
      {"FILE:///tmp/a%20b.png", "FILE:///tmp/a%20b.png"},
      {"file://FILE:///tmp/a%20b.png", "FILE:///tmp/a b.png"},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(local_reference_path(text), path) << text;
}

TEST(ReferenceImage, ReadsOnlyRegularFilesUpToTheLimit) {
  test::TempDir dir;
  const auto small = dir.path() / "small.png";
  write_file(small, "abc");
  EXPECT_EQ(read_reference_file(small.string()), "abc");

  // Opening a fifo for reading normally blocks until a writer appears, and none does here, so the
  // reader must refuse it without waiting.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = dir.path() / "big.png";
  write_file(big, "");
  // Resizing sets the length without writing the content out. One byte over the limit is refused,
  // while a file of exactly the limit is read in full.
  std::filesystem::resize_file(big, kMaxImageFileBytes + 1);
  const auto at_limit = dir.path() / "limit.png";
  write_file(at_limit, "");
  std::filesystem::resize_file(at_limit, kMaxImageFileBytes);
  EXPECT_EQ(read_reference_file(at_limit.string())->size(), kMaxImageFileBytes);

  // "/dev/zero" has no end, so reading until end of file would never finish. The last path needs
  // the explicit length 2 to keep its NUL; cut at that byte, it would name small.png, which
  // exists.
  const std::pair<std::filesystem::path, std::string> refused[] = {
      {dir.path(), "Is a directory (os error 21)"},
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {big, "larger than the limit of 536870912 bytes"},
      {dir.path() / "missing.png", "No such file or directory (os error 2)"},
      {small / "x", "Not a directory (os error 20)"},
      {small.string() + std::string("\0x", 2), "file name contained an unexpected NUL byte"},
  };
  for (const auto& [path, reason] : refused) {
    auto read = read_reference_file(path.string());
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), "failed to read path \"" + path.string() + "\": " + reason);
  }
  // The ppio wrapper turns a read failure into an empty result and drops the reason.
  EXPECT_EQ(read_ppio_reference_image(fifo.string()), std::nullopt);
}

}  // namespace
}  // namespace velmora::providers::ppio
