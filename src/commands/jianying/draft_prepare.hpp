#pragma once
// Preparing a new draft: a uniquely named folder under the draft root with its materials folder,
// each material saved there and measured, and a progress event after each one.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_spec.hpp"
#include "util/json_fwd.hpp"

namespace velmora {

inline constexpr std::string_view kMaterialsFolder = "materials";
inline constexpr std::string_view kJianyingProgressEvent = "jianying-export-progress";

struct JianyingMaterialRequest {
  std::string source_id;
  std::string kind;  // "image" and "audio" select those saves; anything else is saved as a video
  std::string source;
  std::string file_name_stem;
  // From an object with these members or an array of the four texts in this order.
  static std::expected<JianyingMaterialRequest, std::string> read(const Json& value);
};

CommandResult prepare_jianying_draft(const std::string& draft_root_dir,
                                     const std::string& draft_name, const std::string& job_id,
                                     std::vector<JianyingMaterialRequest> materials,
                                     AppHandle& app);

}  // namespace velmora
