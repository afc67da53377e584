#include "commands/project_state/image_refs.hpp"
#include "commands/project_state/limits.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "util/ascii_case.hpp"
#include "util/json_member.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

#include <simdjson.h>

namespace velmora::project_state {
namespace {

static_assert(kNodeListPadding >= simdjson::SIMDJSON_PADDING);

// The scheme of the shell's own packaged-page protocol ("app://localhost/...").
constexpr std::string_view kShellSchemePrefix = "app:";

void add_resolved(std::string_view text, const ImagePool& pool, ImageRefSet& refs) {
  if (auto ref = resolve_image_pool_ref(text, pool)) refs.insert(std::move(*ref));
}

// A string member of an object, resolved and added.
void add_string_member(const Json& object, std::string_view key, const ImagePool& pool,
                       ImageRefSet& refs) {
  const Json* value = json_member(object, key);
  if (value != nullptr && value->is_string())
    add_resolved(value->get_ref<const std::string&>(), pool, refs);
}

void add_string_members(const Json& object, std::initializer_list<std::string_view> keys,
                        const ImagePool& pool, ImageRefSet& refs) {
  for (auto key : keys) add_string_member(object, key, pool, refs);
}

// Calls `visit` for every element of the array member `key`, when it is an array.
template <class Visit>
void for_each_element(const Json& object, std::string_view key, Visit visit) {
  const Json* list = json_member(object, key);
  if (list == nullptr || !list->is_array()) return;
  for (const auto& element : *list) visit(element);
}

void add_string_elements(const Json& object, std::string_view key, const ImagePool& pool,
                         ImageRefSet& refs) {
  for_each_element(object, key, [&](const Json& element) {
    if (element.is_string()) add_resolved(element.get_ref<const std::string&>(), pool, refs);
  });
}

void add_object_elements_member(const Json& object, std::string_view list_key,
                                std::initializer_list<std::string_view> keys, const ImagePool& pool,
                                ImageRefSet& refs) {
  for_each_element(object, list_key, [&](const Json& element) {
    if (element.is_object()) add_string_members(element, keys, pool, refs);
  });
}

// The members that the interface is known to keep images in, including the two kinds that no
// image key covers: the url of a reference image and the entries of a snapshot history.
void collect_named_members(const Json& data, const ImagePool& pool, ImageRefSet& refs) {
  add_string_members(data,
                     {"imageUrl", "previewImageUrl", "thumbnailUrl", "sourceImageUrl",
                      "snapshotUrl", "backgroundImageUrl", "backgroundPanoramaUrl"},
                     pool, refs);
  add_object_elements_member(data, "frames", {"imageUrl", "previewImageUrl"}, pool, refs);
  add_object_elements_member(data, "items", {"refImageUrl"}, pool, refs);
  add_object_elements_member(data, "referenceImages", {"url"}, pool, refs);
  add_string_elements(data, "snapshotHistory", pool, refs);
  for_each_element(data, "directorStudioProjects", [&](const Json& project) {
    if (!project.is_object()) return;
    add_string_member(project, "coverUrl", pool, refs);
    const Json* snapshot = json_member(project, "snapshot");
    if (snapshot == nullptr || !snapshot->is_object()) return;
    add_string_members(*snapshot, {"snapshotUrl", "backgroundImageUrl", "backgroundPanoramaUrl"},
                       pool, refs);
    add_string_elements(*snapshot, "snapshotHistory", pool, refs);
    add_object_elements_member(*snapshot, "items", {"refImageUrl"}, pool, refs);
    add_object_elements_member(*snapshot, "referenceImages", {"url"}, pool, refs);
  });
}

// The node-list walk of collect_project_image_refs, read from the text's events instead of a
// built tree: a 10 MB node list is mostly long prompts that no reference lies in. It gives the
// same references as parsing and walking the tree, or answers that it cannot: a member name given
// twice where references are looked for (the tree keeps only the later value) sends the caller
// back to the tree, and a text that does not parse gives no references, as the tree gives none.
// The events come from nlohmann's SAX parser (the handler below) or from simdjson (FastNodeList).
class NodeListWalk {
 public:
  NodeListWalk(const ImagePool& pool, ImageRefSet& refs) : pool_(pool), refs_(refs) {}

  NodeListOutcome run(std::string_view text) {
    bool complete = Json::sax_parse(text.begin(), text.end(), this);
    return finish(complete);
  }

