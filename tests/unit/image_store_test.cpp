// The media store and node image preparation: content names, safe extensions, write-once (and
// again over what is not whole), previews and their thresholds, aspect ratios and the failure
// texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "commands/image/media/media_store.hpp"
#include "commands/image/media/node_image.hpp"
#include "image_codec/codec.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "util/named_file.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

Json bytes_json(const std::string& bytes) {
  Json array = Json::array();
  for (unsigned char c : bytes) array.push_back(c);
  return array;
}

std::string read(const fs::path& path) {
  auto bytes = read_named_file(path, 1u << 30);
  return bytes ? *bytes : std::string();
}

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

class MediaStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::TestApp> app_ = test::TestApp::create();
  fs::path images() const { return app_->paths().app_data / "images"; }

  test::Reply persist(const Json& bytes, const Json& extension) {
    Json args = {{"bytes", bytes}};
    if (!extension.is_null()) args["extension"] = extension;
    return app_->call("persist_image_binary", args);
  }

  static constexpr std::chrono::seconds three_days{3 * 86'400};
  // Sets an entry's times (a link's own) to `age` ago.
  static void set_age(const fs::path& path, std::chrono::seconds age) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - age.count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }
  static struct stat entry_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
  }
};

TEST_F(MediaStoreTest, StoresBytesOnceUnderTheirDigestWithASafeExtension) {
  const Json bytes = {1, 2, 3};
  const std::string stem = "5289df737df57326fcdd22597afb1fac";
  struct Case {
    Json extension;
    const char* stored;
  } cases[] = {
      {" .PNG ", "png"},
      {".png", "png"},
      {"PNG", "png"},
      {nullptr, "png"},
      {"JPEG", "jpg"},
      {"webp", "webp"},
      {"tif", "tif"},
      {"a/../b", "png"},
      {"..", "png"},
      {"x:y", "png"},
      {"abcdefghij", "abcdefghij"},
      {"abcdefghijk", "png"},  // one past the 10-character limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension.dump());
    auto reply = persist(bytes, c.extension);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value.get<std::string>(), (images() / (stem + "." + c.stored)).string());
  }
  // Nothing but content-named files, and no partial siblings left behind.
  for (const auto& entry : fs::directory_iterator(images()))
    EXPECT_TRUE(std::regex_match(entry.path().filename().string(),
                                 std::regex("[0-9a-f]{32}\\.[a-z0-9]{1,10}")))
        << entry.path();
}

// What stands under a content name is kept only when it is a regular file of exactly the bytes
// stored; then it counts as stored now (the clean-up of unreferenced images judges its age by its
// modification time). Anything else is replaced in one rename, never through a link.
TEST_F(MediaStoreTest, AnEntryUnderTheContentNameIsKeptOnlyWhenWhole) {
  const std::string bytes = test::make_png(8, 8, 0, 8);
  const fs::path outside = app_->root() / "outside.png";
  test::write_bytes(outside, bytes);
  set_age(outside, three_days);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;
    bool kept;
  } cases[] = {
      {"whole, three days old", [&](const fs::path& p) { test::write_bytes(p, bytes); }, true},
      {"truncated to 10 bytes",
       [&](const fs::path& p) { test::write_bytes(p, bytes.substr(0, 10)); }, false},
      {"longer", [&](const fs::path& p) { test::write_bytes(p, bytes + "tail"); }, false},
      {"empty", [&](const fs::path& p) { test::write_bytes(p, ""); }, false},
      {"the same size, other bytes",
       [&](const fs::path& p) { test::write_bytes(p, std::string(bytes.size(), 'x')); }, false},
      {"a link to a whole copy", [&](const fs::path& p) { fs::create_symlink(outside, p); }, false},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); },
       false},
      {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(images());
    auto first = persist(bytes_json(bytes), "png");
    ASSERT_TRUE(first.ok) << first.value.dump();
    const fs::path path = first.value.get<std::string>();
    fs::remove(path);
    c.place(path);
    set_age(path, three_days);
    const auto before = entry_of(path);

    auto again = persist(bytes_json(bytes), "png");
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_EQ(again.value, first.value);
    const auto after = entry_of(path);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(read(path), bytes);
    EXPECT_EQ(after.st_ino == before.st_ino, c.kept);
    EXPECT_GT(after.st_mtim.tv_sec, ::time(nullptr) - 3600) << "not stored now";
    EXPECT_EQ(count_files(images()), 1u) << "a partial file was left";
  }
  // The link's target was neither written nor stamped.
  EXPECT_EQ(read(outside), bytes);
  EXPECT_LT(entry_of(outside).st_mtim.tv_sec, ::time(nullptr) - 86'400);

  // A folder under the name is not replaced: the store fails and the folder stays.
  fs::remove_all(images());
  auto first = persist(bytes_json(bytes), "png");
  ASSERT_TRUE(first.ok);
  const fs::path path = first.value.get<std::string>();
  fs::remove(path);
  fs::create_directory(path);
  auto blocked = persist(bytes_json(bytes), "png");
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.value, "Failed to persist generated image: failed to replace " + path.string() +
                               ": Is a directory");
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(count_files(images()), 0u);
}

