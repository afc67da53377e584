// Every command that takes a path refuses one holding a NUL byte, written as it is or escaped in a
// file URL, before it uses it, in its own error form and the readers' words. The system would read
// such a path only up to the NUL: each path here is cut right after a file or folder that exists
// (or after a name that is free), so that a command using it would read that file, write there or
// hand the tool a cut argument.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "commands/dreamina/command_result.hpp"
#include "providers/provider_registry.hpp"
#include "support/command_payloads.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TestApp;

const std::string kNul = "file name contained an unexpected NUL byte";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file (its size and a digest of its bytes) and folder below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (!entry.is_regular_file()) {
      out[name] = "folder";
      continue;
    }
    const std::string bytes = read_file(entry.path());
    out[name] = fmt::format("{} bytes, {:x}", bytes.size(), std::hash<std::string>{}(bytes));
  }
  return out;
}

Json dreamina_refusal(const std::string& text) {
  return dreamina::failed_before_run(text).to_json();
}

TEST(NulInPaths, EveryCommandRefusesAPathHoldingANulByteBeforeUsingIt) {
  test::TempDir dir;
  const fs::path work = dir.path() / "work", bin = dir.path() / "bin";
  const fs::path calls = dir.path() / "calls";
  // The draft root lies beside: a preparation creates its draft folder before its materials.
  fs::create_directories(dir.path() / "drafts");
  fs::create_directories(work);
  fs::create_directories(bin);
  fs::create_directories(calls);
  fs::copy_file(fs::path(VELMORA_TEST_FIXTURES) / "bin/dreamina", bin / "dreamina");
  test::ScopedEnv env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin").set("FAKE_DREAMINA_DIR", calls.string());
  auto app = TestApp::create();
  // The image services at a loopback port on which nothing listens.
  providers::ProviderSettings services;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  services.ppio_base_url = services.kie_base_url = services.kie_upload_base_url =
      services.fal_base_url = services.grsai_base_url = nowhere;
  app->state().manage(
      std::make_shared<providers::LazyProviderRegistry>([services] { return services; }));
  ASSERT_TRUE(app->call("set_api_key", {{"provider", "kie"}, {"apiKey", "K"}}).ok);

  const std::string png = (work / "shot.png").string();
  test::write_bytes(png, test::make_png(2, 2, 6, 8));
  std::ofstream(work / "v.json") << "old";
  const fs::path images = app->paths().app_data / "images";
  fs::create_directories(images);
  const std::string stored = (images / "shot.png").string();
  test::write_bytes(stored, test::make_png(2, 2, 6, 8));
  ASSERT_TRUE(
      app->call("upsert_project_record", {{"record", test::empty_project_record("p1")}}).ok);
  const std::string bundle = (work / "b.zip").string();
  ASSERT_TRUE(app->call("export_project_bundle",
                        {{"projectId", "p1"}, {"destinationPath", bundle}, {"jobId", "e0"}})
                  .ok);
  const std::string out = (work / "out").string(), drafts = (dir.path() / "drafts").string();

  // The arguments `extra` with the path under `key`.
  auto arg = [](const char* key, Json extra = Json::object()) {
    return [key, extra](const std::string& p) {
      Json args = extra;
      args[key] = p;
      return args;
    };
  };
  // The same inside the record argument "payload".
  auto in_payload = [](const char* key, Json payload) {
    return [key, payload](const std::string& p) {
      Json inner = payload;
      inner[key] = p;
      return Json{{"payload", inner}};
    };
  };
  auto merge = [](const std::string& p) {
    return Json{{"payload", test::storyboard_sheet_payload(Json::array({p}), 1, 1)}};
  };
  auto material = [&](const char* kind) {
    return [&drafts, kind](const std::string& p) {
      return Json{
          {"draftRootDir", drafts},
          {"draftName", "d"},
          {"jobId", "j"},
          {"materials",
           Json::array(
               {{{"sourceId", "s"}, {"kind", kind}, {"source", p}, {"fileNameStem", "clip"}}})}};
    };
  };

  auto generation = [](const std::string& p) {
    return Json{{"request",
                 {{"prompt", "p"},
                  {"model", "kie/nano-banana-2"},
                  {"size", "1K"},
                  {"aspect_ratio", "1:1"},
                  {"reference_images", {p}}}}};
  };
  const std::string kie_refusal =
      "Invalid request: Failed to read reference image for KIE upload: failed to read path \"" +
      png + std::string("\0.png", 5) + "\": " + kNul + "; source=<text>";
  struct Case {
    const char* command;
    std::string cut;  // what the path names when it is cut at the NUL
    std::function<Json(const std::string& path)> args;
    Json plain;     // the answer to the path with a NUL byte
    Json file_url;  // to the same path as a file URL with "%00", where the argument takes one
    bool answers_a_record = false;  // the refusal travels in a result record
  };
  // A media read's refusal of a local path and of a file URL.
  auto read_refusals = [](const char* what) {
    return std::pair{Json(std::string("Failed to read local ") + what + " source: " + kNul),
                     Json(std::string("Failed to read file:// ") + what + " source: " + kNul)};
  };
  const auto [image_plain, image_url] = read_refusals("image");
  const auto [video_plain, video_url] = read_refusals("video");
  const auto [audio_plain, audio_url] = read_refusals("audio");
  const Json no_url = nullptr;
  const Json tool_refusal = dreamina_refusal("Invalid Dreamina input path: " + kNul);
  const Case cases[] = {
      // Sources read as media.
      {"load_image", png, arg("filePath"), "Failed to read file: " + kNul,
       "Failed to read file: " + kNul},
      {"load_video_source_data_url", png, arg("source"), video_plain, video_url},
      {"load_audio_source_data_url", png, arg("source"), audio_plain, audio_url},
      {"persist_image_source", png, arg("source"), image_plain, image_url},
      {"persist_video_source", png, arg("source"), video_plain, video_url},
      {"prepare_node_image_source", png, arg("source"), image_plain, image_url},
      {"prepare_node_image_source_with_headers", png, arg("source"), image_plain, image_url},
      {"save_image_source_to_path", png, arg("source", {{"targetPath", out + ".png"}}),
       image_plain, image_url},
      {"save_image_source_to_directory", png, arg("source", {{"targetDir", out}}), image_plain,
       image_url},
      {"save_image_source_to_downloads", png, arg("source"), image_plain, image_url},
      {"save_image_source_to_app_debug_dir", png, arg("source"), image_plain, image_url},
      {"save_video_source_to_path", png, arg("source", {{"targetPath", out + ".mp4"}}),
       video_plain, video_url},
      {"save_video_source_to_directory", png, arg("source", {{"targetDir", out}}), video_plain,
       video_url},
      {"save_audio_source_to_path", png, arg("source", {{"targetPath", out + ".wav"}}),
       audio_plain, audio_url},
      {"crop_image_source", png, in_payload("source", Json::object()), image_plain, image_url},
      {"split_image_source", png, arg("source", {{"rows", 1}, {"cols", 2}}), image_plain,
       image_url},
      // A frame that cannot be read leaves its cell empty, and this sheet has no other.
      {"merge_storyboard_images", png, merge, "没有可导出的图片", "没有可导出的图片"},
      {"embed_storyboard_image_metadata", png,
       arg("source", {{"metadata", {{"gridRows", 1}, {"gridCols", 1}, {"frameNotes", {"a"}}}}}),
       image_plain, image_url},
      {"read_storyboard_image_metadata", png, arg("source"), image_plain, image_url},
      {"copy_image_source_to_clipboard", png, arg("source"), image_plain, image_url},
      {"prepare_jianying_draft", png, material("image"),
       "素材「clip」落盘失败：" + image_plain.get<std::string>(),
       "素材「clip」落盘失败：" + image_url.get<std::string>()},
      {"prepare_jianying_draft", png, material("audio"),
       "素材「clip」落盘失败：" + audio_plain.get<std::string>(),
       "素材「clip」落盘失败：" + audio_url.get<std::string>()},
      // Reference images of a generation ("<text>" stands for the text given).
      {"generate_image", png, generation, kie_refusal, kie_refusal},
      {"submit_generate_image_job", png, generation, kie_refusal, kie_refusal},
      // Files and folders written.
      {"save_image_source_to_path", out, arg("targetPath", {{"source", png}}),
       "Failed to save image to target path: " + kNul,
       "Failed to save image to target path: " + kNul},
      {"save_video_source_to_path", out, arg("targetPath", {{"source", png}}),
       "Failed to save video to target path: " + kNul,
       "Failed to save video to target path: " + kNul},
      {"save_audio_source_to_path", out, arg("targetPath", {{"source", png}}),
       "Failed to save audio to target path: " + kNul,
       "Failed to save audio to target path: " + kNul},
      {"save_image_source_to_directory", out, arg("targetDir", {{"source", png}}),
       "Failed to create target dir: " + kNul, "Failed to create target dir: " + kNul},
      {"save_video_source_to_directory", out, arg("targetDir", {{"source", png}}),
       "Failed to create target dir: " + kNul, "Failed to create target dir: " + kNul},
      {"rename_local_media_files", stored, in_payload("primaryPath", {{"mediaKind", "image"}}),
       "Failed to resolve Primary media path: " + kNul, no_url},
      {"rename_local_media_files", stored,
       in_payload("previewPath", {{"primaryPath", stored}, {"mediaKind", "image"}}),
       "Failed to resolve Preview media path: " + kNul, no_url},
      // Project bundles and settings files.
      {"read_portability_text_file", (work / "v.json").string(), arg("path"),
       "read-failed:" + kNul, no_url},
      {"write_portability_text_file", (work / "v.json").string(),
       arg("path", {{"content", "new"}}), "write-failed:" + kNul, no_url},
      {"export_project_bundle", out,
       arg("destinationPath", {{"projectId", "p1"}, {"jobId", "e"}}), "write-failed:" + kNul,
       no_url},
      {"inspect_project_bundle", bundle, arg("path", {{"jobId", "i"}}), "read-failed:" + kNul,
       no_url},
      {"import_project_bundle", bundle,
       arg("path", {{"mode", {{"kind", "new"}}}, {"importedSuffix", ""}, {"jobId", "m"}}),
       "read-failed:" + kNul, no_url},
      // JianYing drafts.
      {"prepare_jianying_draft", drafts,
       [&material](const std::string& p) {
         Json args = material("image")("/unused.png");
         args["draftRootDir"] = p;
         return args;
       },
       "创建草稿文件夹失败：" + kNul, no_url},
      {"write_jianying_draft_files", drafts,
       arg("draftFolderPath", {{"draftContentJson", "{}"}, {"draftMetaInfoJson", "{}"}}),
       "写入 draft_content.json 失败：" + kNul, no_url},
      // Paths handed to the Dreamina tool.
      {"dreamina_image2image", png,
       [](const std::string& p) {
         return Json{{"prompt", "p"}, {"imagePaths", {p}}};
       },
       tool_refusal, no_url, true},
      {"dreamina_image_upscale", png, arg("imagePath"), tool_refusal, no_url, true},
      {"dreamina_image2video", png, arg("imagePath", {{"prompt", "p"}}),
       tool_refusal, no_url, true},
      {"dreamina_frames2video", png, arg("firstPath", {{"prompt", "p"}, {"lastPath", png}}),
       tool_refusal, no_url, true},
      {"dreamina_frames2video", png, arg("lastPath", {{"prompt", "p"}, {"firstPath", png}}),
       tool_refusal, no_url, true},
      {"dreamina_multiframe2video", png,
       [&png](const std::string& p) {
         return Json{{"imagePaths", {png, p}}, {"prompt", "p"}, {"videoResolution", "720p"}};
       },
       tool_refusal, no_url, true},
      {"dreamina_multimodal2video", png,
       [&png](const std::string& p) {
         return Json{{"prompt", "p"},
                     {"imagePaths", {png}},
                     {"videoPaths", Json::array()},
                     {"audioPaths", {p}}};
       },
       tool_refusal, no_url, true},
      {"dreamina_query_result", work.string(), arg("downloadDir", {{"submitId", "s1"}}),
       dreamina_refusal("Invalid Dreamina download dir: " + kNul), no_url, true},
  };

  for (const auto& c : cases) {
    const std::string plain = c.cut + std::string("\0.png", 5);
    const std::string url = "file://" + c.cut + "%00.png";
    for (const auto& [path, answer] : {std::pair{&plain, &c.plain}, std::pair{&url, &c.file_url}}) {
      if (answer->is_null()) continue;
      SCOPED_TRACE(fmt::format("{} with {}", c.command, path == &url ? "a file URL" : "a path"));
      const auto work_before = tree_of(work), images_before = tree_of(images);
      Json expected = *answer;
      if (expected.is_string()) {
        std::string text = expected.get<std::string>();
        if (auto at = text.find("<text>"); at != std::string::npos) text.replace(at, 6, *path);
        expected = text;
      }
      auto reply = app->call(c.command, c.args(*path));
      EXPECT_EQ(reply.ok, c.answers_a_record);
      EXPECT_EQ(reply.value, expected);
      EXPECT_EQ(tree_of(work), work_before);
      EXPECT_EQ(tree_of(images), images_before);
    }
  }
  EXPECT_FALSE(fs::exists(calls / "calls.bin")) << "the Dreamina tool was run";
}

}  // namespace
}  // namespace velmora