  // The outcome once the events have ended (`complete`: the text was read to its end); on Done
  // the references go to the caller's set.
  NodeListOutcome finish(bool complete) {
    if (repeated_) return NodeListOutcome::NeedsTree;
    if (!complete || failed_) return NodeListOutcome::Unparsed;
    for (auto& ref : found_) refs_.insert(std::move(ref));
    return NodeListOutcome::Done;
  }

  // The events of any reader. Each returns false when the walk has stopped.
  bool open(bool object) {
    if (static_cast<int>(frames_.size()) >= kMaxJsonDepth) {
      failed_ = true;
      return false;
    }
    Place place = next_place();
    Role role = place.role;
    // The tree walk takes a node list only as an array, a node and its data only as objects.
    if ((role == Role::NodeList && object) || (role == Role::Node && !object) ||
        (place.path == Path::DataRoot && !object))
      role = Role::Ignore;
    Path path = place.path;
    // The named paths: lists are arrays, their elements and snapshots objects.
    const bool wants_array = path == Path::ReferenceImages || path == Path::SnapshotHistory ||
                             path == Path::StudioProjects;
    if (path != Path::None && path != Path::DataRoot && wants_array == object) path = Path::None;
    frames_.push_back(Frame{object, role, path, place.collect, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }
  bool name(std::string_view name) {
    Frame& frame = frames_.back();
    if (frame.role != Role::Ignore) {
      if (std::find(frame.keys.begin(), frame.keys.end(), name) != frame.keys.end()) {
        repeated_ = true;
        return false;
      }
      frame.keys.emplace_back(name);
    }
    frame.key.assign(name);
    return true;
  }
  // A string arriving now may be a reference: only then does the walk need its text.
  bool string_counts() const {
    Place place = next_place();
    return place.collect || place.named;
  }
  void add_string(std::string_view text) {
    if (auto ref = resolve_image_pool_ref(text, pool_)) found_.push_back(std::move(*ref));
  }

  // nlohmann's SAX interface.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool string(Json::string_t& text) {
    if (string_counts()) add_string(text);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& key) { return name(key); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

 private:
  // What a container is to the walk.
  enum class Role {
    Ignore,    // holds no reference
    NodeList,  // the root array
    Node,      // an element of the node list
    Data,      // inside a node's "data" object
  };
  // Where the container stands on one of the named paths below "data" that no image key covers.
  enum class Path {
    None,
    DataRoot,         // the "data" object
    ReferenceImages,  // data.referenceImages, or the same below a project's snapshot
    ReferenceImage,   // one of its elements (an object): its "url"
    SnapshotHistory,  // data.snapshotHistory, or a project snapshot's: its string elements
    StudioProjects,   // data.directorStudioProjects
    StudioProject,    // one of its elements
    ProjectSnapshot,  // a project's "snapshot" object
  };
  struct Frame {
    bool object;
    Role role;
    Path path;
    bool collect;  // every string below counts (below a member with an image key)
    std::string key;
    std::vector<std::string> keys;
  };
  struct Place {
    Role role = Role::Ignore;
    Path path = Path::None;
    bool collect = false;
    bool named = false;  // a string here is on a named path
  };

  // What a value arriving now is, from the container it goes into.
  Place next_place() const {
    Place place;
    if (frames_.empty()) {
      place.role = Role::NodeList;
      return place;
    }
    const Frame& parent = frames_.back();
    switch (parent.role) {
      case Role::Ignore:
        return place;
      case Role::NodeList:
        place.role = parent.object ? Role::Ignore : Role::Node;
        return place;
      case Role::Node:
        if (parent.key == "data") {
          place.role = Role::Data;
          place.path = Path::DataRoot;
        }
        return place;
      case Role::Data:
        break;
    }
    place.role = Role::Data;
    place.collect = parent.collect || (parent.object && is_image_ref_key(parent.key));
    const std::string_view key = parent.object ? std::string_view(parent.key) : std::string_view();
    switch (parent.path) {
      case Path::DataRoot:
        if (key == "referenceImages") place.path = Path::ReferenceImages;
        if (key == "snapshotHistory") place.path = Path::SnapshotHistory;
        if (key == "directorStudioProjects") place.path = Path::StudioProjects;
        break;
      case Path::ReferenceImages:
        place.path = Path::ReferenceImage;
        break;
      case Path::ReferenceImage:
        place.named = key == "url";
        break;
      case Path::SnapshotHistory:
        place.named = true;
        break;
      case Path::StudioProjects:
        place.path = Path::StudioProject;
        break;
      case Path::StudioProject:
        if (key == "snapshot") place.path = Path::ProjectSnapshot;
        break;
      case Path::ProjectSnapshot:
        if (key == "referenceImages") place.path = Path::ReferenceImages;
        if (key == "snapshotHistory") place.path = Path::SnapshotHistory;
        break;
      case Path::None:
        break;
    }
    return place;
  }

  const ImagePool& pool_;
  ImageRefSet& refs_;
  std::vector<std::string> found_;
  std::vector<Frame> frames_;
  bool repeated_ = false;
  bool failed_ = false;
};

// The events of a node list read with simdjson, which checks the whole text with the vector
// instructions of the machine it runs on and reads it in place (its strings go to the parser's
// own buffer). What simdjson refuses (which may be what nlohmann accepts: an integer beyond 64
// bits, say) is left to the SAX walk.
class FastNodeList {
 public:
  explicit FastNodeList(NodeListWalk& walk) : walk_(walk) {}

  // Nothing when simdjson refused the text.
  std::optional<NodeListOutcome> run(std::string_view text) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), false).get(root) != simdjson::SUCCESS)
      return std::nullopt;
    // Anything but an array has no node to look in.
    if (!root.is_array()) return NodeListOutcome::Done;
    return walk_.finish(visit(root));
  }

