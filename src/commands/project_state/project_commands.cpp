#include "commands/project_state/project_commands.hpp"

#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "commands/project_state/failure.hpp"
#include "commands/project_state/image_cleanup.hpp"
#include "commands/project_state/image_refs.hpp"
#include "commands/project_state/media_walk.hpp"

namespace velmora {
namespace {

using project_state::failure;
using project_state::StoredImageRefs;

using Done = std::expected<void, std::string>;

constexpr std::string_view kListSql =
    "SELECT id, name, created_at, updated_at, node_count FROM projects ORDER BY updated_at DESC";
constexpr std::string_view kGetSql =
    "SELECT id, name, created_at, updated_at, node_count, nodes_json, edges_json, viewport_json, "
    "history_json, image_pool_json FROM projects WHERE id = ?1 LIMIT 1";
constexpr std::string_view kUpsertSql =
    "INSERT INTO projects (id, name, created_at, updated_at, node_count, nodes_json, edges_json, "
    "viewport_json, history_json, image_pool_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, created_at = excluded.created_at, "
    "updated_at = excluded.updated_at, node_count = excluded.node_count, "
    "nodes_json = excluded.nodes_json, edges_json = excluded.edges_json, "
    "viewport_json = excluded.viewport_json, history_json = excluded.history_json, "
    "image_pool_json = excluded.image_pool_json";
constexpr std::string_view kClearRefsSql = "DELETE FROM project_image_refs WHERE project_id = ?1";
constexpr std::string_view kProjectRefsSql =
    "SELECT path FROM project_image_refs WHERE project_id = ?1";
constexpr std::string_view kDropRefSql =
    "DELETE FROM project_image_refs WHERE project_id = ?1 AND path = ?2";
constexpr std::string_view kRenameSql =
    "UPDATE projects SET name = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kViewportSql = "UPDATE projects SET viewport_json = ?1 WHERE id = ?2";
constexpr std::string_view kDeleteSql = "DELETE FROM projects WHERE id = ?1";
constexpr std::string_view kMediaTextsSql =
    "SELECT id, nodes_json, history_json, image_pool_json FROM projects";

// A failed clean-up never undoes the committed change; it is only reported in the log.
void warn_cleanup_failed(std::string_view operation, const std::string& error) {
  log::write(log::Level::Warn, kProjectStateLogTarget, "post-commit project cleanup failed",
             {log::field("operation", operation), log::field("error", error)});
}

// The clean-up that follows a change of image references. Its search starts inside the change's
// transaction, once the references are written and before the commit: the stored references
// (the transaction's own included) are read on the connection, and the images folder is searched
// on a thread of its own while the transaction commits. What it found is removed only after the
// commit and without the database lock; a search of a change that did not commit is dropped.
// A new file that the search does not see is younger than the minimum age of a removed image.
class ImageCleanup {
 public:
  ImageCleanup(const AppPaths& paths, std::string_view operation)
      : paths_(paths), operation_(operation) {}

  // Called in the transaction, just before its commit. A failed reading is reported by finish.
  void start(sqlite::Connection& connection) {
    auto refs = project_state::read_stored_image_refs(connection);
    if (!refs) {
      error_ = std::move(refs.error());
      return;
    }
    stored_ = std::move(*refs);
    try {
      thread_ = std::jthread([this] { search(); });
    } catch (...) {
      // No thread to be had: finish searches.
    }
  }

  // After the commit: removes what the search found that is old enough. A failed clean-up never
  // undoes the committed change; it is only reported in the log.
  void finish(const project_state::Clock& now) {
    if (thread_.joinable()) thread_.join();
    if (stored_ && !searched_) search_here();
    if (!error_.empty()) {
      warn_cleanup_failed(operation_, error_);
      return;
    }
    if (auto removed = project_state::remove_old_images(found_, now); !removed)
      warn_cleanup_failed(operation_, removed.error());
  }

 private:
  void search() {
    try {
      search_here();
    } catch (...) {
      // Out of memory: finish tries again on the saving thread, whose failure is reported.
      found_.clear();
      error_.clear();
    }
  }

  void search_here() {
    auto found = project_state::find_unreferenced_images(paths_, *stored_);
    if (found)
      found_ = std::move(*found);
    else
      error_ = std::move(found.error());
    searched_ = true;
  }

