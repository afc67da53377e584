// Removal of unreferenced managed images: names, ages, references and failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>

#include "commands/project_state/image_cleanup.hpp"
#include "commands/project_state/project_db.hpp"
#include "support/child_process.hpp"
#include "support/harness.hpp"
#include "util/percent.hpp"

namespace velmora::project_state {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kStem = "0123456789abcdef0123456789abcdef";

class ImageCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.app_data = root_.path() / "app data";
    auto opened = open_project_db(paths_, init_project_schema);
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
  }

  void reference(const std::string& path) {
    ASSERT_TRUE(
        db_->execute("INSERT INTO project_image_refs (project_id, path) VALUES ('p', ?1)", path));
  }

  fs::path images() const { return paths_.app_data / "images"; }

  // A file in images/ last modified `age` before the test's fixed now.
  fs::path image(const std::string& name, seconds age) {
    fs::create_directories(images());
    fs::path file = images() / name;
    std::ofstream(file) << "x";
    set_age(file, age);
    return file;
  }

  void set_age(const fs::path& file, seconds age) {
    auto when = now_ - age;
    auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    struct timespec times[2];
    for (auto& t : times) {
      t.tv_sec = since_epoch.count() / 1'000'000'000;
      t.tv_nsec = since_epoch.count() % 1'000'000'000;
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::expected<void, std::string> cleanup() {
    return cleanup_unreferenced_images(paths_, *db_, [this](const fs::path&) { return now_; });
  }

  test::TempDir root_;
  AppPaths paths_;
  std::optional<sqlite::Connection> db_;
  // A whole second, so that file ages land exactly on the threshold.
  std::chrono::system_clock::time_point now_{seconds(1'700'000'000)};
};

TEST_F(ImageCleanupTest, DeletesOnlyOldUnreferencedManagedFiles) {
  reference("/elsewhere/unrelated.png");  // any usable reference lets the pass run
  const seconds two_days(2 * 86'400);
  struct Case {
    std::string name;
    seconds age;
    bool deleted;
  };
  const Case cases[] = {
      {std::string(kStem) + ".png", two_days, true},
      {"00000000000000000000000000086400.png", seconds(86'400), true},
      {"00000000000000000000000000086399.png", seconds(86'399), false},
      {"00000000000000000000000000000ffe.png", seconds(-60), false},  // modified in the future
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF.webp", two_days, true},
      {"ffffffffffffffffffffffffffffffff", two_days, true},  // no extension
      {"photo.png", two_days, false},
      {"0123456789abcdef0123456789abcde.png", two_days, false},    // 31 digits
      {"0123456789abcdef0123456789abcdef0.png", two_days, false},  // 33 digits
      {"0123456789abcdef0123456789abcdeg.png", two_days, false},   // not hex
      {"0123456789abcdef0123456789abcdef.tar.gz", two_days, false},
      {"0123456789abcdef0123456789abcdef.", two_days, true},
      {".0123456789abcdef0123456789abcdef", two_days, false},  // a leading '.' is no extension
  };
  std::vector<fs::path> files;
  for (const auto& c : cases) files.push_back(image(c.name, c.age));
  fs::path folder = images() / "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  fs::create_directories(folder);
  set_age(folder, two_days);

  ASSERT_TRUE(cleanup());
  for (std::size_t i = 0; i < files.size(); ++i)
    EXPECT_EQ(!fs::exists(files[i]), cases[i].deleted) << cases[i].name;
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(ImageCleanupTest, ReferencesKeepTheirFiles) {
  fs::path spaced = root_.path() / "my pictures";
  fs::create_directories(spaced);
  const seconds old(3 * 86'400);

  // Through a file URL with percent-encoding ("app data" holds a blank).
  auto by_url = image("11111111111111111111111111111111.png", old);
  reference("file://" + root_.path().string() +
            "/app%20data/images/11111111111111111111111111111111.png");
  // By file name in another folder, ignoring case.
  auto by_name = image("22222222222222222222222222222222.jpg", old);
  reference("/other/folder/22222222222222222222222222222222.JPG");
  // Through a symbolic link: the reference's canonical path is the file itself.
  auto linked = image("33333333333333333333333333333333.png", old);
  fs::create_symlink(linked, spaced / "link.png");
  reference("file://" + root_.path().string() + "/my%20pictures/link.png");
  // Through links in a linked folder, twice (the folder is resolved once for both).
  auto via_folder = image("55555555555555555555555555555555.png", old);
  auto via_folder_too = image("66666666666666666666666666666666.png", old);
  fs::create_symlink(via_folder, spaced / "five.png");
  fs::create_symlink(via_folder_too, spaced / "six.png");
  fs::create_directory_symlink(spaced, root_.path() / "linked");
  reference(root_.path().string() + "/linked/five.png");
  reference(root_.path().string() + "/linked/six.png");
  // Through asset addresses, percent-encoded or not, which have no key of their own: as the
  // export reads them, each names the file it packs.
  auto by_asset = image("77777777777777777777777777777777.png", old);
  reference("asset://localhost/" + percent_encode_component(by_asset.string()));
  auto by_plain_asset = image("88888888888888888888888888888888.png", old);
  reference("asset://localhost" + by_plain_asset.string());
  // An unreferenced file next to them goes.
  auto unreferenced = image("44444444444444444444444444444444.png", old);

  ASSERT_TRUE(cleanup());
  EXPECT_TRUE(fs::exists(by_asset));
  EXPECT_TRUE(fs::exists(by_plain_asset));
  EXPECT_TRUE(fs::exists(by_url));
  EXPECT_TRUE(fs::exists(by_name));
  EXPECT_TRUE(fs::exists(linked));
  EXPECT_TRUE(fs::exists(via_folder));
  EXPECT_TRUE(fs::exists(via_folder_too));
  EXPECT_FALSE(fs::exists(unreferenced));
}

TEST_F(ImageCleanupTest, SymlinksInTheFolderAreNotFollowed) {
  reference("/elsewhere/unrelated.png");
  fs::path outside = root_.path() / "outside" / (std::string(kStem) + ".png");
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "x";
  set_age(outside, seconds(3 * 86'400));
  fs::create_directories(images());
  fs::path link = images() / "ffffffffffffffffffffffffffffffff.png";
  fs::create_symlink(outside, link);
  set_age(link, seconds(3 * 86'400));

  ASSERT_TRUE(cleanup());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(ImageCleanupTest, WithoutUsableReferencesNothingIsTouched) {
  for (bool with_web_refs : {false, true}) {
    if (with_web_refs) {
      reference("https://example.com/a.png");
      reference("data:image/png;base64,AAAA");
    }
    ASSERT_TRUE(cleanup());
    EXPECT_FALSE(fs::exists(images())) << with_web_refs;
  }
  auto kept = image(std::string(kStem) + ".png", seconds(3 * 86'400));
  ASSERT_TRUE(cleanup());
  EXPECT_TRUE(fs::exists(kept));
}

TEST_F(ImageCleanupTest, FailuresEndThePass) {
  reference("/elsewhere/unrelated.png");
  // images/ cannot be created when a file holds its name.
  std::ofstream(images()) << "x";
  EXPECT_TRUE(cleanup().error().starts_with("Failed to create images dir: ")) << cleanup().error();
  fs::remove(images());

  ASSERT_TRUE(db_->execute_batch("DROP TABLE project_image_refs"));
  EXPECT_EQ(cleanup().error(),
            "Failed to prepare image refs query: no such table: project_image_refs");
  ASSERT_TRUE(db_->execute_batch("CREATE TABLE project_image_refs (project_id, path)"));
  ASSERT_TRUE(db_->execute_batch("INSERT INTO project_image_refs VALUES ('p', 5)"));
  EXPECT_EQ(cleanup().error(),
            "Failed to decode image ref row: column 0 (path) holds integer, expected text");

  AppPaths unresolved;
  ASSERT_TRUE(db_->execute_batch("UPDATE project_image_refs SET path = '/x/y.png'"));
  EXPECT_TRUE(cleanup_unreferenced_images(unresolved, *db_)
                  .error()
                  .starts_with("Failed to resolve app data dir: "));
}

// An image last modified `age` ago by the real clock, which stamps the files of a local folder.
fs::path aged_image(const fs::path& file, seconds age) {
  std::ofstream(file) << "x";
  struct timespec times[2] = {{::time(nullptr) - age.count(), 0},
                              {::time(nullptr) - age.count(), 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  return file;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real libfaketime, which moves the clock of the process it is loaded into.
std::optional<fs::path> faketime_library() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    fs::path library = entry.path() / "faketime/libfaketimeMT.so.1";
    if (fs::exists(library, ec)) return library;
  }
  return std::nullopt;
}

// By default an age is judged by the images folder's own clock, the time its file system stamps
// on a file there, and not by the process clock: the clean-up runs in a new process of this
// program whose clock libfaketime has moved two days ahead (a share whose server is behind) or
// behind. Either way a fresh image stays, and one a day and a half old goes.
TEST_F(ImageCleanupTest, AgesAreJudgedByTheFolderClock) {
  auto library = faketime_library();
  ASSERT_TRUE(library) << "libfaketime is not installed (scripts/setup installs faketime)";
  reference("/elsewhere/unrelated.png");
  fs::create_directories(images());
  std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  struct Case {
    const char* shift;
    long seconds;
  } cases[] = {{"+2d", 2 * 86'400}, {"-2d", -2 * 86'400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift);
    auto fresh = images() / "ffffffffffffffffffffffffffffffff.png";
    std::ofstream(fresh) << "x";
    auto old = aged_image(images() / (std::string(kStem) + ".png"), seconds(36 * 3600));
    const fs::path answer = root_.path() / "answer", output = root_.path() / "output";
    fs::remove(answer);
    pid_t child =
        test::spawn_test_process("ImageCleanupChild.DISABLED_CleansUpByTheDefaultClock",
                                 {{"LD_PRELOAD", library->string()},
                                  {"FAKETIME", c.shift},
                                  {"NO_FAKE_STAT", "1"},
                                  {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                  // An ASan build must accept a library loaded before its runtime.
                                  {"ASAN_OPTIONS", asan_options + ":verify_asan_link_order=0"},
                                  {"VELMORA_TEST_APP_DATA", paths_.app_data.string()},
                                  {"VELMORA_TEST_ANSWER_FILE", answer.string()}},
                                 output);
    ASSERT_GT(child, 0);
    int status = test::wait_for_process(child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(output);
    // The child's clock was the one asked for: its own time less the time its file system gave
    // a file it made.
    const long skew = std::stol(read_text(answer));
    EXPECT_LT(std::abs(skew - c.seconds), 3600) << skew;
    EXPECT_TRUE(fs::exists(fresh)) << "a fresh image was removed";
    EXPECT_FALSE(fs::exists(old)) << "an image a day and a half old was kept";
  }
}

TEST(ImageCleanupChild, DISABLED_CleansUpByTheDefaultClock) {
  const char* app_data = std::getenv("VELMORA_TEST_APP_DATA");
  const char* answer = std::getenv("VELMORA_TEST_ANSWER_FILE");
  ASSERT_TRUE(app_data && answer);
  AppPaths paths;
  paths.app_data = app_data;
  auto db = open_project_db(paths, init_project_schema);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(cleanup_unreferenced_images(paths, *db));
  const fs::path probe = fs::path(answer).parent_path() / "stamped";
  std::ofstream(probe) << "x";
  struct stat info {};
  ASSERT_EQ(::stat(probe.c_str(), &info), 0);
  auto now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::ofstream(answer) << (now.count() - info.st_mtim.tv_sec);
}

// An entry under the clock's name that cannot be stamped is replaced by a new file, through the
// folder: the entry goes, never what a link points to or the other name of a file. Only a folder
// with content in it stays, and then no image is old enough.
TEST_F(ImageCleanupTest, AClockThatCannotBeStampedIsReplaced) {
  reference("/elsewhere/unrelated.png");
  const fs::path clock = images() / ".cleanup-clock";
  const fs::path outside = root_.path() / "outside";
  std::ofstream(outside) << "x";
  struct stat outside_before {};
  ASSERT_EQ(::lstat(outside.c_str(), &outside_before), 0);
  struct Case {
    const char* name;
    std::function<void()> block;
    bool replaced;
  } cases[] = {
      {"an empty folder", [&] { fs::create_directories(clock); }, true},
      {"a link", [&] { fs::create_symlink(outside, clock); }, true},
      {"a link to nothing", [&] { fs::create_symlink(root_.path() / "nothing", clock); }, true},
      {"a second name of another file", [&] { fs::create_hard_link(outside, clock); }, true},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(clock.c_str(), 0600), 0); }, true},
      {"a folder with a file in it",
       [&] {
         fs::create_directories(clock);
         std::ofstream(clock / "kept") << "x";
       },
       false},
  };
  fs::create_directories(images());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(clock);
    c.block();
    auto file = aged_image(images() / (std::string(kStem) + ".png"), seconds(2 * 86'400));
    ASSERT_TRUE(cleanup_unreferenced_images(paths_, *db_));
    EXPECT_EQ(!fs::exists(file), c.replaced);
    if (c.replaced) {
      struct stat made {};
      ASSERT_EQ(::lstat(clock.c_str(), &made), 0);
      EXPECT_TRUE(S_ISREG(made.st_mode));
      EXPECT_EQ(made.st_nlink, 1u);
      EXPECT_EQ(made.st_size, 0);
    } else {
      EXPECT_EQ(read_text(clock / "kept"), "x");
    }
  }
  EXPECT_FALSE(fs::exists(root_.path() / "nothing"));
  struct stat outside_after {};
  ASSERT_EQ(::lstat(outside.c_str(), &outside_after), 0);
  EXPECT_EQ(outside_after.st_mtim.tv_sec, outside_before.st_mtim.tv_sec);
  EXPECT_EQ(outside_after.st_mtim.tv_nsec, outside_before.st_mtim.tv_nsec);
  EXPECT_EQ(outside_after.st_nlink, 1u);
  EXPECT_EQ(read_text(outside), "x");

  // A clock that one run as root left (0600) is another owner's to the user the application then
  // runs as, who owns the images folder: that user's clean-up replaces it, and old images go.
  fs::remove_all(clock);
  std::ofstream(clock).close();
  ASSERT_EQ(::chmod(clock.c_str(), 0600), 0);
  ASSERT_EQ(::chown(images().c_str(), 65534, 65534), 0);
  const std::string name = std::string(kStem) + ".png";
  auto file = aged_image(images() / name, seconds(2 * 86'400));
  auto as_user = test::run_in_child([&] {
    // From inside the folder, so that the folders above it need not be open to that user.
    bool dropped = ::chdir(images().c_str()) == 0 && ::setgroups(0, nullptr) == 0 &&
                   ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
    if (!dropped) return 2;
    return remove_old_images({fs::path(".") / name}) ? 0 : 1;
  });
  ASSERT_EQ(as_user.exit_code, 0) << as_user.standard_error;
  EXPECT_FALSE(fs::exists(file)) << "an old image was kept";
  struct stat replaced {};
  ASSERT_EQ(::lstat(clock.c_str(), &replaced), 0);
  EXPECT_TRUE(S_ISREG(replaced.st_mode));
  EXPECT_EQ(replaced.st_uid, 65534u);
}

TEST(ImageCleanupNames, FileNameKey) {
  EXPECT_EQ(file_name_key("/a/B.PNG"), std::optional<std::string>("b.png"));
  EXPECT_EQ(file_name_key("/a/\xff.png"), std::nullopt);
  EXPECT_EQ(file_name_key("/"), std::nullopt);
  EXPECT_EQ(file_name_key("/a/.."), std::nullopt);
}

}  // namespace
}  // namespace velmora::project_state
