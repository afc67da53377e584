// Local files for the page: the scope with resolved links, the refusals and their log texts, and
// byte ranges.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/app_handle.hpp"
#include "base/log.hpp"
#include "shell/core/asset_protocol.hpp"
#include "support/harness.hpp"
#include "util/percent.hpp"

namespace velmora {
namespace {
namespace fs = std::filesystem;

// Builds a throwaway tree with one folder per scope variable plus a `documents` sibling that no
// scope pattern covers. Files reach a test through write(), and most requests go through get(),
// which makes a fresh scope from `paths_` on each call.
class AssetProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.app_data = root_.path() / "data" / "com.brannock.quillmoor-canvas";
    paths_.app_local_data = root_.path() / "local" / "com.brannock.quillmoor-canvas";
    paths_.temp = root_.path() / "temp";
    for (const auto& p : {paths_.app_data, paths_.app_local_data, paths_.temp})
      fs::create_directories(p);
    outside_ = root_.path() / "documents";
    fs::create_directories(outside_);
  }

  // Byte i of the file is i % 251, so a test can work out the content at an offset without keeping
  // a copy. The stream closes on return, so the data is on disk before a request opens the file. A
  // size of 0 still creates the file.
  fs::path write(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i % 251));
    return path;
  }

  // The whole path is encoded as one component behind a single slash. The scope is a local that
  // dies on return, while callers read the body afterwards.
  SchemeResponse get(const fs::path& path, std::optional<std::string_view> range = std::nullopt) {
    AssetScope scope({"$APPDATA/**", "$APPLOCALDATA/**", "$TEMP/**"}, paths_);
    return serve_local_asset(scope, "/" + percent_encode_component(path.string()), range,
                             "app://localhost");
  }

  // Names must match exactly, letter case included. An absent header and an empty one both give
  // "", which the range table uses to express that no Content-Range is expected.
  std::string header(const SchemeResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    return "";
  }

  // Serves the path and returns the response with the error records logged meanwhile.
  std::pair<SchemeResponse, std::vector<std::string>> get_logged(const fs::path& path) {
    std::vector<std::string> lines;
    // The capture has to be alive while get() runs. Each line is copied because it arrives as a
    // view, and levels other than Error are dropped so that a count of one means one refusal
    // record.
    log::ScopedCapture capture([&](log::Level level, std::string_view, std::string_view line) {
      if (level == log::Level::Error) lines.emplace_back(line);
    });
    auto response = get(path);
    return {std::move(response), std::move(lines)};
  }

  test::TempDir root_;
  AppPaths paths_;
  fs::path outside_;
};

TEST_F(AssetProtocol, ServesFilesBeneathEachScopeFolder) {
  for (const auto& folder :
       {paths_.app_data / "images", paths_.app_local_data, paths_.temp / "a" / "b"}) {
    auto file = write(folder / "x.png", 100);
    auto r = get(file);
    EXPECT_EQ(r.status, 200) << file;
    EXPECT_EQ(r.body_length(), 100u);
    EXPECT_EQ(r.content_type, "image/png");
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "app://localhost");
  }
}

