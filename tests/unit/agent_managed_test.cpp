// Managed sessions: the request validators, the staging of turn images, and the start, turn and
// cancel commands against the stand-in agents.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/external_agent/managed/attachments.hpp"
#include "commands/external_agent/managed/validators.hpp"
#include "commands/external_agent/session/session.hpp"
#include "support/harness.hpp"
#include "util/base64.hpp"

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;

const std::string kPng = "\x89PNG\r\n\x1a\n-png-body";
const std::string kJpeg = "\xff\xd8\xff-jpeg-body";

TEST(AgentManaged, Validators) {
  using Text = std::optional<std::string>;
  const std::string prompt_limit(65536, 'p');
  struct Case {
    const char* what;
    std::expected<Text, ExternalAgentError> result;
    Text expected;  // nothing: refused with `message`
    std::string message;
  };
  auto prompt = [](std::string text) -> std::expected<Text, ExternalAgentError> {
    auto checked = validate_agent_prompt(text);
    if (!checked) return std::unexpected(checked.error());
    return *checked;
  };
  const std::string kPromptEmpty = "External Agent prompt cannot be empty.";
  const std::string kPromptLong = "External Agent prompt exceeds 64 KiB.";
  const std::string kModel = "External Agent model id has an invalid format.";
  const std::string kResume = "Provider session id has an invalid format.";
  const std::vector<Case> cases = {
      {"prompt at the limit after trimming", prompt(" \n" + prompt_limit + "\u3000"), prompt_limit,
       ""},
      {"prompt one byte over", prompt(prompt_limit + "p"), std::nullopt, kPromptLong},
      {"blank prompt", prompt(" \t\r\n\u00a0"), std::nullopt, kPromptEmpty},
      {"no model", validate_model_id(std::nullopt), std::nullopt, ""},
      {"model of 128 bytes", validate_model_id(std::string(128, 'm')), std::string(128, 'm'), ""},
      {"model of 129 bytes", validate_model_id(std::string(129, 'm')), std::nullopt, kModel},
      {"model with a tab", validate_model_id("gpt\t5"), std::nullopt, kModel},
      {"model with a C1 control", validate_model_id("gpt\u00855"), std::nullopt, kModel},
      {"blank model", validate_model_id("   "), std::nullopt, kModel},
      {"model trimmed", validate_model_id("  gpt-5 "), "gpt-5", ""},
      {"resume id with a dot", validate_provider_session_id("a.b"), std::nullopt, kResume},
      {"resume id with a blank inside", validate_provider_session_id("a b"), std::nullopt, kResume},
      {"empty resume id", validate_provider_session_id(""), std::nullopt, kResume},
      {"resume id trimmed", validate_provider_session_id(" abc "), "abc", ""},
      {"resume id of 256", validate_provider_session_id(std::string(256, '_')),
       std::string(256, '_'), ""},
      {"resume id of 257", validate_provider_session_id(std::string(257, '-')), std::nullopt,
       kResume},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      ASSERT_TRUE(c.result) << c.what << ": " << c.result.error().message;
      EXPECT_EQ(*c.result, c.expected) << c.what;
    } else {
      ASSERT_FALSE(c.result) << c.what;
      EXPECT_EQ(c.result.error().message, c.message) << c.what;
      EXPECT_EQ(c.result.error().code, AgentErrorCode::InvalidRequest) << c.what;
    }
  }

  struct Image {
    std::string bytes, mime;
    bool matches;
  };
  const std::vector<Image> images = {
      {kPng, "image/png", true},
      {kPng.substr(0, 7), "image/png", false},
      {kPng, "image/jpeg", false},
      {kJpeg, "image/jpg", false},
      {kJpeg, "image/JPEG", false},
      {"\xff\xd8\xff", "image/jpeg", true},
      {"GIF87a", "image/gif", true},
      {"GIF88a-----", "image/gif", false},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp", true},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "image/webp", false},
      {std::string("RIFF\x10\0\0\0WEB", 11), "image/webp", false},
  };
  for (const auto& image : images)
    EXPECT_EQ(image_matches_mime(image.bytes, image.mime), image.matches)
        << image.mime << " " << image.bytes.size();
}

// A session record with a temporary workspace, for the staging alone.
class StagingSession {
 public:
  StagingSession() {
    fs::create_directories(workspace());
    ExternalAgentSessionInit init;
    init.workspace.emplace(SessionWorkspace::Kind::Persistent, workspace());
    session_ = new_external_agent_session(std::move(init), "127.0.0.1:1", io_.get_executor());
  }
  fs::path workspace() const { return dir_.path() / "workspace"; }
  ExternalAgentSession& session() { return *session_; }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(workspace()))
      found.push_back(entry.path());
    return found;
  }

 private:
  test::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<ExternalAgentSession> session_;
};

