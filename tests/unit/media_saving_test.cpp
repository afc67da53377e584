// Safe file names, saving media to paths and folders, friendly media names with their daily
// counters, and the clipboard commands over a stand-in clipboard.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "commands/image/clipboard_commands.hpp"
#include "commands/image/media/file_names.hpp"
#include "commands/image/media/friendly_names.hpp"
#include "commands/image/media/media_saving.hpp"
#include "commands/image/media/media_sources.hpp"
#include "commands/project_state/project_db.hpp"
#include "image_codec/codec.hpp"
#include "support/harness.hpp"
#include "support/images/image_fixtures.hpp"
#include "support/mock_http.hpp"
#include "support/scoped_env.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/named_file.hpp"
#include "util/path_limit.hpp"
#include "util/percent.hpp"

namespace velmora::media {
namespace {

namespace fs = std::filesystem;

// Makes a one-byte file, for tests in which only the existence of a name counts. An existing file
// is cut down to the same byte. The stream is not checked, so a missing folder gives no file and
// no failure here, and the folder must be made first.
void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

// The assertion inside a helper ends the helper alone, not the test that called it. A failed write
// is still recorded as a fatal failure, but the caller runs on to its next line.
void write(const fs::path& path, const std::string& bytes) {
  ASSERT_TRUE(write_file_atomically(path, bytes));
}

// Reads at most 1 GiB. A file that cannot be read comes back as a marker text instead of an empty
// string, so a comparison with expected bytes fails with a clear message and a missing file is not
// mistaken for an empty one.
std::string read(const fs::path& path) {
  auto bytes = read_named_file(path, 1u << 30);
  return bytes ? *bytes : std::string("<unreadable>");
}

// Names in a folder, partial siblings included.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // A directory iterator gives entries in no fixed order. Sorting lets two listings taken at
  // different times be compared as plain vectors, as the tests for refused saves and renames do.
  std::sort(names.begin(), names.end());
  return names;
}

// Each row pins one rule for a stem. Forbidden and control characters are dropped rather than
// replaced, so "a/b\c" becomes "abc". Blanks are trimmed before dots, and what is left is compared
// with the device names. That comparison ignores case and needs the whole stem to match, so "CON"
// and "Lpt3" fall back to the default while "con.png", "com0" and "lpt10" pass.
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
  // The limit is 200 bytes, inclusive: a stem of 200 stays whole and one of 201 loses its last
  // byte.
  EXPECT_EQ(sanitize_file_stem(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(sanitize_file_stem(std::string(201, 'a')), std::string(200, 'a'));
  // 99 three-byte characters are 297 bytes; 66 of them (198 bytes) fit.
  std::string wide;
  for (int i = 0; i < 99; ++i) wide += "名";
  std::string cut = sanitize_file_stem(wide);
  // The 67th character would end at byte 201, one past the limit, so the cut steps back to the end
  // of the 66th instead of leaving a broken UTF-8 sequence.
  EXPECT_EQ(cut.size(), 198u);
  EXPECT_EQ(cut, wide.substr(0, 198));
  // A cut that ends in blanks or dots is trimmed again, and checked for device names again.
  EXPECT_EQ(sanitize_file_stem("x" + std::string(199, ' ') + "yz"), "x");
  // The input is 254 bytes. The cut at 200 drops the final "z" and leaves "con" followed by 197
  // blanks, and trimming those uncovers the device name. A device check made only before the cut
  // would let it through.
  EXPECT_EQ(sanitize_file_stem("con" + std::string(250, ' ') + "z"), kDefaultFileStem);
}

// The tree is built up step by step, and each expectation depends on the files the earlier lines
// left behind. The function only picks a name and creates nothing, which is why the test touches a
// path itself before it asks again.
TEST(MediaFileNames, UniquePathTakesTheFirstFreeNumberedSibling) {
  test::TempDir dir;
  const fs::path out = dir.path();
  EXPECT_EQ(unique_file_path(out / "photo.png"), out / "photo.png");
  touch(out / "photo.png");
  EXPECT_EQ(unique_file_path(out / "photo.png"), out / "photo-1.png");
  fs::create_directory(out / "photo-1.png");  // a folder of the candidate's name is taken too
  EXPECT_EQ(unique_file_path(out / "photo.png"), out / "photo-2.png");
  // Together with the folder at 1 this takes the numbers 1 to 10. The next answer has two digits,
  // so the search must count numerically.
  for (int n = 2; n <= 10; ++n) touch(out / ("photo-" + std::to_string(n) + ".png"));
  EXPECT_EQ(unique_file_path(out / "photo.png"), out / "photo-11.png");  // the eleventh collision

  // The number goes before the last extension, so "archive.tar.gz" keeps ".gz" at the end. A name
  // without an extension, which includes a leading-dot name such as ".env", gets ".png". A lone
  // trailing dot counts as an extension and is kept, and "..x" splits into the stem "." and the
  // extension ".x".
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

// When the numbers run out the function hands back the path that is already taken, with no error.
// A caller must therefore create the file in a way that refuses an existing one; the folder save
// further down is tested for exactly that.
TEST(MediaFileNames, UniquePathReturnsTheTakenPathWhenEveryCandidateExists) {
  test::TempDir dir;
  touch(dir.path() / "full.png");
  for (int n = 1; n <= kMaxNumberedCandidates; ++n)
    touch(dir.path() / ("full-" + std::to_string(n) + ".png"));
  EXPECT_EQ(unique_file_path(dir.path() / "full.png"), dir.path() / "full.png");
  // Freeing just the highest number shows that the bound is inclusive: the candidate numbered
  // kMaxNumberedCandidates is still tried.
  fs::remove(dir.path() / ("full-" + std::to_string(kMaxNumberedCandidates) + ".png"));
  EXPECT_EQ(unique_file_path(dir.path() / "full.png"),
            dir.path() / ("full-" + std::to_string(kMaxNumberedCandidates) + ".png"));
}

// ---- saving ----

class MediaSavingTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::TestApp> app_ = test::TestApp::create();
  test::TempDir dir_;
  // Taken from dir_, so it has to stay declared after it, because members are initialised in
  // declaration order. The test framework builds a new fixture for each test, so no test sees
  // files saved by another.
  const fs::path out_ = dir_.path();
  const std::string jpeg_ = test::make_jpeg(8, 6);
  const std::string png_ = test::make_png(5, 4, 6, 8);

  // Sources live in their own subfolder, so a listing of out_ shows them as the single entry
  // "sources" and they cannot collide with a save target. A test that never calls this starts with
  // out_ empty.
  fs::path source(const std::string& name, const std::string& bytes) {
    fs::path path = out_ / "sources" / name;
    fs::create_directories(path.parent_path());
    write(path, bytes);
    return path;
  }
  // Runs a save command that should succeed and returns the path it answers. A failure is recorded
  // with the command and its reply, and an empty string is returned so that the remaining rows of
  // a table still run. The fatal assertions cannot be used here, since they need a function that
  // returns nothing.
  std::string saved(std::string_view command, const Json& args) {
    auto reply = app_->call(command, args);
    EXPECT_TRUE(reply.ok) << command << " " << reply.value.dump();
    return reply.ok ? reply.value.get<std::string>() : std::string();
  }
  // The counterpart for commands that should fail. If the reply is not a string, its JSON text is
  // returned, so an unexpected success shows up in the comparison instead of throwing on the
  // conversion.
  std::string error_of(std::string_view command, const Json& args) {
    auto reply = app_->call(command, args);
    EXPECT_FALSE(reply.ok) << command << " " << reply.value.dump();
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
  }
};

TEST_F(MediaSavingTest, PathSavesWriteTheFetchedBytesAndAddOnlyAMissingExtension) {
  const fs::path jpeg = source("a.jpg", jpeg_), png = source("b.png", png_);
  // A folder with the same name as one of the targets below. That target has no extension, so the
  // save adds ".png" first and writes "Exports.png" beside the folder rather than into it.
  fs::create_directories(out_ / "Exports");
  // The target is cleaned of outer blanks, quotes and a file URL prefix before it is used. An
  // extension that is present wins even when it does not fit the content, so PNG bytes are saved
  // as "shot.webp". A missing one is taken from the source in lower case, which turns "clip.MOV"
  // into ".mov". The final dot of "trail." counts as an extension, so nothing is added there.
  struct Case {
    const char* command;
    fs::path source;
    std::string target;
    fs::path written;
  } cases[] = {
      {"save_image_source_to_path", jpeg, (out_ / "new/deep/shot").string(),
       out_ / "new/deep/shot.jpg"},
      {"save_image_source_to_path", png, (out_ / "shot.webp").string(), out_ / "shot.webp"},
      {"save_image_source_to_path", png, "file://" + (out_ / "url.png").string(), out_ / "url.png"},
      {"save_image_source_to_path", png, "  \"" + (out_ / "quoted").string() + "\" ",
       out_ / "quoted.png"},
      {"save_image_source_to_path", png, (out_ / "Exports").string(), out_ / "Exports.png"},
      {"save_image_source_to_path", png, (out_ / "trail.").string(), out_ / "trail."},
      {"save_video_source_to_path", source("clip.MOV", "moov"), (out_ / "v/clip").string(),
       out_ / "v/clip.mov"},
      {"save_audio_source_to_path", source("song.mp3", "ID3"), (out_ / "a/song").string(),
       out_ / "a/song.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(saved(c.command, {{"source", c.source.string()}, {"targetPath", c.target}}),
              c.written.string());
    // The bytes on disk equal the source exactly: a path save copies and never converts, even
    // where the extension names another format.
    EXPECT_EQ(read(c.written), read(c.source));
  }
  // An existing file is replaced whole, and no partial sibling stays behind.
  write(out_ / "replace.jpg", std::string(100000, 'x'));
  // The old content is 100000 bytes, far longer than an 8 by 6 JPEG. A write that merely overlaid
  // the beginning would leave a tail of "x" and fail the comparison.
  saved("save_image_source_to_path",
        {{"source", jpeg.string()}, {"targetPath", (out_ / "replace.jpg").string()}});
  EXPECT_EQ(read(out_ / "replace.jpg"), jpeg_);
  for (const auto& name : names_in(out_))
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

// Rows with two things wrong fix the order of the checks. With both source and target blank, the
// source is reported. A blank target is reported next, then a source that cannot be loaded, then a
// folder that cannot be made, and the write comes last. Moving a check changes which message the
// user sees.
TEST_F(MediaSavingTest, PathSaveFailuresInStepOrder) {
  const std::string png = source("b.png", png_).string();
  // A plain file, so that "file/x.png" asks for a folder where a file already stands and creating
  // the output folder must fail.
  write(out_ / "file", "x");
  fs::create_directories(out_ / "folder.png");
  const std::string missing = (out_ / "missing.png").string();
  // The expected text is fetched from the loader itself, so the test pins that the save passes the
  // loader's message on unchanged without repeating its wording. The file must stay missing,
  // because error() may be read only from a failed result.
  const std::string missing_error =
      load_image_source_bytes(missing, app_->state().get<MediaClients>()).error();
  struct Case {
    const char* command;
    std::string source, target;
    std::string error;  // a prefix when it ends in ": "
  } cases[] = {
      {"save_image_source_to_path", "   ", "", "Image source is empty"},
      {"save_video_source_to_path", "", "", "Video source is empty"},
      {"save_audio_source_to_path", " ", " ", "Audio source is empty"},
      {"save_image_source_to_path", png, "  ", "Target path is empty"},
      {"save_image_source_to_path", missing, (out_ / "never").string(), missing_error},
      {"save_image_source_to_path", png, (out_ / "file/x.png").string(),
       "Failed to create output dir: "},
      {"save_image_source_to_path", png, (out_ / (std::string(300, 'n') + ".png")).string(),
       "Failed to save image to target path: "},
      // An existing folder is no file to replace: the write fails and the folder stays.
      {"save_image_source_to_path", png, (out_ / "folder.png").string(),
       "Failed to save image to target path: "},
      {"save_image_source_to_path", png, (out_ / "folder").string(),
       "Failed to save image to target path: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string error = error_of(c.command, {{"source", c.source}, {"targetPath", c.target}});
    // Messages that end in the operating system's own text are compared by their fixed beginning,
    // and the others must match in full.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    else
      EXPECT_EQ(error, c.error);
  }
  EXPECT_FALSE(fs::exists(out_ / "never.png"));
  EXPECT_TRUE(fs::is_directory(out_ / "folder.png"));
  // Still being empty shows that the failed save did not put its file, or a leftover temporary
  // one, inside the folder that blocked it.
  EXPECT_TRUE(fs::is_empty(out_ / "folder.png"));
}

// A target that ends in a slash, "/." or "/.." has no file name of its own. Without this check an
// extension could be added to something the user meant as a folder. The same PNG serves as source
// for the video and audio commands, because the refusal does not depend on the kind of the source.
TEST_F(MediaSavingTest, APathWrittenAsAFolderIsRefusedAndCreatesNothing) {
  const std::string png = source("b.png", png_).string();
  struct Case {
    const char* command;
    std::string target;
  } cases[] = {
      {"save_image_source_to_path", (out_ / "out/shot/").string()},
      {"save_image_source_to_path", "file://" + (out_ / "url/shot/").string()},
      {"save_image_source_to_path", (out_ / "out/shot/.").string()},
      {"save_image_source_to_path", (out_ / "out/shot/..").string()},
      {"save_video_source_to_path", (out_ / "out/clip/").string()},
      {"save_audio_source_to_path", (out_ / "out/song/").string()},
  };
  // At this point the listing holds just the folder of sources. Comparing it again after the loop
  // shows that the parent folders "out" and "url" were not created on the way to the refusal.
  const auto before = names_in(out_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string error = error_of(c.command, {{"source", png}, {"targetPath", c.target}});
    EXPECT_TRUE(error.starts_with("Target path names a folder, not a file: ")) << error;
  }
  EXPECT_EQ(names_in(out_), before);
}

// A target that the saves' own checks refuse is refused before the source is fetched: a remote
// source, which may be hundreds of megabytes, is never asked for. The system proxy settings send
// the requests for a public address to a loopback stand-in that counts them.
TEST_F(MediaSavingTest, ARefusedTargetLeavesTheSourceUnasked) {
  test::MockHttpServer proxy;
  test::ScopedEnv env;
  for (auto name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(name, std::nullopt);
  env.set("http_proxy", proxy.origin());
  const std::string remote = "http://1.2.3.4:8188/";
  auto reply = [](std::string body, std::string type) {
    test::MockReply r;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
  };
  // A client that talks to a proxy puts the whole address in its request line, so the replies are
  // filed under the full URL and not under a path.
  proxy.enqueue("GET", remote + "x.png", reply(png_, "image/png"));
  // Bytes that are no UTF-8 text, as the content check of a download wants.
  proxy.enqueue("GET", remote + "x.mp4",
                reply(std::string("\0\0\0\x18"
                                  "ftypmp42\xff\xfe",
                                  14),
                      "video/mp4"));
  // The length is given because the body contains NUL bytes. Built from the bare literal, the
  // string would end at the first of them, leaving four bytes here and none at all for the video
  // above.
  proxy.enqueue("GET", remote + "x.mp3",
                reply(std::string("ID3\x04\0\0\0\0\0\0\xff\xfb", 12), "audio/mpeg"));

  // System calls read a path up to its first NUL, so this one would quietly write to "shot" if it
  // were passed on. The explicit length of 5 keeps the NUL in front of ".png".
  const std::string nul = (out_ / "shot").string() + std::string("\0.png", 5);
  // The name alone is as long as the limit, so with the folder in front the whole path is
  // certainly above it.
  const std::string over_long = (out_ / std::string(kMaxPathBytes, 'n')).string();
  const std::string nul_text = "file name contained an unexpected NUL byte";
  const std::string long_text = "File name too long";
  struct Kind {
    std::string word, source;
  } kinds[] = {
      {"image", remote + "x.png"}, {"video", remote + "x.mp4"}, {"audio", remote + "x.mp3"}};
  // The path commands and the folder commands take their target under different argument names, so
  // each case carries the key as well as the value.
  struct Case {
    std::string command, target_key, source, target, error;
  };
  std::vector<Case> cases;
  // Each kind has its own command and its own word in the message, so the NUL and the over-long
  // target are tried on all three. The folder commands have messages of their own and are added
  // after the loop.
  for (const auto& kind : kinds) {
    const std::string command = "save_" + kind.word + "_source_to_path";
    const std::string failed = "Failed to save " + kind.word + " to target path: ";
    cases.push_back({command, "targetPath", kind.source, nul, failed + nul_text});
    cases.push_back({command, "targetPath", kind.source, over_long, failed + long_text});
  }
  for (const std::string& folder : {(out_ / "shot/").string(), (out_ / "song/..").string()})
    cases.push_back({"save_audio_source_to_path", "targetPath", kinds[2].source, folder,
                     "Target path names a folder, not a file: " + folder});
  cases.push_back({"save_image_source_to_directory", "targetDir", kinds[0].source, nul,
                   "Failed to create target dir: " + nul_text});
  cases.push_back({"save_video_source_to_directory", "targetDir", kinds[1].source, over_long,
                   "Failed to create target dir: " + long_text});
  for (const auto& c : cases) {
    // The trace shows the first 80 bytes of the target, since an over-long one would bury the
    // useful part of a failure message.
    SCOPED_TRACE(c.command + " " + c.target.substr(0, 80));
    EXPECT_EQ(error_of(c.command, {{"source", c.source}, {c.target_key, c.target}}), c.error);
  }
  // The count is read after all refusals and before the first good save, so a single early fetch
  // in any of the cases shows up here. The empty folder on the next line adds that no directory or
  // partial file was made either.
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(names_in(out_), std::vector<std::string>{});

  // The stand-in does serve the sources: with a usable target each is fetched once.
  for (const auto& kind : kinds) {
    const fs::path target = out_ / kind.word;
    // The targets have no extension, so the expected names take theirs from the address of the
    // source: "image" becomes "image.png" and "audio" becomes "audio.mp3".
    EXPECT_EQ(saved("save_" + kind.word + "_source_to_path",
                    {{"source", kind.source}, {"targetPath", target.string()}}),
              target.string() + fs::path(kind.source).extension().string());
  }
  EXPECT_EQ(proxy.request_count(), 3u);
}

TEST_F(MediaSavingTest, FolderSavesTakeAFreeSafeName) {
  const std::string png = source("b.png", png_).string(), jpeg = source("a.jpg", jpeg_).string();
  const fs::path folder = out_ / "picked" / "deep";
  // A null suggestion leaves the argument out altogether, which lets the loop below treat "no name
  // given" as one more unusable name. The target folder does not exist at first, so the first save
  // has to create both of its levels.
  auto save = [&](const std::string& src, const Json& suggested) {
    Json args = {{"source", src}, {"targetDir", folder.string()}};
    if (!suggested.is_null()) args["suggestedFileName"] = suggested;
    return fs::path(saved("save_image_source_to_directory", args));
  };
  // The colon and the question mark are dropped and the source's extension is added. Saving under
  // the same suggestion again must not replace the first file, so the second gets "-1".
  EXPECT_EQ(save(png, "Shot: 01?"), folder / "Shot 01.png");
  EXPECT_EQ(save(png, "Shot: 01?"), folder / "Shot 01-1.png");
  EXPECT_EQ(read(folder / "Shot 01-1.png"), png_);
  // A suggestion is a stem, so its own ".jpg" stays as part of the name and the real extension
  // follows. This differs from a save to a path, where an extension in the target is kept and none
  // is added.
  EXPECT_EQ(save(png, "frame.jpg"), folder / "frame.jpg.png");
  EXPECT_EQ(save(jpeg, "x"), folder / "x.jpg");
  // The 200-byte limit applies to the stem alone; the extension comes on top, for a name of 204
  // bytes.
  EXPECT_EQ(save(png, std::string(300, 'a')), folder / (std::string(200, 'a') + ".png"));
  // Saves within one millisecond share the time and take numbered names.
  const std::regex default_name("storyboard-[0-9]{13}(-[0-9]+)?\\.png");
  // A missing name, one with nothing usable in it, an empty one and the literal "storyboard-image"
  // all lead to a name made from the time. The thirteen digits are milliseconds since the Unix
  // epoch.
  for (const Json& unusable : {Json(nullptr), Json("***"), Json(""), Json("storyboard-image")}) {
    SCOPED_TRACE(unusable.dump());
    EXPECT_TRUE(std::regex_match(save(png, unusable).filename().string(), default_name));
  }
  // An extension that is not known as a video falls back to ".mp4". The content is plain text and
  // is still saved byte for byte, so a local source is not checked for being a real video.
  const std::string video = source("clip.xyz", "video-bytes").string();
  fs::path clip(
      saved("save_video_source_to_directory", {{"source", video}, {"targetDir", folder.string()}}));
  EXPECT_TRUE(
      std::regex_match(clip.filename().string(), std::regex("storyboard-video-[0-9]{13}\\.mp4")))
      << clip;
  EXPECT_EQ(read(clip), "video-bytes");
  for (const auto& name : names_in(folder))
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;

  write(out_ / "file", "x");
  // With source and folder both blank the source is reported first, the same order as for saves to
  // a path.
  EXPECT_EQ(error_of("save_image_source_to_directory", {{"source", " "}, {"targetDir", ""}}),
            "Image source is empty");
  EXPECT_EQ(error_of("save_video_source_to_directory", {{"source", ""}, {"targetDir", ""}}),
            "Video source is empty");
  EXPECT_EQ(error_of("save_image_source_to_directory", {{"source", png}, {"targetDir", " "}}),
            "Target directory is empty");
  EXPECT_TRUE(error_of("save_image_source_to_directory",
                       {{"source", png}, {"targetDir", (out_ / "file/sub").string()}})
                  .starts_with("Failed to create target dir: "));
}

TEST_F(MediaSavingTest, AFolderSaveWithEveryNameTakenFailsAndReplacesNothing) {
  const fs::path folder = out_ / "full";
  fs::create_directories(folder);
  write(folder / "full.png", "first");
  // Takes the numbers up to the limit, so the search for a free name returns "full.png" itself.
  // The save then has to fail on the existing file; a plain replacing write would destroy the
  // content "first".
  for (int n = 1; n <= kMaxNumberedCandidates; ++n)
    touch(folder / ("full-" + std::to_string(n) + ".png"));
  std::string error =
      error_of("save_image_source_to_directory", {{"source", source("b.png", png_).string()},
                                                  {"targetDir", folder.string()},
                                                  {"suggestedFileName", "full"}});
  EXPECT_TRUE(error.starts_with("Failed to save image to target directory: ")) << error;
  // The operating system's text shows that the failure came from creating a file that exists, and
  // not from some other step with the same prefix.
  EXPECT_NE(error.find("File exists"), std::string::npos) << error;
  EXPECT_EQ(read(folder / "full.png"), "first");
}

TEST_F(MediaSavingTest, DownloadsFollowTheUserDirsFile) {
  const fs::path home = out_ / "home", config = out_ / "config";
  test::ScopedEnv env;
  // Both variables point into the temporary folder, so the lookup reads the settings written here
  // and the saves stay out of the real home folder.
  env.set("HOME", home.string()).set("XDG_CONFIG_HOME", config.string());
  // A download entry that names the home folder itself, with or without a slash at the end, counts
  // as disabled, and the desktop entry is used instead. If that is the home folder too, the file
  // goes straight into home. A download entry that is merely absent leads to "Downloads", even
  // when a desktop entry exists. Absolute paths are taken as they are.
  struct Case {
    std::optional<std::string> user_dirs;  // nothing: no file
    fs::path folder;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", home / "Dl"},
      {std::nullopt, home / "Downloads"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", home / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\n", home / "Desk"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\nXDG_DESKTOP_DIR=\"$HOME/\"\n", home},
      {"XDG_DOWNLOAD_DIR=\"" + (out_ / "abs-dl").string() + "\"\n", out_ / "abs-dl"},
  };
  const std::string png = source("b.png", png_).string();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // Removes the settings of the previous row. Without this the row that expects no file would
    // still read the first row's entry and save into "Dl".
    fs::remove_all(config);
    if (c.user_dirs) {
      fs::create_directories(config);
      write(config / "user-dirs.dirs", *c.user_dirs);
    }
    // Two rows save into the same "Downloads" folder. A new name for each row keeps the second
    // from getting a "-1" suffix.
    std::string name = "dl" + std::to_string(n++);
    EXPECT_EQ(
        saved("save_image_source_to_downloads", {{"source", png}, {"suggestedFileName", name}}),
        (c.folder / (name + ".png")).string());
  }
  EXPECT_EQ(error_of("save_image_source_to_downloads", {{"source", "  "}}),
            "Image source is empty");
}

TEST_F(MediaSavingTest, DebugSavesGoUnderTheDataFolderByCategory) {
  const std::string png = source("b.png", png_).string();
  const fs::path debug = app_->paths().app_data / "debug";
  // With neither category nor name given, the file goes into "grid" under a name made from the
  // time in milliseconds.
  fs::path plain(saved("save_image_source_to_app_debug_dir", {{"source", png}}));
  EXPECT_EQ(plain.parent_path(), debug / "grid");
  EXPECT_TRUE(std::regex_match(plain.filename().string(), std::regex("debug-[0-9]{13}\\.png")));
  // The category is cleaned like a file stem. The slash in "a/b" is dropped, so the result is the
  // single folder "ab" and a category cannot reach into another level.
  EXPECT_EQ(saved("save_image_source_to_app_debug_dir",
                  {{"source", png}, {"category", "a/b"}, {"suggestedFileName", "cut"}}),
            (debug / "ab" / "cut.png").string());
  // An empty category differs from a missing one: it is cleaned to the default stem, while a
  // missing one means "grid".
  EXPECT_EQ(
      fs::path(saved("save_image_source_to_app_debug_dir", {{"source", png}, {"category", ""}}))
          .parent_path(),
      debug / "storyboard-image");
  // The folder is made before the source is resolved.
  std::string error = error_of("save_image_source_to_app_debug_dir",
                               {{"source", (out_ / "missing.png").string()}, {"category", "made"}});
  EXPECT_EQ(error, load_image_source_bytes((out_ / "missing.png").string(),
                                           app_->state().get<MediaClients>())
                       .error());
  EXPECT_TRUE(fs::is_directory(debug / "made"));
}

// ---- friendly names ----

using namespace std::chrono;

// Noon of the given day in UTC, twelve hours from either change of date. The day must exist in the
// calendar, since the conversion does not check it.
system_clock::time_point utc(int y, unsigned m, unsigned d) {
  return sys_days{year{y} / month{m} / day{d}} + hours{12};
}

class FriendlyNamesTest : public ::testing::Test {
 protected:
  std::shared_ptr<test::TestApp> app_ = test::TestApp::create();
  // The clock of these tests. It stands still until a test assigns a new time, so dates in file
  // names are predictable.
  system_clock::time_point now_ = utc(2025, 1, 1);
  fs::path images() const { return app_->paths().app_data / "images"; }
  fs::path videos() const { return app_->paths().app_data / "videos"; }
  fs::path counters() const { return app_->paths().app_data / kMediaCountersFileName; }

  // A content-named file of the bytes in the folder.
  fs::path stored(const fs::path& folder, const std::string& bytes, const std::string& ext) {
    // The counter is shared by all tests of the process, so a name is never given twice. The name
    // has the shape of a content name, 32 hexadecimal digits, but is not the digest of the bytes:
    // the first call gives 28 zeros followed by "abc1". Renaming goes by that shape and copies
    // such a file instead of moving it.
    static int n = 0;
    fs::create_directories(folder);
    fs::path path = folder / fmt::format("{:032x}.{}", ++n + 0xabc0, ext);
    write(path, bytes);
    return path;
  }
  // Calls the function beneath the command so that the clock can be replaced, while the payload is
  // still read by the command's own reader. Errors from the reader and from the rename both come
  // back as a failed reply. The clock reads now_ at the moment of the call, so a test can move to
  // another day between two renames.
  test::Reply rename(const Json& payload) {
    auto read_payload = RenameLocalMediaFilesPayload::read(payload);
    if (!read_payload) return {false, Json(read_payload.error())};
    auto result = rename_local_media_files_with_clock(
        *read_payload, *app_, app_->state().get<ProjectDb>(), [this] { return now_; });
    if (!result) return {false, result.error().value};
    return {true, *result};
  }
  std::string file_name(const Json& payload) {
    auto reply = rename(payload);
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    return reply.ok ? reply.value["fileName"].get<std::string>() : std::string();
  }
};

TEST_F(FriendlyNamesTest, DailySequencesPerKind) {
  fs::path first = stored(images(), "one", "png");
  auto reply = rename({{"primaryPath", first.string()}, {"mediaKind", "image"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  // The reply is compared as a whole: previewPath is present as null when no preview was given,
  // not left out.
  EXPECT_EQ(reply.value, (Json{{"primaryPath", (images() / "genimg_20250101_0001.png").string()},
                               {"previewPath", nullptr},
                               {"fileName", "genimg_20250101_0001.png"}}));
  EXPECT_EQ(read(first), "one");  // the content-named file stays
  EXPECT_EQ(read(images() / "genimg_20250101_0001.png"), "one");
  EXPECT_EQ(
      file_name({{"primaryPath", stored(images(), "two", "png").string()}, {"mediaKind", "image"}}),
      "genimg_20250101_0002.png");
  // The kind is trimmed and its case ignored. Videos count on their own, so this one starts at 1
  // although two images have been named already.
  EXPECT_EQ(
      file_name({{"primaryPath", stored(videos(), "v", "mp4").string()}, {"mediaKind", " VIDEO "}}),
      "genvideo_20250101_0001.mp4");
  // Pins the file's exact text, including the two-space indentation and the missing line break at
  // the end. Two images and one video give the sequences 2 and 1.
  EXPECT_EQ(read(counters()),
            "{\n  \"image\": {\n    \"date\": \"20250101\",\n    \"sequence\": 2\n  },\n"
            "  \"video\": {\n    \"date\": \"20250101\",\n    \"sequence\": 1\n  }\n}");
  // The next UTC day starts the kind again and leaves the other kind alone.
  now_ = utc(2025, 1, 2);
  EXPECT_EQ(file_name({{"primaryPath", stored(images(), "three", "png").string()},
                       {"mediaKind", "image"}}),
            "genimg_20250102_0001.png");
  auto text = parse_json(read(counters()));
  ASSERT_TRUE(text);
  // Naming an image on the next day rewrites the whole file, so the video entry must be carried
  // over with its old date. Its own sequence restarts when a video is next named.
  EXPECT_EQ((*text)["video"], (Json{{"date", "20250101"}, {"sequence", 1}}));
}

TEST_F(FriendlyNamesTest, StoredCountersAreReadStrictly) {
  // Four digits are a minimum width, so 9999 is followed by 10000. At 4294967295, the largest
  // 32-bit value, the sequence stays put instead of wrapping to zero. Unknown members are ignored,
  // so 5 leads to 6. Text that does not fit the expected form, be it a missing kind, a negative or
  // too large number, a repeated key or a date of the wrong type, counts as no counters at all and
  // the day starts at 1.
  struct Case {
    std::string stored;
    const char* name;
  } cases[] = {
      {R"({"image":{"date":"20250101","sequence":9999},"video":{"date":"","sequence":0}})",
       "genimg_20250101_10000.png"},
      {R"({"image":{"date":"20250101","sequence":4294967295},"video":{"date":"","sequence":0}})",
       "genimg_20250101_4294967295.png"},
      {R"({"image":{"date":"20241231","sequence":41},"video":{"date":"","sequence":0}})",
       "genimg_20250101_0001.png"},
      {R"({"image":{"date":"20250101","sequence":5,"x":1},"video":{"date":"","sequence":0},"y":2})",
       "genimg_20250101_0006.png"},
      {"{not json", "genimg_20250101_0001.png"},
      {"", "genimg_20250101_0001.png"},
      {R"({"image":{"date":"20250101","sequence":5}})", "genimg_20250101_0001.png"},
      {R"({"image":{"date":"20250101","sequence":-1},"video":{"date":"","sequence":0}})",
       "genimg_20250101_0001.png"},
      {R"({"image":{"date":"20250101","sequence":4294967296},"video":{"date":"","sequence":0}})",
       "genimg_20250101_0001.png"},
      {R"({"image":{"date":"20250101","sequence":5},"image":{"date":"20250101","sequence":5},"video":{"date":"","sequence":0}})",
       "genimg_20250101_0001.png"},
      {R"({"image":{"date":20250101,"sequence":5},"video":{"date":"","sequence":0}})",
       "genimg_20250101_0001.png"},
  };
  fs::create_directories(counters().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    write(counters(), c.stored);
    auto reply = rename(
        {{"primaryPath", stored(images(), c.stored, "png").string()}, {"mediaKind", "image"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["fileName"], c.name);
    // Several rows end in the same name, genimg_20250101_0001.png. If the file stayed, the next of
    // those rows would get a "-1" suffix and fail for a reason unrelated to its counters.
    fs::remove(reply.value["primaryPath"].get<std::string>());
    auto rewritten = parse_json(read(counters()));
    ASSERT_TRUE(rewritten);
    // Whatever was stored before, the rename leaves a file that the strict reader accepts, so
    // damaged counters are repaired by the next use.
    EXPECT_TRUE(GeneratedMediaCounters::read(*rewritten));
  }
}

TEST_F(FriendlyNamesTest, DesiredNamesMovesCopiesAndPreviews) {
  fs::path content = stored(images(), "pic", "png");
  // The desired name supplies only the stem. Its ".jpg" gives way to the extension of the actual
  // file, so a PNG cannot end up labelled as a JPEG.
  EXPECT_EQ(file_name({{"primaryPath", content.string()},
                       {"desiredFileName", "My Shot.jpg"},
                       {"mediaKind", "image"}}),
            "My Shot.png");
  EXPECT_TRUE(fs::exists(content));
  // The counter advanced although the desired name was used.
  EXPECT_EQ(
      file_name(
          {{"primaryPath", content.string()}, {"desiredFileName", "***"}, {"mediaKind", "image"}}),
      "genimg_20250101_0002.png");
  // This literal is treated as no name at all, just like "***", and the daily sequence is used. It
  // is the third call, hence 0003, because the call with a usable name used up a number too.
  EXPECT_EQ(file_name({{"primaryPath", content.string()},
                       {"desiredFileName", "storyboard-image"},
                       {"mediaKind", "image"}}),
            "genimg_20250101_0003.png");
  // A taken name gets a suffix; a file with a readable name is moved, not copied.
  EXPECT_EQ(file_name({{"primaryPath", content.string()},
                       {"desiredFileName", "My Shot"},
                       {"mediaKind", "image"}}),
            "My Shot-1.png");
  // The source no longer has a content name and no saved project mentions it, so it is moved: the
  // old name is gone afterwards and the bytes are found under the new one.
  EXPECT_EQ(file_name({{"primaryPath", (images() / "My Shot-1.png").string()},
                       {"desiredFileName", "Final"},
                       {"mediaKind", "image"}}),
            "Final.png");
  EXPECT_FALSE(fs::exists(images() / "My Shot-1.png"));
  EXPECT_EQ(read(images() / "Final.png"), "pic");
  // The same stem again: nothing moves.
  auto same = rename({{"primaryPath", (images() / "Final.png").string()},
                      {"desiredFileName", "Final"},
                      {"mediaKind", "image"}});
  ASSERT_TRUE(same.ok);
  // A file's own name must not count as taken, or repeating a rename would produce "Final-1.png".
  EXPECT_EQ(same.value["primaryPath"], (images() / "Final.png").string());

  // Preview beside the primary: both copied, the preview as "<stem>-preview".
  fs::path jpeg = stored(images(), "jpeg", "jpg"), preview = stored(images(), "small", "png");
  auto both = rename({{"primaryPath", jpeg.string()},
                      {"previewPath", preview.string()},
                      {"desiredFileName", "Scene"},
                      {"mediaKind", "image"}});
  ASSERT_TRUE(both.ok) << both.value.dump();
  EXPECT_EQ(both.value["primaryPath"], (images() / "Scene.jpg").string());
  // The preview shares the primary's stem but keeps its own extension, here ".png" beside a
  // ".jpg".
  EXPECT_EQ(both.value["previewPath"], (images() / "Scene-preview.png").string());
  EXPECT_TRUE(fs::exists(preview));
  // A missing preview is null; a preview that is the content-named primary is the new primary.
  auto missing = rename({{"primaryPath", jpeg.string()},
                         {"previewPath", (images() / "gone.png").string()},
                         {"mediaKind", "image"}});
  ASSERT_TRUE(missing.ok);
  // A preview that has disappeared does not fail the rename; the primary still gets its new name.
  EXPECT_TRUE(missing.value["previewPath"].is_null());
  auto self = rename(
      {{"primaryPath", jpeg.string()}, {"previewPath", jpeg.string()}, {"mediaKind", "image"}});
  ASSERT_TRUE(self.ok);
  EXPECT_EQ(self.value["previewPath"], self.value["primaryPath"]);
}

// A record that names the files of its nodes on its canvas.
Json project_naming(const std::string& id, const std::vector<Json>& nodes) {
  Json list = Json::array();
  for (const auto& data : nodes) list.push_back({{"type", "image"}, {"data", data}});
  // The record stores the canvas as JSON text inside a JSON string, hence the dump of the list.
  // History and image pool follow the same pattern, which is why the helpers further down replace
  // those members with dumped text as well.
  return {{"id", id},
          {"name", id},
          {"createdAt", 1},
          {"updatedAt", 2},
          {"nodeCount", list.size()},
          {"nodesJson", list.dump()},
          {"edgesJson", "[]"},
          {"viewportJson", "{}"},
          {"historyJson", R"({"past":[],"future":[]})"},
          {"imagePoolJson", nullptr}};
}

// Two saved projects name a friendly-named file; renaming it again for one of them copies it, as
// a content-named file is copied, so that the other (and the renaming one's undo) keeps its file.
TEST_F(FriendlyNamesTest, ASecondRenameCopiesAFileThatAProjectNames) {
  // A failed assertion in here leaves the lambda only. The failure is recorded with the reply, and
  // the test continues.
  auto save = [&](const Json& record) {
    auto saved = app_->call("upsert_project_record", {{"record", record}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
  };
  fs::path content = stored(images(), "pic", "png");
  auto first = rename({{"primaryPath", content.string()}, {"mediaKind", "image"}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  const fs::path friendly = first.value["primaryPath"].get<std::string>();
  EXPECT_EQ(friendly.filename(), "genimg_20250101_0001.png");
  save(project_naming("d1", {{{"imageUrl", friendly.string()}}}));
  save(project_naming("d2", {{{"imageUrl", friendly.string()}}}));
  // Two saved projects show this file by its present name. Moving it would leave both pointing at
  // nothing, so "poster.png" is added and the old name stays readable.
  auto second = rename(
      {{"primaryPath", friendly.string()}, {"desiredFileName", "poster"}, {"mediaKind", "image"}});
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_EQ(second.value["primaryPath"], (images() / "poster.png").string());
  EXPECT_EQ(second.value["fileName"], "poster.png");
  EXPECT_EQ(read(images() / "poster.png"), "pic");
  EXPECT_EQ(read(friendly), "pic");

  // How a file can be named, one friendly file each: any saved reference keeps it, whatever
  // project or part of a project holds it, and whatever form (as the image clean-up matches it).
  auto history = [](const std::string& id, const std::string& path) {
    // The canvas has no nodes, so the undo snapshot is the sole place that mentions the file. A
    // search of the current nodes alone would miss it and move the file away.
    Json record = project_naming(id, {});
    Json snapshot = {{"nodes", Json::array({{{"data", {{"imageUrl", path}}}}})}};
    record["historyJson"] =
        Json{{"past", Json::array({snapshot})}, {"future", Json::array()}}.dump();
    return record;
  };
  auto pooled = [](const std::string& id, const std::string& path) {
    // The node holds an index into the image pool instead of a path. Index 0 is the pool's single
    // entry, so the reference is found only if the pool is searched or resolved.
    Json record = project_naming(id, {{{"imageUrl", "__img_ref__:0"}}});
    record["imagePoolJson"] = Json::array({path}).dump();
    return record;
  };
  // A project whose image member holds the text that `text` makes of the file's path, and one
  // whose member `key` of the media walk, which holds no image key, holds the path.
  auto image_as = [](const std::string& id, std::function<std::string(const fs::path&)> text) {
    // Captured by value, because the returned function is called in the loop below, long after
    // these parameters are gone.
    return [id, text](const fs::path& f) { return project_naming(id, {{{"imageUrl", text(f)}}}); };
  };
  auto member = [](const std::string& id, const std::string& key) {
    return [id, key](const fs::path& f) { return project_naming(id, {{{key, f.string()}}}); };
  };
  struct Case {
    const char* how;
    // A function rather than a finished record, since the friendly path is not known until the
    // loop has made the file.
    std::function<Json(const fs::path&)> naming;  // the saved project that names the file
    bool kept;
    bool video = false;  // the file is a video of the videos folder
  };
  const Case cases[] = {
      {"only in an undo snapshot (the renaming project's own, say)",
       [&](const fs::path& f) { return history("h", f.string()); }, true},
      {"through the image pool", [&](const fs::path& f) { return pooled("p", f.string()); }, true},
      {"as a file URL", image_as("u", [](const fs::path& f) { return "file://" + f.string(); }),
       true},
      {"by its name in another folder",
       image_as("n", [](const fs::path& f) { return "/elsewhere/" + f.filename().string(); }),
       true},
      {"by nothing (another file is named)",
       image_as("o", [](const fs::path& f) { return (f.parent_path() / "other.png").string(); }),
       false},
      {"as a video", member("v", "videoUrl"), true, true},
      {"as a local video", member("lv", "localVideoUrl"), true, true},
      {"as audio", member("a", "audioUrl"), true, true},
      {"as local audio", member("la", "localAudioUrl"), true, true},
      {"by a percent-encoded asset address",
       image_as("ea",
                [](const fs::path& f) {
                  return "asset://localhost/" + percent_encode_component(f.string());
                }),
       true},
      {"by an asset address",
       image_as("pa", [](const fs::path& f) { return "asset://localhost" + f.string(); }), true},
      {"by an asset address of another host",
       image_as("oa", [](const fs::path& f) { return "asset://elsewhere" + f.string(); }), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const fs::path folder = c.video ? videos() : images();
    const std::string ext = c.video ? "mp4" : "png", kind = c.video ? "video" : "image";
    // Each file contains the description of its own row, so the later comparison shows that the
    // right file got the new name. The project is saved between the two renames: after the first,
    // which decides the path, and before the second, which has to find the reference.
    auto named =
        rename({{"primaryPath", stored(folder, c.how, ext).string()}, {"mediaKind", kind}});
    ASSERT_TRUE(named.ok) << named.value.dump();
    const fs::path file = named.value["primaryPath"].get<std::string>();
    save(c.naming(file));
    const std::string desired = "renamed-" + std::to_string(++n);
    auto renamed =
        rename({{"primaryPath", file.string()}, {"desiredFileName", desired}, {"mediaKind", kind}});
    ASSERT_TRUE(renamed.ok) << renamed.value.dump();
    EXPECT_EQ(renamed.value["fileName"], desired + "." + ext);
    EXPECT_EQ(read(folder / (desired + "." + ext)), c.how);
    // Two rows expect a move. In one the project names another file of the same folder, and in the
    // other the asset address has a foreign host and does not count as a reference.
    EXPECT_EQ(fs::exists(file), c.kept);
    // A name that must stay is a second name of the same file, not a copy of it.
    if (c.kept) {
      EXPECT_TRUE(fs::equivalent(file, folder / (desired + "." + ext)));
    }
  }

  // A named preview is copied while its unnamed primary is moved.
  auto primary = rename({{"primaryPath", stored(images(), "big", "png").string()},
                         {"desiredFileName", "scene"},
                         {"mediaKind", "image"}});
  auto preview = rename({{"primaryPath", stored(images(), "small", "png").string()},
                         {"desiredFileName", "scene-small"},
                         {"mediaKind", "image"}});
  ASSERT_TRUE(primary.ok && preview.ok);
  // The project mentions the preview alone. The decision between moving and keeping is made for
  // each file, so one rename can move the primary and still leave the preview's old name in place.
  save(project_naming("w", {{{"previewImageUrl", preview.value["primaryPath"]}}}));
  auto both = rename({{"primaryPath", primary.value["primaryPath"]},
                      {"previewPath", preview.value["primaryPath"]},
                      {"desiredFileName", "final"},
                      {"mediaKind", "image"}});
  ASSERT_TRUE(both.ok) << both.value.dump();
  EXPECT_EQ(both.value["previewPath"], (images() / "final-preview.png").string());
  EXPECT_FALSE(fs::exists(images() / "scene.png"));
  EXPECT_EQ(read(images() / "scene-small.png"), "small");
  EXPECT_EQ(read(images() / "final-preview.png"), "small");
}

// A rename that is refused, or that fails part-way, leaves every file as it was: both files are
// checked before the first name changes, and the primary's new name is taken back when the
// preview's fails (here on a dangling link at the preview's new name, which the free-name test
// does not see).
TEST_F(FriendlyNamesTest, ARefusedRenameChangesNoFile) {
  // Gives a video its daily friendly name, so that the rename under test takes the moving branch
  // and not the one that keeps a content-named file.
  auto friendly = [&](const std::string& bytes) {
    auto named =
        rename({{"primaryPath", stored(videos(), bytes, "mp4").string()}, {"mediaKind", "video"}});
    EXPECT_TRUE(named.ok) << named.value.dump();
    return fs::path(named.value["primaryPath"].get<std::string>());
  };
  // Error messages carry resolved paths, so the expected texts are built from canonical ones. The
  // temporary folder may itself be reached through a link.
  const fs::path outside = fs::canonical(stored(images(), "still", "png"));
  const fs::path preview = fs::canonical(stored(videos(), "small", "png"));
  fs::create_symlink(videos() / "gone.png", videos() / "clip-preview.png");
  // The folder is resolved and the name appended afterwards. Resolving the whole path would fail,
  // because the link at that name points at a missing file.
  const fs::path taken = fs::canonical(videos()) / "clip-preview.png";
  struct Case {
    const char* how;
    fs::path primary, preview;
    std::string error;
  };
  // The table covers both ways a primary gets its new name. A friendly file is moved, so undoing
  // means moving it back. A content-named file gets a second name, so undoing means removing that
  // name again. The first row fails earlier, during the checks, when there is nothing to undo.
  const Case cases[] = {
      {"a preview outside the folder of the kind", friendly("moved"), outside,
       "Preview media path is outside the local media directory: " + outside.string()},
      {"a preview that cannot take its name, after the primary moved", friendly("moved too"),
       preview,
       fmt::format("Failed to copy local media file from {} to {}: File exists", preview.string(),
                   taken.string())},
      {"a preview that cannot take its name, after the primary got a second name",
       stored(videos(), "content", "mp4"), preview,
       fmt::format("Failed to copy local media file from {} to {}: File exists", preview.string(),
                   taken.string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // Taken for each row after the table has created its files, so a difference can come only from
    // the rename itself. A "clip.mp4" left behind would show in the second listing.
    const auto before = names_in(videos());
    const std::string bytes = read(c.primary);
    auto refused = rename({{"primaryPath", c.primary.string()},
                           {"previewPath", c.preview.string()},
                           {"desiredFileName", "clip"},
                           {"mediaKind", "video"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, c.error);
    EXPECT_EQ(names_in(videos()), before);
    EXPECT_EQ(read(c.primary), bytes);
  }
}

// A desired name that reads as a name of the content store never becomes one: the store's next
// write of the bytes of that digest would take the file, and with it what a project shows there.
TEST_F(FriendlyNamesTest, ADesiredStoreNameTakesTheSuffixOfATakenName) {
  // A friendly copy of one image renamed to the digest of another, in a saved project, keeps its
  // bytes when the other is stored.
  const std::string other = "other bytes";
  auto first =
      rename({{"primaryPath", stored(images(), "mine", "png").string()}, {"mediaKind", "image"}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  // The file contains "mine" but asks for the digest of different bytes. If it got exactly that
  // name, storing those other bytes would write to the same path.
  auto renamed = rename({{"primaryPath", first.value["primaryPath"]},
                         {"desiredFileName", digest::md5_hex(other)},
                         {"mediaKind", "image"}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  const fs::path mine = renamed.value["primaryPath"].get<std::string>();
  ASSERT_TRUE(app_->call("upsert_project_record",
                         {{"record", project_naming("p", {{{"imageUrl", mine.string()}}})}})
                  .ok);
  // The command takes its bytes as a JSON array of numbers. Going through unsigned char keeps
  // values of 128 and above from turning negative.
  Json bytes = Json::array();
  for (unsigned char b : other) bytes.push_back(b);
  auto persisted = app_->call("persist_image_binary", {{"bytes", bytes}, {"extension", "png"}});
  ASSERT_TRUE(persisted.ok) << persisted.value.dump();
  EXPECT_EQ(read(persisted.value.get<std::string>()), other);
  // The store has written its own file for the other bytes, and the renamed image still holds what
  // the project shows.
  EXPECT_EQ(read(mine), "mine");

  // The forms of such a name, each in a folder where it is free.
  const std::string digest = digest::md5_hex("a name");
  std::string upper = digest;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // A store name is recognised by a full digest before the first dot, in either letter case. The
  // number therefore goes directly behind the digest and not before the last extension:
  // "<digest>.x" becomes "<digest>-1.x". A digest with more text attached, or one that is a digit
  // short, is an ordinary name and stays as it is.
  struct Case {
    std::string desired, file_name;
  };
  const Case cases[] = {
      {digest, digest + "-1.png"},
      {upper + ".jpg", upper + "-1.png"},
      {digest + ".x.jpg", digest + "-1.x.png"},  // "<digest>.x" alone would be a store name too
      {digest + "-copy", digest + "-copy.png"},
      {digest.substr(1), digest.substr(1) + ".png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desired);
    EXPECT_EQ(file_name({{"primaryPath", stored(images(), c.desired, "png").string()},
                         {"desiredFileName", c.desired},
                         {"mediaKind", "image"}}),
              c.file_name);
  }
}

TEST_F(FriendlyNamesTest, RefusedPathsLeaveTheCountersAlone) {
  fs::path image = stored(images(), "pic", "png");
  // The folder has to exist for the row that asks for a video. That row should fail because the
  // image lies outside it, not because the folder cannot be resolved.
  fs::create_directories(videos());
  const std::string canonical = fs::canonical(image).string();
  // The images folder itself is refused as well, as the primary must be something inside it. The
  // message for a missing file shows the path as given, since there is no resolved one, while the
  // messages about a path outside show the canonical form.
  struct Case {
    Json payload;
    std::string error;
  } cases[] = {
      {{{"primaryPath", "  "}, {"mediaKind", "image"}}, "Primary media path is empty"},
      {{{"primaryPath", image.string()}, {"mediaKind", "audio"}}, "Unsupported media kind: audio"},
      {{{"primaryPath", image.string()}, {"mediaKind", "video"}},
       "Primary media path is outside the local media directory: " + canonical},
      {{{"primaryPath", images().string()}, {"mediaKind", "image"}},
       "Primary media path is outside the local media directory: " +
           fs::canonical(images()).string()},
      {{{"primaryPath", (images() / "gone.png").string()}, {"mediaKind", "image"}},
       "Failed to resolve Primary media path " + (images() / "gone.png").string() +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    auto reply = rename(c.payload);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
    // The counters file is created by the first advance, so its absence shows that the kind and
    // the primary are checked before a number is used up.
    EXPECT_FALSE(fs::exists(counters()));
  }
  EXPECT_EQ(names_in(images()), std::vector<std::string>{image.filename().string()});
  // Goes through the command itself, because the prefix naming the argument and the command is
  // added there. The rename helper would return the reader's bare message.
  auto no_kind =
      app_->call("rename_local_media_files", {{"payload", {{"primaryPath", image.string()}}}});
  EXPECT_EQ(
      no_kind.value,
      "invalid args `payload` for command `rename_local_media_files`: missing field `mediaKind`");
  // A preview outside fails after the counter has advanced (steps are not undone).
  test::TempDir elsewhere;
  write(elsewhere.path() / "p.png", "p");
  auto outside = rename({{"primaryPath", image.string()},
                         {"previewPath", (elsewhere.path() / "p.png").string()},
                         {"mediaKind", "image"}});
  EXPECT_EQ(outside.value, "Preview media path is outside the local media directory: " +
                               fs::canonical(elsewhere.path() / "p.png").string());
}

// ---- clipboard ----

class StandInClipboard : public clipboard::Clipboard {
 public:
  // Reading fails until a test puts a value here, which models a clipboard that holds neither text
  // nor an image.
  std::expected<std::string, std::string> text = std::unexpected(std::string("no text"));
  std::expected<clipboard::ClipboardImage, std::string> image =
      std::unexpected(std::string("no image"));
  std::optional<std::string> write_failure;
  std::optional<clipboard::ClipboardImage> written;

  std::expected<std::string, std::string> read_text() override { return text; }
  std::expected<clipboard::ClipboardImage, std::string> read_image() override { return image; }
  // A set failure is returned before anything is recorded, so written holds the last image that
  // was accepted and stays empty if there was none.
  std::expected<void, std::string> write_image(const clipboard::ClipboardImage& i) override {
    if (write_failure) return std::unexpected(*write_failure);
    written = i;
    return {};
  }
};

class ClipboardCommandsTest : public ::testing::Test {
 protected:
  // SetUp runs after the members below are initialised, so app_ and board_ exist although they are
  // declared later. The fixture keeps its own pointer to the board, which lets a test change what
  // the next command reads.
  void SetUp() override { app_->state().get<clipboard::ClipboardSlot>().install_window(board_); }
  std::shared_ptr<test::TestApp> app_ = test::TestApp::create();
  std::shared_ptr<StandInClipboard> board_ = std::make_shared<StandInClipboard>();
};

TEST_F(ClipboardCommandsTest, ReadingAnswersTextAsReadAndTheImageAsAPngFile) {
  // Both reads fail at this point. The command does not pass those errors on and answers null for
  // each part.
  EXPECT_EQ(app_->call("read_system_clipboard").value,
            (Json{{"image", nullptr}, {"text", nullptr}}));
  for (const char* blank : {"", "  \n\t "}) {
    // Text of nothing but white space is reported as absent. Text with something in it is returned
    // with its outer blanks and line break intact, as the "  hi" case shows further down.
    board_->text = blank;
    EXPECT_EQ(app_->call("read_system_clipboard").value["text"], nullptr);
  }
  board_->text = "  hi\n";
  std::string rgba;
  for (int i = 0; i < 3 * 2; ++i)
    rgba += std::string{char(i * 40), char(255 - i), char(i), char(i * 50)};
  // A 3 by 2 image needs 24 bytes, and the rest must be ignored. The pixels have different alpha
  // values, beginning with a fully transparent one that still has a colour. Comparing the decoded
  // pixels therefore catches swapped channels and colours lost to premultiplied alpha.
  board_->image = clipboard::ClipboardImage{3, 2, rgba + "extra bytes are ignored"};
  auto reply = app_->call("read_system_clipboard");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["text"], "  hi\n");
  EXPECT_EQ(reply.value["image"]["mimeType"], "image/png");
  EXPECT_EQ(reply.value["image"]["fileName"], "pasted-image.png");
  std::string png;
  for (const auto& b : reply.value["image"]["bytes"]) png += char(b.get<int>());
  auto decoded = codec::decode_image(codec::as_bytes(png));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(std::string(decoded->pixels.begin(), decoded->pixels.end()), rgba);

  // Pixels short of width x height x 4 (or a size that overflows, also to exactly 2^64) fail
  // the whole read.
  for (auto [w, h] : {std::pair{2u, 2u}, std::pair{0xffffffffu, 0xffffffffu},
                      std::pair{0x80000000u, 0x80000000u}}) {
    // Twelve bytes are short of the 16 that a 2 by 2 image needs. For the last pair, 2^31 x 2^31 x
    // 4 is exactly 2^64, which wraps to zero in 64 bits, so an unchecked product would find twelve
    // bytes sufficient.
    board_->image = clipboard::ClipboardImage{w, h, std::string(12, '\0')};
    auto failed = app_->call("read_system_clipboard");
    EXPECT_FALSE(failed.ok);
    // The readable text set earlier is still on the board, yet the whole command fails. An image
    // with bad pixels is an error, unlike an image that is absent.
    EXPECT_EQ(failed.value, "Failed to decode clipboard image pixels");
  }
}

TEST_F(ClipboardCommandsTest, CopyingDecodesToRgbaAndReportsEachFailure) {
  test::TempDir dir;
  write(dir.path() / "alpha.png", test::make_png(4, 3, 6, 8));
  write(dir.path() / "photo.jpg", test::make_jpeg(5, 2));
  auto copy = [&](const std::string& source) {
    return app_->call("copy_image_source_to_clipboard", {{"source", source}});
  };
  auto alpha = copy((dir.path() / "alpha.png").string());
  ASSERT_TRUE(alpha.ok) << alpha.value.dump();
  EXPECT_TRUE(alpha.value.is_null());
  ASSERT_TRUE(board_->written);
  EXPECT_EQ(board_->written->width, 4u);
  // Byte 3 is the alpha of the first pixel, so this checks that the PNG's transparency reaches the
  // clipboard. The cast is needed because plain char may be signed and would compare as negative
  // from 128 upwards.
  EXPECT_EQ(static_cast<std::uint8_t>(board_->written->rgba[3]), test::pattern_value(0, 0, 3));
  ASSERT_TRUE(copy((dir.path() / "photo.jpg").string()).ok);
  // JPEG has no alpha channel. Beginning at 3 and stepping by 4 visits each pixel's alpha byte,
  // and all of them must be filled in as opaque.
  for (std::size_t i = 3; i < board_->written->rgba.size(); i += 4)
    EXPECT_EQ(static_cast<std::uint8_t>(board_->written->rgba[i]), 255);

  // Forgets the image of the successful copy, so the later check that nothing was written speaks
  // for the three failing copies alone.
  board_->written.reset();
  EXPECT_EQ(copy("  \n").value, "Image source is empty");
  // The data address is well formed but its content is no image, so the failure comes from
  // decoding and not from loading the source, and has its own prefix.
  EXPECT_TRUE(copy("data:image/png;base64,aGVsbG8=")
                  .value.get<std::string>()
                  .starts_with("Failed to decode image source: "));
  EXPECT_EQ(
      copy((dir.path() / "gone.png").string()).value,
      load_image_source_bytes((dir.path() / "gone.png").string(), app_->state().get<MediaClients>())
          .error());
  EXPECT_FALSE(board_->written);
  // Set last, because it makes each later write fail. The source here copied without trouble
  // before, so the error can come only from the clipboard, and its text is appended to the
  // command's prefix.
  board_->write_failure = "the display went away";
  EXPECT_EQ(copy((dir.path() / "photo.jpg").string()).value,
            "Failed to write image into clipboard: the display went away");
}
}  // namespace
}  // namespace velmora::media