TEST_F(AssetProtocol, RefusesPathsOutsideTheScopeAndLinksLeadingOutOfIt) {
  auto secret = write(outside_ / "secret.txt", 10);
  // The link itself lies in an allowed folder, so comparing the requested text with the patterns
  // would let it through; only its resolved target is outside.
  fs::create_symlink(secret, paths_.temp / "link.txt");
  fs::create_directories(paths_.app_data / "media");
  // Here the link is a parent folder and the last component is an ordinary file, so checking just
  // the final component for a link would not be enough.
  fs::create_directory_symlink(outside_, paths_.app_data / "media" / "docs");
  struct Case {
    fs::path path;
    std::string log;
  };
  // For links the logged path is the one requested, not the target it resolves to. The last row
  // has its own text: a `..` component is refused for the form of the path, whatever it leads to.
  const Case cases[] = {
      {secret, "asset protocol not configured to allow the path: " + secret.string()},
      {"/etc/passwd", "asset protocol not configured to allow the path: /etc/passwd"},
      {paths_.temp / "link.txt",
       "asset protocol not configured to allow the path: " + (paths_.temp / "link.txt").string()},
      {paths_.app_data / "media" / "docs" / "secret.txt",
       "asset protocol not configured to allow the path: " +
           (paths_.app_data / "media/docs/secret.txt").string()},
      {paths_.temp.string() + "/../documents/secret.txt",
       "asset protocol path \"" + paths_.temp.string() +
           "/../documents/secret.txt\" is not valid: the path has a parent-directory component"},
  };
  for (const auto& c : cases) {
    auto [r, lines] = get_logged(c.path);
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.body_length(), 0u);
    // Refusals carry the origin header as well, just like served files.
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "app://localhost");
    ASSERT_EQ(lines.size(), 1u) << c.path;
    // Only the end is compared, which leaves room for whatever the logger puts in front of the
    // message.
    EXPECT_TRUE(lines[0].ends_with(c.log)) << lines[0];
  }
  // A relative path is not a plain absolute path either.
  AssetScope scope({"$TEMP/**"}, paths_);
  // The first slash only separates the path from the origin; what follows decodes to
  // `relative/file`, which has no root.
  EXPECT_EQ(serve_local_asset(scope, "/relative%2Ffile", std::nullopt, "o").status, 403);
}

TEST_F(AssetProtocol, RefusesWhatIsNotARegularFile) {
  fs::create_directories(paths_.temp / "folder");
  // A plain blocking open of a pipe for reading waits for a writer, and none exists here, so this
  // case would hang if the file were opened that way before its type is known.
  ASSERT_EQ(::mkfifo((paths_.temp / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "pipe"}) {
    auto [r, lines] = get_logged(paths_.temp / name);
    EXPECT_EQ(r.status, 403) << name;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("is not a regular file"), std::string::npos);
  }
  // A missing file inside the scope is told apart from a refusal: 404, not 403.
  EXPECT_EQ(get(paths_.temp / "missing.bin").status, 404);
}

TEST_F(AssetProtocol, OutOfDescriptorsIsAServerErrorNotARefusal) {
  // Written before the limit drops, since creating the file needs a descriptor too.
  const fs::path file = write(paths_.app_data / "clip.bin", 100);
  // Every descriptor below a lowered limit taken, the way thousands of connections take them.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Only the soft limit changes, and the minimum avoids raising it. Keeping the hard limit lets
  // the old value be restored without privileges.
  const rlimit lowered{std::min<rlim_t>(files.rlim_cur, 256), files.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  // Stops at the first failed open, when no descriptor below the limit is left for the request.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  // Just the number is kept, and it is checked after the descriptors and the limit are back, so
  // the assertions run in a normal process.
  const int status = get(file).status;
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &files);
  EXPECT_EQ(status, 503);
  // The same file is served once descriptors are free again, so the earlier failure left no
  // lasting effect.
  EXPECT_EQ(get(file).status, 200);
}

TEST_F(AssetProtocol, SingleRangesAreCappedAnd206) {
  auto file = write(paths_.app_data / "videos" / "v.mp4", 3'000'000);
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::uint64_t length;
  };
  // One range yields at most 1,024,000 bytes, so 0-2000000 ends at 1023999. An end past the file
  // is clipped to 2999999, and the suffix -500 starts at 3000000 - 500 = 2999500. A start equal to
  // the size is already out of range. An unknown unit is ignored, which gives the whole file
  // without the cap.
  const Case cases[] = {
      {"bytes=0-2000000", 206, "bytes 0-1023999/3000000", 1'024'000},
      {"bytes=0-", 206, "bytes 0-1023999/3000000", 1'024'000},
      {"bytes=100-199", 206, "bytes 100-199/3000000", 100},
      {"bytes=2999990-", 206, "bytes 2999990-2999999/3000000", 10},
      {"bytes=2999990-4000000", 206, "bytes 2999990-2999999/3000000", 10},
      {"bytes=-500", 206, "bytes 2999500-2999999/3000000", 500},
      {"bytes=3000000-", 416, "bytes */3000000", 0},
      {"items=0-5", 200, "", 3'000'000},
  };
  for (const auto& c : cases) {
    auto r = get(file, c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body_length(), c.length) << c.range;
  }
  auto r = get(file, "bytes=1000-1003");
  // Offsets into the body count from the start of the range, not of the file. Asking for 16 bytes
  // returns the 4 that exist: 247 to 250, as 1000 - 3 * 251 = 247.
  auto bytes = r.read_body(0, 16);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string({static_cast<char>(1000 % 251), static_cast<char>(1001 % 251),
                                 static_cast<char>(1002 % 251), static_cast<char>(1003 % 251)}));
}

