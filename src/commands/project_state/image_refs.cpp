#include "commands/project_state/image_refs.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/allocation_size.hpp"
#include "util/ascii_case.hpp"
#include "util/json.hpp"
#include "util/json_events.hpp"
#include "util/json_member.hpp"
#include "util/json_writing.hpp"
#include "util/path_limit.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace velmora::project_state {
namespace {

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

// The memory of what one save's walks hold, counted as the allocator hands it out; an allocation
// that would pass the limit fails (std::bad_alloc), which ends the walk that asked for it. Shared
// by the walks of one save, which may run on two threads.
class ValueMemory final : public std::pmr::memory_resource {
 public:
  explicit ValueMemory(std::size_t limit) : limit_(limit) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    const std::size_t cost = allocation_size(bytes);
    if (used_.fetch_add(cost) + cost > limit_) {
      used_.fetch_sub(cost);
      throw std::bad_alloc();
    }
    try {
      return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    } catch (...) {
      used_.fetch_sub(cost);
      throw;
    }
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    used_.fetch_sub(allocation_size(bytes));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

using Text = std::pmr::string;

// The distinct texts a walk found, each numbered by its place in the order found, and found again
// by its hash in a table of open addressing: a large set is a few arrays, cheap to grow and to
// drop, rather than an allocation per text.
class TextSet {
 public:
  explicit TextSet(std::pmr::memory_resource* memory)
      : slots_(kFirstSlots, 0, memory), texts_(memory) {}

  // The number of the text, added if it is new.
  std::uint32_t add(std::string_view text) {
    const std::size_t hash = std::hash<std::string_view>{}(text);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = hash & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      const std::uint64_t slot = slots_[at];
      if (slot == 0) {
        texts_.emplace_back(text);
        slots_[at] = std::uint64_t{tag} << 32 | texts_.size();
        if (texts_.size() * 2 > slots_.size()) grow();
        return static_cast<std::uint32_t>(texts_.size() - 1);
      }
      const auto number = static_cast<std::uint32_t>(slot) - 1;
      if (static_cast<std::uint32_t>(slot >> 32) == tag && texts_[number] == text) return number;
    }
  }

  std::size_t size() const { return texts_.size(); }
  std::pmr::vector<Text>& texts() { return texts_; }
  void clear() {
    texts_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
  }

 private:
  static constexpr std::size_t kFirstSlots = 64;

  // Each slot: the high half of the text's hash, and its number + 1 (0: a free slot).
  void grow() {
    std::pmr::vector<std::uint64_t> old(slots_.size() * 2, 0, slots_.get_allocator());
    old.swap(slots_);
    for (std::uint64_t slot : old) {
      if (slot == 0) continue;
      const std::size_t hash =
          std::hash<std::string_view>{}(texts_[static_cast<std::uint32_t>(slot) - 1]);
      std::size_t at = hash & (slots_.size() - 1);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = slot;
    }
  }

  std::pmr::vector<std::uint64_t> slots_;  // a power of two of them, at most half in use
  std::pmr::vector<Text> texts_;
};

// Where a walk starts: a node list (nodesJson, or the "nodes" of a history snapshot), a history
// (historyJson: its pool and its snapshots' node lists) or a stored pool text (an array of texts).
enum class Root { NodeList, History, PoolList };

// The references and the pool of one text, read from its events (json_events) instead of a built
// tree, with exactly the result of parsing the text and walking the tree: the same containers are
// looked in, a text that does not parse gives nothing, and where the tree keeps only the later of
// two values given one name, so does the walk. The texts found are logged as they come (each kept
// once, the log holding its number); when a name comes again in an object, what the log got from
// its earlier value is struck out. Pool references are resolved once the pool is known.
class ReferenceWalk final : public json_events::Sink {
 public:
  ReferenceWalk(Root root, ValueMemory& memory)
      : root_(root),
        pieces_(&memory),
        memory_(&pieces_),
        frames_(memory_),
        texts_(memory_),
        log_(memory_),
        pool_(memory_),
        decoded_pool_(memory_) {}

  // False when the text is not one acceptable JSON document: then nothing was found. A text may
  // nest to any depth: the open containers that may hold references take counted memory, like the
  // values. Throws std::bad_alloc when the values pass the memory limit.
  bool run(std::string_view text) {
    source_ = text;
    const bool parsed =
        json_events::read(text, *this, {.max_depth = std::numeric_limits<int>::max()}) ==
        json_events::Outcome::Done;
    frames_.clear();
    ignored_ = 0;
    if (!parsed) {
      texts_.clear();
      log_.clear();
      clear_pool();
    }
    return parsed;
  }