  const AppPaths& paths_;
  std::string_view operation_;
  std::optional<project_state::StoredImageRefs> stored_;
  std::vector<std::filesystem::path> found_;
  std::string error_;
  bool searched_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

// Runs a change of image references (`commit`, under the database lock, which calls the
// clean-up's start before it commits) and then the rest of the clean-up, after the lock is
// released. The writers of references hold the store's reference lock throughout, so no
// reference can be added between the reading and the removals.
template <class Commit>
Done commit_then_clean_up(const AppPaths& paths, ProjectDb& db, std::string_view operation,
                          const project_state::Clock& now, Commit commit) {
  auto writing = db.lock_reference_writers();
  ImageCleanup cleanup(paths, operation);
  auto committed = db.with_connection(
      paths, [&](sqlite::Connection& connection) -> Done { return commit(connection, cleanup); });
  if (!committed) return committed;
  cleanup.finish(now);
  return {};
}

// Makes the project's reference rows the given set. Only the rows that differ are written: a save
// that keeps its images (the usual one) deletes and inserts nothing.
Done replace_project_image_refs(sqlite::Connection& connection, const std::string& project_id,
                                project_state::ImageRefSet refs) {
  auto query = connection.prepare(kProjectRefsSql);
  if (!query) return failure("Failed to clear project image refs: ", query.error());
  if (auto bound = query->bind(1, project_id); !bound)
    return failure("Failed to clear project image refs: ", bound.error());
  std::vector<std::string> dropped;
  for (;;) {
    auto row = query->step();
    if (!row) return failure("Failed to clear project image refs: ", row.error());
    if (!*row) break;
    auto path = query->column_text(0);
    if (!path) return failure("Failed to clear project image refs: ", path.error());
    // What is stored already stays; what remains in `refs` is new.
    if (refs.erase(*path) == 0) dropped.push_back(std::move(*path));
  }
  if (!dropped.empty()) {
    auto drop = connection.prepare(kDropRefSql);
    if (!drop) return failure("Failed to clear project image refs: ", drop.error());
    for (const auto& path : dropped) {
      auto done = drop->bind_all(project_id, path);
      if (done) done = drop->run();
      if (done) done = drop->reset();
      if (!done) return failure("Failed to clear project image refs: ", done.error());
    }
  }
  if (auto inserted = insert_project_image_refs(connection, project_id, refs); !inserted)
    return failure("Failed to upsert project image ref: ", inserted.error());
  return {};
}

// The image index of a save. The row needs of it only the stored pool text, which a record with
// a pool text of its own gives at once: then the index is read on a thread of its own while the
// row is written (the two take about as long for a large project).
class ImageIndexing {
 public:
  explicit ImageIndexing(const ProjectRecord& record) : record_(record) {
    if (!record.image_pool_json) return;
    try {
      thread_ = std::jthread([this] { read(); });
    } catch (...) {
      // No thread to be had: the index is read when it is asked for.
    }
  }

  // The text image_pool_json receives. A record without a pool text of its own has its index read
  // and checked before this is asked.
  const std::string& stored_pool_text() {
    if (record_.image_pool_json) return *record_.image_pool_json;
    return result()->stored_pool_text;
  }

  std::expected<project_state::ProjectImageIndex, std::string>& result() {
    if (thread_.joinable()) thread_.join();
    if (!done_) read_here();
    return index_;
  }

 private:
  void read() {
    try {
      read_here();
    } catch (...) {
      // Out of memory: result() tries again on the saving thread, whose failure is reported.
    }
  }
  void read_here() {
    index_ = project_state::index_project_images(record_.nodes_json, record_.history_json,
                                                 record_.image_pool_json);
    done_ = true;
  }

