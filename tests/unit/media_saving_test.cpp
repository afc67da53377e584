// Safe file names: the stem cleaner's rules and the free numbered sibling of a taken path.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/image/media/file_names.hpp"
#include "support/harness.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

TEST(MediaFileNames, SanitizedStems) {
  const std::string kDefault(kDefaultFileStem);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  My:Shot*01?.  ", "MyShot01"},
      {"a/b\\c", "abc"},
      {"<x>|\"y\"", "xy"},
      {"Shot 01", "Shot 01"},
      {"frame.jpg", "frame.jpg"},
      {"a .", "a "},  // dots go after blanks, so the blank before the dot stays
      {"..hidden..", "hidden"},
      {"a\tb\x01"
       "c\x7f"
       "d\u0085e\u009f",
       "abcde"},  // C0, DEL and C1 controls
      {std::string("a\0b", 3), "ab"},
      {"   ", kDefault},
      {"", kDefault},
      {"...", kDefault},
      {"***", kDefault},
      {"\u3000名前\u3000", "名前"},  // Unicode white space
      {"con", kDefault},
      {"CON", kDefault},
      {"Lpt3", kDefault},
      {"NUL", kDefault},
      {"com9", kDefault},
      {" aux. ", kDefault},  // reserved once the dot and blanks are gone
      {"con.png", "con.png"},
      {"com1.txt", "com1.txt"},
      {"com0", "com0"},
      {"lpt10", "lpt10"},
      {"aux1", "aux1"},
      {kDefault, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_file_stem(c.in), c.out);
  }
}

TEST(MediaFileNames, LongStemsAreCutAtACharacterBoundary) {
  EXPECT_EQ(sanitize_file_stem(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(sanitize_file_stem(std::string(201, 'a')), std::string(200, 'a'));
  // 99 three-byte characters are 297 bytes; 66 of them (198 bytes) fit.
  std::string wide;
  for (int i = 0; i < 99; ++i) wide += "名";
  std::string cut = sanitize_file_stem(wide);
  EXPECT_EQ(cut.size(), 198u);
  EXPECT_EQ(cut, wide.substr(0, 198));
  // A cut that ends in blanks or dots is trimmed again, and checked for device names again.
  EXPECT_EQ(sanitize_file_stem("x" + std::string(199, ' ') + "yz"), "x");
  EXPECT_EQ(sanitize_file_stem("con" + std::string(250, ' ') + "z"), kDefaultFileStem);
}

TEST(MediaFileNames, UniquePathTakesTheFirstFreeNumberedSibling) {
  test::TempDir dir;
  const fs::path out = dir.path();
  EXPECT_EQ(unique_file_path(out / "photo.png"), out / "photo.png");
  touch(out / "photo.png");
  EXPECT_EQ(unique_file_path(out / "photo.png"), out / "photo-1.png");
  fs::create_directory(out / "photo-1.png");  // a folder of the candidate's name is taken too
  EXPECT_EQ(unique_file_path(out / "photo.png"), out / "photo-2.png");
  for (int n = 2; n <= 10; ++n) touch(out / ("photo-" + std::to_string(n) + ".png"));
  EXPECT_EQ(unique_file_path(out / "photo.png"), out / "photo-11.png");  // the eleventh collision

  struct Case {
    const char* taken;
    const char* candidate;
  } cases[] = {
      {"archive.tar.gz", "archive.tar-1.gz"},
      {"notes", "notes-1.png"},
      {".env", ".env-1.png"},
      {"trail.", "trail-1."},
      {"..x", ".-1.x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    touch(out / c.taken);
    EXPECT_EQ(unique_file_path(out / c.taken), out / c.candidate);
  }
  // A link counts by what it points at: a dangling one is free.
  fs::create_symlink(out / "missing.png", out / "dangling.png");
  EXPECT_EQ(unique_file_path(out / "dangling.png"), out / "dangling.png");
  // A relative name without a folder looks in the current folder.
  EXPECT_EQ(unique_file_path("no-such-name-here.png"), fs::path("no-such-name-here.png"));
}

TEST(MediaFileNames, UniquePathReturnsTheTakenPathWhenEveryCandidateExists) {
  test::TempDir dir;
  touch(dir.path() / "full.png");
  for (int n = 1; n <= kMaxNumberedCandidates; ++n)
    touch(dir.path() / ("full-" + std::to_string(n) + ".png"));
  EXPECT_EQ(unique_file_path(dir.path() / "full.png"), dir.path() / "full.png");
  fs::remove(dir.path() / ("full-" + std::to_string(kMaxNumberedCandidates) + ".png"));
  EXPECT_EQ(unique_file_path(dir.path() / "full.png"),
            dir.path() / ("full-" + std::to_string(kMaxNumberedCandidates) + ".png"));
}

}  // namespace
}  // namespace velmora::media