// A whole file that this process may not stamp (another user's, not writable) is written again,
// so that it still counts as stored now.
TEST_F(MediaStoreTest, AWholeFileThatCannotBeStampedIsWrittenAgain) {
  const std::string bytes = "stored bytes";
  const fs::path dir = app_->root() / "shared";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto stored = store_content(dir, bytes, "png", "Failed: ");
  ASSERT_TRUE(stored) << stored.error();
  const fs::path path = *stored;
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // readable, not writable, by the other user
  set_age(path, three_days);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // From inside the folder, so that the folders above it need not be open to that user.
    bool as_other = ::chdir(dir.c_str()) == 0 && ::setgroups(0, nullptr) == 0 &&
                    ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
    auto again = store_content(".", bytes, "png", "Failed: ");
    ::_exit(as_other && again && fs::path(*again).filename() == path.filename() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto after = entry_of(path);
  EXPECT_EQ(after.st_uid, 65534u);
  EXPECT_GT(after.st_mtim.tv_sec, ::time(nullptr) - 3600) << "not stored now";
  EXPECT_EQ(read(path), bytes);
}

TEST_F(MediaStoreTest, AMissingFolderIsCreatedAgain) {
  ASSERT_TRUE(persist({7, 8, 9}, "png").ok);
  fs::remove_all(images());
  auto recreated = persist({7, 8, 9}, "png");
  ASSERT_TRUE(recreated.ok);
  EXPECT_EQ(read(recreated.value.get<std::string>()), std::string("\x07\x08\x09"));
}

TEST_F(MediaStoreTest, Failures) {
  auto empty = persist(Json::array(), "png");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.value, "Image bytes are empty");
  EXPECT_FALSE(fs::exists(images()));

  fs::create_directories(app_->paths().app_data);
  test::write_bytes(images(), "a file where the folder belongs");
  auto blocked = persist({1}, "png");
  EXPECT_FALSE(blocked.ok);
  EXPECT_TRUE(blocked.value.get<std::string>().starts_with("Failed to create images dir: "))
      << blocked.value;
}

TEST_F(MediaStoreTest, VideoExtensionsAreLimitedToTheKnownOnes) {
  for (auto [given, stored] :
       {std::pair{"MOV", "mov"}, {"flv", "mp4"}, {"mpeg", "mpeg"}, {"", "mp4"}, {"../x", "mp4"}}) {
    auto path = persist_generated_video(*app_, "video", given);
    ASSERT_TRUE(path) << path.error();
    EXPECT_TRUE(path->ends_with(std::string(".") + stored)) << *path;
    EXPECT_EQ(fs::path(*path).parent_path(), app_->paths().app_data / "videos");
  }
}

// ---- node images ----

class NodeImageTest : public MediaStoreTest {
 protected:
  test::Reply prepare(const std::string& bytes, Json extra = Json::object()) {
    extra["bytes"] = bytes_json(bytes);
    return app_->call("prepare_node_image_binary", extra);
  }
  codec::Image decode_file(const std::string& path) {
    auto image = codec::decode_image(codec::as_bytes(read(path)));
    EXPECT_TRUE(image) << image.error();
    return image ? *image : codec::Image{};
  }
};

TEST_F(NodeImageTest, ALargeJpegGetsAPngPreviewAndIsStoredOnce) {
  const std::string jpeg = test::make_noisy_jpeg(4000, 3000, 40);
  ASSERT_GT(jpeg.size(), 2'000'000u);
  auto reply = prepare(jpeg);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string image_path = reply.value["imagePath"];
  EXPECT_TRUE(std::regex_search(image_path, std::regex("/images/[0-9a-f]{32}\\.jpg$")));
  EXPECT_EQ(read(image_path), jpeg);
  EXPECT_EQ(reply.value["aspectRatio"], "4:3");
  const std::string preview_path = reply.value["previewImagePath"];
  EXPECT_TRUE(preview_path.ends_with(".png"));
  codec::Image preview = decode_file(preview_path);
  EXPECT_EQ(preview.width, 512u);
  EXPECT_EQ(preview.height, 384u);
  EXPECT_EQ(preview.layout, codec::PixelLayout::Rgba8);
  std::string check = "pngcheck -q '" + preview_path + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
  EXPECT_EQ(std::vector<std::string>({"imagePath", "previewImagePath", "aspectRatio"}), [&] {
    std::vector<std::string> keys;
    for (auto it = reply.value.begin(); it != reply.value.end(); ++it) keys.push_back(it.key());
    return keys;
  }());

  auto again = prepare(jpeg);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, reply.value);
  EXPECT_EQ(count_files(images()), 2u);
}