TEST_F(AssetProtocol, SeveralRangesAnswerMultipartByteranges) {
  auto file = write(paths_.temp / "a.bin", 1000);
  auto r = get(file, "bytes=0-9, 100-104");
  EXPECT_EQ(r.status, 206);
  // Fatal on mismatch, because the substr below throws if the type is shorter than the prefix.
  ASSERT_TRUE(r.content_type.starts_with("multipart/byteranges; boundary="));
  std::string boundary =
      r.content_type.substr(std::string_view("multipart/byteranges; boundary=").size());
  // The boundary is taken from the response, so the rest can be compared byte for byte. The first
  // delimiter has no line break before it; the later ones do.
  std::string expected =
      "--" + boundary +
      "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-9/1000\r\n\r\n";
  // Below 251 the file's byte equals its offset. Appending single characters keeps the zero byte
  // at offset 0.
  for (int i = 0; i < 10; ++i) expected += static_cast<char>(i);
  expected +=
      "\r\n--" + boundary +
      "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 100-104/1000\r\n\r\n";
  for (int i = 100; i < 105; ++i) expected += static_cast<char>(i);
  expected += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.read_body(0, 1 << 20).value_or(""), expected);
  EXPECT_EQ(r.body_length(), expected.size());
  // The parts are read from the file as they are sent, not held in the answer.
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(std::count_if(r.segments.begin(), r.segments.end(),
                          [](const BodySegment& s) { return s.file.has_value(); }),
            2);
  // Read in small pieces, the body is the same.
  std::string pieces;
  // Steps of 7 start and end in the middle of headers and file parts, so reads must cross segment
  // borders, and the last one may ask for more than remains.
  for (std::uint64_t at = 0; at < r.body_length(); at += 7) pieces += *r.read_body(at, 7);
  EXPECT_EQ(pieces, expected);
}

TEST_F(AssetProtocol, OverlappingAndAdjacentRangesAreJoined) {
  auto file = write(paths_.temp / "b.bin", 1'100'000);
  // The same open range 64 times over, which must collapse into one.
  std::string repeated = "bytes=0-";
  for (int i = 1; i < 64; ++i) repeated += ",0-";
  struct Case {
    std::string range;
    std::vector<std::string> parts;  // the Content-Range of each part, or of the one range
  };
  // Ranges are clipped to the file, ordered by offset and then merged. In the fifth row -100
  // becomes 1099900-1099999, which already contains 1099950-. In the last row the range beyond the
  // end is dropped while the other is still served.
  const Case cases[] = {
      {repeated, {"bytes 0-1023999/1100000"}},
      {"bytes=0-99,100-199", {"bytes 0-199/1100000"}},
      {"bytes=0-99,50-149,300-399", {"bytes 0-149/1100000", "bytes 300-399/1100000"}},
      {"bytes=300-399,0-9", {"bytes 0-9/1100000", "bytes 300-399/1100000"}},
      {"bytes=-100,0-9,1099950-", {"bytes 0-9/1100000", "bytes 1099900-1099999/1100000"}},
      {"bytes=0-9,2000000-", {"bytes 0-9/1100000"}},
  };
  for (const auto& c : cases) {
    auto r = get(file, c.range);
    EXPECT_EQ(r.status, 206) << c.range;
    // When merging leaves one range, the answer is a plain 206 with the header on the response
    // instead of a multipart body.
    if (c.parts.size() == 1) {
      EXPECT_EQ(header(r, "Content-Range"), c.parts[0]) << c.range;
      continue;
    }
    std::string body = r.read_body(0, 4 << 20).value_or("");
    std::vector<std::string> parts;
    // Collects the value after each part's header name; 15 is the length of `Content-Range: `.
    for (auto at = body.find("Content-Range: "); at != std::string::npos;
         at = body.find("Content-Range: ", at + 1))
      parts.push_back(body.substr(at + 15, body.find("\r\n", at) - at - 15));
    EXPECT_EQ(parts, c.parts) << c.range;
  }
  // However many ranges overlap, the parts never hold more than the file.
  std::string many = "bytes=";
  // Each range holds 20,001 bytes and starts 5,000 after the previous one, so sent separately they
  // would total 4,000,200 bytes. Merged they cover 0-1015000.
  for (int i = 0; i < 200; ++i)
    many += fmt::format("{}{}-{}", i ? "," : "", i * 5000, i * 5000 + 20000);
  auto r = get(file, many);
  EXPECT_EQ(r.status, 206);
  // The extra 200 bytes leave room for part headers.
  EXPECT_LE(r.body_length(), 1'100'000u + 200);
}