  const ProjectRecord& record_;
  std::expected<project_state::ProjectImageIndex, std::string> index_;
  bool done_ = false;
  std::jthread thread_;  // last: joined before the members it uses go
};

Done save_in_transaction(sqlite::Connection& connection, const ProjectRecord& r,
                         ImageIndexing& indexing, ImageCleanup& cleanup) {
  const std::string& pool_text = indexing.stored_pool_text();
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return failure("Failed to begin transaction: ", transaction.error());
  // Leaving early drops the transaction, which rolls it back. The large texts are bound in place:
  // the record outlives the statement.
  using sqlite::BorrowedText;
  auto upserted = connection.execute(kUpsertSql, r.id, r.name, r.created_at, r.updated_at,
                                     r.node_count, BorrowedText{r.nodes_json},
                                     BorrowedText{r.edges_json}, BorrowedText{r.viewport_json},
                                     BorrowedText{r.history_json}, BorrowedText{pool_text});
  if (!upserted) return failure("Failed to upsert project: ", upserted.error());
  // A record whose references cannot be read whole is refused: stored without them, its images
  // would be left to the clean-up.
  auto& index = indexing.result();
  if (!index) return failure("Failed to index project images: ", index.error());
  if (auto replaced = replace_project_image_refs(connection, r.id, std::move(index->refs));
      !replaced)
    return replaced;
  cleanup.start(connection);
  if (auto committed = transaction->commit(); !committed)
    return failure("Failed to commit upsert transaction: ", committed.error());
  return {};
}

Done delete_in_transaction(sqlite::Connection& connection, const std::string& project_id,
                           ImageCleanup& cleanup) {
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return failure("Failed to begin delete transaction: ", transaction.error());
  if (auto deleted = connection.execute(kDeleteSql, project_id); !deleted)
    return failure("Failed to delete project: ", deleted.error());
  if (auto cleared = connection.execute(kClearRefsSql, project_id); !cleared)
    return failure("Failed to delete project image refs: ", cleared.error());
  cleanup.start(connection);
  if (auto committed = transaction->commit(); !committed)
    return failure("Failed to commit delete transaction: ", committed.error());
  return {};
}

// Adds to `refs` every text that the bundle's media walk reads in the saved projects: the members
// of videos and audio, which hold no image key, and image members wherever they stand. One
// project is read at a time.
Done add_saved_media_texts(sqlite::Connection& connection, StoredImageRefs& refs) {
  auto query = connection.prepare(kMediaTextsSql);
  if (!query) return failure("Failed to prepare saved media query: ", query.error());
  for (;;) {
    auto row = query->step();
    if (!row) return failure("Failed to read saved media texts: ", row.error());
    if (!*row) return {};
    ProjectRecord texts;  // the id and the three texts the walk reads
    for (auto [column, into] : {std::pair{0, &texts.id}, std::pair{1, &texts.nodes_json},
                                std::pair{2, &texts.history_json}}) {
      auto text = query->column_text(column);
      if (!text) return failure("Failed to read saved media texts: ", text.error());
      *into = std::move(*text);
    }
    auto pool = query->column_optional_text(3);
    if (!pool) return failure("Failed to read saved media texts: ", pool.error());
    texts.image_pool_json = std::move(*pool);
    auto references = collect_project_media_references(texts, false);
    if (!references)
      return std::unexpected(fmt::format("Failed to read the media of saved project {}: {}",
                                         texts.id, references.error()));
    for (auto& entry : *references) refs.insert(entry.first);
  }
}

// An operation's plain result as a command reply.
template <class T, class ToJson>
CommandResult reply(std::expected<T, std::string> result, ToJson to_json) {
  if (!result) return fail(std::move(result.error()));
  return to_json(*result);
}
CommandResult reply(Done result) {
  if (!result) return fail(std::move(result.error()));
  return Json(nullptr);
}

}  // namespace

std::expected<std::vector<ProjectSummary>, std::string> load_project_summaries(
    const AppPaths& paths, ProjectDb& db) {
  return db.with_connection(
      paths,
      [](sqlite::Connection& connection)
          -> std::expected<std::vector<ProjectSummary>, std::string> {
        auto query = connection.prepare(kListSql);
        if (!query) return failure("Failed to prepare list summaries query: ", query.error());
        if (auto params = query->expect_parameter_count(0); !params)
          return failure("Failed to query project summaries: ", params.error());
        std::vector<ProjectSummary> summaries;
        for (;;) {
          auto row = query->step();
          if (!row) return failure("Failed to decode summary row: ", row.error());
          if (!*row) return summaries;
          auto summary = read_project_summary_row(*query);
          if (!summary) return failure("Failed to decode summary row: ", summary.error());
          summaries.push_back(std::move(*summary));
        }
      });
}

std::expected<std::optional<ProjectRecord>, std::string> load_project_record(
    const AppPaths& paths, ProjectDb& db, const std::string& project_id) {
  return db.with_connection(paths,
                            [&](sqlite::Connection& connection)
                                -> std::expected<std::optional<ProjectRecord>, std::string> {
                              auto query = connection.prepare(kGetSql);
                              if (!query)
                                return failure("Failed to prepare get project query: ",
                                               query.error());
                              if (auto bound = query->bind(1, project_id); !bound)
                                return failure("Failed to load project: ", bound.error());
                              auto row = query->step();
                              if (!row) return failure("Failed to load project: ", row.error());
                              if (!*row) return std::optional<ProjectRecord>{};
                              auto record = read_project_row(*query);
                              if (!record)
                                return failure("Failed to load project: ", record.error());
                              return std::optional<ProjectRecord>(std::move(*record));
                            });
}

std::expected<void, std::string> save_project_record(const AppPaths& paths, ProjectDb& db,
                                                     const ProjectRecord& record,
                                                     const project_state::Clock& now) {
  // The pool and the references need no database: they are read before the lock is taken, or
  // (when the record has its own pool text) while the row is written.
  ImageIndexing indexing(record);
  // Without a pool text of its own, the record's stored pool text comes from its index.
  if (!record.image_pool_json && !indexing.result())
    return failure("Failed to index project images: ", indexing.result().error());
  return commit_then_clean_up(paths, db, "upsert", now,
                              [&](sqlite::Connection& connection, ImageCleanup& cleanup) {
                                return save_in_transaction(connection, record, indexing, cleanup);
                              });
}

std::expected<void, std::string> rename_project(const AppPaths& paths, ProjectDb& db,
                                                const std::string& project_id,
                                                const std::string& name, std::int64_t updated_at) {
  return db.with_connection(paths, [&](sqlite::Connection& connection) -> Done {
    if (auto renamed = connection.execute(kRenameSql, name, updated_at, project_id); !renamed)
      return failure("Failed to rename project: ", renamed.error());
    return {};
  });
}

std::expected<void, std::string> update_project_viewport(const AppPaths& paths, ProjectDb& db,
                                                         const std::string& project_id,
                                                         const std::string& viewport_json) {
  return db.with_connection(paths, [&](sqlite::Connection& connection) -> Done {
    if (auto updated = connection.execute(kViewportSql, viewport_json, project_id); !updated)
      return failure("Failed to update project viewport: ", updated.error());
    return {};
  });
}

std::expected<void, std::string> delete_project(const AppPaths& paths, ProjectDb& db,
                                                const std::string& project_id) {
  return commit_then_clean_up(paths, db, "delete", project_state::file_system_now,
                              [&](sqlite::Connection& connection, ImageCleanup& cleanup) {
                                return delete_in_transaction(connection, project_id, cleanup);
                              });
}

std::expected<HeldMediaRefs, std::string> hold_saved_media_refs(const AppPaths& paths,
                                                                ProjectDb& db) {
  auto writing = db.lock_reference_writers();
  auto refs = db.with_connection(
      paths, [](sqlite::Connection& connection) -> std::expected<StoredImageRefs, std::string> {
        auto refs = project_state::read_stored_image_refs(connection);
        if (!refs) return refs;
        if (auto added = add_saved_media_texts(connection, *refs); !added)
          return std::unexpected(std::move(added.error()));
        return refs;
      });
  if (!refs) return std::unexpected(std::move(refs.error()));
  return HeldMediaRefs(std::move(writing), std::move(*refs));
}

CommandResult list_project_summaries(AppHandle& app, ProjectDb& db) {
  return reply(load_project_summaries(app.paths(), db), [](const auto& summaries) {
    Json list = Json::array();
    for (const auto& summary : summaries) list.push_back(project_summary_json(summary));
    return list;
  });
}

CommandResult get_project_record(const std::string& project_id, AppHandle& app, ProjectDb& db) {
  return reply(load_project_record(app.paths(), db, project_id), [](const auto& record) {
    return record ? project_record_json(*record) : Json(nullptr);
  });
}

CommandResult upsert_project_record(const ProjectRecord& record, AppHandle& app, ProjectDb& db) {
  return reply(save_project_record(app.paths(), db, record));
}

CommandResult rename_project_record(const std::string& project_id, const std::string& name,
                                    std::int64_t updated_at, AppHandle& app, ProjectDb& db) {
  return reply(rename_project(app.paths(), db, project_id, name, updated_at));
}

CommandResult update_project_viewport_record(const std::string& project_id,
                                             const std::string& viewport_json, AppHandle& app,
                                             ProjectDb& db) {
  return reply(update_project_viewport(app.paths(), db, project_id, viewport_json));
}

CommandResult delete_project_record(const std::string& project_id, AppHandle& app, ProjectDb& db) {
  return reply(delete_project(app.paths(), db, project_id));
}

}  // namespace velmora
