// Commands that read a file at a path the caller names: a FIFO with no writer, a device and a
// folder each get their error at once, framed as the command frames any other failure to read.
// A FIFO opened for reading without the flag that keeps it from waiting would hang the command
// (and the synchronous commands behind it); /dev/zero would be read until memory runs out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "support/command_payloads.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "util/json.hpp"
#include "util/limits.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TestApp;

struct Command {
  const char* name;
  std::function<Json(const std::string& path, const fs::path& scratch)> args;
  std::string framing;
  // The cause as the family words it, for a folder; the others say "not a regular file".
  std::string folder_cause;
};

TEST(NamedPathReads, FifosDevicesAndFoldersAreRefusedAtOnce) {
  auto app = TestApp::create();
  test::TempDir dir;
  const fs::path fifo = dir.path() / "in.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder.png";
  fs::create_directory(folder);
  const fs::path drafts = dir.path() / "drafts";
  fs::create_directory(drafts);

  const std::string media_folder = "Is a directory (os error 21)";
  const Command commands[] = {
      {"read_portability_text_file",
       [](auto& p, auto&) {
         return Json{{"path", p}};
       },
       "read-failed:", "Is a directory"},
      {"load_image",
       [](auto& p, auto&) {
         return Json{{"filePath", p}};
       },
       "Failed to read file: ", media_folder},
      {"load_video_source_data_url",
       [](auto& p, auto&) {
         return Json{{"source", p}};
       },
       "Failed to read local video source: ", media_folder},
      {"load_audio_source_data_url",
       [](auto& p, auto&) {
         return Json{{"source", "file://" + p}};
       },
       "Failed to read file:// audio source: ", media_folder},
      {"save_image_source_to_path",
       [](auto& p, auto& scratch) {
         return Json{{"source", p}, {"targetPath", (scratch / "out.png").string()}};
       },
       "Failed to read local image source: ", media_folder},
      {"prepare_jianying_draft",
       [&](auto& p, auto&) {
         return Json{{"draftRootDir", drafts.string()},
                     {"draftName", "d"},
                     {"jobId", "j"},
                     {"materials", Json::array({{{"sourceId", "s"},
                                                 {"kind", "image"},
                                                 {"source", p},
                                                 {"fileNameStem", "shot"}}})}};
       },
       "素材「shot」落盘失败：Failed to read local image source: ", media_folder},
  };
  const struct {
    fs::path path;
    bool is_folder;
  } paths[] = {{fifo, false}, {"/dev/zero", false}, {folder, true}};

  for (const auto& command : commands) {
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(command.name) + " " + path.path.string());
      auto reply = app->call(command.name, command.args(path.path.string(), dir.path()));
      ASSERT_FALSE(reply.ok) << reply.value;
      EXPECT_EQ(reply.value, Json(command.framing +
                                  (path.is_folder ? command.folder_cause : "not a regular file")));
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out.png"));
}

// An image file is read under the one image-file bound wherever it is read: one byte more is
// refused on its size alone, before any of it is read.
TEST(NamedPathReads, ImageFilesPastTheImageBoundAreRefusedUnread) {
  auto app = TestApp::create();
  test::TempDir dir;
  const fs::path large = dir.path() / "large.png";
  std::ofstream(large).close();
  fs::resize_file(large, kMaxImageFileBytes + 1);  // sparse: costs no disk
  const std::string cause =
      fmt::format("the file has {} bytes, more than the {} bytes that can be loaded",
                  kMaxImageFileBytes + 1, kMaxImageFileBytes);

  const Command commands[] = {
      {"load_image",
       [](auto& p, auto&) {
         return Json{{"filePath", p}};
       },
       "Failed to read file: ", ""},
      {"save_image_source_to_path",
       [](auto& p, auto& scratch) {
         return Json{{"source", p}, {"targetPath", (scratch / "out.png").string()}};
       },
       "Failed to read local image source: ", ""},
      {"save_image_source_to_path",
       [](auto& p, auto& scratch) {
         return Json{{"source", "file://" + p}, {"targetPath", (scratch / "out.png").string()}};
       },
       "Failed to read file:// image source: ", ""},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name + std::string(" ") + command.framing);
    auto reply = app->call(command.name, command.args(large.string(), dir.path()));
    ASSERT_FALSE(reply.ok) << reply.value.dump().substr(0, 200);
    EXPECT_EQ(reply.value, Json(command.framing + cause));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out.png"));
}

