#pragma once
// The media references of a project: the text values of its nodes, history and image pool that
// name a media file, each with the role paths where it stands, and the walk that rewrites them.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "commands/project_state/project_record.hpp"
#include "util/json_fwd.hpp"

namespace velmora {

// Reference text, exactly as stored -> the role paths where it occurs.
using MediaReferenceIndex = std::map<std::string, std::set<std::string>>;
// Old reference text -> its replacement.
using ReferenceRewriteMap = std::map<std::string, std::string>;

// Pool references ("__img_ref__:<n>") and empty texts are not added.
void add_media_reference(MediaReferenceIndex& index, const std::string& text,
                         const std::string& role);
void collect_media_references(const Json& value, const std::string& path,
                              MediaReferenceIndex& index);
MediaReferenceIndex collect_project_media_references(const ProjectRecord& record);

// Rewrites in place: a mapped text takes its replacement, an unmapped "bundle://" text becomes
// "bundle-missing://" + the text without its leading "bundle://" prefixes.
void rewrite_media_references(Json& value, const ReferenceRewriteMap& rewrites,
                              const std::string& path);
// A copy of the record with nodesJson, historyJson and imagePoolJson rewritten and written back
// compact with sorted members (imagePoolJson is always present afterwards).
std::expected<ProjectRecord, std::string> rewrite_project_media_references(
    const ProjectRecord& record, const ReferenceRewriteMap& rewrites);

}  // namespace velmora
