// Exporting projects into bundles and importing bundles into the project store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "commands/portability/bundle_export.hpp"
#include "commands/portability/bundle_import.hpp"
#include "commands/portability/bundle_inspect.hpp"
#include "commands/portability/import_staging.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/portability/zip_reader.hpp"
#include "commands/project_state/media_walk.hpp"
#include "commands/project_state/project_commands.hpp"
#include "support/harness.hpp"
#include "support/zip_forge.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"
#include "util/percent.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::TestApp;

const std::string kPngBytes = "\x89PNG\r\n\x1a\n-tiny-";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spill(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

Json record_with_nodes(const std::string& id, const Json& nodes) {
  return {{"id", id},
          {"name", "Trip"},
          {"createdAt", 1},
          {"updatedAt", 2},
          {"nodeCount", nodes.size()},
          {"nodesJson", dump_json(nodes)},
          {"edgesJson", "[]"},
          {"viewportJson", R"({"x":0,"y":0,"zoom":1})"},
          {"historyJson", R"({"past":[],"future":[]})"},
          {"imagePoolJson", nullptr}};
}

Json image_node(const std::string& url) {
  return {{"type", "image"}, {"data", {{"imageUrl", url}}}};
}

std::vector<std::string> zip_names(const fs::path& path) {
  auto zip = ZipReader::open(path);
  std::vector<std::string> names;
  for (std::uint64_t i = 0; zip && i < zip->entry_count(); ++i)
    names.push_back(zip->entry(i)->name);
  return names;
}

std::string zip_entry(const fs::path& path, const std::string& name) {
  auto zip = ZipReader::open(path);
  auto index = zip->locate(name);
  return *zip->read(**index, 1 << 30);
}

class BundleTransfer : public ::testing::Test {
 protected:
  std::shared_ptr<TestApp> app = TestApp::create();
  test::TempDir dir;

  PortabilityJobs& jobs() { return app->state().get<PortabilityJobs>(); }
  ProjectDb& db() { return app->state().get<ProjectDb>(); }
  fs::path data_dir() { return *app->paths().app_data_dir(); }

  void store(const Json& record) {
    auto r = app->call("upsert_project_record", {{"record", record}});
    ASSERT_TRUE(r.ok) << r.value;
  }
  Reply export_to(const fs::path& dest, const std::string& project = "p1",
                  const std::string& job = "e",
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return app->call("export_project_bundle",
                     {{"projectId", project}, {"destinationPath", dest.string()}, {"jobId", job}},
                     timeout);
  }
  Reply import_from(const fs::path& bundle, const Json& mode, const std::string& suffix = "",
                    const std::string& job = "i") {
    return app->call(
        "import_project_bundle",
        {{"path", bundle.string()}, {"mode", mode}, {"importedSuffix", suffix}, {"jobId", job}});
  }
  std::vector<std::string> progress(const std::string& job) {
    std::vector<std::string> out;
    for (auto& e : app->events())
      if (e.name == "portability-progress" && e.payload["jobId"] == job)
        out.push_back(e.payload["stage"].get<std::string>() + " " +
                      std::to_string(e.payload["completed"].get<std::uint64_t>()) + "/" +
                      std::to_string(e.payload["total"].get<std::uint64_t>()));
    return out;
  }
  ProjectRecord stored(const std::string& id) {
    auto r = load_project_record(app->paths(), db(), id);
    return **r;
  }
  // Where an import into `id` put an asset.
  fs::path imported_file(const std::string& id, const std::string& asset) {
    for (const auto& entry : fs::recursive_directory_iterator(data_dir() / "portable-assets" / id))
      if (entry.path().filename() == fs::path(asset).filename()) return entry.path();
    return {};
  }
  std::size_t project_count() { return (*load_project_summaries(app->paths(), db())).size(); }
  // A project p1 whose media is one local PNG (used twice) and the same bytes as a data URL.
  fs::path store_png_project() {
    fs::path png = dir.path() / "media" / "dot.png";
    spill(png, kPngBytes);
    store(record_with_nodes(
        "p1", Json::array({image_node(png.string()), image_node(png.string()),
                           image_node("data:image/png;base64," + base64::encode(kPngBytes))})));
    return png;
  }
};

TEST(BundleExportRules, AssetNamesAndMediaTypes) {
  struct Case {
    const char* mime;
    const char* reference;
    const char* ext;
    const char* type;
  };
  const Case cases[] = {
      {"image/png", "data:image/png;base64,AA==", "png", "image"},
      {"IMAGE/JPEG", "data:...", "jpg", "image"},
      {"image/svg+xml", "data:image/svg+xml;base64,AA==", "bin", "image"},
      {"", "/m/photo.JPG", "jpg", "image"},
      {"", "/m/notes.txt", "txt", "binary"},
      {"", "/m/LICENSE", "bin", "binary"},
      {"", "/m/.hidden", "bin", "binary"},
      {"", "C:\\m\\clip.MOV", "mov", "video"},
      {"", "/m/a.b.c?x=1.png#f", "c", "image"},
      {"", "/m/long.abcdefghi", "bin", "binary"},
      {"", "/m/voice.m4a", "m4a", "audio"},
      {"audio/x-wav", "blob", "wav", "audio"},
      {"image/bmp", "/m/a.bmp", "bmp", "image"},
      {"", "/m/a.bmp", "bmp", "binary"},
      {"", "/m/song.flac", "flac", "binary"},
      {"audio/webm", "/m/a.webm", "webm", "video"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle_asset_extension(c.mime, c.reference), c.ext) << c.reference;
    EXPECT_EQ(bundle_media_type(c.mime, c.reference), c.type) << c.reference;
  }
}

TEST(BundleExportRules, LocalPathsOfReferences) {
  struct Case {
    const char* reference;
    std::optional<std::string> path;
    bool local_file;  // what an import turns into a missing marker
  };
  const Case cases[] = {
      {"/m/a.png", "/m/a.png", true},
      {"  /m/a.png\n", "/m/a.png", true},
      {"file:///m/a%20b.png", "/m/a b.png", true},
      {"file://m/a.png", "/m/a.png", true},
      {"asset://localhost/%2Fm%2Fa.png", "/m/a.png", true},
      {"file:///C:/Users/a.png", "C:/Users/a.png", true},
      {"asset://localhost/C%3A/a.png", "C:/a.png", true},
      {"images/a.png", "images/a.png", false},
      {"100%+x", "100%+x", false},
      {"file:///m/%ff.png", std::nullopt, false},
      {"https://example.com/a.png", std::nullopt, false},
      {"blob:abc", std::nullopt, false},
      {"data:image/png;base64,AA==", std::nullopt, false},
      {"bundle://assets/a.png", std::nullopt, false},
      {"bundle-missing:///m/a.png", "bundle-missing:///m/a.png", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_media_path(c.reference), c.path) << c.reference;
    EXPECT_EQ(is_local_file_reference(c.reference), c.local_file) << c.reference;
  }
}

// A local file used twice and the same bytes as a data URL give one asset with all three roles;
// web media stay linked, relative paths and stale bundle references give their warnings.
TEST_F(BundleTransfer, ExportPacksEachContentOnceAndKeepsWebMediaLinked) {
  fs::path png = dir.path() / "media" / "dot.png";
  spill(png, kPngBytes);
  const std::string data_url = "data:image/png;base64," + base64::encode(kPngBytes);
  Json nodes = Json::array({image_node(png.string()), image_node(data_url),
                            image_node("https://example.com/x.png"), image_node("images/a.png"),
                            image_node("bundle://assets/x.png"), image_node(png.string())});
  store(record_with_nodes("p1", nodes));
  fs::path out = dir.path() / "out" / "b.zip";
  auto r = export_to(out);
  ASSERT_TRUE(r.ok) << r.value;
  const std::string sha = digest::sha256_hex(kPngBytes);
  const std::string asset = "assets/" + sha + ".png";
  EXPECT_EQ(r.value["assetCount"], 1);
  EXPECT_EQ(r.value["assetBytes"], kPngBytes.size());
  EXPECT_EQ(r.value["projectName"], "Trip");
  EXPECT_EQ(
      dump_json(r.value["manifest"]["assets"]),
      dump_json(Json::array(
          {{{"path", asset},
            {"sha256", sha},
            {"size", kPngBytes.size()},
            {"mediaType", "image"},
            {"roles",
             {"nodes[0].data.imageUrl", "nodes[5].data.imageUrl", "nodes[1].data.imageUrl"}}}})));
  // References in byte order: the path, "bundle://", "data:", "https://", "images/".
  EXPECT_EQ(dump_json(r.value["warnings"]),
            R"([{"code":"missing-asset","message":"Project contains an unresolved bundle asset: )"
            R"(bundle://assets/x.png","path":"assets/x.png"},)"
            R"({"code":"external-source","message":"Remote media remains linked and was not )"
            R"(downloaded.","path":null},)"
            R"({"code":"unreadable-source","message":"A local media source could not be read.",)"
            R"("path":null}])");
  EXPECT_EQ(progress("e"),
            (std::vector<std::string>{"reading 0/1", "packing 0/5", "packing 1/5", "packing 2/5",
                                      "packing 3/5", "packing 4/5", "packing 1/1"}));
  EXPECT_EQ(zip_names(out), (std::vector<std::string>{"manifest.json", "project.json", asset}));
  EXPECT_EQ(zip_entry(out, asset), kPngBytes);
  auto project = parse_json(zip_entry(out, "project.json"));
  Json packed = *parse_json((*project)["record"]["nodesJson"].get<std::string>());
  EXPECT_EQ(packed[0]["data"]["imageUrl"], "bundle://" + asset);
  EXPECT_EQ(packed[1]["data"]["imageUrl"], "bundle://" + asset);
  EXPECT_EQ(packed[2]["data"]["imageUrl"], "https://example.com/x.png");
  EXPECT_EQ(packed[3]["data"]["imageUrl"], "images/a.png");
  EXPECT_EQ(packed[4]["data"]["imageUrl"], "bundle-missing://assets/x.png");
  // The bundle passes its own inspection, and no temporary file is left beside it.
  PortabilityJobs other;
  auto inspected = inspect_project_bundle_archive(*app, other, out.string(), "x");
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(BundleTransfer, ExportWithTheSameClockIsByteIdentical) {
  store_png_project();
  auto fixed = [] { return std::expected<std::int64_t, std::string>(1'700'000'000'000); };
  fs::path a = dir.path() / "a.zip", b = dir.path() / "b.zip";
  ASSERT_TRUE(collect_project_bundle(*app, db(), jobs(), "p1", a.string(), "e", fixed));
  ASSERT_TRUE(collect_project_bundle(*app, db(), jobs(), "p1", b.string(), "e", fixed));
  std::string first = slurp(a);
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(first == slurp(b));
}

