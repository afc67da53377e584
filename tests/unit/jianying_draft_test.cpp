// JianYing drafts: the draft root found from the environment, the draft folder's name and its
// exclusive creation, the draft files written atomically, and the preparation of a draft with its
// materials and progress events.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include "commands/jianying/draft_files.hpp"

#include "commands/jianying/draft_folder.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "util/base64.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::TestApp;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no fixed order, so the names are sorted before tests compare them with a
// list. Hidden files are included, which lets a leftover partial file show up.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The fixed path below an application data folder, shared by the tests that create a root and
// those that expect one.
fs::path draft_root_under(const fs::path& base) {
  return base / "JianyingPro" / "User Data" / "Projects" / "com.lveditor.draft";
}

TEST(JianyingDraftRoot, FoundUnderLocalThenRoamingAppData) {
  TempDir dir;
  auto app = TestApp::create();
  const fs::path local = dir.path() / "lad", roaming = dir.path() / "ad";
  test::ScopedEnv env;
  // Both variables are set but neither folder exists yet, so the answer is null and not an error.
  env.set("LOCALAPPDATA", local.string()).set("APPDATA", roaming.string());
  EXPECT_EQ(app->call("detect_jianying_draft_root", Json::object()).value, Json(nullptr));

  // The roaming root is made first and found alone. Once the local one exists as well it wins,
  // which shows the order of the search and not just that either place is looked at.
  fs::create_directories(draft_root_under(roaming));
  EXPECT_EQ(app->call("detect_jianying_draft_root").value,
            Json(draft_root_under(roaming).string()));
  fs::create_directories(draft_root_under(local));
  EXPECT_EQ(app->call("detect_jianying_draft_root").value, Json(draft_root_under(local).string()));
  // Nothing is created, and without the variables there is nothing to look at.
  env.set("LOCALAPPDATA", std::nullopt).set("APPDATA", std::nullopt);
  EXPECT_TRUE(jianying_draft_root_candidates().empty());
  EXPECT_EQ(app->call("detect_jianying_draft_root").value, Json(nullptr));
  // A file at the place of the root is not a root; an empty variable names no folder.
  fs::create_directories(dir.path() / "file" / "JianyingPro" / "User Data" / "Projects");
  std::ofstream(draft_root_under(dir.path() / "file")) << "x";
  env.set("LOCALAPPDATA", (dir.path() / "file").string()).set("APPDATA", "");
  // Candidates are listed without looking at the disk: the local path counts although a file sits
  // there, and the empty variable adds none. The detection call then rejects the file.
  EXPECT_EQ(jianying_draft_root_candidates().size(), 1u);
  EXPECT_EQ(app->call("detect_jianying_draft_root").value, Json(nullptr));
}

TEST(JianyingDraftName, ForbiddenCharactersDotsAndLength) {
  // Each of these characters takes three bytes in UTF-8. The limit is 60 characters, so 180 of the
  // 210 bytes are kept and no character is split.
  const std::string seventy = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "草";
    return s;
  }();
  // 59 characters, a space and an x make 61. The cut drops the x and leaves the space at the end,
  // because trimming happens before the cut and is not repeated.
  std::string fifty_nine_and_space;
  for (int i = 0; i < 59; ++i) fifty_nine_and_space += "稿";
  fifty_nine_and_space += " x";
  struct Case {
    std::string in, out;
  };
  // Forbidden and control characters each become one space, then outer whitespace goes, then outer
  // dots. That order is why ". Draft" keeps the space its dot was hiding. Dots inside a name stay,
  // and a name with nothing left gets the default one. The two-byte controls U+0085 and U+009F
  // also give a single space.
  const Case cases[] = {
      {"  a:b/c?  ", "a b c"},
      {"..Draft..", "Draft"},
      {". Draft", " Draft"},
      {"...", "剪映草稿"},
      {"", "剪映草稿"},
      {" \t ", "剪映草稿"},
      {"a\"b*c<d>e\\f|g", "a b c d e f g"},
      {std::string("a\x01") + "b\x7f" + "c\u0085d\u009fe", "a b c d e"},
      {"storyboard.v2", "storyboard.v2"},
      {"スケッチ 1", "スケッチ 1"},
      {seventy, seventy.substr(0, 60 * 3)},
      {fifty_nine_and_space, fifty_nine_and_space.substr(0, 59 * 3 + 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_draft_folder_name(c.in), c.out) << c.in;
}

TEST(JianyingDraftFolder, TakenNamesGetTheNextSuffix) {
  TempDir dir;
  const fs::path root = dir.path();
  // The call creates the folder as well as naming it, so every successful call in this test takes
  // a name away from the next one.
  auto made = unique_draft_folder_path(root, "Draft");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, root / "Draft");
  fs::create_directory(root / "Draft (2)");
  // "Draft" was made by the first call and "Draft (2)" by the test, so 3 is the first free number,
  // and this call takes it.
  EXPECT_EQ(unique_draft_folder_path(root, "Draft").value(), root / "Draft (3)");
  // A regular file and a dangling link take their names as well.
  std::ofstream(root / "Draft (4)") << "x";
  // An existence check that follows links would report nothing here, yet a folder cannot be
  // created under this name.
  ASSERT_EQ(::symlink("/nonexistent/target", (root / "Draft (5)").c_str()), 0);
  EXPECT_EQ(unique_draft_folder_path(root, "Draft").value(), root / "Draft (6)");
  EXPECT_TRUE(fs::is_regular_file(root / "Draft (4)"));
}

