#include "commands/portability/register.hpp"

#include "commands/portability/bundle_records.hpp"
#include "commands/portability/portability_commands.hpp"
#include "commands/portability/portability_jobs.hpp"
#include "commands/portability/settings_files.hpp"
#include "commands/project_state/project_db.hpp"

namespace velmora {
namespace {
using namespace rows;
inline constexpr Managed<PortabilityJobs> jobs{"jobs"};
inline constexpr Managed<ProjectDb> db{"db"};
}  // namespace

void register_portability_commands(CommandRows& t) {
  t.push_back(command("export_project_bundle", Blocking, &export_project_bundle,
                      arg<Text>("projectId"), arg<Text>("destinationPath"), arg<Text>("jobId"), app,
                      jobs, db));
  t.push_back(command("inspect_project_bundle", Blocking, &inspect_project_bundle,
                      arg<Text>("path"), arg<Text>("jobId"), app, jobs));
  t.push_back(command("import_project_bundle", Blocking, &import_project_bundle, arg<Text>("path"),
                      arg<ProjectImportMode>("mode"), arg<Text>("importedSuffix"),
                      arg<Text>("jobId"), app, jobs, db));
  t.push_back(command("cancel_portability_operation", Sync, &cancel_portability_operation,
                      arg<Text>("jobId"), app, jobs));
  t.push_back(
      command("read_portability_text_file", Sync, &read_portability_text_file, arg<Text>("path")));
  t.push_back(command("write_portability_text_file", Sync, &write_portability_text_file,
                      arg<Text>("path"), arg<Text>("content"), app));
}

}  // namespace velmora
