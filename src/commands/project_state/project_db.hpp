#pragma once
// The project database file projects.db: its opening routine, the project store's schema step,
// and the project store's managed state, one connection behind a mutex that the first project
// operation opens and that is kept for the life of the process.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/app_handle.hpp"
#include "commands/project_state/image_refs.hpp"
#include "commands/project_state/limits.hpp"
#include "util/private_folders.hpp"
#include "util/sqlite.hpp"

namespace velmora {

inline constexpr std::string_view kProjectDbFileName = "projects.db";
// The data folder and the database files hold the user's projects and job texts: private.
inline constexpr unsigned kAppDataDirMode = kPrivateFolderMode;
inline constexpr unsigned kProjectDbMode = kPrivateFileMode;

// Creates the data folder 0700 when missing and removes the group and other bits of an existing
// one. The error names the step that failed: "Failed to create app data dir: " and the cause, or,
// for a folder that is there but whose access cannot be narrowed, "Failed to make app data dir
// <folder> private (mode 700): " and the cause.
std::expected<void, std::string> secure_app_data_dir(const std::filesystem::path& dir);
// Creates projects.db 0600 when missing; an existing one and its -wal and -shm files lose their
// group and other bits.
std::expected<void, std::string> secure_project_db_file(const std::filesystem::path& file);

// The caller's schema step, run on every new connection after the settings.
using ProjectDbSchemaStep = std::function<std::expected<void, std::string>(sqlite::Connection&)>;

// Opens <app data>/projects.db (creating the folder and the file when missing, both private) in
// WAL mode with
// synchronous=NORMAL, temp_store=MEMORY and a 3 s busy timeout, then runs `schema_step`.
std::expected<sqlite::Connection, std::string> open_project_db(
    const AppPaths& paths, const ProjectDbSchemaStep& schema_step);

// Creates the tables projects and project_image_refs with their indexes and adds the columns
// that older databases lack. A database that gains project_image_refs while it already holds
// projects has every project's image references rebuilt from its stored JSON in the same step,
// so that the clean-up never mistakes the images of not-yet-resaved projects for orphans.
std::expected<void, std::string> init_project_schema(sqlite::Connection& connection);

// Records that a project refers to each of `refs` (one row per text; existing rows are kept).
sqlite::Result<void> insert_project_image_refs(sqlite::Connection& connection,
                                               const std::string& project_id,
                                               const project_state::ImageRefSet& refs);

inline constexpr std::string_view kProjectDbPoisoned =
    "project DB mutex poisoned: poisoned lock: another task failed inside";

class ProjectDb {
 public:
  ProjectDb() = default;
  ProjectDb(const ProjectDb&) = delete;
  ProjectDb& operator=(const ProjectDb&) = delete;

  // Runs `work(connection)` under the lock, opening the connection first when none is held. A
  // failed opening is returned unchanged and leaves the state empty, so the next call retries.
  // An exception escaping while the lock is held poisons the state for good: every later call
  // fails at once and the connection is not used again.
  template <class Work>
  auto with_connection(const AppPaths& paths, Work&& work)
      -> std::invoke_result_t<Work&, sqlite::Connection&>;

  // Held by the operations that change image references (save, delete) from their commit to the
  // end of the clean-up that follows it, which runs without the connection's lock, and by those
  // that move or remove files no reference may name meanwhile (HeldMediaRefs). Take it before
  // `with_connection`, never inside it.
  std::unique_lock<std::mutex> lock_reference_writers() {
    return std::unique_lock(reference_writers_);
  }

 private:
  std::mutex reference_writers_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<sqlite::Connection> connection_;
};

template <class Work>
auto ProjectDb::with_connection(const AppPaths& paths, Work&& work)
    -> std::invoke_result_t<Work&, sqlite::Connection&> {
  std::lock_guard lock(mutex_);
  if (poisoned_) return std::unexpected(std::string(kProjectDbPoisoned));
  try {
    if (!connection_) {
      auto opened = open_project_db(paths, init_project_schema);
      if (!opened) return std::unexpected(std::move(opened.error()));
      connection_.emplace(std::move(*opened));
    }
    return work(*connection_);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

}  // namespace velmora
