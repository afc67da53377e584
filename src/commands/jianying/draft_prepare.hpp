#pragma once
// Preparing a new draft: a uniquely named folder under the draft root with its materials folder,
// each material saved there and measured, and a progress event after each one.
#include <string>
#include <string_view>
#include <vector>

#include "base/command_spec.hpp"
#include "util/record.hpp"

namespace velmora {

inline constexpr std::string_view kMaterialsFolder = "materials";
inline constexpr std::string_view kJianyingProgressEvent = "jianying-export-progress";

struct JianyingMaterialRequest {
  std::string source_id;
  std::string kind;  // "image" and "audio" select those saves; anything else is saved as a video
  std::string source;
  std::string file_name_stem;
  // From an object with these members or an array of the four texts in this order.
  static record::Read<JianyingMaterialRequest> read(const Json& value) {
    JianyingMaterialRequest m;
    record::RecordReader reader(value, "JianyingMaterialRequest", 4);
    reader.required("sourceId", m.source_id)
        .required("kind", m.kind)
        .required("source", m.source)
        .required("fileNameStem", m.file_name_stem);
    return reader.finish(std::move(m));
  }
};

CommandResult prepare_jianying_draft(const std::string& draft_root_dir,
                                     const std::string& draft_name, const std::string& job_id,
                                     std::vector<JianyingMaterialRequest> materials,
                                     AppHandle& app);

}  // namespace velmora
