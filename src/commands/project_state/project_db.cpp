#include "commands/project_state/project_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/project_state/failure.hpp"
#include "commands/project_state/image_refs.hpp"
#include "util/private_folders.hpp"

namespace velmora {
namespace {

using project_state::failure;

constexpr int kJournalModeRetryMs = 5;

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

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Removes the group and other bits of an existing file or folder; a missing one is left alone.
std::expected<void, std::string> tighten(const std::filesystem::path& path, mode_t allowed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return {};
  mode_t mode = st.st_mode & 07777;
  if ((mode & ~allowed) == 0) return {};
  if (::chmod(path.c_str(), mode & allowed) != 0) return std::unexpected(errno_text(errno));
  return {};
}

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
  using Step = sqlite::TableInfoError::Step;
  auto names = sqlite::table_column_names(connection, "projects");
  if (!names) {
    const char* text = names.error().step == Step::Prepare ? "Failed to inspect projects schema: "
                       : names.error().step == Step::Parameters
                           ? "Failed to inspect projects columns: "
                           : "Failed to read projects column name: ";
    return failure(text, names.error().cause);
  }
  ProjectColumns seen;
  for (const auto& name : *names) {
    if (name == "node_count") seen.node_count = true;
    if (name == "image_pool_json") seen.image_pool_json = true;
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
    if (!index) return std::unexpected(std::move(index.error()));
    auto inserted = insert_project_image_refs(connection, projects->column_as_text(0), index->refs);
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

std::expected<void, std::string> secure_app_data_dir(const std::filesystem::path& dir) {
  const auto not_created = [](const std::string& why) {
    return failure("Failed to create app data dir: ", why);
  };
  std::error_code ec;
  if (dir.has_parent_path()) ec = make_private_directories(dir.parent_path());
  if (ec) return not_created(ec.message());
  if (::mkdir(dir.c_str(), kAppDataDirMode) != 0) {
    if (errno != EEXIST) return not_created(errno_text(errno));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return not_created(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return not_created(errno_text(ENOTDIR));
  }
  // The folder is there: what can fail now is taking away the access of other users (a folder
  // of another owner, restored from a backup as root).
  if (auto tightened = tighten(dir, kAppDataDirMode); !tightened)
    return failure(fmt::format("Failed to make app data dir {} private (mode {:o}): ", dir.string(),
                               kAppDataDirMode),
                   tightened.error());
  return {};
}

std::expected<void, std::string> secure_project_db_file(const std::filesystem::path& file) {
  // Created here with its final mode: SQLite gives the -wal and -shm files the mode of the
  // database file, and never creates one readable by others.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kProjectDbMode);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return std::unexpected(errno_text(errno));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::path part = file;
    part += suffix;
    if (auto tightened = tighten(part, kProjectDbMode); !tightened) return tightened;
  }
  return {};
}

std::expected<sqlite::Connection, std::string> open_project_db(
    const AppPaths& paths, const ProjectDbSchemaStep& schema_step) {
  auto dir = paths.app_data_dir();
  if (!dir) return failure("Failed to resolve app data dir: ", dir.error());
  if (auto secured = secure_app_data_dir(*dir); !secured) return std::unexpected(secured.error());
  const std::filesystem::path file = *dir / kProjectDbFileName;
  if (auto secured = secure_project_db_file(file); !secured)
    return failure("Failed to open SQLite DB: ", secured.error());

  auto connection = sqlite::Connection::open(
      file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!connection) return failure("Failed to open SQLite DB: ", connection.error());

  // The busy timeout comes first: the journal_mode pragma needs a lock too, and the job store
  // opens a connection per operation, so an opening must wait for another connection's write
  // instead of failing at once with "database is locked".
  if (auto set = connection->busy_timeout(kProjectDbBusyTimeoutMs); !set)
    return failure("Failed to set busy timeout: ", set.error());
  // The mode that journal_mode reports back is not checked: a file system without WAL support
  // keeps its old mode and the database still works.
  // Changing the mode of a database still in rollback mode needs the file to itself, and SQLite
  // answers "database is locked" at once (without the busy handler) while another connection
  // makes the same change: retried within the busy timeout.
  auto wal = connection->pragma_update("journal_mode", "WAL");
  for (int waited = 0;
       !wal && wal.error() == "database is locked" && waited < kProjectDbBusyTimeoutMs;
       waited += kJournalModeRetryMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kJournalModeRetryMs));
    wal = connection->pragma_update("journal_mode", "WAL");
  }
  if (!wal) return failure("Failed to set journal_mode=WAL: ", wal.error());
  if (auto set = connection->pragma_update("synchronous", "NORMAL"); !set)
    return failure("Failed to set synchronous=NORMAL: ", set.error());
  if (auto set = connection->pragma_update("temp_store", "MEMORY"); !set)
    return failure("Failed to set temp_store=MEMORY: ", set.error());
  if (auto schema = schema_step(*connection); !schema) return std::unexpected(schema.error());
  return std::move(*connection);
}

std::expected<void, std::string> init_project_schema(sqlite::Connection& connection) {
  // The whole step holds the write lock, and the schema is read inside it: another process
  // opening the same old database at the same moment waits, then finds the columns added.
  // Creating the reference table and filling it from the stored projects happen together or not
  // at all: a half-built table would look complete to the next opening.
  auto upgrade = sqlite::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!upgrade) return failure("Failed to initialize projects table: ", upgrade.error());
  auto refs_existed = table_exists(connection, "project_image_refs");
  if (!refs_existed) return failure("Failed to inspect projects schema: ", refs_existed.error());

  if (auto created = connection.execute_batch(kSchemaScript); !created)
    return failure("Failed to initialize projects table: ", created.error());
  if (auto added = add_missing_columns(connection); !added) return added;

  if (!*refs_existed) {
    if (auto rebuilt = rebuild_image_refs(connection); !rebuilt)
      return failure("Failed to rebuild project image refs: ", rebuilt.error());
  }
  if (auto committed = upgrade->commit(); !committed)
    return failure(*refs_existed ? "Failed to initialize projects table: "
                                 : "Failed to rebuild project image refs: ",
                   committed.error());
  return {};
}

}  // namespace velmora
