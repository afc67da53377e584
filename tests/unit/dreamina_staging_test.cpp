// Staging of reference media for the Dreamina tool: the lenient Base64, the extension rule, the
// staging folder and the files written.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "commands/dreamina/reference_staging.hpp"
#include "support/child_process.hpp"
#include "support/harness.hpp"
#include "support/scoped_env.hpp"
#include "util/base64.hpp"

namespace velmora::dreamina {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DreaminaStaging, LenientBase64) {
  struct Case {
    const char* text;
    std::variant<std::string, const char*> expected;  // bytes, or the error text
  } cases[] = {
      {"QUJD", std::string("ABC")},
      {"QUI", std::string("AB")},
      {"QQ", std::string("A")},
      {"Q", std::string()},
      {"", std::string()},
      {"QU\r\n J\tD\xe3\x80\x80", std::string("ABC")},  // ideographic space too
      {"QQ==x!-", std::string("A")},                    // everything after "=" is ignored
      {"a-b", "unexpected byte 0x2d"},
      {"a_b", "unexpected byte 0x5f"},
      {"%41", "unexpected byte 0x25"},
      {"\xe4\xb8\xad", "unexpected byte 0xe4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_base64_standard(c.text);
    if (auto* bytes = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, *bytes);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), std::get<const char*>(c.expected));
    }
  }
}

TEST(DreaminaStaging, FolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home, appdata, local, profile;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/x", "/h", "/a", {}, {}, "/x/velmora/dreamina-staging"},
      {"rel", "/h", {}, {}, {}, "/h/.local/share/velmora/dreamina-staging"},
      {{}, "", "/a", {}, {}, "/a/velmora/dreamina-staging"},
      {{}, {}, "", "/l", {}, "/l/velmora/dreamina-staging"},
      {{}, {}, {}, {}, "/u", "/u/AppData/Local/velmora/dreamina-staging"},
      {{}, {}, {}, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", c.xdg).set("HOME", c.home).set("APPDATA", c.appdata);
    env.set("LOCALAPPDATA", c.local).set("USERPROFILE", c.profile);
    EXPECT_EQ(dreamina_staging_dir(), c.expected);
  }
}

class StagingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", dir_.path().string());
    staging_ = dir_.path() / "velmora/dreamina-staging";
  }
  test::TempDir dir_;
  test::ScopedEnv env_;
  fs::path staging_;
};

TEST_F(StagingFolder, WritesTheBytesUnderTheExtensionRule) {
  struct Case {
    std::optional<std::string> extension;
    const char* expected;
  } cases[] = {
      {".MP4", "MP4"}, {"tar.gz", "targz"}, {"mpeg4video", "mpeg4vid"}, {"视频", "bin"},
      {"...", "bin"},  {"", "bin"},         {std::nullopt, "bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto path = dreamina_stage_reference_media("data:x,QUJD", c.extension);
    ASSERT_TRUE(path.has_value()) << path.error().value;
    fs::path staged = path->get<std::string>();
    EXPECT_EQ(staged.parent_path(), staging_);
    EXPECT_TRUE(staged.filename().string().starts_with("ref-"));
    EXPECT_EQ(staged.extension(), std::string(".") + c.expected);
    EXPECT_EQ(read_file(staged), "ABC");
  }
  // The image command always writes ".png"; a data URL ending at its comma stages an empty file.
  auto image = dreamina_stage_reference_image("data:image/jpeg;base64,");
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(fs::path(image->get<std::string>()).extension(), ".png");
  EXPECT_EQ(fs::file_size(image->get<std::string>()), 0u);
}

TEST_F(StagingFolder, RefusalsAndFailures) {
  struct Case {
    const char* data_url;
    const char* error;
  } cases[] = {
      {"", "not a data URL"},
      {"DATA:x,QUJD", "not a data URL"},
      {"data:QUJD", "invalid data URL"},
      {"data:,a-b", "base64 decode failed: unexpected byte 0x2d"},
      {"data:text/plain,%41", "base64 decode failed: unexpected byte 0x25"},
  };
  for (const auto& c : cases) {
    auto r = dreamina_stage_reference_media(c.data_url, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, c.error);
  }
  EXPECT_FALSE(fs::exists(staging_));  // nothing created before decoding succeeded

  // A file in place of the staging folder.
  fs::create_directories(staging_.parent_path());
  std::ofstream(staging_) << "x";
  auto r = dreamina_stage_reference_image("data:,QUJD");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().value.get<std::string>().starts_with("mkdir failed: ")) << r.error().value;

  test::ScopedEnv none;
  for (const char* name : {"XDG_DATA_HOME", "HOME", "APPDATA", "LOCALAPPDATA", "USERPROFILE"})
    none.set(name, std::nullopt);
  EXPECT_EQ(dreamina_stage_reference_image("data:,QUJD").error().value, "HOME not set");
  EXPECT_EQ(dreamina_stage_reference_image("data:,-").error().value,
            "base64 decode failed: unexpected byte 0x2d");
}

// A link in the place of the staging folder, or of the "velmora" folder above it, is refused:
// nothing is staged in the folder it names.
TEST_F(StagingFolder, ALinkInPlaceOfTheFolderIsRefused) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  for (const fs::path& linked : {staging_, staging_.parent_path()}) {
    SCOPED_TRACE(linked);
    fs::remove_all(dir_.path() / "velmora");
    fs::create_directories(linked.parent_path());
    fs::create_directory_symlink(elsewhere, linked);
    auto r = dreamina_stage_reference_image("data:,QUJD");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value,
              "mkdir failed: " + linked.string() + " is a symbolic link, which is not followed");
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// A staging that ends in the middle of its write (here by SIGXFSZ, as the file passes the size
// limit of its process) leaves no staged file: the name shows whole files only.
TEST_F(StagingFolder, AStagingEndedWhileItWritesLeavesNoStagedFile) {
  ASSERT_TRUE(dreamina_stage_reference_image("data:,QUJD"));
  auto child = test::run_in_child([] {
    struct rlimit none = {0, 0}, four = {4, 4};
    ::setrlimit(RLIMIT_CORE, &none);
    ::setrlimit(RLIMIT_FSIZE, &four);
    auto r = dreamina_stage_reference_media("data:," + base64::encode(std::string(64, 'x')), "bin");
    return r ? 0 : 1;
  });
  EXPECT_EQ(child.exit_code, -1) << "the staging was not ended by the signal";
  std::vector<std::string> staged;
  for (const auto& entry : fs::directory_iterator(staging_)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(".")) staged.push_back(name);
  }
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].ends_with(".png")) << staged[0];
}

// Stagings in the same millisecond never share a file: each caller's path holds its own bytes.
TEST_F(StagingFolder, ParallelStagingsGetDistinctFiles) {
  constexpr int kCallers = 20;
  std::vector<std::string> paths(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto b64 = base64::encode("caller " + std::to_string(100 + i));
      auto r = dreamina_stage_reference_media("data:x;base64," + b64, "bin");
      if (r) paths[i] = r->get<std::string>();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCallers));
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_FALSE(paths[i].empty());
    EXPECT_EQ(read_file(paths[i]), "caller " + std::to_string(100 + i));
  }
}

}  // namespace
}  // namespace velmora::dreamina
