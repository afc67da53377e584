#include "commands/jianying/register.hpp"

namespace velmora {
namespace {
using namespace rows;
// Records whose readers come with the handlers; kept as JSON until then.
using JianyingMaterialRequest = OpaqueRecord<"JianyingMaterialRequest">;
}  // namespace

void register_jianying_commands(CommandRows& t) {
  t.push_back(pending("prepare_jianying_draft", Async, arg<Text>("draftRootDir"),
                      arg<Text>("draftName"), arg<Text>("jobId"),
                      arg<std::vector<JianyingMaterialRequest>>("materials"), app));
  t.push_back(pending("write_jianying_draft_files", Sync, arg<Text>("draftFolderPath"),
                      arg<Text>("draftContentJson"), arg<Text>("draftMetaInfoJson")));
  t.push_back(pending("detect_jianying_draft_root", Sync));
}

}  // namespace velmora