// A path text too long for the system is refused in the system's own words, inside each command's
// own error form, whatever its length past the limit; one within the limit still reaches the
// system. The limit is the system's: a path of PATH_MAX bytes fails to open, one byte less opens
// (or here: is found missing).
TEST(NamedPathReads, PathsTooLongForTheSystemAreRefusedInItsWords) {
  auto app = TestApp::create();
  test::TempDir dir;
  const fs::path png = dir.path() / "shot.png";
  std::ofstream(png, std::ios::binary) << test::make_png(2, 2, 6, 8);
  ASSERT_TRUE(
      app->call("upsert_project_record", {{"record", test::empty_project_record("p1")}}).ok);

  // Missing folders of short names up to `bytes` bytes in all.
  auto path_of = [&](std::size_t bytes) {
    std::string path = dir.path().string();
    while (path.size() + 2 <= bytes) path += "/d";
    if (path.size() < bytes) path += "e";
    return path;
  };
  const std::string at_limit = path_of(PATH_MAX), within = path_of(PATH_MAX - 1);
  ASSERT_EQ(at_limit.size(), static_cast<std::size_t>(PATH_MAX));
  errno = 0;
  EXPECT_EQ(::open(at_limit.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  errno = 0;
  EXPECT_EQ(::open(within.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  const std::string too_long = "File name too long";
  const std::string os_too_long = too_long + " (os error 36)";
  const std::string os_missing = "No such file or directory (os error 2)";
  struct Case {
    const char* command;
    std::function<Json(const std::string& path)> args;
    std::string over_long;  // the reply to a path past the limit
    std::string within;     // and to `within`
  };
  const Case cases[] = {
      {"load_image",
       [](auto& p) {
         return Json{{"filePath", " \"" + p + "\" "}};
       },
       "Failed to read file: " + os_too_long, "Failed to read file: " + os_missing},
      {"load_video_source_data_url",
       [](auto& p) {
         return Json{{"source", p}};
       },
       "Failed to read local video source: " + os_too_long,
       "Failed to read local video source: " + os_missing},
      {"load_audio_source_data_url",
       [](auto& p) {
         return Json{{"source", "file://" + p}};
       },
       "Failed to read file:// audio source: " + os_too_long,
       "Failed to read file:// audio source: " + os_missing},
      {"save_image_source_to_path",
       [&](auto& p) {
         return Json{{"source", p}, {"targetPath", (dir.path() / "o.png").string()}};
       },
       "Failed to read local image source: " + os_too_long,
       "Failed to read local image source: " + os_missing},
      {"save_image_source_to_path",
       [&](auto& p) {
         return Json{{"source", png.string()}, {"targetPath", p + ".png"}};
       },
       "Failed to save image to target path: " + too_long, ""},
      {"save_video_source_to_directory",
       [&](auto& p) {
         return Json{{"source", png.string()}, {"targetDir", p}};
       },
       "Failed to create target dir: " + too_long, ""},
      {"read_portability_text_file",
       [](auto& p) {
         return Json{{"path", p}};
       },
       "read-failed:" + too_long, "read-failed:No such file or directory"},
      {"write_portability_text_file",
       [](auto& p) {
         return Json{{"path", p + "/s.json"}, {"content", "{}"}};
       },
       "write-failed:" + too_long, ""},
      {"inspect_project_bundle",
       [](auto& p) {
         return Json{{"path", p}, {"jobId", "i"}};
       },
       "read-failed:" + too_long, "read-failed:No such file or directory"},
      {"export_project_bundle",
       [](auto& p) {
         return Json{{"projectId", "p1"}, {"destinationPath", p + ".zip"}, {"jobId", "e"}};
       },
       "write-failed:" + too_long, ""},
  };
  const std::string huge = dir.path().string() + "/" + std::string(8 << 20, 'a');
  for (const auto& c : cases) {
    for (const std::string* path : {&at_limit, &huge, &within}) {
      const bool over = path != &within;
      if (!over && c.within.empty()) continue;
      SCOPED_TRACE(fmt::format("{} with a path of {} bytes", c.command, path->size()));
      auto reply = app->call(c.command, c.args(*path));
      ASSERT_FALSE(reply.ok);
      EXPECT_EQ(reply.value, Json(over ? c.over_long : c.within));
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "o.png"));

  // A file URL is judged by the path it decodes to, an escape giving one byte for three
  // characters: three times the limit in escapes is no refusal by itself.
  auto escaped = [](const std::string& path) {
    std::string url = "file://";
    for (char c : path) url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    return url;
  };
  const struct {
    std::string url;
    std::string reply;
  } urls[] = {
      {escaped(within), "Failed to read file: " + os_missing},
      {escaped(at_limit), "Failed to read file: " + os_too_long},
      {"FILE://" + huge, "Failed to read file: " + os_too_long},
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(u.url.substr(0, 40));
    auto reply = app->call("load_image", {{"filePath", u.url}});
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json(u.reply));
  }
  auto video = app->call("load_video_source_data_url", {{"source", escaped(within)}});
  EXPECT_EQ(video.value, Json("Failed to read file:// video source: " + os_missing));
}

}  // namespace
}  // namespace velmora