// Entries are deflated in pieces on every core, yet the archive's bytes do not depend on how
// many threads made them; every entry reads back whole (each piece boundary included).
TEST_F(BundleTransfer, ExportOnOneCoreAndOnEightIsByteIdentical) {
  std::mt19937_64 random(5);
  std::string noise(2 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string text;
  while (text.size() < (3u << 20) + 17) text += "frame " + std::to_string(random() % 997) + "\n";
  std::map<std::string, std::string> media = {{"mixed.mp4", noise + text},
                                              {"piece.wav", std::string(1 << 20, 'w')},
                                              {"empty.bin", ""},
                                              {"dot.png", kPngBytes}};
  Json nodes = Json::array({image_node("data:image/png;base64," + base64::encode(noise))});
  for (const auto& [name, bytes] : media) {
    spill(dir.path() / "m" / name, bytes);
    nodes.push_back({{"data", {{"videoUrl", (dir.path() / "m" / name).string()}}}});
  }
  media["data"] = noise;
  store(record_with_nodes("p1", nodes));
  auto fixed = [] { return std::expected<std::int64_t, std::string>(1'700'000'000'000); };
  fs::path one = dir.path() / "one.zip", eight = dir.path() / "eight.zip";
  ASSERT_TRUE(collect_project_bundle(*app, db(), jobs(), "p1", one.string(), "e", fixed, 1));
  ASSERT_TRUE(collect_project_bundle(*app, db(), jobs(), "p1", eight.string(), "e", fixed, 8));
  EXPECT_TRUE(slurp(one) == slurp(eight));
  std::set<std::string> packed;
  for (const auto& name : zip_names(eight))
    if (name.starts_with("assets/")) packed.insert(zip_entry(eight, name));
  std::set<std::string> expected;
  for (const auto& [name, bytes] : media) expected.insert(bytes);
  EXPECT_TRUE(packed == expected);
  // Incompressible media is stored, not grown: the archive is barely larger than its content.
  EXPECT_LT(fs::file_size(eight), 2 * noise.size() + text.size());
}

TEST_F(BundleTransfer, ExportFailures) {
  fs::path big = dir.path() / "big.mp4";
  { std::ofstream(big, std::ios::binary) << "x"; }
  fs::resize_file(big, kMaxBundleFileBytes + 1);  // sparse
  struct Case {
    Json nodes;
    const char* destination;
    const char* error;  // exact, or a prefix ending in ':'
  };
  const Case cases[] = {
      {Json::array({image_node("data:image/png;base64")}), "o.zip",
       "unreadable-source:invalid data URL"},
      {Json::array({image_node("data:image/png,raw")}), "o.zip",
       "unreadable-source:only base64 data URLs are supported"},
      {Json::array({image_node("data:image/png;base64,QQ")}), "o.zip",
       "unreadable-source:invalid base64 data URL: "},
      {Json::array({image_node(big.string())}), "o.zip",
       "size-limit:project asset exceeds the single-file limit"},
      {Json::array(), "/", "write-failed:destination has no parent directory"},
  };
  for (const auto& c : cases) {
    store(record_with_nodes("p1", c.nodes));
    fs::path dest = c.destination[0] == '/' ? fs::path(c.destination) : dir.path() / c.destination;
    auto r = export_to(dest);
    ASSERT_FALSE(r.ok) << c.error;
    std::string text = r.value.get<std::string>();
    EXPECT_TRUE(text == c.error ||
                (std::string_view(c.error).ends_with(": ") && text.starts_with(c.error)))
        << text;
    EXPECT_FALSE(fs::exists(dir.path() / "o.zip"));
  }
  EXPECT_EQ(export_to(dir.path() / "o.zip", "nope").value, "project-not-found");
}

// A local file that exists but cannot be read ends the export with a text that names it.
TEST_F(BundleTransfer, UnreadableSourceNamesTheFile) {
  struct Case {
    fs::path file;
    std::string error;
  };
  std::vector<Case> cases = {
      // A regular file whose reads fail: the export's own memory at address 0.
      {"/proc/self/mem", "unreadable-source:failed to read /proc/self/mem: Input/output error"}};
  fs::path locked = dir.path() / "locked";
  if (::geteuid() != 0) {  // root opens every folder; the file above fails another way
    spill(locked / "a.png", kPngBytes);
    fs::permissions(locked, fs::perms::none);
    cases.push_back({locked / "a.png", "unreadable-source:failed to read " +
                                           (locked / "a.png").string() + ": Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    store(record_with_nodes("p1", Json::array({image_node(c.file.string())})));
    EXPECT_EQ(export_to(dir.path() / "o.zip").value, Json(c.error));
    EXPECT_FALSE(fs::exists(dir.path() / "o.zip"));
  }
  if (fs::exists(locked)) fs::permissions(locked, fs::perms::owner_all);
}

// A stored project whose own bundle would be refused is not exported.
TEST_F(BundleTransfer, ExportRefusesAProjectItsInspectionWouldRefuse) {
  Json record = record_with_nodes("p1", Json::array());
  record["nodesJson"] = "[{";
  record["nodeCount"] = 1;
  store(record);
  EXPECT_EQ(export_to(dir.path() / "o.zip").value, "invalid-project:nodesJson is not valid JSON");
  record = record_with_nodes("p1", Json::array());
  record["viewportJson"] = "{}";
  store(record);
  EXPECT_EQ(export_to(dir.path() / "o.zip").value, "invalid-project:viewportJson is invalid");
  EXPECT_FALSE(fs::exists(dir.path() / "o.zip"));
}

// A project saved with members nested past the depth values are built to exports, and its bundle
// imports: a reference deep in it is packed with the role path the walk sees and comes back as
// the imported file. So does a bundle made by hand whose nodes nest far deeper.
TEST_F(BundleTransfer, DeepProjectsExportAndImport) {
  fs::path png = dir.path() / "media" / "dot.png";
  spill(png, kPngBytes);
  auto nodes_with = [](const std::string& url) {
    const std::string text = dump_json(Json(url));
    return R"([{"data":{"extra":)" + std::string(130, '[') + std::string(130, ']') +
           R"(,"imageUrl":)" + text + "}}," + std::string(128, '[') + R"({"imageUrl":)" + text +
           "}" + std::string(128, ']') + "]";
  };
  Json record = record_with_nodes("p1", Json::array({1, 2}));
  record["nodesJson"] = nodes_with(png.string());
  store(record);
  fs::path bundle = dir.path() / "b.zip";
  auto exported = export_to(bundle);
  ASSERT_TRUE(exported.ok) << exported.value;
  std::string deep_role = "nodes[1]";
  for (int i = 0; i < 128; ++i) deep_role += "[0]";
  deep_role += ".imageUrl";
  const std::string asset = "assets/" + digest::sha256_hex(kPngBytes) + ".png";
  EXPECT_EQ(dump_json(exported.value["manifest"]["assets"][0]["roles"]),
            dump_json(Json::array({"nodes[0].data.imageUrl", deep_role})));
  auto project = parse_json(zip_entry(bundle, "project.json"));
  EXPECT_EQ((*project)["record"]["nodesJson"], nodes_with("bundle://" + asset));

  auto imported = import_from(bundle, {{"kind", "new"}, {"projectId", "p1"}});
  ASSERT_TRUE(imported.ok) << imported.value;
  const std::string id = imported.value["project"]["id"];
  const fs::path file = imported_file(id, asset);
  EXPECT_EQ(slurp(file), kPngBytes);
  EXPECT_EQ(stored(id).nodes_json, nodes_with(file.string()));

  // By hand: the reference at the bottom of 50,000 objects, and 100,000 arrays beside it.
  std::string deep = R"([{"data":)";
  for (int i = 0; i < 50'000; ++i) deep += R"({"x":)";
  deep += R"({"imageUrl":"bundle://)" + asset + R"("})" + std::string(50'000, '}') +
          R"(,"y":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}]";
  Json manifest = {{"format", "velmora-project"},
                   {"schemaVersion", 1},
                   {"appVersion", "0.1.36"},
                   {"createdAt", "1700000000000"},
                   {"project", {{"id", "h1"}, {"name", "Deep"}, {"nodeCount", 1}}},
                   {"assets",
                    Json::array({{{"path", asset},
                                  {"sha256", digest::sha256_hex(kPngBytes)},
                                  {"size", kPngBytes.size()},
                                  {"mediaType", "image"},
                                  {"roles", Json::array({"nodes[0].data.imageUrl"})}}})}};
  Json hand_record = record_with_nodes("h1", Json::array({1}));
  hand_record["name"] = "Deep";
  hand_record["nodesJson"] = deep;
  fs::path hand = dir.path() / "hand.zip";
  test::write_forged_zip(hand, {{"manifest.json", manifest.dump()},
                                {"project.json", dump_json(Json{{"record", hand_record},
                                                                {"schemaVersion", 1}})},
                                {asset, kPngBytes}});
  auto by_hand = import_from(hand, {{"kind", "new"}, {"projectId", "h1"}}, "", "h");
  ASSERT_TRUE(by_hand.ok) << by_hand.value;
  const std::string hand_id = by_hand.value["project"]["id"];
  const std::string hand_nodes = stored(hand_id).nodes_json;
  const fs::path hand_file = imported_file(hand_id, asset);
  EXPECT_EQ(slurp(hand_file), kPngBytes);
  EXPECT_NE(hand_nodes.find(R"({"imageUrl":)" + dump_json(Json(hand_file.string())) + "}"),
            std::string::npos);
  EXPECT_EQ(hand_nodes.size(), deep.size() - asset.size() - 9 + hand_file.string().size());
}

// A project whose bundle would hold a project file longer than inspection reads is refused in
// inspection's words: a label of quotation marks, each two bytes in nodesJson and four in the file.
TEST_F(BundleTransfer, ExportRefusesAProjectFileTooLongToReadBack) {
  const std::size_t quotes = kMaxCriticalFileBytes / 4 + 1;
  store(record_with_nodes("p1", Json::array({Json{{"label", std::string(quotes, '"')}}})));
  // Writing 64 MiB under the sanitizers on a busy machine takes more than the usual wait.
  EXPECT_EQ(export_to(dir.path() / "o.zip", "p1", "e", std::chrono::minutes(4)).value,
            "size-limit:project.json exceeds its size limit");
  EXPECT_FALSE(fs::exists(dir.path() / "o.zip"));
}

// The asset count is checked while the media are collected: 9,999 distinct contents fail at the
// first one over the limit.
TEST_F(BundleTransfer, ExportStopsAtOneAssetOverTheCount) {
  Json nodes = Json::array();
  for (std::size_t i = 0; i <= kMaxBundleAssets; ++i)
    nodes.push_back(image_node("data:image/png;base64," + base64::encode(std::to_string(i))));
  store(record_with_nodes("p1", nodes));
  EXPECT_EQ(export_to(dir.path() / "o.zip").value, "file-limit:bundle contains too many files");
  auto events = progress("e");
  EXPECT_EQ(events.back(), "packing 9998/9999");
}

// Assets are read a second time while the archive is written: a cancellation between two entries
// and a file changed since it was hashed both stop the export, and an earlier file at the
// destination stays as it was.
TEST_F(BundleTransfer, ExportStopsBetweenEntriesAndOnChangedMedia) {
  Json nodes = Json::array();
  std::vector<fs::path> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(dir.path() / "m" / ("v" + std::to_string(i) + ".mp4"));
    spill(files.back(), "video-" + std::to_string(i));
    nodes.push_back({{"data", {{"videoUrl", files.back().string()}}}});
  }
  store(record_with_nodes("p1", nodes));
  fs::path dest = dir.path() / "out" / "b.zip";
  spill(dest, "old");

  int seen = 0;
  app->on_event([&](const test::EmittedEvent& e) {
    if (e.payload["stage"] == "packing" && e.payload["completed"] == 3 && ++seen == 2)
      jobs().request_cancel("e");  // while the third entry is written
  });
  EXPECT_EQ(export_to(dest).value, "portability-cancelled");
  EXPECT_EQ(progress("e").back(), "packing 3/4");
  EXPECT_EQ(slurp(dest), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);

  // Files of several pieces, on one thread, so that the last file's end is still to be read when
  // its entry starts.
  for (int i = 0; i < 4; ++i) spill(files[i], std::string(3 << 20, static_cast<char>('a' + i)));
  app->on_event([&](const test::EmittedEvent& e) {
    if (e.payload["stage"] == "packing" && e.payload["completed"] == 4 && e.payload["total"] == 4)
      for (const auto& f : files) spill(f, std::string(3 << 20, 'X'));  // same length
  });
  auto changed = collect_project_bundle(*app, db(), jobs(), "p1", dest.string(), "e2", {}, 1);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with(
      "unreadable-source:a media file changed while the bundle was written: assets/"))
      << changed.error();
  EXPECT_EQ(slurp(dest), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(BundleTransfer, NewImportStoresACopyWithItsAssetsInThePortableFolder) {
  fs::path png = store_png_project();
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  auto r = import_from(bundle, {{"kind", "new"}, {"projectId", "p1"}}, " (copy)");
  ASSERT_TRUE(r.ok) << r.value;
  const Json& p = r.value["project"];
  std::string id = p["id"];
  EXPECT_NE(id, "p1");
  EXPECT_EQ(p["name"], "Trip (copy)");
  EXPECT_EQ(p["createdAt"], p["updatedAt"]);
  EXPECT_EQ(p["nodeCount"], 3);
  EXPECT_EQ(progress("i"), (std::vector<std::string>{"validating 0/1", "extracting 0/1",
                                                     "committing 0/1", "done 1/1"}));
  ProjectRecord copy = stored(id);
  Json nodes = *parse_json(copy.nodes_json);
  fs::path file = nodes[0]["data"]["imageUrl"].get<std::string>();
  EXPECT_EQ(file.parent_path().parent_path(), data_dir() / "portable-assets" / id);
  EXPECT_EQ(file.filename(), digest::sha256_hex(kPngBytes) + ".png");
  EXPECT_EQ(slurp(file), kPngBytes);
  EXPECT_EQ(nodes[2]["data"]["imageUrl"], file.string());
  EXPECT_TRUE(fs::is_empty(data_dir() / "portability-tmp"));
  EXPECT_EQ(stored("p1").name, "Trip");  // the original is untouched
}

TEST_F(BundleTransfer, ReplaceImportKeepsTheTargetsIdentityAndRemovesItsEarlierImports) {
  store_png_project();
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  Json target = record_with_nodes("t1", Json::array());
  target["name"] = "Target";
  target["createdAt"] = 7;
  store(target);
  fs::path root = data_dir() / "portable-assets" / "t1";
  fs::create_directories(root / "old-import");
  spill(root / "note.txt", "kept");

  auto r = import_from(bundle, {{"kind", "replace"}, {"projectId", "t1"}}, " (ignored)");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["project"]["id"], "t1");
  EXPECT_EQ(r.value["project"]["name"], "Target");
  EXPECT_EQ(r.value["project"]["createdAt"], 7);
  EXPECT_EQ(r.value["project"]["nodeCount"], 3);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::erase(left, "note.txt");
  ASSERT_EQ(left.size(), 1u);  // the plain file stays, and of the folders only the new import
  EXPECT_TRUE(fs::is_directory(root / left[0]));
  EXPECT_NE(left[0], "old-import");

  // A bundle without assets stores the project with no import folder at all.
  store(record_with_nodes("p1", Json::array()));
  ASSERT_TRUE(export_to(bundle).ok);
  ASSERT_TRUE(import_from(bundle, {{"kind", "replace"}, {"projectId", "t1"}}, "", "i2").ok);
  EXPECT_EQ(progress("i2"), (std::vector<std::string>{"committing 0/1", "done 1/1"}));
  left.clear();
  for (auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"note.txt"});
  EXPECT_EQ(stored("t1").nodes_json, "[]");
}

// The folders directly inside a project's asset root, by name.
std::set<std::string> folders_in(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root))
    if (e.is_directory()) names.insert(e.path().filename().string());
  return names;
}

