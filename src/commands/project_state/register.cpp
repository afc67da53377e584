#include "commands/project_state/register.hpp"

#include "commands/project_state/project_commands.hpp"
#include "commands/project_state/project_db.hpp"

namespace velmora {
namespace {
using namespace rows;
inline constexpr Managed<ProjectDb> db{"db"};
}  // namespace

void register_project_state_commands(CommandRows& t) {
  t.push_back(command("list_project_summaries", Sync, &list_project_summaries, app, db));
  t.push_back(
      command("get_project_record", Sync, &get_project_record, arg<Text>("projectId"), app, db));
  t.push_back(command("upsert_project_record", Sync, &upsert_project_record,
                      arg<ProjectRecord>("record"), app, db));
  t.push_back(command("rename_project_record", Sync, &rename_project_record, arg<Text>("projectId"),
                      arg<Text>("name"), arg<I64>("updatedAt"), app, db));
  t.push_back(command("update_project_viewport_record", Sync, &update_project_viewport_record,
                      arg<Text>("projectId"), arg<Text>("viewportJson"), app, db));
  t.push_back(command("delete_project_record", Sync, &delete_project_record, arg<Text>("projectId"),
                      app, db));
}

}  // namespace velmora
