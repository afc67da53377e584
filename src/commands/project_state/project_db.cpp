#include "commands/project_state/project_db.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "commands/project_state/failure.hpp"
#include "commands/project_state/image_refs.hpp"

namespace velmora {
namespace {

using project_state::failure;

constexpr std::string_view kSchemaScript =
    "CREATE TABLE IF NOT EXISTS projects ("
    "id TEXT PRIMARY KEY, "
    "name TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, "
    "node_count INTEGER NOT NULL DEFAULT 0, "
    "nodes_json TEXT NOT NULL, "
    "edges_json TEXT NOT NULL, "
    "viewport_json TEXT NOT NULL, "
    "history_json TEXT NOT NULL, "
    "image_pool_json TEXT NOT NULL DEFAULT '[]');"
    "CREATE INDEX IF NOT EXISTS idx_projects_updated_at ON projects(updated_at DESC);"
    "CREATE TABLE IF NOT EXISTS project_image_refs ("
    "project_id TEXT NOT NULL, "
    "path TEXT NOT NULL, "
    "PRIMARY KEY(project_id, path));"
    "CREATE INDEX IF NOT EXISTS idx_project_image_refs_path ON project_image_refs(path);";

// Whether the database already has a table of this name.
sqlite::Result<bool> table_exists(sqlite::Connection& connection, std::string_view table) {
  auto query =
      connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1");
  if (!query) return std::unexpected(query.error());
  if (auto bound = query->bind(1, table); !bound) return std::unexpected(bound.error());
  return query->step();
}

struct ProjectColumns {
  bool node_count = false;
  bool image_pool_json = false;
};

std::expected<ProjectColumns, std::string> inspect_project_columns(sqlite::Connection& connection) {
  auto info = connection.prepare("PRAGMA table_info(projects)");
  if (!info) return failure("Failed to inspect projects schema: ", info.error());
  if (auto params = info->expect_parameter_count(0); !params)
    return failure("Failed to inspect projects columns: ", params.error());
  ProjectColumns seen;
  for (;;) {
    auto row = info->step();
    if (!row) return failure("Failed to read projects column name: ", row.error());
    if (!*row) break;
    auto name = info->column_text(1);
    if (!name) return failure("Failed to read projects column name: ", name.error());
    if (*name == "node_count") seen.node_count = true;
    if (*name == "image_pool_json") seen.image_pool_json = true;
  }
  return seen;
}

std::expected<void, std::string> add_missing_columns(sqlite::Connection& connection) {
  auto seen = inspect_project_columns(connection);
  if (!seen) return std::unexpected(seen.error());
  if (!seen->node_count) {
    auto added = connection.execute_batch(
        "ALTER TABLE projects ADD COLUMN node_count INTEGER NOT NULL DEFAULT 0");
    if (!added) return failure("Failed to add node_count column: ", added.error());
  }
  if (!seen->image_pool_json) {
    auto added = connection.execute_batch(
        "ALTER TABLE projects ADD COLUMN image_pool_json TEXT NOT NULL DEFAULT '[]'");
    if (!added) return failure("Failed to add image_pool_json column: ", added.error());
  }
  return {};
}

// Indexes every stored project the way a save would. The stored texts are read with SQLite's
// own text conversion, so that an oddly typed value still yields whatever references it holds.
sqlite::Result<void> rebuild_image_refs(sqlite::Connection& connection) {
  auto projects =
      connection.prepare("SELECT id, nodes_json, history_json, image_pool_json FROM projects");
  if (!projects) return std::unexpected(projects.error());
  for (;;) {
    auto row = projects->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto index = project_state::index_project_images(
        projects->column_as_text(1), projects->column_as_text(2), projects->column_as_text(3));
    auto inserted = insert_project_image_refs(connection, projects->column_as_text(0), index.refs);
    if (!inserted) return inserted;
  }
}

}  // namespace

sqlite::Result<void> insert_project_image_refs(sqlite::Connection& connection,
                                               const std::string& project_id,
                                               const project_state::ImageRefSet& refs) {
  auto insert = connection.prepare(
      "INSERT OR IGNORE INTO project_image_refs (project_id, path) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(insert.error());
  for (const auto& path : refs) {
    auto inserted = insert->bind_all(project_id, path);
    if (inserted) inserted = insert->run();
    if (inserted) inserted = insert->reset();
    if (!inserted) return inserted;
  }
  return {};
}

std::expected<sqlite::Connection, std::string> open_project_db(
    const AppPaths& paths, const ProjectDbSchemaStep& schema_step) {
  auto dir = paths.app_data_dir();
  if (!dir) return failure("Failed to resolve app data dir: ", dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return failure("Failed to create app data dir: ", ec.message());

  auto connection = sqlite::Connection::open(
      *dir / kProjectDbFileName,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!connection) return failure("Failed to open SQLite DB: ", connection.error());

  // The mode that journal_mode reports back is not checked: a file system without WAL support
  // keeps its old mode and the database still works.
  if (auto set = connection->pragma_update("journal_mode", "WAL"); !set)
    return failure("Failed to set journal_mode=WAL: ", set.error());
  if (auto set = connection->pragma_update("synchronous", "NORMAL"); !set)
    return failure("Failed to set synchronous=NORMAL: ", set.error());
  if (auto set = connection->pragma_update("temp_store", "MEMORY"); !set)
    return failure("Failed to set temp_store=MEMORY: ", set.error());
  if (auto set = connection->busy_timeout(kProjectDbBusyTimeoutMs); !set)
    return failure("Failed to set busy timeout: ", set.error());
  if (auto schema = schema_step(*connection); !schema) return std::unexpected(schema.error());
  return std::move(*connection);
}

std::expected<void, std::string> init_project_schema(sqlite::Connection& connection) {
  auto refs_existed = table_exists(connection, "project_image_refs");
  if (!refs_existed) return failure("Failed to inspect projects schema: ", refs_existed.error());

  // Creating the reference table and filling it from the stored projects happen together or not
  // at all: a half-built table would look complete to the next opening.
  std::optional<sqlite::Transaction> upgrade;
  if (!*refs_existed) {
    auto begun = sqlite::Transaction::begin(connection, "BEGIN IMMEDIATE");
    if (!begun) return failure("Failed to rebuild project image refs: ", begun.error());
    upgrade.emplace(std::move(*begun));
  }

  if (auto created = connection.execute_batch(kSchemaScript); !created)
    return failure("Failed to initialize projects table: ", created.error());
  if (auto added = add_missing_columns(connection); !added) return added;

  if (upgrade) {
    if (auto rebuilt = rebuild_image_refs(connection); !rebuilt)
      return failure("Failed to rebuild project image refs: ", rebuilt.error());
    if (auto committed = upgrade->commit(); !committed)
      return failure("Failed to rebuild project image refs: ", committed.error());
  }
  return {};
}

}  // namespace velmora