// At start, the import folders that no saved project names go, with an asset root left empty:
// what imports killed between moving their folder in and storing their project left. The folder
// that its project names stays, as do one that another project names, one that a running import
// holds, and plain files.
TEST_F(BundleTransfer, StartUpSweepRemovesImportFoldersThatNoProjectNames) {
  store_png_project();
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  auto imported = import_from(bundle, {{"kind", "new"}});
  ASSERT_TRUE(imported.ok) << imported.value;
  const std::string id = imported.value["project"]["id"];
  const fs::path assets = data_dir() / "portable-assets";
  const fs::path root = assets / id;
  std::set<std::string> kept = folders_in(root);
  ASSERT_EQ(kept.size(), 1u);
  spill(root / "killed-replace" / "a.png", kPngBytes);
  spill(assets / "killed-new" / "f1" / "a.png", kPngBytes);
  spill(root / "shared" / "b.png", kPngBytes);
  store(record_with_nodes("other", Json::array({image_node((root / "shared" / "b.png").string())})));
  spill(root / "note.txt", "kept");
  auto running = HeldStagingFolder::make(root / "running");
  ASSERT_TRUE(running) << running.error();

  EXPECT_EQ(sweep_unnamed_portable_assets(app->paths(), db()), 2u);
  kept.insert({"shared", "running"});
  EXPECT_EQ(folders_in(root), kept);
  EXPECT_EQ(folders_in(assets), std::set<std::string>{id});
  EXPECT_EQ(slurp(root / "note.txt"), "kept");
  const fs::path image =
      (*parse_json(stored(id).nodes_json))[0]["data"]["imageUrl"].get<std::string>();
  EXPECT_EQ(slurp(image), kPngBytes);
}

