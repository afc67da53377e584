#include "commands/portability/register.hpp"

namespace velmora {
namespace {
using namespace rows;
// Records whose readers come with the handlers; kept as JSON until then.
using ProjectImportMode = OpaqueRecord<"ProjectImportMode">;
}  // namespace

void register_portability_commands(CommandRows& t) {
  t.push_back(pending("export_project_bundle", Blocking, arg<Text>("projectId"),
                      arg<Text>("destinationPath"), arg<Text>("jobId"), app));
  t.push_back(
      pending("inspect_project_bundle", Blocking, arg<Text>("path"), arg<Text>("jobId"), app));
  t.push_back(pending("import_project_bundle", Blocking, arg<Text>("path"),
                      arg<ProjectImportMode>("mode"), arg<Text>("importedSuffix"),
                      arg<Text>("jobId"), app));
  t.push_back(pending("cancel_portability_operation", Sync, arg<Text>("jobId"), app));
  t.push_back(pending("read_portability_text_file", Sync, arg<Text>("path")));
  t.push_back(
      pending("write_portability_text_file", Sync, arg<Text>("path"), arg<Text>("content")));
}

}  // namespace velmora