TEST_F(NodeImageTest, PreviewThresholds) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::size_t bytes;
    std::optional<std::uint32_t> limit;
    std::uint32_t preview_w, preview_h;  // 0: no preview
    const char* aspect;
  } cases[] = {
      {"light 1200x800", 1200, 800, 900'000, {}, 0, 0, "3:2"},
      {"2048x1024 at 2,000,000 bytes", 2048, 1024, 2'000'000, {}, 0, 0, "2:1"},
      {"2048x1024 at 2,000,001 bytes", 2048, 1024, 2'000'001, {}, 512, 256, "2:1"},
      {"2049 wide, light", 2049, 100, 50'000, {}, 512, 25, "2049:100"},
      {"5000x10", 5000, 10, 3'000'000, {}, 512, 1, "500:1"},
      {"longest side equals the limit", 1000, 700, 3'000'000, 1000, 0, 0, "10:7"},
      {"limit 10 acts as 64", 3000, 1500, 0, 10, 64, 32, "2:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string png = test::make_png(c.width, c.height, 0, 8, c.bytes);
    if (c.bytes) {
      ASSERT_EQ(png.size(), c.bytes);
    }
    Json extra = Json::object();
    if (c.limit) extra["maxPreviewDimension"] = *c.limit;
    auto reply = prepare(png, extra);
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["aspectRatio"], c.aspect);
    if (c.preview_w == 0) {
      EXPECT_EQ(reply.value["previewImagePath"], reply.value["imagePath"]);
    } else {
      ASSERT_NE(reply.value["previewImagePath"], reply.value["imagePath"]);
      codec::Image preview = decode_file(reply.value["previewImagePath"]);
      EXPECT_EQ(preview.width, c.preview_w);
      EXPECT_EQ(preview.height, c.preview_h);
    }
  }
}

TEST_F(NodeImageTest, TheContentDecidesTheStoredExtension) {
  auto reply = prepare(test::make_png(10, 10, 2, 8), {{"extension", ".JPEG"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value["imagePath"].get<std::string>().ends_with(".png"));
  auto gif = prepare(test::make_gif(4, 4), {{"extension", "png"}});
  ASSERT_TRUE(gif.ok);
  EXPECT_TRUE(gif.value["imagePath"].get<std::string>().ends_with(".gif"));
}

TEST_F(NodeImageTest, UnreadableBodiesFailWithAHintAndStoreNothing) {
  const std::string html = "<!DOCTYPE html>\n<html><body>  502   Bad Gateway</body></html>";
  auto reply = prepare(html, {{"extension", ".JPEG"}});
  ASSERT_FALSE(reply.ok);
  const std::string text = reply.value;
  EXPECT_TRUE(text.starts_with("Failed to parse image dimensions: ")) << text;
  EXPECT_NE(text.find(fmt::format("(ext=jpg, bytes={})", html.size())), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("; body looks like HTML/error page: <!DOCTYPE html> <html><body> 502 Bad "
                     "Gateway</body></html>"))
      << text;
  const std::string avif = std::string("\0\0\0\x1c", 4) + "ftypavif" + std::string(20, '\0');
  EXPECT_FALSE(prepare(avif).ok);
  EXPECT_FALSE(fs::exists(images()) && count_files(images()) > 0);

  auto empty = prepare("");
  EXPECT_EQ(empty.value, "Image bytes are empty");
}

TEST_F(NodeImageTest, SourceCommandsReadLocalFiles) {
  const fs::path jpeg_path = app_->root() / "photo.jpg";
  const std::string jpeg = test::make_noisy_jpeg(4000, 3000, 40);
  test::write_bytes(jpeg_path, jpeg);
  auto reply =
      app_->call("prepare_node_image_source", {{"source", "  " + jpeg_path.string() + "\n"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(std::regex_search(reply.value["imagePath"].get<std::string>(),
                                std::regex("/images/[0-9a-f]{32}\\.jpg$")));
  codec::Image preview = decode_file(reply.value["previewImagePath"]);
  EXPECT_EQ(preview.width, 512u);
  EXPECT_EQ(preview.height, 384u);
  EXPECT_EQ(reply.value["aspectRatio"], "4:3");
  const std::size_t files = count_files(images());
  auto again = app_->call("prepare_node_image_source", {{"source", jpeg_path.string()}});
  EXPECT_EQ(again.value, reply.value);
  EXPECT_EQ(count_files(images()), files);

  auto stored = app_->call("persist_image_source", {{"source", jpeg_path.string()}});
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  EXPECT_EQ(stored.value, reply.value["imagePath"]);

  const fs::path grid = app_->root() / "grid.png";
  test::write_bytes(grid, test::make_png(101, 100, 2, 8));
  auto tiles =
      app_->call("split_image_source",
                 {{"source", grid.string()}, {"rows", 2}, {"cols", 2}, {"lineThickness", 1}});
  ASSERT_TRUE(tiles.ok) << tiles.value.dump();
  ASSERT_EQ(tiles.value.size(), 4u);
  EXPECT_EQ(decode_file(tiles.value[3]).height, 49u);

  const fs::path photo = app_->root() / "crop.png";
  test::write_bytes(photo, test::make_png(1000, 800, 0, 16));
  auto cropped = app_->call("crop_image_source", {{"payload",
                                                   {{"source", photo.string()},
                                                    {"cropX", 100.7},
                                                    {"cropY", -20},
                                                    {"cropWidth", 300.9},
                                                    {"cropHeight", 2000}}}});
  ASSERT_TRUE(cropped.ok) << cropped.value.dump();
  codec::Image cut = decode_file(cropped.value);
  EXPECT_EQ(cut.width, 300u);
  EXPECT_EQ(cut.height, 800u);
  EXPECT_EQ(cut.layout, codec::PixelLayout::L16);
  auto square = app_->call("crop_image_source", {{"payload", {{"source", photo.string()}}}});
  ASSERT_TRUE(square.ok);
  EXPECT_EQ(decode_file(square.value).width, 800u);

  for (const char* command :
       {"prepare_node_image_source", "persist_image_source", "split_image_source"}) {
    Json args = {{"source", "   "}, {"rows", 1}, {"cols", 1}};
    EXPECT_EQ(app_->call(command, args).value, "Image source is empty") << command;
  }
  EXPECT_EQ(app_->call("persist_video_source", {{"source", " "}}).value, "Video source is empty");
  EXPECT_EQ(app_->call("crop_image_source", {{"payload", {{"source", " "}}}}).value,
            "Image source is empty");
}

TEST(NodeImageRules, FailureHints) {
  struct Case {
    std::string body;
    const char* tail;
  } cases[] = {
      {"{\"error\":\"quota\"}", "; body looks like JSON: {\"error\":\"quota\"}"},
      {"\xEF\xBB\xBF  [1, 2]", "; body looks like JSON: \xEF\xBB\xBF [1, 2]"},
      {"upstream timed out", "; text preview: upstream timed out"},
      {"\xff\xfe\x00binary", ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string text = format_image_failure("Failed to parse image dimensions", "bad", c.body, "");
    EXPECT_TRUE(text.starts_with("Failed to parse image dimensions: bad (ext=png, bytes=")) << text;
    EXPECT_TRUE(text.ends_with(c.tail)) << text;
  }
  std::string long_text(300, 'a');
  EXPECT_TRUE(
      format_image_failure("x", "y", long_text, "png").ends_with(std::string(240, 'a') + "..."));
}

TEST(NodeImageRules, PreviewLimitAndAspectRatio) {
  EXPECT_EQ(preview_limit(std::nullopt), 512u);
  EXPECT_EQ(preview_limit(0), 64u);
  EXPECT_EQ(preview_limit(10), 64u);
  EXPECT_EQ(preview_limit(100000), 4096u);
  EXPECT_EQ(preview_limit(1000), 1000u);
  EXPECT_EQ(reduced_aspect_ratio(1920, 1080), "16:9");
  EXPECT_EQ(reduced_aspect_ratio(1000, 1000), "1:1");
  EXPECT_EQ(reduced_aspect_ratio(7, 3), "7:3");
  EXPECT_EQ(reduced_aspect_ratio(1000, 0), "1000:1");
}

TEST(NodeImageRules, FastResizeKeepsTheTargetSizeAndTheFallbackFitsInside) {
  codec::Image grey = codec::blank_image(300, 100, codec::PixelLayout::L16);
  auto fast = resize_image_fast(grey, 30, 30);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->width, 30u);
  EXPECT_EQ(fast->height, 30u);
  EXPECT_EQ(fast->layout, codec::PixelLayout::Rgba8);
  auto fit = resize_to_fit(grey, 30, 30);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->width, 30u);
  EXPECT_EQ(fit->height, 10u);
  EXPECT_FALSE(resize_image_fast(codec::Image{}, 5, 5));
}

}  // namespace
}  // namespace velmora::media
