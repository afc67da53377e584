// Inspecting project bundles: every byte of the archive is untrusted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/executor.hpp"
#include "commands/portability/asset_pass.hpp"
#include "commands/portability/bundle_inspect.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/portability/zip_reader.hpp"
#include "support/harness.hpp"
#include "support/proc_probe.hpp"
#include "support/zip_forge.hpp"
#include "util/digest.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::ForgedEntry;
using test::TestApp;

const std::string kPng = "hello";
const std::string kMp4 = "world";
const std::string kPngPath = "assets/" + digest::sha256_hex(kPng) + ".png";
const std::string kMp4Path = "assets/" + digest::sha256_hex(kMp4) + ".mp4";

// A bundle as values the cases change before it is written.
struct Bundle {
  Json manifest;
  Json project;
  Json record() const { return project["record"]; }
  std::vector<ForgedEntry> assets;

  void set_record(const char* key, Json value) { project["record"][key] = std::move(value); }

  std::vector<ForgedEntry> entries() const {
    std::vector<ForgedEntry> out = {{"manifest.json", manifest.dump(2)},
                                    {"project.json", dump_json(project)}};
    out.insert(out.end(), assets.begin(), assets.end());
    return out;
  }
};

Json asset_json(const std::string& path, const std::string& bytes, const char* type, Json roles) {
  return {{"path", path},
          {"sha256", digest::sha256_hex(bytes)},
          {"size", bytes.size()},
          {"mediaType", type},
          {"roles", std::move(roles)}};
}

Bundle valid_bundle() {
  Bundle b;
  std::string ref = "bundle://" + kPngPath;
  Json nodes = Json::array({Json{{"data", {{"imageUrl", ref}}}},
                            Json{{"data", {{"videoUrl", "bundle://" + kMp4Path}}}}});
  b.manifest = {
      {"format", "velmora-project"},
      {"schemaVersion", 1},
      {"appVersion", "0.1.36"},
      {"createdAt", "1700000000000"},
      {"project", {{"id", "p1"}, {"name", "Board"}, {"nodeCount", 2}}},
      {"assets",
       Json::array({asset_json(kPngPath, kPng, "image", {"nodes[0].data.imageUrl", "imagePool[0]"}),
                    asset_json(kMp4Path, kMp4, "video", {"nodes[1].data.videoUrl"})})}};
  b.project = {{"record",
                {{"createdAt", 1},
                 {"edgesJson", "[]"},
                 {"historyJson", R"({"past":[],"future":[]})"},
                 {"id", "p1"},
                 {"imagePoolJson", dump_json(Json::array({ref}))},
                 {"name", "Board"},
                 {"nodeCount", 2},
                 {"nodesJson", dump_json(nodes)},
                 {"updatedAt", 2},
                 {"viewportJson", R"({"x":-10,"y":-4.5,"zoom":0.5})"}}},
               {"schemaVersion", 1}};
  b.assets = {{kPngPath, kPng}, {kMp4Path, kMp4, false}};
  return b;
}

class BundleInspect : public ::testing::Test {
 protected:
  std::shared_ptr<TestApp> app = TestApp::create();
  test::TempDir dir;
  PortabilityJobs jobs;

  std::expected<InspectedBundle, std::string> inspect(const std::vector<ForgedEntry>& entries,
                                                      const std::string& job = "j") {
    auto path = dir.path() / "b.zip";
    test::write_forged_zip(path, entries);
    return inspect_project_bundle_archive(*app, jobs, path.string(), job);
  }
  std::string error_of(const std::vector<ForgedEntry>& entries) {
    auto r = inspect(entries);
    return r ? std::string("ok") : r.error();
  }
  std::size_t validating_events() const {
    std::size_t n = 0;
    for (auto& e : app->events()) n += e.name == "portability-progress";
    return n;
  }
};