// When every numbered name is taken the folder is named by the clock; a folder of that name that
// exists already is never reused, so no draft's materials mix with another's.
TEST(JianyingDraftFolder, AfterNinetyNineTheClockNamesANewFolder) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directory(root / "D");
  // With the plain "D" this fills 99 names, the last of them "D (99)".
  for (int n = 2; n <= 99; ++n) fs::create_directory(root / ("D (" + std::to_string(n) + ")"));
  // Read before the call, so it is a lower bound for the second used in the name. The five seconds
  // above it allow for a slow run.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto timed = unique_draft_folder_path(root, "D");
  ASSERT_TRUE(timed);
  const std::string name = timed->filename();
  ASSERT_TRUE(name.starts_with("D-")) << name;
  EXPECT_GE(std::stoll(name.substr(2)), now);
  EXPECT_LE(std::stoll(name.substr(2)), now + 5);
  // The same second again: that folder exists, so a numbered form of it is made.
  for (auto s = now; s <= now + 5; ++s) {
    fs::create_directories(root / ("D-" + std::to_string(s)));
    // The range covers whichever second the next call may see. The file inside makes a reused
    // folder visible, since the result must be empty.
    std::ofstream(root / ("D-" + std::to_string(s)) / "draft_content.json") << "theirs";
  }
  auto again = unique_draft_folder_path(root, "D");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->filename().string().ends_with("-2")) << *again;
  EXPECT_TRUE(fs::is_empty(*again));
  // A root that cannot hold folders gives the system's cause.
  EXPECT_EQ(unique_draft_folder_path(root / "missing", "D").error(),
            "No such file or directory (os error 2)");
}

class JianyingDraftFiles : public ::testing::Test {
 protected:
  // The meta text has a default because most failures here concern the folder or the content.
  test::Reply write(const std::string& folder, const std::string& content,
                    const std::string& meta = "{}") {
    return app->call(
        "write_jianying_draft_files",
        {{"draftFolderPath", folder}, {"draftContentJson", content}, {"draftMetaInfoJson", meta}});
  }
  std::shared_ptr<TestApp> app = TestApp::create();
  TempDir dir;
};

TEST_F(JianyingDraftFiles, WritesBothTextsUnchanged) {
  const std::string content = "{\"tracks\":[\"草稿\"]}\n";
  // Whitespace around the folder path is trimmed, while the line break at the end of the content
  // must survive.
  auto reply = write("  " + dir.path().string() + "\t", content, "{\"meta\":1}");
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(reply.value, Json(nullptr));
  EXPECT_EQ(slurp(dir.path() / "draft_content.json"), content);
  EXPECT_EQ(slurp(dir.path() / "draft_meta_info.json"), "{\"meta\":1}");
  // Exactly two names: the temporary files used for writing are gone.
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"draft_content.json", "draft_meta_info.json"}));
  // Written again, each file is replaced.
  ASSERT_TRUE(write(dir.path().string(), "new", "meta").ok);
  // Neither "new" nor "meta" is valid JSON, so the texts are stored without being parsed.
  EXPECT_EQ(slurp(dir.path() / "draft_content.json"), "new");
}

