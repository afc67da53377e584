// Opening files at paths a caller names: nothing but a regular file is read, nothing blocks, and
// reads stop at their limit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/harness.hpp"
#include "util/named_file.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(NamedFile, OnlyRegularFilesWithinTheLimitAreRead) {
  test::TempDir dir;
  fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir.path() / "five") << "12345";
  struct Case {
    fs::path path;
    std::uint64_t limit;
    const char* text;  // the content, or the error's message
    NamedFileError::Kind kind;
    bool ok;
  } cases[] = {
      {dir.path() / "five", 5, "12345", {}, true},
      {dir.path() / "five", 4, "file exceeds 4 bytes", NamedFileError::Kind::TooLarge, false},
      {fifo, 5, "not a regular file", NamedFileError::Kind::NotRegular, false},
      {"/dev/zero", 5, "not a regular file", NamedFileError::Kind::NotRegular, false},
      {dir.path(), 5, "Is a directory", NamedFileError::Kind::System, false},
      {dir.path() / "none", 5, "No such file or directory", NamedFileError::Kind::System, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " limit " + std::to_string(c.limit));
    auto r = read_named_file(c.path, c.limit);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_EQ(r.error().message, c.text);
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
}

}  // namespace
}  // namespace velmora