TEST_F(BundleInspect, ValidBundleGivesItsSummaryAndOneEventPerAsset) {
  auto r = inspect(valid_bundle().entries());
  ASSERT_TRUE(r) << r.error();
  auto summary = summarize_inspected_bundle(*r);
  EXPECT_EQ(summary.project_name, "Board");
  EXPECT_EQ(summary.node_count, 2);
  EXPECT_EQ(summary.asset_count, 2u);
  EXPECT_EQ(summary.asset_bytes, 10u);
  EXPECT_TRUE(summary.warnings.empty());
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(dump_json(events[1].payload),
            R"({"jobId":"j","stage":"validating","completed":1,"total":2})");
}

TEST_F(BundleInspect, MissingEntriesAndUndeclaredReferencesAreWarnings) {
  Bundle b = valid_bundle();
  b.assets.pop_back();  // the video's entry is missing
  std::string stray = "assets/" + std::string(64, 'a') + ".png";
  Json nodes = Json::parse(b.record()["nodesJson"].get<std::string>());
  nodes.push_back({{"imageUrl", "bundle://" + stray}});
  nodes.push_back({{"coverUrl", "bundle://" + stray}});
  b.set_record("nodesJson", dump_json(nodes));
  b.set_record("nodeCount", 4);
  b.manifest["project"]["nodeCount"] = 4;
  auto r = inspect(b.entries());
  ASSERT_TRUE(r) << r.error();
  auto summary = summarize_inspected_bundle(*r);
  ASSERT_EQ(summary.warnings.size(), 2u);
  EXPECT_EQ(summary.warnings[0].message, "Project references an undeclared asset: " + stray);
  EXPECT_EQ(summary.warnings[0].path, stray);
  EXPECT_EQ(summary.warnings[1].message, "Missing non-critical asset: " + kMp4Path);
  EXPECT_EQ(summary.asset_bytes, 10u);  // the missing asset still counts
}

// Archivers given a folder write a record for it, and for each folder inside.
TEST_F(BundleInspect, FolderRecordsAreNoUndeclaredEntries) {
  auto entries = valid_bundle().entries();
  entries.insert(entries.begin() + 2, {"assets/", "", false});
  entries.push_back({"notes/", "", false});
  entries.push_back({"notes/old/", "", true});  // some writers deflate even nothing
  EXPECT_EQ(error_of(entries), "ok");
}

TEST_F(BundleInspect, BundleWithoutAssetsSendsNoEvent) {
  Bundle b = valid_bundle();
  b.manifest["assets"] = Json::array();
  b.assets.clear();
  b.set_record("nodesJson", "[{},{}]");
  b.set_record("imagePoolJson", nullptr);
  ASSERT_TRUE(inspect(b.entries()));
  EXPECT_EQ(validating_events(), 0u);
  // The older layout: schema 0 with the record under "project".
  b.project = {{"project", b.record()}, {"schemaVersion", 0}};
  EXPECT_EQ(error_of(b.entries()), "ok");
}