TEST_F(JianyingDraftFiles, FolderMustExist) {
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    std::string folder, error;
  };
  // A blank path and a missing folder have different messages, and the second quotes the path
  // after trimming. A regular file counts as a missing folder.
  const Case cases[] = {
      {"", "草稿文件夹路径为空"},
      {" \n ", "草稿文件夹路径为空"},
      {(dir.path() / "missing").string(), "草稿文件夹不存在：" + (dir.path() / "missing").string()},
      {" " + (dir.path() / "file").string(), "草稿文件夹不存在：" + (dir.path() / "file").string()},
  };
  for (const auto& c : cases) {
    auto reply = write(c.folder, "{}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json(c.error)) << c.folder;
  }
  // A failed write does not create the folder it was asked for.
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST_F(JianyingDraftFiles, SizeLimitKeepsThePreviousFile) {
  ASSERT_TRUE(write(dir.path().string(), "previous", "meta").ok);
  const std::string limit(kMaxDraftFileBytes, 'a');
  // One byte over the limit. The content is handled first, so its failure also stops the meta
  // text, which is within its own limit.
  auto over = write(dir.path().string(), limit + "a", "new meta");
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.value, Json("draft_content.json 超过大小上限"));
  EXPECT_EQ(slurp(dir.path() / "draft_content.json"), "previous");
  EXPECT_EQ(slurp(dir.path() / "draft_meta_info.json"), "meta");  // nothing else is written
  // The meta file has its own limit and name; the content file is written before it is checked.
  auto meta_over = write(dir.path().string(), "c", limit + "b");
  EXPECT_EQ(meta_over.value, Json("draft_meta_info.json 超过大小上限"));
  // The two files are not written as one unit: when the meta text fails, the new content is
  // already in place.
  EXPECT_EQ(slurp(dir.path() / "draft_content.json"), "c");
  // Exactly the limit is accepted.
  ASSERT_TRUE(write(dir.path().string(), limit, limit).ok);
  EXPECT_EQ(fs::file_size(dir.path() / "draft_content.json"), kMaxDraftFileBytes);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"draft_content.json", "draft_meta_info.json"}));
}

// A folder at the place of draft_content.json cannot be replaced: the rename fails and its
// partial file is removed.
TEST_F(JianyingDraftFiles, FailedRenameLeavesNoPartialFile) {
  fs::create_directories(dir.path() / "draft_content.json" / "inner");
  auto reply = write(dir.path().string(), "{}");
  EXPECT_FALSE(reply.ok);
  // A regular file cannot be renamed over a directory, and the system's cause is passed on in the
  // message.
  EXPECT_EQ(reply.value, Json("落盘 draft_content.json 失败：Is a directory (os error 21)"));
  // The meta file is absent too, because writing stops at the first failure.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"draft_content.json"}));
}

// ---- preparing a draft ----

std::string data_url(std::string_view mime, const std::string& bytes) {
  return fmt::format("data:{};base64,{}", mime, base64::encode(bytes));
}

// A 48 kHz 16-bit stereo WAV of `micros` microseconds of silence.
std::string wav_of(std::uint32_t data_bytes) {
  // WAV numbers are little-endian, so the lowest byte goes first whatever the host's own order is.
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The format fields are PCM, 2 channels, 48000 frames a second, 48000 * 4 = 192000 bytes a
  // second, 4 bytes a frame and 16 bits a sample. The explicit length of 4 is needed because the
  // literals contain zero bytes, which would otherwise end them early.
  std::string fmt_body = std::string("\x01\x00\x02\x00", 4) + le32(48000) + le32(192000) +
                         std::string("\x04\x00\x10\x00", 4);
  std::string chunks =
      "fmt " + le32(16) + fmt_body + "data" + le32(data_bytes) + std::string(data_bytes, '\0');
  // The RIFF size leaves out its own 8 header bytes but counts "WAVE". For 19200 data bytes it is
  // 4 + 24 + 8 + 19200 = 19236.
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

class JianyingPrepare : public ::testing::Test {
 protected:
  // Without a root the draft goes into the test's own temporary folder. The job id is fixed, since
  // it only has to come back in the events.
  test::Reply prepare(const std::string& name, const Json& materials,
                      std::optional<std::string> root = std::nullopt) {
    return app->call("prepare_jianying_draft",
                     {{"draftRootDir", root.value_or(dir.path().string())},
                      {"draftName", name},
                      {"jobId", "job-1"},
                      {"materials", materials}});
  }
  // Collects the payloads of the export events in the order they were recorded. The app is shared
  // by all calls in one test, so events of earlier calls are included.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    for (const auto& e : app->events())
      if (e.name == "jianying-export-progress") out.push_back(e.payload);
    return out;
  }
  // Builds the object form of a material. The array form holds the same four texts in this order.
  static Json material(std::string id, std::string kind, std::string source, std::string stem) {
    return {{"sourceId", id}, {"kind", kind}, {"source", source}, {"fileNameStem", stem}};
  }
  std::shared_ptr<TestApp> app = TestApp::create();
  TempDir dir;
  const std::string png = test::make_png(1, 1, 6, 8);
  const std::string wav = wav_of(19200);  // 0.1 s
};

