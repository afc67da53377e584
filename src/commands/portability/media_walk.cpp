#include "commands/portability/media_walk.hpp"

#include <array>
#include <exception>

#include "commands/portability/bundle_records.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

constexpr std::string_view kPoolReferencePrefix = "__img_ref__:";

constexpr std::array<std::string_view, 13> kMediaMembers = {"imageUrl",
                                                            "coverUrl",
                                                            "videoUrl",
                                                            "audioUrl",
                                                            "snapshotUrl",
                                                            "refImageUrl",
                                                            "thumbnailUrl",
                                                            "localVideoUrl",
                                                            "localAudioUrl",
                                                            "sourceImageUrl",
                                                            "previewImageUrl",
                                                            "backgroundImageUrl",
                                                            "backgroundPanoramaUrl"};

bool is_media_member(std::string_view key, std::string_view parent_path) {
  for (auto name : kMediaMembers)
    if (key == name) return true;
  // "url" of an object that is an element of an array below a referenceImages member.
  return key == "url" && parent_path.find("referenceImages[") != std::string_view::npos &&
         parent_path.ends_with(']');
}

bool is_media_array(std::string_view key) {
  return key == "snapshotHistory" || key == "imagePool";
}

std::string member_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string index_path(const std::string& parent, std::size_t i) {
  return parent + "[" + std::to_string(i) + "]";
}

Json parse_or(const std::string& text, Json fallback) {
  auto parsed = parse_json(text);
  return parsed ? std::move(*parsed) : std::move(fallback);
}

void rewrite_text(Json& value, const ReferenceRewriteMap& rewrites) {
  const auto& text = value.get_ref<const std::string&>();
  if (auto it = rewrites.find(text); it != rewrites.end()) {
    value = it->second;
    return;
  }
  std::string_view rest = text;
  if (!rest.starts_with(kBundleReferencePrefix)) return;
  while (rest.starts_with(kBundleReferencePrefix))
    rest.remove_prefix(kBundleReferencePrefix.size());
  value = std::string(kMissingReferencePrefix) + std::string(rest);
}

// The one definition of where media references stand: calls `visit(text value, role path)` for
// every text the walk treats as a reference. Collecting and rewriting both go through it, so a
// reference that export would read is always one that import rewrites.
template <class Value, class Visit>
void walk_media_references(Value& value, const std::string& path, Visit& visit) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      walk_media_references(value[i], index_path(path, i), visit);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    auto& child = it.value();
    std::string q = member_path(path, key);
    if (is_media_member(key, path)) {
      if (child.is_string()) visit(child, q);
    } else if (is_media_array(key)) {
      if (!child.is_array()) continue;
      for (std::size_t j = 0; j < child.size(); ++j) {
        if (child[j].is_string())
          visit(child[j], index_path(q, j));
        else
          walk_media_references(child[j], index_path(q, j), visit);
      }
    } else {
      walk_media_references(child, q, visit);
    }
  }
}

}  // namespace

void add_media_reference(MediaReferenceIndex& index, const std::string& text,
                         const std::string& role) {
  if (text.empty() || text.starts_with(kPoolReferencePrefix)) return;
  index[text].insert(role);
}

void collect_media_references(const Json& value, const std::string& path,
                              MediaReferenceIndex& index) {
  auto add = [&](const Json& text, const std::string& role) {
    add_media_reference(index, text.get_ref<const std::string&>(), role);
  };
  walk_media_references(value, path, add);
}

MediaReferenceIndex collect_project_media_references(const ProjectRecord& record) {
  MediaReferenceIndex index;
  collect_media_references(parse_or(record.nodes_json, Json::array()), "nodes", index);
  collect_media_references(parse_or(record.history_json, Json::object()), "history", index);
  if (record.image_pool_json) {
    Json pool = parse_or(*record.image_pool_json, Json());
    if (pool.is_array())
      for (std::size_t i = 0; i < pool.size(); ++i)
        if (pool[i].is_string())
          add_media_reference(index, pool[i].get<std::string>(), index_path("imagePool", i));
  }
  return index;
}

void rewrite_media_references(Json& value, const ReferenceRewriteMap& rewrites,
                              const std::string& path) {
  auto rewrite = [&](Json& text, const std::string&) { rewrite_text(text, rewrites); };
  walk_media_references(value, path, rewrite);
}

std::expected<ProjectRecord, std::string> rewrite_project_media_references(
    const ProjectRecord& record, const ReferenceRewriteMap& rewrites) {
  ProjectRecord out = record;
  Json nodes = parse_or(record.nodes_json, Json::array());
  Json history = parse_or(record.history_json, Json::object());
  Json pool =
      record.image_pool_json ? parse_or(*record.image_pool_json, Json::array()) : Json::array();
  rewrite_media_references(nodes, rewrites, "nodes");
  rewrite_media_references(history, rewrites, "history");
  if (pool.is_array())
    for (auto& element : pool)
      if (element.is_string()) rewrite_text(element, rewrites);
  try {
    constexpr auto strict = Json::error_handler_t::strict;
    out.nodes_json = sort_keys(nodes).dump(-1, ' ', false, strict);
    out.history_json = sort_keys(history).dump(-1, ' ', false, strict);
    out.image_pool_json = sort_keys(pool).dump(-1, ' ', false, strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

}  // namespace velmora