// The page's duplicate of an imported project is the same record under a new id: it names the
// files of that import. A second import over the original keeps that folder; the folders that
// nobody names any more still go.
TEST_F(BundleTransfer, ReplaceImportKeepsAnEarlierImportThatADuplicateNames) {
  store_png_project();
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  auto first = import_from(bundle, {{"kind", "new"}});
  ASSERT_TRUE(first.ok) << first.value;
  const std::string id = first.value["project"]["id"];
  const fs::path root = data_dir() / "portable-assets" / id;
  Json duplicate = app->call("get_project_record", {{"projectId", id}}).value;
  duplicate["id"] = "duplicate";
  store(duplicate);
  const fs::path duplicates_file =
      (*parse_json(stored("duplicate").nodes_json))[0]["data"]["imageUrl"].get<std::string>();
  const std::string first_folder = duplicates_file.parent_path().filename().string();

  ASSERT_TRUE(import_from(bundle, {{"kind", "replace"}, {"projectId", id}}, "", "i2").ok);
  EXPECT_EQ(slurp(duplicates_file), kPngBytes);
  auto current = [&] {
    return fs::path((*parse_json(stored(id).nodes_json))[0]["data"]["imageUrl"].get<std::string>())
        .parent_path()
        .filename()
        .string();
  };
  const std::string second_folder = current();
  EXPECT_NE(second_folder, first_folder);
  EXPECT_EQ(folders_in(root), (std::set<std::string>{first_folder, second_folder}));

  // Once more: the second import's folder is named by nobody now and goes.
  ASSERT_TRUE(import_from(bundle, {{"kind", "replace"}, {"projectId", id}}, "", "i3").ok);
  EXPECT_EQ(folders_in(root), (std::set<std::string>{first_folder, current()}));
  EXPECT_EQ(slurp(duplicates_file), kPngBytes);
}

