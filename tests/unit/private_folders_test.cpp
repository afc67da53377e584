// What the application creates in its own per-user folders is private whatever the umask: the
// folder helper itself, and the media files that commands write there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/image/media/friendly_names.hpp"
#include "commands/project_state/project_db.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "util/atomic_file.hpp"
#include "util/named_file.hpp"
#include "util/private_folders.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A umask that takes nothing away, so that only the modes the code asks for remain.
class PermissiveUmask : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old value returned here is kept and put back
  // after each test.
  void SetUp() override { saved_ = ::umask(0); }
  void TearDown() override { ::umask(saved_); }

 private:
  mode_t saved_ = 0;
};

// Uses lstat, so a symbolic link is judged itself, not its target. The mask drops the file type
// bits, and a path that cannot be read gives 0, which fails each comparison with 0600 or 0700.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The loop variable is unsigned so that bytes from 0x80 up stay positive: the first byte of a PNG,
// 0x89, becomes 137 and not -119.
Json bytes_json(const std::string& bytes) {
  Json array = Json::array();
  for (unsigned char c : bytes) array.push_back(c);
  return array;
}

using PrivateFolders = PermissiveUmask;

TEST_F(PrivateFolders, MadeFoldersAreOwnerOnlyAndExistingOnesKeepTheirMode) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path deep = dir.path() / "a" / "b" / "c";
  // Joining an empty path adds a trailing slash, so the last component is empty; the call must
  // still succeed. It returns an error code, false on success.
  ASSERT_FALSE(make_private_directories(deep / ""));
  for (const fs::path& made : {dir.path() / "a", dir.path() / "a" / "b", deep})
    EXPECT_EQ(mode_of(made), 0700u) << made;
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  ::chmod((dir.path() / "a").c_str(), 0750);
  // The second call finds the whole chain present, with "a" loosened to 0750, and must neither
  // fail nor tighten it.
  EXPECT_FALSE(make_private_directories(deep));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0750u);

  ASSERT_TRUE(write_file_atomically(dir.path() / "file", "x", kPrivateFileMode));
  EXPECT_EQ(mode_of(dir.path() / "file"), 0600u);
  // A regular file stands in the way as the folder itself, then as a parent; the last case has no
  // path at all.
  struct Case {
    fs::path path;
    int error;
  } cases[] = {
      {dir.path() / "file", ENOTDIR},
      {dir.path() / "file" / "below", ENOTDIR},
      {fs::path(), EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(make_private_directories(c.path).value(), c.error);
  }
}

TEST_F(PrivateFolders, ACopyHasTheModeAskedForNotTheSourceMode) {
  test::TempDir dir;
  const fs::path source = dir.path() / "source";
  ASSERT_TRUE(write_file_atomically(source, "bytes", 0644));
  // The source is 0644 and the umask removes nothing, so 0600 can come only from the mode passed
  // here.
  ASSERT_TRUE(copy_file_to_new_path(source, dir.path() / "copy", kPrivateFileMode));
  EXPECT_EQ(mode_of(dir.path() / "copy"), 0600u);
  EXPECT_EQ(read_named_file(dir.path() / "copy", 100).value_or(""), "bytes");
  // Never over an existing entry.
  EXPECT_FALSE(copy_file_to_new_path(source, dir.path() / "copy", kPrivateFileMode));
}

TEST_F(PrivateFolders, MediaWrittenIntoTheDataFolderIsPrivate) {
  auto app = test::TestApp::create();
  const fs::path data = app->paths().app_data;
  auto stored =
      app->call("persist_image_binary",
                {{"bytes", bytes_json(test::make_png(5, 4, 6, 8))}, {"extension", "png"}});
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  const fs::path image = stored.value.get<std::string>();
  EXPECT_EQ(mode_of(image), 0600u);
  // A file stored by an earlier version with the usual mode: its friendly copy is private.
  ::chmod(image.c_str(), 0644);
  // The image is 0644 during this call and the next, so a copy that took over its mode would fail
  // the walk below.
  auto renamed = media::rename_local_media_files_with_clock(
      *media::RenameLocalMediaFilesPayload::read(
          {{"primaryPath", image.string()}, {"mediaKind", "image"}}),
      *app, app->state().get<ProjectDb>(), [] { return std::chrono::system_clock::now(); });
  ASSERT_TRUE(renamed) << renamed.error().value.dump();
  auto debug = app->call("save_image_source_to_app_debug_dir",
                         {{"source", image.string()}, {"category", "cut"}});
  ASSERT_TRUE(debug.ok) << debug.value.dump();

  ::chmod(image.c_str(), 0600);
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    SCOPED_TRACE(entry.path());
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u);
  }
  // The recursive walk does not visit its starting folder, so that is checked separately.
  EXPECT_EQ(mode_of(data), 0700u);
  // These two show that the walk had the counters file and the debug folder to check.
  EXPECT_TRUE(fs::exists(data / media::kMediaCountersFileName));
  EXPECT_TRUE(fs::exists(data / "debug" / "cut"));
}

}  // namespace
}  // namespace velmora