TEST_F(AssetProtocol, SuffixLongerThanTheFileServesTheWholeFile) {
  auto small = write(paths_.temp / "s.bin", 1000);
  // The suffix exceeds the 1000 bytes there are, so the start is held at 0; the answer stays a 206
  // although it covers everything.
  auto r = get(small, "bytes=-5000");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Range"), "bytes 0-999/1000");
  EXPECT_EQ(r.body_length(), 1000u);
  auto empty = write(paths_.temp / "e.bin", 0);
  struct Case {
    const char* range;
    int status;
  };
  // With no bytes there is no position to name. A nonempty suffix gets the empty file as a 200,
  // while a start of 0 is not below the size 0 and a suffix of zero bytes asks for nothing, so
  // both give 416.
  for (auto [range, status] :
       {Case{"bytes=-5", 200}, Case{"bytes=0-", 416}, Case{"bytes=-0", 416}}) {
    auto e = get(empty, range);
    EXPECT_EQ(e.status, status) << range;
    EXPECT_EQ(e.body_length(), 0u) << range;
  }
}

// By the extension in any letter case: webm is a video here, and the page's scripts are bytes.
TEST(AssetContentType, ByTheExtensionInAnyCase) {
  // A trailing dot, a name that only starts with a dot and a name without one all count as having
  // no known extension and fall back to plain bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"/m/a.PNG", "image/png"},
      {"/m/a.jpeg", "image/jpeg"},
      {"/m/a.M4V", "video/mp4"},
      {"/m/a.webm", "video/webm"},
      {"/m/a.m4a", "audio/mp4"},
      {"/m/a.glb", "model/gltf-binary"},
      {"/m/a.Json", "application/json"},
      {"/m/a.svg", "image/svg+xml"},
      {"/m/a.js", "application/octet-stream"},
      {"/m/a.tif", "application/octet-stream"},
      {"/m/a.", "application/octet-stream"},
      {"/m/.png", "application/octet-stream"},
      {"/m/png", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(local_file_content_type(path), type) << path;
}

// Parsing knows no file size, so it rejects only malformed text: an empty list, a reversed pair,
// non-digits, or a dash with no number on either side.
TEST(RangeHeader, Parses) {
  EXPECT_FALSE(parse_range_header("bytes="));
  EXPECT_FALSE(parse_range_header("bytes=5-1"));
  EXPECT_FALSE(parse_range_header("bytes=a-b"));
  EXPECT_FALSE(parse_range_header("bytes=-"));
  // Covers the three forms at once, and the blank after a comma is accepted.
  auto ranges = parse_range_header("bytes=1-2,5-, -7");
  ASSERT_TRUE(ranges);
  ASSERT_EQ(ranges->size(), 3u);
  EXPECT_EQ((*ranges)[1].first, 5u);
  EXPECT_FALSE((*ranges)[1].last);
  EXPECT_FALSE((*ranges)[2].first);
  // For a suffix, `last` holds the number of bytes wanted from the end, not a position; the
  // missing `first` is what tells the two apart.
  EXPECT_EQ((*ranges)[2].last, 7u);
}

}  // namespace
}  // namespace velmora
