// Saving and loading a large project (5,000 nodes, about 10 MB of node JSON with 5,000 image
// references), timed against a plain SQLite insert of the same texts in the same run. Target: a
// save costs at most 1.25 times the plain insert; the last line is the ratio.
//
//   bench_project_store [iterations]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/project_state/project_commands.hpp"
#include "util/uuid.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 5'000;
constexpr double kTarget = 1.25;

ProjectRecord large_project(const std::filesystem::path& images) {
  Json nodes = Json::array();
  const std::string prompt(1'900, 'p');
  for (int i = 0; i < kNodes; ++i) {
    char stem[33];
    std::snprintf(stem, sizeof stem, "%032x", i);
    nodes.push_back({{"id", "node-" + std::to_string(i)},
                     {"type", "image"},
                     {"position", {{"x", i * 10}, {"y", i * 7}}},
                     {"data",
                      {{"imageUrl", (images / (std::string(stem) + ".png")).string()},
                       {"prompt", prompt},
                       {"model", "fal/nano-banana-2"},
                       {"aspectRatio", "16:9"}}}});
  }
  ProjectRecord record;
  record.id = "bench";
  record.name = "Large project";
  record.created_at = 1;
  record.updated_at = 2;
  record.node_count = kNodes;
  record.nodes_json = dump_json(nodes);
  record.edges_json = "[]";
  record.viewport_json = R"({"x":0,"y":0,"zoom":1})";
  record.history_json = R"({"past":[],"future":[],"imagePool":[]})";
  record.image_pool_json = "[]";
  return record;
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <class Work>
double time_ms(Work work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The baseline: the same ten texts written by one prepared INSERT OR REPLACE in a transaction,
// on a connection with the same settings.
double plain_insert_ms(const std::filesystem::path& file, const ProjectRecord& r) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(
      sqlite3_exec(db,
                   "PRAGMA journal_mode='WAL'; PRAGMA synchronous='NORMAL'; "
                   "PRAGMA temp_store='MEMORY';"
                   "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT, "
                   "created_at INTEGER, updated_at INTEGER, node_count INTEGER, nodes_json TEXT, "
                   "edges_json TEXT, viewport_json TEXT, history_json TEXT, image_pool_json TEXT);",
                   nullptr, nullptr, nullptr),
      db);
  double ms = time_ms([&] {
    check(sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(
              db,
              "INSERT OR REPLACE INTO projects VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
              "?9, ?10)",
              -1, &stmt, nullptr),
          db);
    const std::string* texts[] = {&r.id,
                                  &r.name,
                                  &r.nodes_json,
                                  &r.edges_json,
                                  &r.viewport_json,
                                  &r.history_json,
                                  &*r.image_pool_json};
    int text_params[] = {1, 2, 6, 7, 8, 9, 10};
    for (int i = 0; i < 7; ++i)
      sqlite3_bind_text64(stmt, text_params[i], texts[i]->data(), texts[i]->size(), SQLITE_STATIC,
                          SQLITE_UTF8);
    sqlite3_bind_int64(stmt, 3, r.created_at);
    sqlite3_bind_int64(stmt, 4, r.updated_at);
    sqlite3_bind_int64(stmt, 5, r.node_count);
    check(sqlite3_step(stmt), db);
    sqlite3_finalize(stmt);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  });
  sqlite3_close(db);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto root = std::filesystem::temp_directory_path() / ("velmora-bench-" + new_uuid_v4());
  AppPaths paths;
  paths.app_data = root / "data";
  std::filesystem::create_directories(root / "plain");

  ProjectRecord record = large_project(paths.app_data / "images");
  ProjectDb db;
  // The first save opens the connection; it is not timed.
  if (auto saved = save_project_record(paths, db, record); !saved) {
    std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
    return 1;
  }
  (void)plain_insert_ms(root / "plain" / "plain.db", record);

  std::vector<double> save, load, plain;
  for (int i = 0; i < iterations; ++i) {
    record.updated_at += 1;
    save.push_back(time_ms([&] {
      if (auto saved = save_project_record(paths, db, record); !saved) std::exit(1);
    }));
    load.push_back(time_ms([&] {
      auto loaded = load_project_record(paths, db, record.id);
      if (!loaded || !*loaded) std::exit(1);
    }));
    plain.push_back(plain_insert_ms(root / "plain" / "plain.db", record));
  }

  double save_ms = median_ms(save), load_ms = median_ms(load), plain_ms = median_ms(plain);
  std::printf("project: %d nodes, nodesJson %.1f MB, %d image references\n", kNodes,
              record.nodes_json.size() / 1e6, kNodes);
  std::printf("upsert_project_record  %8.1f ms (median of %d)\n", save_ms, iterations);
  std::printf("get_project_record     %8.1f ms\n", load_ms);
  std::printf("plain SQLite insert    %8.1f ms\n", plain_ms);
  std::filesystem::remove_all(root);
  std::printf("project save: upsert/plain ratio %.2f (target <= %.2f)\n", save_ms / plain_ms,
              kTarget);
  return 0;
}