// Which references keep an earlier import folder: the clean-up's keys, as written and as the
// stored path resolves on disk, from any part of any other project, and the texts of every member
// that the media walk reads (a video's, an audio clip's), an asset address as the export reads it. The replaced record's own
// references do not, nor a folder of the same name elsewhere, nor a sibling that begins alike.
TEST_F(BundleTransfer, WhichReferencesKeepAnEarlierImportFolder) {
  store_png_project();
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  const fs::path root = data_dir() / "portable-assets" / "t1";
  fs::create_directories(dir.path() / "links");
  fs::create_directory_symlink(root / "via-link", dir.path() / "links" / "l");
  auto in = [&](const std::string& folder) { return (root / folder / "x.png").string(); };
  auto canvas = [](const std::string& id, const std::string& reference) {
    return record_with_nodes(id, Json::array({image_node(reference)}));
  };
  auto history = [](const std::string& id, const std::string& reference) {
    Json record = record_with_nodes(id, Json::array());
    record["historyJson"] =
        dump_json(Json{{"past", Json::array({{{"nodes", Json::array({image_node(reference)})}}})},
                       {"future", Json::array()}});
    return record;
  };
  auto pool = [](const std::string& id, const std::string& reference) {
    Json record = record_with_nodes(id, Json::array({image_node("__img_ref__:0")}));
    record["imagePoolJson"] = dump_json(Json::array({reference}));
    return record;
  };
  // A member of the media walk that holds no image key.
  auto member = [](const std::string& id, const std::string& key, const std::string& reference) {
    return record_with_nodes(id, Json::array({{{"type", "video"}, {"data", {{key, reference}}}}}));
  };
  struct Case {
    std::string folder;
    Json naming;  // the record of the project that names it, null for none
    bool kept;
  };
  const Case cases[] = {
      {"canvas", canvas("a", in("canvas")), true},
      {"history", history("b", in("history")), true},
      {"pool", pool("c", in("pool")), true},
      {"file url", canvas("d", "file://" + (root / "file%20url" / "x.png").string()), true},
      {"dotted", canvas("e", (root / "canvas" / ".." / "dotted" / "x.png").string()), true},
      {"via-link", canvas("f", (dir.path() / "links" / "l" / "x.png").string()), true},
      {"video", member("i", "videoUrl", in("video")), true},
      {"audio", member("j", "audioUrl", in("audio")), true},
      {"local video", member("k", "localVideoUrl", in("local video")), true},
      {"local audio", member("l", "localAudioUrl", in("local audio")), true},
      {"asset", canvas("m", "asset://localhost/" + percent_encode_component(in("asset"))), true},
      {"plain asset", canvas("n", "asset://localhost" + in("plain asset")), true},
      {"own", canvas("t1", in("own")), false},  // the record the import replaces
      {"same-name", canvas("g", (dir.path() / "elsewhere" / "same-name" / "x.png").string()),
       false},
      {"pre", canvas("h", in("prefix")), false},
      {"nobody", nullptr, false},
  };
  for (const auto& c : cases) {
    spill(root / c.folder / "x.png", "x");
    if (!c.naming.is_null()) store(c.naming);
  }
  ASSERT_TRUE(import_from(bundle, {{"kind", "replace"}, {"projectId", "t1"}}).ok);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.folder / "x.png"), c.kept) << c.folder;
  EXPECT_EQ(folders_in(root).size(), 13u);  // the kept ones and the new import
}