 private:
  // False when the walk has stopped.
  bool visit(simdjson::dom::element value) {
    using Type = simdjson::dom::element_type;
    switch (value.type()) {
      case Type::ARRAY: {
        // Of the type just asked: no error to look at.
        simdjson::dom::array list = value.get_array().value_unsafe();
        if (!walk_.open(false)) return false;
        for (simdjson::dom::element element : list)
          if (!visit(element)) return false;
        return walk_.close();
      }
      case Type::OBJECT: {
        simdjson::dom::object object = value.get_object().value_unsafe();
        if (!walk_.open(true)) return false;
        for (simdjson::dom::key_value_pair member : object)
          if (!walk_.name(member.key) || !visit(member.value)) return false;
        return walk_.close();
      }
      case Type::STRING: {
        if (walk_.string_counts()) walk_.add_string(value.get_string().value_unsafe());
        return true;
      }
      default:
        return true;
    }
  }

  NodeListWalk& walk_;
};

}  // namespace

ImagePool image_pool_of_history(const Json& history) {
  ImagePool pool;
  const Json* list = json_member(history, "imagePool");
  if (list == nullptr || !list->is_array()) return pool;
  for (const auto& element : *list)
    if (element.is_string()) pool.push_back(element.get<std::string>());
  return pool;
}

namespace {

std::optional<Json> parse_project_text(std::string_view text) {
  JsonParseOptions options;
  options.max_value_bytes = kProjectTextValueFactor * text.size() + kMaxJsonValueExtraBytes;
  auto parsed = parse_json_text(text, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

ImagePool read_image_pool(std::string_view history_json) {
  auto history = parse_project_text(history_json);
  if (!history) return {};
  return image_pool_of_history(*history);
}

std::optional<std::string> resolve_image_pool_ref(std::string_view text, const ImagePool& pool) {
  if (text.starts_with(kImagePoolRefPrefix)) {
    std::string_view digits = text.substr(kImagePoolRefPrefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (index >= pool.size()) return std::nullopt;
    return pool[static_cast<std::size_t>(index)];
  }
  if (utf8::trim_white_space(text).empty()) return std::nullopt;
  return std::string(text);
}

void collect_value_image_refs(const Json& value, const ImagePool& pool, ImageRefSet& refs) {
  // An explicit stack: node texts come from outside and may nest deeply.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      add_resolved(current->get_ref<const std::string&>(), pool, refs);
    } else if (current->is_array() || current->is_object()) {
      for (const auto& child : *current) pending.push_back(&child);
    }
  }
}

void collect_data_image_refs(const Json& value, const ImagePool& pool, ImageRefSet& refs) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_array()) {
      for (const auto& child : *current) pending.push_back(&child);
    } else if (current->is_object()) {
      for (auto it = current->begin(); it != current->end(); ++it) {
        // Under an image key every string counts, which covers whatever a further walk of the
        // same subtree could find.
        if (is_image_ref_key(it.key()))
          collect_value_image_refs(it.value(), pool, refs);
        else
          pending.push_back(&it.value());
      }
    }
  }
}

void collect_project_image_refs(const Json& nodes, const ImagePool& pool, ImageRefSet& refs) {
  if (!nodes.is_array()) return;
  for (const auto& node : nodes) {
    const Json* data = json_member(node, "data");
    if (data == nullptr || !data->is_object()) continue;
    collect_data_image_refs(*data, pool, refs);
    collect_named_members(*data, pool, refs);
  }
}