  // The pool of a history or the texts of a stored pool, in order; the walk holds none of them
  // afterwards.
  ImagePool take_pool() {
    ImagePool pool(pool_.begin(), pool_.end());
    clear_pool();
    return pool;
  }

  // How many texts take_found may hand out, at most.
  std::size_t found_count() const { return texts_.size(); }

  // Hands every text found (once each, in the order found) to `take`, which may move it; the walk
  // holds nothing of them afterwards.
  template <class Take>
  void take_found(Take take) {
    std::pmr::vector<bool> alive(texts_.size(), false, memory_);
    for (std::uint32_t number : log_)
      if (number != kStruck) alive[number] = true;
    log_ = std::pmr::vector<std::uint32_t>(memory_);
    auto& texts = texts_.texts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (alive[i]) take(texts[i]);
      texts[i] = Text(memory_);  // each text goes once it is taken
    }
    texts_.clear();
  }

  // The events. A container that holds no reference is only counted, with what it holds.
  bool begin(bool object) override {
    if (object) fresh_ = true;
    if (ignored_ != 0) {
      ++ignored_;
      return true;
    }
    const Place place = next_place();
    Role role = place.role;
    Path path = place.path;
    if (!fits(role, path, object)) role = Role::Ignore;
    if (role == Role::Ignore) {
      ignored_ = 1;
      return true;
    }
    // The named paths: lists are arrays, their elements and snapshots objects.
    const bool wants_array = path == Path::ReferenceImages || path == Path::SnapshotHistory ||
                             path == Path::StudioProjects;
    if (path != Path::None && path != Path::DataRoot && wants_array == object) path = Path::None;
    // An array in a plain array below "data" is to the walk what its holder is: it is counted on
    // the holder's frame, so that a nest of arrays costs no memory however deep.
    if (!object && !frames_.empty() && plain_array(frames_.back())) {
      ++frames_.back().repeats;
      return true;
    }
    frames_.emplace_back(object, role, path, place.collect, memory_);
    return true;
  }
  bool end(bool object) override {
    if (object) fresh_ = true;  // its last member ends
    if (ignored_ != 0)
      --ignored_;
    else if (frames_.back().repeats != 0)
      --frames_.back().repeats;
    else
      frames_.pop_back();
    return true;
  }
  bool wants_key() override { return ignored_ == 0; }
  bool key(std::string_view name) override {
    if (ignored_ != 0) return true;
    Frame& frame = frames_.back();
    // The member before ends; what its value logged is kept by its name.
    if (frame.named && log_.size() > frame.member_begin) {
      if (!frame.members)
        frame.members.reset(std::pmr::polymorphic_allocator<>(memory_).new_object<Members>());
      frame.members->insert_or_assign(frame.key, Range{frame.member_begin, log_.size()});
    }
    frame.key.assign(name);
    frame.named = true;
    if (frame.members) {
      if (auto earlier = frame.members->find(frame.key); earlier != frame.members->end()) {
        // The tree keeps the later value of a name: what the earlier one gave goes.
        std::fill(log_.begin() + static_cast<std::ptrdiff_t>(earlier->second.begin),
                  log_.begin() + static_cast<std::ptrdiff_t>(earlier->second.end), kStruck);
        frame.members->erase(earlier);
      }
    }
    // The tree takes the later value of the pool too.
    if (frame.role == Role::HistoryRoot && frame.key == "imagePool") clear_pool();
    frame.image_key = frame.role == Role::Data && is_image_ref_key(name);
    frame.member_begin = log_.size();
    fresh_ = true;
    return true;
  }
  bool wants_string() override {
    if (ignored_ != 0) return false;
    string_place_ = next_place();
    return string_place_.collect || string_place_.named || string_place_.pooled;
  }
  bool string(std::string_view text) override {
    if (!string_place_.pooled) {
      add_found(text);
    } else if (in_source(text)) {
      pool_.push_back(text);  // a view of the text read, which the walk's caller keeps
    } else {
      pool_.push_back(decoded_pool_.emplace_back(text));  // the reader's storage is reused
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kStruck = std::numeric_limits<std::uint32_t>::max();

  // What a container is to the walk.
  enum class Role : std::uint8_t {
    Ignore,       // holds no reference
    HistoryRoot,  // the history object
    HistorySide,  // its "past" or "future" array
    Snapshot,     // an element of one of those
    Pool,         // the history's "imagePool", or the stored pool text's array
    NodeList,     // a node list
    Node,         // an element of a node list
    Data,         // inside a node's "data" object
  };
  // Where the container stands on one of the named paths below "data" that no image key covers.
  enum class Path : std::uint8_t {
    None,
    DataRoot,         // the "data" object
    ReferenceImages,  // data.referenceImages, or the same below a project's snapshot
    ReferenceImage,   // one of its elements (an object): its "url"
    SnapshotHistory,  // data.snapshotHistory, or a project snapshot's: its string elements
    StudioProjects,   // data.directorStudioProjects
    StudioProject,    // one of its elements
    ProjectSnapshot,  // a project's "snapshot" object
  };
  struct Range {
    std::size_t begin;
    std::size_t end;
  };
  // The names an object was given whose values logged texts, with what they logged.
  using Members = std::pmr::unordered_map<Text, Range>;
  struct DropMembers {
    void operator()(Members* members) const {
      std::pmr::polymorphic_allocator<>(members->get_allocator().resource()).delete_object(members);
    }
  };
  // An open container that may hold references.
  struct Frame {
    Frame(bool object, Role role, Path path, bool collect, std::pmr::memory_resource* memory)
        : object(object), role(role), path(path), collect(collect), key(memory) {}
    bool object;
    Role role;
    Path path;
    bool collect;  // every string below counts (below a member with an image key)
    bool named = false;
    std::size_t repeats = 0;       // arrays of the same place open inside it, one in the other
    bool image_key = false;        // the member named last has an image key
    std::size_t member_begin = 0;  // where the log stood when its value began
    Text key;                      // the member named last
    std::unique_ptr<Members, DropMembers> members;  // made when a first value logs a text
  };
  struct Place {
    Role role = Role::Ignore;
    Path path = Path::None;
    bool collect = false;
    bool named = false;   // a string here is on a named path
    bool pooled = false;  // a string here is a pool text
  };

  // The tree walks a history, a pool and a node list only as arrays or objects of their kind.
  static bool fits(Role role, Path path, bool object) {
    switch (role) {
      case Role::HistoryRoot:
      case Role::Snapshot:
      case Role::Node:
        return object;
      case Role::HistorySide:
      case Role::Pool:
      case Role::NodeList:
        return !object;
      case Role::Data:
        return path != Path::DataRoot || object;
      case Role::Ignore:
        return true;
    }
    return true;
  }

  // An array below "data" on no named path: what is placed in it is placed as in its holder.
  static bool plain_array(const Frame& frame) {
    return !frame.object && frame.role == Role::Data && frame.path == Path::None;
  }

  // What a value arriving now is, from the container it goes into.
  Place next_place() const {
    Place place;
    if (frames_.empty()) {
      place.role = root_ == Root::NodeList  ? Role::NodeList
                   : root_ == Root::History ? Role::HistoryRoot
                                            : Role::Pool;
      return place;
    }
    const Frame& parent = frames_.back();
    switch (parent.role) {
      case Role::Ignore:  // not a frame's role: such a container is only counted
        return place;
      case Role::HistoryRoot:
        if (parent.key == "past" || parent.key == "future") place.role = Role::HistorySide;
        if (parent.key == "imagePool") place.role = Role::Pool;
        return place;
      case Role::HistorySide:
        place.role = Role::Snapshot;
        return place;
      case Role::Snapshot:
        if (parent.key == "nodes") place.role = Role::NodeList;
        return place;
      case Role::Pool:
        place.pooled = true;  // a string element; a container in a pool is passed over
        return place;
      case Role::NodeList:
        place.role = Role::Node;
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
    place.collect = parent.collect || (parent.object && parent.image_key);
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

  void add_found(std::string_view text) {
    // A blank text is no reference whatever the pool holds, nor one too long to name a file.
    if (!text.starts_with(kImagePoolRefPrefix) &&
        (utf8::trim_white_space(text).empty() || is_over_long_image_ref(text)))
      return;
    const std::uint32_t number = texts_.add(text);
    // The same text again within one member's value is struck out with it or not at all: one
    // entry serves both.
    if (!fresh_ && log_.back() == number) return;
    log_.push_back(number);
    fresh_ = false;
  }

  const Root root_;
  // The walk's many small pieces come from blocks of the counted memory, which go back whole
  // when the walk ends (and with them the pages they held).
  std::pmr::unsynchronized_pool_resource pieces_;
  std::pmr::memory_resource* memory_;
  // The open containers that may hold references, innermost last (in the counted memory, as a
  // text may nest to any depth), and how deep the reading is inside one that holds none.
  std::pmr::vector<Frame> frames_;
  std::size_t ignored_ = 0;
  Place string_place_;
  TextSet texts_;  // each text found, once
  // The numbers of the texts in the order found, kStruck where a later value of a name took the
  // place of the one that gave it.
  std::pmr::vector<std::uint32_t> log_;
  bool fresh_ = true;  // a member began or ended since the last entry of the log
  // The pool's texts: views of the text read, or of the copies of those that held an escape. A
  // large pool text (an inline image) is not copied until it is handed over.
  std::string_view source_;
  std::pmr::vector<std::string_view> pool_;
  std::pmr::deque<Text> decoded_pool_;  // a deque's elements stay where they are as it grows

  // Whether `text` lies in the text read (the reader's own storage lies elsewhere).
  bool in_source(std::string_view text) const {
    const std::less_equal<const char*> at_most;
    return at_most(source_.data(), text.data()) &&
           at_most(text.data() + text.size(), source_.data() + source_.size());
  }
  void clear_pool() {
    pool_.clear();
    decoded_pool_.clear();
  }
};

// Runs `walk` over `text`; false when the text did not parse. True in `too_large` when the values
// passed their limit (the walk then holds nothing).
bool run_walk(ReferenceWalk& walk, std::string_view text, bool& too_large) {
  try {
    return walk.run(text);
  } catch (const std::bad_alloc&) {
    too_large = true;
    return false;
  }
}

// The compact JSON array of the pool's texts (valid UTF-8: each was read from JSON), each escaped
// in its own storage and gone once it is written.
std::string pool_text(ImagePool pool) {
  std::string text = "[";
  for (auto& element : pool) {
    if (text.size() > 1) text += ',';
    text += '"';
    text += json_string_contents(std::move(element));
    text += '"';
  }
  text += ']';
  return text;
}

}  // namespace

ImagePool read_image_pool(std::string_view history_json) {
  ValueMemory memory(json_value_budget(history_json.size()));
  ReferenceWalk walk(Root::History, memory);
  bool too_large = false;
  if (!run_walk(walk, history_json, too_large)) return {};
  return walk.take_pool();
}

bool is_over_long_image_ref(std::string_view text) {
  std::string_view path = utf8::trim_white_space(text);
  if (path.starts_with("file://")) path.remove_prefix(7);
  // Decoding leaves at least a third of the characters, and a drive path loses its leading "/".
  return path.size() / 3 > kMaxPathBytes + 1;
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
    const std::string& pooled = pool[static_cast<std::size_t>(index)];
    if (is_over_long_image_ref(pooled)) return std::nullopt;
    return pooled;
  }
  if (utf8::trim_white_space(text).empty() || is_over_long_image_ref(text)) return std::nullopt;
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

std::expected<ProjectImageIndex, std::string> index_project_images(
    std::string_view nodes_json, std::string_view history_json,
    const std::optional<std::string>& image_pool_json, std::size_t max_value_bytes) {
  const std::size_t limit =
      max_value_bytes != 0 ? max_value_bytes
                           : json_value_budget(nodes_json.size() + history_json.size() +
                                               (image_pool_json ? image_pool_json->size() : 0));
  auto too_large = [&] {
    return std::unexpected(fmt::format("values larger than {} bytes in memory", limit));
  };
  ValueMemory memory(limit);
  ReferenceWalk nodes(Root::NodeList, memory);
  ReferenceWalk history(Root::History, memory);
  bool nodes_too_large = false;
  bool history_too_large = false;
  {
    // The node list is read on a thread of its own while the history is read here: either may
    // be the long one.
    std::jthread reading;
    try {
      reading = std::jthread([&] { run_walk(nodes, nodes_json, nodes_too_large); });
    } catch (const std::system_error&) {
      // No thread to be had: both are read here.
    }
    const bool threaded = reading.joinable();
    run_walk(history, history_json, history_too_large);
    if (threaded)
      reading.join();
    else
      run_walk(nodes, nodes_json, nodes_too_large);
  }
  if (nodes_too_large || history_too_large) return too_large();

  // References resolve against the stored pool's strings, or the history's when those are empty.
  ImagePool pool;
  if (image_pool_json) {
    ReferenceWalk stored(Root::PoolList, memory);
    bool stored_too_large = false;
    if (run_walk(stored, *image_pool_json, stored_too_large)) pool = stored.take_pool();
    if (stored_too_large) return too_large();
  }
  if (pool.empty()) pool = history.take_pool();

  ProjectImageIndex index;
  auto add = [&](const Text& text) {
    if (auto ref = resolve_image_pool_ref(text, pool)) index.refs.insert(std::move(*ref));
  };
  index.refs.reserve(nodes.found_count() + history.found_count());
  nodes.take_found(add);
  history.take_found(add);
  // Without a pool text of its own, the record stores its history's pool, made of the texts
  // themselves once they have served.
  if (!image_pool_json) index.stored_pool_text = pool_text(std::move(pool));
  return index;
}

}  // namespace velmora::project_state