TEST_F(JianyingPrepare, SavesMeasuresAndReportsEachMaterial) {
  const Json materials = {material("n1", "image", data_url("image/png", png), "frame"),
                          material("n2", "audio", data_url("audio/wav", wav), "voice")};
  auto reply = prepare("  a:b/c?  ", materials);
  ASSERT_TRUE(reply.ok) << reply.value;
  const fs::path folder = dir.path() / "a b c";
  EXPECT_EQ(reply.value["draftFolderPath"], Json(folder.string()));
  EXPECT_EQ(reply.value["draftFolderName"], Json("a b c"));
  EXPECT_EQ(names_in(folder / "materials"), (std::vector<std::string>{"frame.png", "voice.wav"}));
  // An image has a size and no duration, audio the reverse, and the members that do not apply are
  // null, not left out. The 19200 data bytes give 100000 microseconds. Doubled braces are how fmt
  // writes a single one.
  EXPECT_EQ(
      reply.value["materials"],
      Json::parse(fmt::format(
          R"([{{"sourceId":"n1","absolutePath":"{}","width":1,"height":1,"durationMicros":null}},
                    {{"sourceId":"n2","absolutePath":"{}","width":null,"height":null,"durationMicros":100000}}])",
          (folder / "materials" / "frame.png").string(),
          (folder / "materials" / "voice.wav").string())));
  // Position 1 is right after the opening brace, so this member comes first in the text. Comparing
  // Json values alone would not show that.
  EXPECT_EQ(reply.value.dump().find("\"draftFolderPath\""), 1u);  // members in their order
  EXPECT_EQ(slurp(folder / "materials" / "voice.wav"), wav);
  // One event follows each saved material, so completed starts at 1 and ends at total. The name is
  // the stem as given, without the extension.
  EXPECT_EQ(progress(),
            (std::vector<Json>{
                {{"jobId", "job-1"}, {"completed", 1}, {"total", 2}, {"currentName", "frame"}},
                {{"jobId", "job-1"}, {"completed", 2}, {"total", 2}, {"currentName", "voice"}}}));

  // The same request again makes a folder of its own and leaves the first draft as it was.
  auto second = prepare("  a:b/c?  ", materials);
  ASSERT_TRUE(second.ok) << second.value;
  // The sanitized name is what clashes, so the suffix is added to "a b c".
  EXPECT_EQ(second.value["draftFolderName"], Json("a b c (2)"));
  EXPECT_EQ(names_in(folder / "materials"), (std::vector<std::string>{"frame.png", "voice.wav"}));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a b c", "a b c (2)"}));
}

// Material names come from canvas nodes and imported projects: none may write outside the
// draft, and two materials of one name get two files.
TEST_F(JianyingPrepare, MaterialNamesStayInsideAndApart) {
  // Twice the length of the other recording, so swapped or overwritten files differ in both bytes
  // and duration.
  const std::string other_wav = wav_of(38400);
  const Json materials = {
      material("a", "audio", data_url("audio/wav", wav), "../../evil"),
      material("b", "audio", data_url("audio/wav", wav), "clip"),
      material("c", "audio", data_url("audio/wav", other_wav), "clip"),
      material("d", "audio", data_url("audio/wav", wav), "take.wav"),
      material("e", "image", data_url("image/png", png), "../shot"),
      material("f", "image", data_url("image/png", png), "shot"),
      material("g", "audio", data_url("audio/wav", wav), ".."),
  };
  auto reply = prepare("Draft", materials);
  ASSERT_TRUE(reply.ok) << reply.value;
  const fs::path mats = dir.path() / "Draft" / "materials";
  // Both listings must hold a single name, as a stem that climbed one or two levels would leave
  // its file in one of these folders.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Draft"}));
  EXPECT_EQ(names_in(dir.path() / "Draft"), (std::vector<std::string>{"materials"}));
  auto path_of = [&](int i) {
    return fs::path(reply.value["materials"][i]["absolutePath"].get<std::string>());
  };
  // The last material has ".." as its stem. Its file name is left open here, but it too must land
  // in the materials folder.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(path_of(i).parent_path(), mats) << path_of(i);
  EXPECT_EQ(path_of(0).filename(), "evil.wav");
  EXPECT_EQ(path_of(1).filename(), "clip.wav");
  // The second "clip" gets a number instead of replacing the first. The reads below confirm that
  // each path holds its own bytes.
  EXPECT_EQ(path_of(2).filename(), "clip-1.wav");
  EXPECT_EQ(slurp(path_of(1)), wav);
  EXPECT_EQ(slurp(path_of(2)), other_wav);
  EXPECT_EQ(reply.value["materials"][2]["durationMicros"], Json(200000));
  // A stem that already ends in the extension does not get it twice.
  EXPECT_EQ(path_of(3).filename(), "take.wav");
  EXPECT_EQ(path_of(4).filename(), "shot.png");
  // "../shot" is first reduced to "shot", so the later plain "shot" clashes with it. Names are
  // compared after cleaning, not as given.
  EXPECT_EQ(path_of(5).filename(), "shot-1.png");
}

