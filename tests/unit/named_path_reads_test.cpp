// Commands that read a file at a path the caller names: a FIFO with no writer, a device and a
// folder each get their error at once, framed as the command frames any other failure to read.
// A FIFO opened for reading without the flag that keeps it from waiting would hang the command
// (and the synchronous commands behind it); /dev/zero would be read until memory runs out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "support/harness.hpp"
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

}  // namespace
}  // namespace velmora
