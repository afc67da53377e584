/*
 * Appends three rows to the caller's table, each tying a command name to its handler, its Async or
 * Sync mode and whatever arguments it takes.
 */
#include "commands/jianying/register.hpp"

#include "commands/jianying/draft_files.hpp"
#include "commands/jianying/draft_prepare.hpp"

namespace velmora {
namespace {
using namespace rows;
}  // namespace

void register_jianying_commands(CommandRows& t) {
  t.push_back(command("prepare_jianying_draft", Async, &prepare_jianying_draft,
                      arg<Text>("draftRootDir"), arg<Text>("draftName"), arg<Text>("jobId"),
                      arg<std::vector<JianyingMaterialRequest>>("materials"), app));
  // Both JSON arguments are declared as plain Text, unlike the typed materials list above.
  t.push_back(command("write_jianying_draft_files", Sync, &write_jianying_draft_files,
                      arg<Text>("draftFolderPath"), arg<Text>("draftContentJson"),
                      arg<Text>("draftMetaInfoJson"), app));
  t.push_back(command("detect_jianying_draft_root", Sync, &detect_jianying_draft_root));
}

}  // namespace velmora
