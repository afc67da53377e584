#pragma once
// The project commands (list, get, save, rename, move the viewport, delete) and the load and save
// operations that project bundles use directly. Each works on the one ProjectDb connection under
// its lock; saves and deletes are followed by the removal of unreferenced images.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_spec.hpp"
#include "commands/project_state/image_cleanup.hpp"
#include "commands/project_state/project_db.hpp"
#include "commands/project_state/project_record.hpp"

namespace velmora {

inline constexpr std::string_view kProjectStateLogTarget = "velmora_lib::commands::project_state";

// ---- operations ----

// Every project, most recently updated first.
std::expected<std::vector<ProjectSummary>, std::string> load_project_summaries(
    const AppPaths& paths, ProjectDb& db);
// The project with this id, or none.
std::expected<std::optional<ProjectRecord>, std::string> load_project_record(
    const AppPaths& paths, ProjectDb& db, const std::string& project_id);
// Inserts or replaces the project and its image references in one transaction, then removes the
// managed images that no project refers to any more (see image_cleanup.hpp; `now` is its clock).
// Only the reading of the references holds the database lock; the file-system pass runs after it.
std::expected<void, std::string> save_project_record(
    const AppPaths& paths, ProjectDb& db, const ProjectRecord& record,
    const project_state::Clock& now = project_state::file_system_now);
std::expected<void, std::string> rename_project(const AppPaths& paths, ProjectDb& db,
                                                const std::string& project_id,
                                                const std::string& name, std::int64_t updated_at);
std::expected<void, std::string> update_project_viewport(const AppPaths& paths, ProjectDb& db,
                                                         const std::string& project_id,
                                                         const std::string& viewport_json);
std::expected<void, std::string> delete_project(const AppPaths& paths, ProjectDb& db,
                                                const std::string& project_id);

// Every text that names a local file in a saved project: the stored image references of every
// project (canvas, history and pool alike) and every text of the members that the bundle's media
// walk reads (videos and audio as well as images, wherever they stand). While this value lives no
// save or delete can change them, so that a file judged unnamed stays unnamed until its holder has
// moved or removed it.
class HeldMediaRefs {
 public:
  const project_state::StoredImageRefs& refs() const { return refs_; }

 private:
  friend std::expected<HeldMediaRefs, std::string> hold_saved_media_refs(const AppPaths& paths,
                                                                         ProjectDb& db);
  HeldMediaRefs(std::unique_lock<std::mutex> writers, project_state::StoredImageRefs refs)
      : writers_(std::move(writers)), refs_(std::move(refs)) {}
  std::unique_lock<std::mutex> writers_;
  project_state::StoredImageRefs refs_;
};
// Reads them after the saves and deletes under way have committed. It takes the store's locks in
// the writers' order: never call it inside `with_connection` or while a HeldMediaRefs lives. A
// saved project whose texts cannot be read whole fails it, as it cannot tell what they name.
std::expected<HeldMediaRefs, std::string> hold_saved_media_refs(const AppPaths& paths,
                                                                ProjectDb& db);

// ---- command handlers ----

CommandResult list_project_summaries(AppHandle& app, ProjectDb& db);
CommandResult get_project_record(const std::string& project_id, AppHandle& app, ProjectDb& db);
CommandResult upsert_project_record(const ProjectRecord& record, AppHandle& app, ProjectDb& db);
CommandResult rename_project_record(const std::string& project_id, const std::string& name,
                                    std::int64_t updated_at, AppHandle& app, ProjectDb& db);
CommandResult update_project_viewport_record(const std::string& project_id,
                                             const std::string& viewport_json, AppHandle& app,
                                             ProjectDb& db);
CommandResult delete_project_record(const std::string& project_id, AppHandle& app, ProjectDb& db);

}  // namespace velmora