TEST_F(JianyingPrepare, ChecksRunInOrderAndAFailedSaveNamesItsMaterial) {
  std::ofstream(dir.path() / "file") << "x";
  const Json one = {material("n", "image", data_url("image/png", png), "f")};
  struct Case {
    std::string root;
    Json materials;
    std::string error;
  };
  // The first case has a blank root and no materials, and the root is reported, which fixes the
  // order of those checks. Roots are trimmed before they are looked up and quoted.
  const Case cases[] = {
      {" \t", Json::array(), "剪映草稿目录未配置，请先在设置中配置"},
      {(dir.path() / "missing").string(), one,
       "剪映草稿目录不存在：" + (dir.path() / "missing").string()},
      {" " + (dir.path() / "file").string() + " ", one,
       "剪映草稿目录不存在：" + (dir.path() / "file").string()},
      {dir.path().string(), Json::array(), "没有可导出的素材"},
  };
  for (const auto& c : cases) {
    auto reply = prepare("x", c.materials, c.root);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json(c.error)) << c.root;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  // None of the rejected requests left a draft folder: the checks come before its creation.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file"}));

  // The second of three fails: the first stays saved, only its event was sent.
  const Json three = {material("1", "image", data_url("image/png", png), "one"),
                      material("2", "audio", "data:audio/wav;base64,@@@", "two"),
                      material("3", "image", data_url("image/png", png), "three")};
  auto failed = prepare("Broken", three, "  " + dir.path().string());
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value.get<std::string>().starts_with("素材「two」落盘失败：")) << failed.value;
  // The third material is valid but was not saved, so work stops at the first failure. The draft
  // folder stays with what it has.
  EXPECT_EQ(names_in(dir.path() / "Broken" / "materials"), (std::vector<std::string>{"one.png"}));
  // The rejected requests above used the same app, so a count of one also shows that they sent no
  // events.
  ASSERT_EQ(progress().size(), 1u);
  EXPECT_EQ(progress()[0]["currentName"], Json("one"));
}

// "image" and "audio" choose those saves; every other kind is saved as a video. A material may be
// given as an array of its four texts.
TEST_F(JianyingPrepare, KindsAndTheArrayForm) {
  // An eight-byte box of type "free". The literal is in two parts because "\x08f" would be read as
  // one longer hex escape, and the length is explicit because of the leading zero bytes.
  const std::string mp4 = std::string(
      "\0\0\0\x08"
      "free",
      8);
  const Json materials = {
      Json::array({"v1", "video", data_url("video/mp4", mp4), "movie"}),
      material("v2", "", data_url("video/mp4", mp4), "blank kind"),
      material("v3", "IMAGE", data_url("video/mp4", mp4), "upper"),
  };
  auto reply = prepare("Kinds", materials);
  ASSERT_TRUE(reply.ok) << reply.value;
  // The kind is compared exactly: "IMAGE" and the empty text both go to the video save, hence the
  // mp4 extension.
  EXPECT_EQ(names_in(dir.path() / "Kinds" / "materials"),
            (std::vector<std::string>{"blank kind.mp4", "movie.mp4", "upper.mp4"}));
  EXPECT_EQ(reply.value["materials"][0]["sourceId"], Json("v1"));
  // The data has no movie header to take a duration from, so it is null and the save still
  // succeeds.
  EXPECT_EQ(reply.value["materials"][0]["durationMicros"], Json(nullptr));
  // Two texts instead of four do not make a material, and the error comes from reading the
  // arguments.
  auto bad = prepare("Kinds", Json::array({Json::array({"v1", "video"})}));
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `materials`")) << bad.value;
}

}  // namespace
}  // namespace velmora