TEST_F(BundleTransfer, ImportModeAndTargetErrors) {
  store_png_project();
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  store(record_with_nodes("..", Json::array()));
  store(record_with_nodes(std::string(kMaxPortableIdLength + 1, 'a'), Json::array()));
  store(record_with_nodes(std::string(kMaxPortableIdLength, 'a'), Json::array()));
  struct Case {
    Json mode;
    const char* error;
  };
  const Case cases[] = {
      {{{"kind", "Replace"}, {"projectId", "p1"}},
       "invalid-import-mode:unknown project import mode"},
      {{{"kind", "replace"}}, "invalid-import-mode:replacement project id is missing"},
      {{{"kind", "replace"}, {"projectId", nullptr}},
       "invalid-import-mode:replacement project id is missing"},
      {{{"kind", "replace"}, {"projectId", "gone"}},
       "project-not-found:replacement target no longer exists"},
      {{{"kind", "replace"}, {"projectId", ".."}},
       "invalid-project:project id is unsafe for portable asset storage"},
      {{{"kind", "replace"}, {"projectId", std::string(kMaxPortableIdLength + 1, 'a')}},
       "invalid-project:project id is unsafe for portable asset storage"},
  };
  for (const auto& c : cases) EXPECT_EQ(import_from(bundle, c.mode).value, c.error) << c.mode;
  EXPECT_FALSE(fs::exists(data_dir() / "portable-assets"));
  EXPECT_TRUE(!fs::exists(data_dir() / "portability-tmp") ||
              fs::is_empty(data_dir() / "portability-tmp"));
  // 128 characters are allowed.
  EXPECT_TRUE(import_from(bundle, {{"kind", "replace"},
                                   {"projectId", std::string(kMaxPortableIdLength, 'a')}})
                  .ok);
}

