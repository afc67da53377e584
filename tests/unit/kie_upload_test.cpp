// The kie reference upload against the loopback mock: which references are kept, how local ones
// are read and sent as multipart forms, and how the upload reply is read.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "providers/kie/kie_upload.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"
#include "support/provider_support.hpp"
#include "util/limits.hpp"

namespace velmora::providers::kie {
namespace {

using test::MockHttpServer;
using test::MockReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the reference upload end to end against a local server, then two of its helpers on their
// own. A fixture test queues the reply first, calls upload, and compares the returned URLs or
// error with what the mock recorded; the reply has to be queued first because the request is made
// inside that call. GoogleTest builds a new fixture for each test, so recorded requests and
// temporary files do not carry over. The later tests call the source reader and the URL extractor
// directly, where long tables of inputs need no server.
constexpr std::string_view kUpload = "/api/file-stream-upload";

class KieUpload : public ::testing::Test {
 protected:
  // Fixes the key to "K", which the multipart test expects back as "Bearer K", and points the
  // upload at the mock's origin.
  AiResult<std::vector<std::string>> upload(std::string_view model,
                                            const std::vector<std::string>& references) {
    return kie_upload_reference_image(client_, mock_.origin(), "K", model, references);
  }
  void reply(MockReply r) { mock_.enqueue("POST", std::string(kUpload), std::move(r)); }