// Each row changes a valid bundle in one way; the inspection must fail with exactly this text.
TEST_F(BundleInspect, HostileArchives) {
  // A change is made in two calls: on the bundle's values (entries null), then on its entries.
  using Change = std::function<void(Bundle&, std::vector<ForgedEntry>*)>;
  auto on_bundle = [](std::function<void(Bundle&)> f) -> Change {
    return [f](Bundle& b, std::vector<ForgedEntry>* e) {
      if (e == nullptr) f(b);
    };
  };
  auto on_entries = [](std::function<void(std::vector<ForgedEntry>&)> f) -> Change {
    return [f](Bundle&, std::vector<ForgedEntry>* e) {
      if (e != nullptr) f(*e);
    };
  };
  auto add_entry = [on_entries](ForgedEntry entry) {
    return on_entries([entry](std::vector<ForgedEntry>& e) { e.push_back(entry); });
  };
  const std::string other_digest = digest::sha256_hex("other");
  constexpr std::uint32_t kGiB = 1'073'741'824;
  struct Case {
    const char* what;
    Change change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"10,001 entries", on_entries([](std::vector<ForgedEntry>& e) {
         for (int i = 0; e.size() < 10'001; ++i)
           e.push_back({"assets/f" + std::to_string(i), "", false});
       }),
       "file-limit:bundle contains too many files"},
      {"parent segment", add_entry({"../a", "x"}), "unsafe-path:unsafe ZIP entry ../a"},
      {"backslash", add_entry({"a\\b", "x"}), "unsafe-path:unsafe ZIP entry a\\b"},
      {"drive letter", add_entry({"C:x", "x"}), "unsafe-path:unsafe ZIP entry C:x"},
      {"absolute", add_entry({"/abs", "x"}), "unsafe-path:unsafe ZIP entry /abs"},
      {"duplicate manifest", on_entries([](std::vector<ForgedEntry>& e) { e.push_back(e[0]); }),
       "invalid-zip:duplicate ZIP entry"},
      // A name ending in "/" is a folder record only while it holds nothing.
      {"folder name with bytes", add_entry({"assets/", "x", false}), "undeclared-entry:assets/"},
      {"stray file", add_entry({"notes.txt", "hi"}), "undeclared-entry:notes.txt"},
      {"declared 1 GiB + 1", add_entry({"assets/big", "x", true, kGiB + 1}),
       "size-limit:ZIP entry exceeds the single-file limit"},
      {"4 GiB + 1 in total", on_entries([](std::vector<ForgedEntry>& e) {
         for (int i = 0; i < 4; ++i)
           e.push_back({"assets/big" + std::to_string(i), "x", true, kGiB});
       }),
       "size-limit:bundle exceeds the expanded-size limit"},
      {"missing manifest", on_entries([](std::vector<ForgedEntry>& e) { e.erase(e.begin()); }),
       "missing-critical-file:manifest.json"},
      {"missing project file",
       on_entries([](std::vector<ForgedEntry>& e) { e.erase(e.begin() + 1); }),
       "missing-critical-file:project.json"},
      {"manifest member twice", on_entries([](std::vector<ForgedEntry>& e) {
         e[0].content.insert(1, "\"format\":\"velmora-project\",");
       }),
       "invalid-manifest:duplicate field `format`"},
      {"format", on_bundle([](Bundle& b) { b.manifest["format"] = "other"; }),
       "invalid-format:not an Velmora project bundle"},
      {"schema 0", on_bundle([](Bundle& b) { b.manifest["schemaVersion"] = 0; }),
       "unsupported-schema:project bundle schema is unsupported"},
      {"schema 2", on_bundle([](Bundle& b) { b.manifest["schemaVersion"] = 2; }),
       "future-schema:bundle was created by a newer application version"},
      {"schema beyond 32 bits",
       on_bundle([](Bundle& b) { b.manifest["schemaVersion"] = 4294967296u; }),
       "invalid-manifest:invalid value: integer `4294967296`, expected u32"},
      {"blank app version", on_bundle([](Bundle& b) { b.manifest["appVersion"] = " \u3000"; }),
       "invalid-manifest:manifest metadata is incomplete"},
      {"negative node count", on_bundle([](Bundle& b) { b.manifest["project"]["nodeCount"] = -1; }),
       "invalid-manifest:manifest metadata is incomplete"},
      {"node count 2^53",
       on_bundle([](Bundle& b) { b.manifest["project"]["nodeCount"] = 9'007'199'254'740'992; }),
       "invalid-manifest:manifest metadata is incomplete"},
      {"upper-case sha", on_bundle([](Bundle& b) {
         std::string sha = b.manifest["assets"][0]["sha256"];
         for (auto& c : sha) c = static_cast<char>(std::toupper(c));
         b.manifest["assets"][0]["sha256"] = sha;
       }),
       "invalid-manifest:asset checksum is invalid"},
      {"path with another digest", on_bundle([&](Bundle& b) {
         b.manifest["assets"][0]["path"] = "assets/" + other_digest + ".png";
       }),
       "invalid-manifest:asset path must use its SHA-256 content hash"},
      {"upper-case extension", on_bundle([](Bundle& b) {
         b.manifest["assets"][0]["path"] = "assets/" + digest::sha256_hex(kPng) + ".PNG";
       }),
       "invalid-manifest:asset path must use its SHA-256 content hash"},
      {"nine-character extension", on_bundle([](Bundle& b) {
         b.manifest["assets"][0]["path"] = "assets/" + digest::sha256_hex(kPng) + ".abcdefghi";
       }),
       "invalid-manifest:asset path must use its SHA-256 content hash"},
      {"no extension", on_bundle([](Bundle& b) {
         b.manifest["assets"][0]["path"] = "assets/" + digest::sha256_hex(kPng);
       }),
       "invalid-manifest:asset path must include an extension"},
      {"asset outside assets/",
       on_bundle([](Bundle& b) { b.manifest["assets"][0]["path"] = "media/x.png"; }),
       "unsafe-path:manifest contains an unsafe asset path"},
      {"media type", on_bundle([](Bundle& b) { b.manifest["assets"][0]["mediaType"] = "Image"; }),
       "invalid-manifest:asset media type is invalid"},
      {"repeated role", on_bundle([](Bundle& b) {
         b.manifest["assets"][1]["roles"] = {"a", "a"};
       }),
       "invalid-manifest:asset roles are invalid"},
      {"declared twice",
       on_bundle([](Bundle& b) { b.manifest["assets"][1] = b.manifest["assets"][0]; }),
       "invalid-manifest:duplicate asset path"},
      {"size + 1", on_bundle([](Bundle& b) { b.manifest["assets"][0]["size"] = kPng.size() + 1; }),
       "checksum-mismatch:" + kPngPath},
      {"changed bytes", on_entries([](std::vector<ForgedEntry>& e) { e[2].content = "HELLO"; }),
       "checksum-mismatch:" + kPngPath},
      {"encrypted entry", on_entries([](std::vector<ForgedEntry>& e) { e[2].encrypted = true; }),
       "invalid-zip:encrypted entries are not supported"},
      {"bzip2 entry", on_entries([](std::vector<ForgedEntry>& e) { e[3].method = 12; }),
       "invalid-zip:unsupported compression method"},
      {"project schema 1.0", on_bundle([](Bundle& b) { b.project["schemaVersion"] = 1.0; }),
       "invalid-project:project schema version is missing"},
      {"project schema 2", on_bundle([](Bundle& b) { b.project["schemaVersion"] = 2; }),
       "future-schema:project data uses a newer schema version"},
      {"schema 0 with the record under record",
       on_bundle([](Bundle& b) { b.project["schemaVersion"] = 0; }),
       "unsupported-schema:project data schema is unsupported"},
      {"record member of the wrong type",
       on_bundle([](Bundle& b) { b.set_record("nodeCount", "2"); }),
       "invalid-project:invalid type: string \"2\", expected i64"},
      {"blank project id", on_bundle([](Bundle& b) { b.set_record("id", " "); }),
       "invalid-project:project metadata is invalid"},
      {"image pool of numbers", on_bundle([](Bundle& b) { b.set_record("imagePoolJson", "[1]"); }),
       "invalid-project:imagePoolJson must be a string array"},
      {"trailing text after nodes",
       on_bundle([](Bundle& b) { b.set_record("nodesJson", "[{},{}] x"); }),
       "invalid-project:nodesJson is not valid JSON"},
      {"three nodes for two", on_bundle([](Bundle& b) { b.set_record("nodesJson", "[{},{},{}]"); }),
       "summary-mismatch:project node count does not match nodesJson"},
      {"edges object", on_bundle([](Bundle& b) { b.set_record("edgesJson", "{}"); }),
       "invalid-project:edgesJson must be an array"},
      {"zoom 0",
       on_bundle([](Bundle& b) { b.set_record("viewportJson", R"({"x":0,"y":0,"zoom":0})"); }),
       "invalid-project:viewportJson is invalid"},
      {"past null", on_bundle([](Bundle& b) { b.set_record("historyJson", R"({"past":null})"); }),
       "invalid-project:historyJson.past must be an array"},
      {"future object",
       on_bundle([](Bundle& b) { b.set_record("historyJson", R"({"future":{}})"); }),
       "invalid-project:historyJson.future must be an array"},
      {"manifest names another project",
       on_bundle([](Bundle& b) { b.manifest["project"]["name"] = "Other"; }),
       "summary-mismatch:manifest and project summary do not match"},
      {"reference climbing out", on_bundle([](Bundle& b) {
         b.set_record("imagePoolJson", R"(["bundle://assets/../x.png"])");
       }),
       "unsafe-path:project contains an unsafe bundle reference assets/../x.png"},
      {"bare bundle reference",
       on_bundle([](Bundle& b) { b.set_record("imagePoolJson", R"(["bundle://"])"); }),
       "unsafe-path:project contains an unsafe bundle reference "},
      // Nesting is read at any depth, as a save stores it, without exhausting the stack.
      {"deeply nested nodes", on_bundle([](Bundle& b) {
         b.set_record("nodesJson",
                      "[" + std::string(100'000, '[') + std::string(100'000, ']') + ",{}]");
       }),
       "ok"},
      {"deeply nested nodes that do not close", on_bundle([](Bundle& b) {
         b.set_record("nodesJson", "[{}," + std::string(100'000, '[') + "]");
       }),
       "invalid-project:nodesJson is not valid JSON"},
      {"deeply nested project file", on_entries([](std::vector<ForgedEntry>& e) {
         e[1].content = std::string(100'000, '[') + std::string(100'000, ']');
       }),
       "invalid-project:nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bundle b = valid_bundle();
    c.change(b, nullptr);
    auto entries = b.entries();
    c.change(b, &entries);
    EXPECT_EQ(error_of(entries), c.error);
  }
}

// A small entry whose data inflates far past every limit: the read stops one byte past the cap.
TEST_F(BundleInspect, ZipBombStopsAtTheLimit) {
  Bundle b = valid_bundle();
  auto entries = b.entries();
  entries[0].raw_data = test::raw_deflate_zeros(96u << 20);  // 96 MiB of zeros, about 100 KiB
  entries[0].declared_size = 200;
  EXPECT_EQ(error_of(entries), "size-limit:manifest.json exceeds its size limit");

  auto path = dir.path() / "bomb.zip";
  test::write_forged_zip(path, entries);
  auto archive = ZipReader::open(path);
  ASSERT_TRUE(archive);
  auto bytes = archive->read(0, 1001);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->size(), 1001u);
}

TEST_F(BundleInspect, OpeningFailures) {
  auto missing =
      inspect_project_bundle_archive(*app, jobs, (dir.path() / "none.zip").string(), "j");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read-failed:No such file or directory");
  std::ofstream(dir.path() / "x.zip") << "PK";
  auto not_zip = inspect_project_bundle_archive(*app, jobs, (dir.path() / "x.zip").string(), "j");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().starts_with("invalid-zip:")) << not_zip.error();
}

// A path that is not a regular file answers at once: a FIFO with no writer would block an open
// forever, a device would be read without end. Import opens the bundle the same way.
TEST_F(BundleInspect, PathsThatAreNotFilesFailAtOnce) {
  fs::path fifo = dir.path() / "b.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    const char* error;
  } cases[] = {{fifo, "read-failed:not a regular file"},
               {"/dev/zero", "read-failed:not a regular file"},
               {dir.path(), "read-failed:Is a directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = inspect_project_bundle_archive(*app, jobs, c.path.string(), "j");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    auto imported = app->call("import_project_bundle", {{"path", c.path.string()},
                                                        {"mode", {{"kind", "new"}}},
                                                        {"importedSuffix", ""},
                                                        {"jobId", "i"}});
    EXPECT_EQ(imported.value, Json(c.error));
  }
}

// An entry that inflates far past its declared size is checked as it streams and stops one byte
// past that size, whatever the archive's directory claims; the whole asset is never held.
TEST_F(BundleInspect, AssetsAreCheckedWhileTheyStream) {
  Bundle b = valid_bundle();
  auto entries = b.entries();
  ForgedEntry& png = entries[2];
  png.raw_data = test::raw_deflate_zeros(64u << 20);
  png.declared_size = static_cast<std::uint32_t>(kPng.size());
  EXPECT_EQ(error_of(entries), "checksum-mismatch:" + kPngPath);

  auto path = dir.path() / "long.zip";
  test::write_forged_zip(path, entries);
  auto archive = ZipReader::open(path);
  ASSERT_TRUE(archive);
  ProjectBundleAsset asset{kPngPath, digest::sha256_hex(kPng), kPng.size(), "image", {}};
  std::uint64_t seen = 0;
  auto r = stream_checked_bundle_asset(*archive, asset, [&](std::string_view bytes) {
    seen += bytes.size();
    return std::expected<void, std::string>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(seen, kPng.size() + 1);
}

// Every reader of a bundle reads the one descriptor its opening made, at offsets of its own: the
// readers on several threads see the same bytes, and the file is open once however many read it.
TEST_F(BundleInspect, ReadersOfOneBundleShareItsOneOpenFile) {
  auto path = dir.path() / "shared.zip";
  test::write_forged_zip(path, valid_bundle().entries());
  auto first = ZipReader::open(path);
  ASSERT_TRUE(first);
  std::vector<ZipReader> readers;
  for (int i = 0; i < 4; ++i) {
    auto other = first->another();
    ASSERT_TRUE(other) << other.error().message;
    readers.push_back(std::move(*other));
  }
  auto opened = test::open_descriptors(::getpid());
  EXPECT_EQ(std::count_if(opened.begin(), opened.end(),
                          [&](const auto& d) { return d.target == path.string(); }),
            1);

  auto index = first->locate(kPngPath);
  ASSERT_TRUE(index && *index);
  std::vector<std::string> read(readers.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t r = 0; r < readers.size(); ++r)
      threads.emplace_back([&, r] {
        for (int round = 0; round < 200; ++round) {
          auto bytes = readers[r].read(**index, 1 << 20);
          read[r] = bytes ? *bytes : "error: " + bytes.error();
          if (read[r] != kPng) return;
        }
      });
  }
  for (const auto& bytes : read) EXPECT_EQ(bytes, kPng);
}

// The workers of a pass are tasks of the executor's blocking pool; the per-asset step runs in order
// on the calling thread, and of two failures the one of the lower asset index is the result.
TEST(AssetPass, WorkersRunOnTheExecutorAndTheLowestFailureWins) {
  Executor executor;
  std::mutex mutex;
  std::vector<std::size_t> announced;
  bool workers_on_pool = true, steps_on_caller = true;
  int states = 0;
  auto before = [&](std::size_t i) -> AssetStep {
    steps_on_caller = steps_on_caller && !on_executor_thread();
    announced.push_back(i);
    return {};
  };
  auto make_state = [&]() -> std::expected<int, std::string> {
    std::lock_guard lock(mutex);
    return ++states;
  };
  auto work = [&](int&, std::size_t i) -> AssetStep {
    std::lock_guard lock(mutex);
    workers_on_pool = workers_on_pool && on_executor_thread();
    if (i == 7 || i == 12) return std::unexpected("failed " + std::to_string(i));
    return {};
  };
  auto result = run_asset_pass<int>(executor, 4, 40, before, make_state, work);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed 7");
  EXPECT_TRUE(workers_on_pool);
  EXPECT_TRUE(steps_on_caller);
  EXPECT_LE(states, 4);
  for (std::size_t i = 0; i < announced.size(); ++i) EXPECT_EQ(announced[i], i);
  EXPECT_GE(announced.size(), 8u);

  auto clean = run_asset_pass<int>(executor, 3, 5, before, make_state,
                                   [](int&, std::size_t) { return AssetStep{}; });
  EXPECT_TRUE(clean);
}

// The limits at their edges, on records, without building gigabytes.
TEST(BundleLimits, InclusiveEdges) {
  EXPECT_TRUE(is_safe_bundle_path("a/./b"));
  EXPECT_TRUE(is_safe_bundle_path("a//b/"));
  EXPECT_TRUE(is_safe_bundle_path("..a"));
  for (const char* unsafe : {"", "./a", ".", "a/../b", "../a", "/a", "\\a", "a\\b", "C:x", "c:"})
    EXPECT_FALSE(is_safe_bundle_path(unsafe)) << unsafe;

  ProjectBundleManifest m;
  m.format = "velmora-project";
  m.schema_version = 1;
  m.app_version = "1";
  m.created_at = "1";
  m.project = {"p", "", 9'007'199'254'740'991};
  auto asset = [](int i, std::uint64_t size) {
    std::string sha = digest::sha256_hex(std::to_string(i));
    return ProjectBundleAsset{"assets/" + sha + ".bin", sha, size, "binary", {}};
  };
  for (int i = 0; i < 4; ++i) m.assets.push_back(asset(i, 1'073'741'824));
  EXPECT_TRUE(validate_bundle_manifest(m));  // exactly 4 GiB, each exactly 1 GiB
  m.assets.push_back(asset(4, 1));
  EXPECT_EQ(validate_bundle_manifest(m).error(),
            "size-limit:bundle exceeds the expanded-size limit");
  m.assets = {asset(0, 1'073'741'825)};
  EXPECT_EQ(validate_bundle_manifest(m).error(), "size-limit:asset exceeds the single-file limit");
  m.assets.clear();
  for (int i = 0; i < 9'998; ++i) m.assets.push_back(asset(i, 1));
  EXPECT_TRUE(validate_bundle_manifest(m));
  m.assets.push_back(asset(9'998, 1));
  EXPECT_EQ(validate_bundle_manifest(m).error(), "file-limit:bundle contains too many files");

  test::TempDir dir;
  std::vector<ForgedEntry> entries;
  for (int i = 0; i < 10'000; ++i) entries.push_back({"f" + std::to_string(i), "", false});
  test::write_forged_zip(dir.path() / "full.zip", entries);
  auto archive = ZipReader::open(dir.path() / "full.zip");
  ASSERT_TRUE(archive);
  EXPECT_TRUE(validate_bundle_zip_entries(*archive));
}

// An application handle that requests the job's cancellation when the first asset is announced.
class CancellingApp : public AppHandle {
 public:
  CancellingApp(std::shared_ptr<TestApp> inner, PortabilityJobs& jobs)
      : inner_(std::move(inner)), jobs_(jobs) {}
  const AppContext& context() const override { return inner_->context(); }
  AppState& state() override { return inner_->state(); }
  Executor& executor() override { return inner_->executor(); }
  const AppPaths& paths() const override { return inner_->paths(); }
  void emit(std::string_view event, const Json& payload) override {
    inner_->emit(event, payload);
    jobs_.request_cancel(payload["jobId"].get<std::string>());
  }
  void run_on_main_thread(std::function<void()> task) override {
    inner_->run_on_main_thread(std::move(task));
  }
  bool is_main_thread() const override { return inner_->is_main_thread(); }
  void exit(int code) override { inner_->exit(code); }

 private:
  std::shared_ptr<TestApp> inner_;
  PortabilityJobs& jobs_;
};

TEST_F(BundleInspect, CancelDuringTheAssetPassStopsBeforeTheNextAsset) {
  auto path = dir.path() / "b.zip";
  test::write_forged_zip(path, valid_bundle().entries());
  CancellingApp cancelling(app, jobs);
  auto r = inspect_project_bundle_archive(cancelling, jobs, path.string(), "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "portability-cancelled");
  EXPECT_EQ(validating_events(), 1u);
}

// Random damage to a valid bundle: the inspection answers every input with a result or a text.
TEST_F(BundleInspect, MutatedBundlesNeverCrash) {
  const std::string base = test::forge_zip(valid_bundle().entries());
  std::mt19937_64 random(20261215);
  constexpr int kInputs = 3000;
  int accepted = 0;
  auto path = dir.path() / "m.zip";
  for (int i = 0; i < kInputs; ++i) {
    std::string bytes = base;
    int edits = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < edits && !bytes.empty(); ++k) {
      std::size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          bytes[at] ^= static_cast<char>(1 << (random() % 8));
          break;
        case 2:
          bytes.erase(at, 1 + random() % 16);
          break;
        default:
          bytes.insert(at, std::string(1 + random() % 8, static_cast<char>(random())));
          break;
      }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto r = inspect_project_bundle_archive(*app, jobs, path.string(), "f");
    accepted += r.has_value();
    if (!r) {
      ASSERT_FALSE(r.error().empty());
    }
  }
  std::printf("bundle inspection fuzz: %d inputs tried, 0 crashes, %d accepted\n", kInputs,
              accepted);
}

}  // namespace
}  // namespace velmora