// The bytes are checked while they are extracted: an asset changed in the file after the
// inspection stops the import, removes its staging folder and stores nothing.
TEST_F(BundleTransfer, AssetChangedAfterInspectionStoresNothing) {
  store_png_project();
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  const std::string asset = "assets/" + digest::sha256_hex(kPngBytes) + ".png";
  ImportSeams seams;
  seams.after_inspection = [&] {
    std::string changed = kPngBytes;
    changed.back() ^= 1;
    test::write_forged_zip(bundle, {{"manifest.json", zip_entry(bundle, "manifest.json")},
                                    {"project.json", zip_entry(bundle, "project.json")},
                                    {asset, changed}});
  };
  auto r = import_project_bundle_job(*app, db(), jobs(), bundle.string(), {"new", std::nullopt}, "",
                                     "i", seams);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "checksum-mismatch:" + asset);
  EXPECT_TRUE(fs::is_empty(data_dir() / "portability-tmp"));
  EXPECT_FALSE(fs::exists(data_dir() / "portable-assets"));
  EXPECT_EQ(project_count(), 1u);
}

// An import reads each asset once, when it extracts it: an asset that fails its check there stops
// the import after the assets before it were written, and none of them is left behind.
TEST_F(BundleTransfer, AssetFailingItsCheckWhileExtractedLeavesNothingBehind) {
  std::vector<std::string> media = {"first-clip", "second-clip", "third-clip"};
  Json nodes = Json::array();
  for (const auto& bytes : media) {
    spill(dir.path() / "m" / (bytes + ".mp4"), bytes);
    nodes.push_back({{"data", {{"videoUrl", (dir.path() / "m" / (bytes + ".mp4")).string()}}}});
  }
  store(record_with_nodes("p1", nodes));
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  std::vector<test::ForgedEntry> entries;
  for (const auto& name : zip_names(bundle)) entries.push_back({name, zip_entry(bundle, name)});
  test::ForgedEntry& last = entries.back();  // the last asset in manifest order
  last.content.back() ^= 1;
  test::write_forged_zip(bundle, entries);

  auto r = import_from(bundle, {{"kind", "new"}});
  EXPECT_EQ(r.value, "checksum-mismatch:" + last.name);
  EXPECT_EQ(progress("i"), (std::vector<std::string>{"validating 0/3", "validating 1/3",
                                                     "validating 2/3", "extracting 0/3",
                                                     "extracting 1/3", "extracting 2/3"}));
  EXPECT_TRUE(!fs::exists(data_dir() / "portability-tmp") ||
              fs::is_empty(data_dir() / "portability-tmp"));
  EXPECT_FALSE(fs::exists(data_dir() / "portable-assets"));
  EXPECT_EQ(project_count(), 1u);
}

// The import extracts from the archive its inspection checked: a file put at the bundle's path in
// between is not read.
TEST_F(BundleTransfer, ImportExtractsTheArchiveItInspected) {
  store_png_project();
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  ImportSeams seams;
  seams.after_inspection = [&] {
    spill(dir.path() / "other.zip", "not an archive");
    fs::rename(dir.path() / "other.zip", bundle);
  };
  auto r = import_project_bundle_job(*app, db(), jobs(), bundle.string(), {"new", std::nullopt}, "",
                                     "i", seams);
  ASSERT_TRUE(r) << r.error();
  Json nodes = *parse_json(stored(r->project.id).nodes_json);
  EXPECT_EQ(slurp(nodes[0]["data"]["imageUrl"].get<std::string>()), kPngBytes);
}