ExternalAgentAttachment image(std::string bytes, std::string mime = "image/png",
                              std::string title = "frame", std::string reference = "ref_1") {
  return ExternalAgentAttachment{std::move(reference), std::move(title), std::move(mime),
                                 base64::encode(bytes)};
}

TEST(AgentManaged, StagingRefusesAndLeavesNothing) {
  StagingSession s;
  auto with_text = [](std::string base64) {
    ExternalAgentAttachment a = image(kPng);
    a.bytes_base64 = std::move(base64);
    return a;
  };
  struct Case {
    const char* what;
    std::vector<ExternalAgentAttachment> attachments;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The count is checked before any image: the ninth is not even readable.
      {"nine images", {9, image(kPng)}, "A turn can include at most 8 image attachments."},
      {"reference id with a dot",
       {image(kPng, "image/png", "t", "a.b")},
       "Attachment reference id has an invalid format."},
      {"reference id of 129",
       {image(kPng, "image/png", "t", std::string(129, 'r'))},
       "Attachment reference id has an invalid format."},
      {"title with a slash",
       {image(kPng), image(kPng, "image/png", "a/b")},
       "Attachment title has an invalid format."},
      {"title with a tab",
       {image(kPng, "image/png", "a\tb")},
       "Attachment title has an invalid format."},
      {"title of 257 bytes",
       {image(kPng, "image/png", std::string(257, 't'))},
       "Attachment title has an invalid format."},
      {"upper-case type",
       {image(kPng, "IMAGE/PNG")},
       "Only PNG, JPEG, WebP, and GIF image attachments are supported."},
      {"unpadded Base64", {with_text("iVBORw0KGgo")}, "Attachment bytes are not valid base64."},
      {"empty Base64", {with_text("")}, "An image attachment must contain 1 byte to 20 MiB."},
      {"Base64 text at its limit",
       {with_text(std::string(kAttachmentBase64Limit, 'A'))},
       "An image attachment exceeds 20 MiB."},
      {"PNG bytes declared JPEG",
       {image(kPng, "image/jpeg")},
       "Attachment bytes do not match the declared image MIME type."},
  };
  for (const auto& c : cases) {
    auto staged = stage_turn_attachments(s.session(), c.attachments);
    ASSERT_FALSE(staged) << c.what;
    EXPECT_EQ(staged.error().message, c.message) << c.what;
    EXPECT_EQ(staged.error().code, AgentErrorCode::InvalidRequest) << c.what;
    EXPECT_TRUE(s.entries().empty()) << c.what;
  }
  auto none = stage_turn_attachments(s.session(), {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(s.entries().empty());
}

TEST(AgentManaged, StagingWritesEachImageAndKeepsTheTotal) {
  StagingSession s;
  auto staged = stage_turn_attachments(
      s.session(), {image(kPng, " image/png ", "  Key frame "), image("GIF87a", "image/gif")});
  ASSERT_TRUE(staged) << staged.error().message;
  ASSERT_TRUE(*staged);
  const auto& folder = (*staged)->folder;
  EXPECT_EQ(folder.parent_path(), s.workspace());
  EXPECT_TRUE(folder.filename().string().starts_with("turn-"));
  EXPECT_EQ(folder.filename().string().size(), 11u);
  ASSERT_EQ((*staged)->items.size(), 2u);
  const auto& first = (*staged)->items[0];
  EXPECT_EQ(first.title, "Key frame");
  EXPECT_EQ(first.mime_type, " image/png ");
  EXPECT_EQ(first.path.parent_path(), folder);
  EXPECT_EQ(first.relative_path, folder.filename().string() + "/" + first.path.filename().string());
  std::string name = first.path.filename().string();
  EXPECT_EQ(name.size(), std::string("asset-.png").size() + 32) << name;
  EXPECT_TRUE(name.starts_with("asset-") && name.ends_with(".png")) << name;
  std::ifstream in(first.path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), kPng);
  EXPECT_TRUE((*staged)->items[1].path.string().ends_with(".gif"));

  // Three images of 20 MiB pass the total; a fourth passes every check of its own and fails
  // the turn, and the three files already written go with the folder.
  std::string big = kPng + std::string(kAttachmentMaxBytes - kPng.size(), '\0');
  std::vector<ExternalAgentAttachment> heavy(3, image(big));
  auto three = stage_turn_attachments(s.session(), heavy);
  ASSERT_TRUE(three) << three.error().message;
  fs::remove_all((*three)->folder);
  heavy.push_back(heavy.back());
  big.clear();
  fs::remove_all(folder);
  auto four = stage_turn_attachments(s.session(), heavy);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message, "Turn attachments exceed the 64 MiB total limit.");
  EXPECT_TRUE(s.entries().empty());
}

}  // namespace
}  // namespace velmora::agent