bool is_image_ref_key(std::string_view key) {
  std::string k = ascii_lower(key);
  if (k.ends_with("image")) return true;
  if (!k.ends_with("url")) return false;
  if (k.ends_with("imageurl") || k.ends_with("thumbnailurl") || k.ends_with("snapshoturl") ||
      k.ends_with("coverurl"))
    return true;
  for (std::string_view kind : {"image", "thumbnail", "snapshot", "cover", "panorama"})
    if (k.find(kind) != std::string::npos) return true;
  return false;
}

std::string decode_local_path(std::string_view text) {
  std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.starts_with("file://")) trimmed.remove_prefix(7);
  // A text without '%' decodes to itself (the usual path), which needs no second look.
  std::string decoded(trimmed);
  if (trimmed.find('%') != std::string_view::npos) {
    decoded = percent_decode(trimmed);
    if (!utf8::is_valid(decoded)) decoded = std::string(trimmed);
  }
  if (decoded.size() > 2 && decoded[0] == '/' && decoded[2] == ':') decoded.erase(0, 1);
  return decoded;
}

std::optional<std::string> normalize_image_ref_key(std::string_view text) {
  std::string path = decode_local_path(text);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string_view trimmed = utf8::trim_white_space(path);
  if (trimmed.empty()) return std::nullopt;
  for (std::string_view prefix :
       {std::string_view("http://"), std::string_view("https://"), std::string_view("data:"),
        std::string_view("blob:"), std::string_view("asset:"), kShellSchemePrefix})
    if (trimmed.starts_with(prefix)) return std::nullopt;
  // The key is made in the decoded text's own buffer: trimmed to its view, then lower-cased.
  const std::size_t start = static_cast<std::size_t>(trimmed.data() - path.data());
  path.erase(start + trimmed.size());
  path.erase(0, start);
  for (char& c : path) c = ascii_lower(c);
  return path;
}

ProjectImageIndex index_project_history(std::string_view history_json,
                                        const std::optional<std::string>& image_pool_json) {
  ProjectImageIndex index;
  auto history = parse_project_text(history_json);
  ImagePool history_pool = history ? image_pool_of_history(*history) : ImagePool{};

  if (image_pool_json) {
    index.stored_pool_text = *image_pool_json;
  } else {
    Json array = Json::array();
    for (const auto& text : history_pool) array.push_back(text);
    index.stored_pool_text = dump_json(array);
  }

  if (auto stored = parse_json(index.stored_pool_text); stored && stored->is_array())
    for (const auto& element : *stored)
      if (element.is_string()) index.pool.push_back(element.get<std::string>());
  if (index.pool.empty()) index.pool = std::move(history_pool);

  if (history) {
    for (std::string_view side : {"past", "future"}) {
      for_each_element(*history, side, [&](const Json& snapshot) {
        const Json* nodes = json_member(snapshot, "nodes");
        if (nodes != nullptr && nodes->is_array())
          collect_project_image_refs(*nodes, index.pool, index.refs);
      });
    }
  }
  return index;
}

NodeListOutcome walk_node_list_events(std::string_view nodes_json, const ImagePool& pool,
                                      ImageRefSet& refs) {
  return NodeListWalk(pool, refs).run(nodes_json);
}

std::optional<NodeListOutcome> walk_node_list_fast(std::string_view nodes_json,
                                                   std::size_t capacity, const ImagePool& pool,
                                                   ImageRefSet& refs) {
  if (capacity < nodes_json.size() + kNodeListPadding) return std::nullopt;
  NodeListWalk walk(pool, refs);
  return FastNodeList(walk).run(nodes_json);
}

void collect_node_list_image_refs(std::string_view nodes_json, std::size_t capacity,
                                  const ImagePool& pool, ImageRefSet& refs) {
  auto outcome = walk_node_list_fast(nodes_json, capacity, pool, refs);
  if (!outcome) outcome = walk_node_list_events(nodes_json, pool, refs);
  if (*outcome != NodeListOutcome::NeedsTree) return;
  if (auto nodes = parse_project_text(nodes_json)) collect_project_image_refs(*nodes, pool, refs);
}

ProjectImageIndex index_project_images(std::string_view nodes_json, std::string_view history_json,
                                       const std::optional<std::string>& image_pool_json) {
  ProjectImageIndex index = index_project_history(history_json, image_pool_json);
  collect_node_list_image_refs(nodes_json, nodes_json.size(), index.pool, index.refs);
  return index;
}

}  // namespace velmora::project_state