// The bytes the process reads, from /proc/self/io.
std::uint64_t bytes_read_so_far() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// An import reads the bundle's asset bytes once (not once to inspect and again to extract them).
TEST_F(BundleTransfer, ImportReadsTheBundleOnce) {
  std::mt19937_64 random(3);
  std::string noise(8 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  fs::path file = dir.path() / "m" / "noise.mp4";
  spill(file, noise);
  store(record_with_nodes("p1", Json::array({image_node(file.string())})));
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  const std::uint64_t size = fs::file_size(bundle);
  ASSERT_GT(size, noise.size());

  const std::uint64_t before = bytes_read_so_far();
  auto r = import_from(bundle, {{"kind", "new"}});
  const std::uint64_t read = bytes_read_so_far() - before;
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_GE(read, noise.size());
  EXPECT_LT(read, size + size / 2);
}

// A bundle without assets whose project holds `nodes`, `history` and `pool` as given.
void write_bundle_of(const fs::path& path, const Json& nodes, const Json& history,
                     const Json& pool) {
  Json manifest = {{"format", "velmora-project"},
                   {"schemaVersion", 1},
                   {"appVersion", "0.1.36"},
                   {"createdAt", "1"},
                   {"project", {{"id", "s1"}, {"name", "Gift"}, {"nodeCount", nodes.size()}}},
                   {"assets", Json::array()}};
  Json project = {{"record",
                   {{"createdAt", 1},
                    {"edgesJson", "[]"},
                    {"historyJson", dump_json(history)},
                    {"id", "s1"},
                    {"imagePoolJson", dump_json(pool)},
                    {"name", "Gift"},
                    {"nodeCount", nodes.size()},
                    {"nodesJson", dump_json(nodes)},
                    {"updatedAt", 1},
                    {"viewportJson", R"({"x":0,"y":0,"zoom":1})"}}},
                  {"schemaVersion", 1}};
  test::write_forged_zip(
      path, {{"manifest.json", manifest.dump(2)}, {"project.json", dump_json(project)}});
}

// Wherever the collecting walk (the one export reads with) finds a reference, an import leaves no
// local file there: each row puts the importing user's file at one such place.
TEST_F(BundleTransfer, ImportLeavesNoLocalFileWhereExportWouldReadOne) {
  fs::path secret = dir.path() / "secret.txt";
  spill(secret, "secret");
  const std::string s = secret.string();
  auto in_data = [](Json data) { return Json::array({Json{{"data", std::move(data)}}}); };
  struct Case {
    std::string what;
    Json nodes, history = Json::object(), pool = Json::array();
  };
  std::vector<Case> cases;
  for (const char* member :
       {"imageUrl", "coverUrl", "videoUrl", "audioUrl", "snapshotUrl", "refImageUrl",
        "thumbnailUrl", "localVideoUrl", "localAudioUrl", "sourceImageUrl", "previewImageUrl",
        "backgroundImageUrl", "backgroundPanoramaUrl"})
    cases.push_back({member, in_data({{member, s}})});
  cases.push_back({"file URL", in_data({{"imageUrl", "file://" + s}})});
  cases.push_back({"asset URL", in_data({{"imageUrl", "asset://localhost/" + s}})});
  cases.push_back({"referenceImages url", in_data({{"referenceImages", {{{"url", s}}}}})});
  cases.push_back({"snapshotHistory text", in_data({{"snapshotHistory", {s}}})});
  cases.push_back(
      {"object in snapshotHistory", in_data({{"snapshotHistory", {{{"imageUrl", s}}}}})});
  cases.push_back({"url in snapshotHistory below referenceImages",
                   in_data({{"referenceImages", {{{"snapshotHistory", {{{"url", s}}}}}}}})});
  cases.push_back({"url in imagePool below referenceImages",
                   in_data({{"referenceImages", {{{"imagePool", {{{"url", s}}}}}}}})});
  cases.push_back({"imagePool member text", in_data({{"imagePool", {s}}})});
  cases.push_back({"history",
                   Json::array(),
                   {{"past",
                     {{{"nodes", in_data({{"snapshotHistory", {{{"url", s}}}},
                                          {"referenceImages", {{{"url", s}}}}})}}}}}});
  cases.push_back({"image pool", Json::array(), Json::object(), Json::array({s})});

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path bundle = dir.path() / ("smuggle-" + std::to_string(n++) + ".zip");
    write_bundle_of(bundle, c.nodes, c.history, c.pool);
    auto r = import_from(bundle, {{"kind", "new"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_FALSE(r.value["warnings"].empty());
    ProjectRecord copy = stored(r.value["project"]["id"].get<std::string>());
    auto references = collect_project_media_references(copy);
    ASSERT_TRUE(references) << references.error();
    for (const auto& [reference, roles] : *references)
      EXPECT_FALSE(is_local_file_reference(reference)) << reference << " at " << *roles.begin();
  }
}

// Two imports into one project move, store and clean up one after the other.
TEST_F(BundleTransfer, ImportsIntoOneProjectAreSerialised) {
  store_png_project();
  fs::path bundle = dir.path() / "b.zip";
  ASSERT_TRUE(export_to(bundle).ok);
  std::atomic<bool> extracted = false;
  app->on_event([&](const test::EmittedEvent& e) {
    if (e.payload["stage"] == "extracting") extracted = true;
  });
  std::optional<PortabilityJobs::ProjectLock> held(jobs().lock_project("p1"));
  std::expected<ProjectBundleImportResult, std::string> result;
  std::thread importer([&] {
    result =
        import_project_bundle_job(*app, db(), jobs(), bundle.string(), {"replace", "p1"}, "", "i");
  });
  while (!extracted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The import must not get past the lock while it is held: a sleep, since what is checked is that
  // it does not move on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(data_dir() / "portable-assets" / "p1"));
  EXPECT_EQ(progress("i").back(), "extracting 0/1");
  held.reset();
  importer.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(progress("i").back(), "done 1/1");
}

}  // namespace
}  // namespace velmora
