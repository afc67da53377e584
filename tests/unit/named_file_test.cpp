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
      // The name would end at the NUL and open "five".
      {(dir.path() / "five").string() + std::string("\0x", 2), 5,
       "file name contained an unexpected NUL byte", NamedFileError::Kind::NulInName, false},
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

// Pieces arrive in order and stop at the limit: a file one byte longer fails after handing over
// no more than the limit, whatever the piece boundaries.
TEST(NamedFile, PiecesStopAtTheLimit) {
  test::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < (std::size_t{5} << 20) / 2; ++i) content += std::to_string(i);
  const fs::path path = dir.path() / "big";
  std::ofstream(path, std::ios::binary) << content;
  const std::uint64_t size = content.size();
  for (std::uint64_t limit : {size, size + 1, size - 1, std::uint64_t{1} << 20}) {
    SCOPED_TRACE(limit);
    auto file = NamedFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), size);
    std::string pieces;
    auto read = file->read_pieces(limit, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      pieces.append(piece);
    });
    if (limit >= size) {
      ASSERT_TRUE(read);
      EXPECT_EQ(pieces, content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, NamedFileError::Kind::TooLarge);
      EXPECT_LE(pieces.size(), limit);
      EXPECT_EQ(pieces, content.substr(0, pieces.size()));
    }
  }
}

// A file that holds more than it claimed when it was opened is read to its end, within the same
// limit: one that grew since, and a kernel file that claims no size at all.
TEST(NamedFile, FilesLongerThanTheyClaimAreReadWhole) {
  test::TempDir dir;
  const fs::path path = dir.path() / "growing";
  std::ofstream(path, std::ios::binary) << "start";
  std::string grown = "start" + std::string(3 << 20, 'x') + "end";
  for (std::uint64_t limit : {kAnyFileSize, std::uint64_t{grown.size()}, std::uint64_t{5}}) {
    SCOPED_TRACE(limit);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "start";
    auto file = NamedFile::open(path);
    ASSERT_TRUE(file);
    std::ofstream(path, std::ios::binary | std::ios::app) << grown.substr(5);
    auto text = file->read_all(limit);
    if (limit >= grown.size()) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, grown);
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, NamedFileError::Kind::TooLarge);
    }
  }

  auto status = read_named_file("/proc/self/status", kAnyFileSize);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_NE(status->find("\nVmHWM:"), std::string::npos);
}

}  // namespace
}  // namespace velmora
