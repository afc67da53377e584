// Saving and loading a large project (5,000 nodes, about 10 MB of node JSON with 5,000 image
// references), timed against a plain SQLite upsert of the same texts in the same run, with the
// store's own statement. Two rounds: the texts change but keep their size (SQLite then rewrites
// only the pages that changed), and the texts grow by a node each save. Target: with growing texts
// a save costs at most 1.25 times the plain upsert; the last line has both ratios.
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

// The baseline: the same ten texts written by the statement the store itself uses (an insert
// that updates the row on a conflict of its id) in a transaction, on a connection with the same
// settings, kept open across the rounds as the store keeps its own.
class PlainUpsert {
 public:
  explicit PlainUpsert(const std::filesystem::path& file) {
    check(sqlite3_open(file.c_str(), &db_), db_);
    check(sqlite3_exec(db_,
                       "PRAGMA journal_mode='WAL'; PRAGMA synchronous='NORMAL'; "
                       "PRAGMA temp_store='MEMORY';"
                       "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT "
                       "NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, node_count "
                       "INTEGER NOT NULL DEFAULT 0, nodes_json TEXT NOT NULL, edges_json TEXT NOT "
                       "NULL, viewport_json TEXT NOT NULL, history_json TEXT NOT NULL, "
                       "image_pool_json TEXT NOT NULL DEFAULT '[]');",
                       nullptr, nullptr, nullptr),
          db_);
  }
  ~PlainUpsert() { sqlite3_close(db_); }
  PlainUpsert(const PlainUpsert&) = delete;
  PlainUpsert& operator=(const PlainUpsert&) = delete;

  double write_ms(const ProjectRecord& r) {
    return time_ms([&] {
      check(sqlite3_exec(db_, "BEGIN DEFERRED", nullptr, nullptr, nullptr), db_);
      sqlite3_stmt* stmt = nullptr;
      check(sqlite3_prepare_v2(
                db_,
                "INSERT INTO projects (id, name, created_at, updated_at, node_count, nodes_json, "
                "edges_json, viewport_json, history_json, image_pool_json) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                "ON CONFLICT(id) DO UPDATE SET name = excluded.name, created_at = "
                "excluded.created_at, updated_at = excluded.updated_at, node_count = "
                "excluded.node_count, nodes_json = excluded.nodes_json, edges_json = "
                "excluded.edges_json, viewport_json = excluded.viewport_json, history_json = "
                "excluded.history_json, image_pool_json = excluded.image_pool_json",
                -1, &stmt, nullptr),
            db_);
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
      check(sqlite3_step(stmt), db_);
      sqlite3_finalize(stmt);
      check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_);
    });
  }

 private:
  sqlite3* db_ = nullptr;
};

// Changes the node list's text without changing its size, as an edit of a few prompts does: one
// letter in the prompt of every 500th node.
void change_in_place(ProjectRecord& r, int round) {
  const char letter = static_cast<char>('a' + round % 26);
  int seen = 0;
  for (std::size_t at = r.nodes_json.find("\"prompt\":\""); at != std::string::npos;
       at = r.nodes_json.find("\"prompt\":\"", at + 1))
    if (seen++ % 500 == 0) r.nodes_json[at + 10 + static_cast<std::size_t>(round % 1'000)] = letter;
}

// Grows the node list by one node with a new image reference.
void grow(ProjectRecord& r, const std::filesystem::path& images, int round) {
  Json node = {{"id", "added-" + std::to_string(round)},
               {"type", "image"},
               {"position", {{"x", round}, {"y", round}}},
               {"data",
                {{"imageUrl", (images / ("added-" + std::to_string(round) + ".png")).string()},
                 {"prompt", std::string(1'900, 'q')}}}};
  r.nodes_json.insert(r.nodes_json.size() - 1, "," + dump_json(node));
  r.node_count += 1;
}

struct Round {
  double save_ms;
  double plain_ms;
};

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto root = std::filesystem::temp_directory_path() / ("velmora-bench-" + new_uuid_v4());
  AppPaths paths;
  paths.app_data = root / "data";
  std::filesystem::create_directories(root / "plain");

  ProjectRecord record = large_project(paths.app_data / "images");
  // The referenced images exist, as in a user's media store, so that the clean-up after each save
  // looks at 5,000 files it must keep.
  std::filesystem::create_directories(paths.app_data / "images");
  for (int i = 0; i < kNodes; ++i) {
    char stem[33];
    std::snprintf(stem, sizeof stem, "%032x", i);
    std::FILE* image =
        std::fopen((paths.app_data / "images" / (std::string(stem) + ".png")).c_str(), "w");
    if (image == nullptr) return 1;
    std::fclose(image);
  }
  ProjectDb db;
  PlainUpsert plain(root / "plain" / "plain.db");
  // The first save opens the connection and both first writes insert the row; neither is timed.
  if (auto saved = save_project_record(paths, db, record); !saved) {
    std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
    return 1;
  }
  (void)plain.write_ms(record);

  // Each round changes the texts, then the store and the baseline write the same record.
  std::vector<double> load;
  auto run_round = [&](auto change) {
    std::vector<double> save, base;
    for (int i = 0; i < iterations; ++i) {
      change(i);
      record.updated_at += 1;
      save.push_back(time_ms([&] {
        if (auto saved = save_project_record(paths, db, record); !saved) {
          std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
          std::exit(1);
        }
      }));
      base.push_back(plain.write_ms(record));
      load.push_back(time_ms([&] {
        auto loaded = load_project_record(paths, db, record.id);
        if (!loaded || !*loaded) std::exit(1);
      }));
    }
    return Round{median_ms(save), median_ms(base)};
  };
  Round same = run_round([&](int i) { change_in_place(record, i); });
  Round growing = run_round([&](int i) { grow(record, paths.app_data / "images", i); });

  std::printf("project: %lld nodes, nodesJson %.1f MB, %lld image references\n",
              static_cast<long long>(record.node_count), record.nodes_json.size() / 1e6,
              static_cast<long long>(record.node_count));
  std::printf("same size: upsert_project_record %8.1f ms, plain upsert %8.1f ms (medians of %d)\n",
              same.save_ms, same.plain_ms, iterations);
  std::printf("growing:   upsert_project_record %8.1f ms, plain upsert %8.1f ms\n", growing.save_ms,
              growing.plain_ms);
  std::printf("get_project_record     %8.1f ms\n", median_ms(load));
  std::filesystem::remove_all(root);
  std::printf(
      "project save: save/plain upsert ratio %.2f with growing texts (target <= %.2f); %.2f with "
      "texts of the same size (no target: the plain upsert rewrites only the changed pages)\n",
      growing.save_ms / growing.plain_ms, kTarget, same.save_ms / same.plain_ms);
  return 0;
}