  MockHttpServer mock_;
  http::Client client_;
  test::TempDir dir_;
};

TEST_F(KieUpload, KeepsTheFirstReferencesUpToTheModelsLimit) {
  struct Case {
    std::string_view model;
    std::size_t given, kept;
  };
  // The name "other" shows that a model without an entry of its own here still gets a limit of 14:
  // 15 given, 14 kept. The last case stays under its limit, so all 3 come back.
  for (auto c : {Case{"nano-banana-pro", 10, 8}, Case{"nano-banana-2", 20, 14},
                 Case{"other", 15, 14}, Case{"nano-banana-pro", 3, 3}}) {
    std::vector<std::string> references;
    // Numbered URLs make a wrong choice or a changed order visible, not just a wrong count.
    for (std::size_t i = 0; i < c.given; ++i)
      references.push_back(fmt::format("https://h/{}.png", i));
    auto urls = upload(c.model, references);
    ASSERT_TRUE(urls) << urls.error().display_text();
    // kept must not exceed given in the table, or this range would run past the end of references.
    std::vector<std::string> expected(references.begin(), references.begin() + c.kept);
    EXPECT_EQ(*urls, expected) << c.model << " " << c.given;
  }
  // Web URLs pass through without any request.
  EXPECT_EQ(mock_.request_count(), 0u);
}

TEST_F(KieUpload, LocalFileBecomesAMultipartUploadAtItsPosition) {
  // Both lengths are spelled out because the second literal starts with a NUL: without the 3 it
  // would be an empty string. The image is 11 bytes, so the body comparison below also proves that
  // a NUL does not end the file data early.
  std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\1\2", 3);
  std::string path = test::write_file(dir_.path() / "a.png", image);
  // A blank URL at an earlier pointer is passed over for the next one.
  reply(MockReply::json(
      200,
      Json::parse(R"({"success":true,"code":200,"data":{"url":"  "},"url":"https://h/f.png"})")));

  // The web URL comes first so that the local file sits at position 2, which the generated file
  // name must show.
  auto urls = upload("nano-banana-2", {"https://h/first.png", path});
  ASSERT_TRUE(urls) << urls.error().display_text();
  EXPECT_THAT(*urls, ElementsAre("https://h/first.png", "https://h/f.png"));

  auto requests = mock_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, kUpload);
  EXPECT_EQ(sent.header("authorization"), "Bearer K");
  EXPECT_THAT(sent.header("content-type").value_or(""),
              StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(sent.parts.size(), 3u);
  const auto& file = sent.parts[0];
  EXPECT_EQ(file.name, "file");
  ASSERT_TRUE(file.filename);
  // The number after "ref-" is the one-based place in the whole list, not a count of uploads: this
  // is the first upload, yet it is named ref-2. The 36 characters of hex digits and hyphens vary,
  // so just their shape is checked.
  EXPECT_TRUE(std::regex_match(*file.filename, std::regex(R"(^ref-2-[0-9a-f-]{36}\.png$)")))
      << *file.filename;
  EXPECT_EQ(file.content_type, std::nullopt);
  EXPECT_EQ(file.data, image);
  EXPECT_EQ(sent.parts[1].name, "uploadPath");
  EXPECT_EQ(sent.parts[1].data, "images/velmora");
  EXPECT_EQ(sent.parts[2].name, "fileName");
  // The fileName field has to repeat the generated name of the file part, so the two are compared
  // with each other.
  EXPECT_EQ(sent.parts[2].data, *file.filename);
  EXPECT_EQ(sent.parts[2].filename, std::nullopt);
}

TEST_F(KieUpload, ReadsTheUploadReply) {
  struct Case {
    MockReply reply;
    std::string expected;  // the URL, or the error's display text
  };
  // Codes 399 and 2500.5 are accepted while 400 is rejected, so a code above 400 is not by itself
  // a refusal. "success": false rejects even when a URL is present, and a msg that is not a string
  // gives the generic text. Of two usable links in data, downloadUrl wins over fileUrl. The raw
  // response is printed with sorted keys: z is sent first but appears after data.
  const Case cases[] = {
      {MockReply::json(
           200, Json::parse(R"({"success":true,"code":200,"data":{"fileUrl":"https://x/a"}})")),
       "https://x/a"},
      {MockReply::json(
           200,
           Json::parse(
               R"({"code":399,"data":{"downloadUrl":"https://x/b","fileUrl":"https://x/c"}})")),
       "https://x/b"},
      {MockReply::json(200, Json::parse(R"({"code":2500.5,"data":"https://x/d"})")), "https://x/d"},
      {MockReply::json(200, Json::parse(R"({"code":400,"msg":"bad"})")),
       "Provider error: KIE file upload rejected: bad"},
      {MockReply::json(200, Json::parse(R"({"success":false,"msg":7,"url":"https://x/e"})")),
       "Provider error: KIE file upload rejected: unknown upload error"},
      {MockReply::json(200, Json::parse(R"({"z":1,"data":{"url":5}})")),
       R"(Provider error: KIE file upload missing fileUrl, raw response: {"data":{"url":5},"z":1})"},
      {MockReply::json(200, Json::parse(R"({"data":{"fileUrl":"ftp://x/f"}})")),
       R"(Provider error: KIE upload returned non-http URL: ftp://x/f, raw response: {"data":{"fileUrl":"ftp://x/f"}})"},
      {MockReply::text(413, "too big"),
       "Provider error: KIE file upload failed 413 Payload Too Large: too big"},
  };
  std::string path = test::write_file(dir_.path() / "a.png", "img");
  for (const auto& c : cases) {
    mock_.reset();
    reply(c.reply);
    auto urls = upload("nano-banana-2", {path});
    // The table holds URLs and error texts in one column, so a success where an error was expected
    // fails here as a plain mismatch.
    EXPECT_EQ(urls ? urls->at(0) : urls.error().display_text(), c.expected) << c.reply.body;
  }

  mock_.reset();
  reply(MockReply::text(200, "not json"));
  auto urls = upload("nano-banana-2", {path});
  ASSERT_FALSE(urls);
  // The text between this start and the raw body is left open.
  EXPECT_THAT(urls.error().display_text(),
              StartsWith("Provider error: KIE file upload invalid JSON response: "));
  EXPECT_THAT(urls.error().display_text(), HasSubstr("; raw=not json"));
}

TEST_F(KieUpload, FailedReadEndsTheStepAfterEarlierUploads) {
  std::string first = test::write_file(dir_.path() / "a.png", "one");
  reply(MockReply::json(200, Json::parse(R"({"data":{"fileUrl":"https://x/1"}})")));
  std::string missing = (dir_.path() / "missing.png").string();

  // The third reference is readable, so a count of one request shows two things: the first file
  // was sent before the second was read, and nothing was tried after the failure.
  auto urls = upload("nano-banana-2", {first, missing, first});
  ASSERT_FALSE(urls);
  EXPECT_EQ(urls.error().kind, AiErrorKind::InvalidRequest);
  EXPECT_EQ(urls.error().detail,
            fmt::format("Failed to read reference image for KIE upload: failed to read path "
                        "\"{}\": No such file or directory (os error 2); source={}",
                        missing, missing));
  EXPECT_EQ(mock_.request_count(), 1u);
}

TEST_F(KieUpload, OnlyRegularFilesWithinTheSizeLimitAreRead) {
  std::string fifo = (dir_.path() / "pipe.png").string();
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a reader that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string large = (dir_.path() / "large.png").string();
  test::write_file(large, "");
  // One byte past the limit is the smallest size that must be refused.
  ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kMaxImageFileBytes) + 1), 0);  // sparse

  for (const auto& refused : {fifo, large, dir_.path().string()}) {
    auto urls = upload("nano-banana-2", {refused});
    ASSERT_FALSE(urls) << refused;
    EXPECT_EQ(urls.error().kind, AiErrorKind::InvalidRequest);
    EXPECT_THAT(urls.error().detail,
                StartsWith("Failed to read reference image for KIE upload: failed to read path \"" +
                           refused + "\": "));
  }
  EXPECT_EQ(mock_.request_count(), 0u);
}

TEST(KieLocalSource, ReadsDataUrlsBase64FileUrlsAndPaths) {
  test::TempDir dir;
  std::string spaced = test::write_file(dir.path() / "a b.png", "spaced");
  std::string base64_300(300, 'A');
  std::string base64_200(200, 'A');
  struct Case {
    std::string source;
    std::string expected;  // the bytes, or "error: <text>"
  };
  // Bare base64 depends on length and alphabet. 300 letters decode to 300 / 4 * 3 = 225 zero
  // bytes, but 200 are taken as a path. A "-" at the end also makes 300 characters a path, too
  // long for a file name, while a misplaced "=" still counts as base64 and fails on its padding. A
  // data URL with an empty payload or without the base64 marker falls through to a path. The file
  // scheme may appear twice, and its percent escapes are decoded.
  const Case cases[] = {
      {"   ", "error: source is empty"},
      {" data:image/png;base64,QUJD ", "ABC"},
      {"data:image/png;base64,QUJ",
       "error: invalid data-url base64 payload: Invalid input length."},
      {"data:image/png;base64,QQ", "error: invalid data-url base64 payload: Invalid input length."},
      {"data:image/png;base64,",
       "error: failed to read path \"data:image/png;base64,\": No such "
       "file or directory (os error 2)"},
      {"data:text/plain,QUJD",
       "error: failed to read path \"data:text/plain,QUJD\": No such file "
       "or directory (os error 2)"},
      {base64_300, std::string(225, '\0')},
      {base64_200,
       "error: failed to read path \"" + base64_200 + "\": No such file or directory (os error 2)"},
      {std::string(299, 'A') + "-", "error: failed to read path \"" + std::string(299, 'A') +
                                        "-\": File name too long (os error 36)"},
      {std::string(296, 'A') + "=A==", "error: invalid base64 payload: Invalid padding"},
      {"asset://localhost/x.png",
       "error: unsupported local protocol source: asset://localhost/x.png"},
      {" app://localhost/x.png", "error: unsupported local protocol source: app://localhost/x.png"},
      {"file://" + dir.path().string() + "/a%20b.png", "spaced"},
      {"file://file://" + dir.path().string() + "/a%20b.png", "spaced"},
      {spaced, "spaced"},
      // A decoded NUL must not cut the path short to the readable "a b.png".
      {"file://" + dir.path().string() + "/a%20b.png%00.txt",
       "error: failed to read path \"" + spaced + std::string(1, '\0') +
           ".txt\": file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto bytes = read_local_image_source(c.source);
    EXPECT_EQ(bytes ? *bytes : "error: " + bytes.error(), c.expected) << c.source;
  }
}

// The test for a web URL sees the reference untrimmed, so the leading space sends it to the file
// reader, which trims it. Hence the quoted path has no space while the text after "source=" keeps
// it.
TEST(KieLocalSource, UntrimmedWebUrlIsTakenAsAPath) {
  MockHttpServer mock;
  http::Client client;
  auto urls =
      kie_upload_reference_image(client, mock.origin(), "K", "nano-banana-2", {" https://h/a.png"});
  ASSERT_FALSE(urls);
  EXPECT_EQ(urls.error().detail,
            "Failed to read reference image for KIE upload: failed to read path "
            "\"https://h/a.png\": No such file or directory (os error 2); source= https://h/a.png");
  EXPECT_EQ(mock.request_count(), 0u);
}

TEST(KieUploadUrl, TriesThePointersInOrder) {
  struct Case {
    const char* reply;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {R"({"data":{"downloadUrl":" ","fileUrl":"https://a"},"url":"https://b"})", "https://a"},
      {R"({"data":{"file_url":null,"download_url":"https://c"}})", "https://c"},
      {R"({"data":{"url":" https://d "}})", " https://d "},
      {R"({"fileUrl":7,"downloadUrl":"https://e"})", "https://e"},
      {R"({"data":"https://f"})", "https://f"},
      {R"({"data":{"url":""},"download_url":"\t"})", std::nullopt},
      {R"(["https://g"])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_upload_url(Json::parse(c.reply)), c.url) << c.reply;
}

}  // namespace
}  // namespace velmora::providers::kie
