#include "commands/project_state/media_walk.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/allocation_size.hpp"
#include "util/json.hpp"
#include "util/json_events.hpp"
#include "util/json_writing.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace velmora {

// The references a ProjectTextReader found, in the order found, each text kept once. A value that
// a later value of the same name replaced is struck out with what it gave.
class ProjectReferenceLog {
 public:
  // What the index holds for a text and for a role beyond its characters (its map or set entry),
  // with what the log holds for it meanwhile.
  static constexpr std::size_t kTextEntryBytes = 160;
  static constexpr std::size_t kRoleEntryBytes = 112;

  ProjectReferenceLog(bool roles, std::size_t max_bytes) : roles_(roles), max_bytes_(max_bytes) {}

  bool roles() const { return roles_; }
  std::size_t max_bytes() const { return max_bytes_; }
  std::size_t size() const { return entries_.size(); }

  // False when the index would pass its bound.
  bool add(std::string_view text, std::string role) {
    auto it = numbers_.find(text);
    if (it == numbers_.end()) {
      if (!charge(characters(text.size()) + kTextEntryBytes)) return false;
      it = numbers_.emplace(std::string(text), static_cast<std::uint32_t>(texts_.size())).first;
      texts_.push_back(&it->first);
    }
    if (roles_) {
      if (!charge(characters(role.size()) + kRoleEntryBytes)) return false;
      roles_of_entries_.push_back(std::move(role));
    } else if (!charge(sizeof(std::uint32_t))) {
      return false;
    }
    entries_.push_back(it->second);
    return true;
  }
  // Bytes that a reading holds beside the index while it goes (its open containers): false when
  // they would pass the bound.
  bool hold(std::size_t bytes) { return charge(bytes); }
  void release(std::size_t bytes) { used_ -= std::min(used_, bytes); }
  void strike(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) entries_[i] |= kStruck;
  }
  // What a text that did not parse logged goes.
  void drop_from(std::size_t begin) {
    entries_.resize(begin);
    if (roles_) roles_of_entries_.resize(begin);
  }

  MediaReferenceIndex take() {
    MediaReferenceIndex index;
    std::vector<std::set<std::string>*> sets(texts_.size(), nullptr);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const std::uint32_t text = entries_[i];
      if ((text & kStruck) != 0) continue;
      auto& set = sets[text];
      // A text moves from its look-up entry into the index, which then holds it alone.
      if (set == nullptr) set = &index[std::move(numbers_.extract(*texts_[text]).key())];
      if (roles_) set->insert(std::move(roles_of_entries_[i]));
    }
    *this = ProjectReferenceLog(roles_, max_bytes_);
    return index;
  }

 private:
  static constexpr std::uint32_t kStruck = std::uint32_t{1} << 31;

  // The characters of a text beyond its own storage (a short one is held inside).
  static std::size_t characters(std::size_t size) {
    return size > 15 ? allocation_size(size + 1) : 0;
  }
  bool charge(std::size_t bytes) {
    used_ += bytes;
    return used_ <= max_bytes_ && texts_.size() < kStruck;
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  bool roles_;
  std::size_t max_bytes_;
  std::size_t used_ = 0;
  // Each text found, once, with its number; the texts by number.
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> numbers_;
  std::vector<const std::string*> texts_;
  // Per reference found: its text's number (kStruck added when struck out), and its role.
  std::vector<std::uint32_t> entries_;
  std::vector<std::string> roles_of_entries_;
};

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

bool is_indexed_reference(std::string_view text) {
  return !text.empty() && !text.starts_with(kPoolReferencePrefix);
}

std::string member_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string index_path(const std::string& parent, std::size_t i) {
  return parent + "[" + std::to_string(i) + "]";
}

// The replacement of a reference text, or nothing when it stays.
std::optional<std::string> rewritten(std::string_view text, const ReferenceRewriteMap& rewrites) {
  if (auto it = rewrites.find(std::string(text)); it != rewrites.end()) return it->second;
  if (!text.starts_with(kBundleReferencePrefix)) return std::nullopt;
  while (text.starts_with(kBundleReferencePrefix))
    text.remove_prefix(kBundleReferencePrefix.size());
  return std::string(kMissingReferencePrefix) + std::string(text);
}

void rewrite_text(Json& value, const ReferenceRewriteMap& rewrites) {
  if (auto replacement = rewritten(value.get_ref<const std::string&>(), rewrites))
    value = std::move(*replacement);
}

// The one definition of where media references stand in a value: calls `visit(text value, role
// path)` for every text the walk treats as a reference. Collecting and rewriting both go through
// it, so a reference that export would read is always one that import rewrites. The reading of
// texts below (TextWalk) makes the same decisions.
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

using Type = JsonTextFacts::Type;

// Text written in pieces. An object is written once its members are sorted, into its holder,
// from its members' texts: a member's text past kCopiedBytes moves there by its pieces instead of
// being copied, so that a deep nest of objects is not copied again at every level.
class Written {
 public:
  static constexpr std::size_t kCopiedBytes = 512;
  // What a piece costs beyond its characters.
  static constexpr std::size_t kPieceBytes = sizeof(std::string) + 4 * sizeof(void*);

  std::size_t size() const { return size_; }

  // Writes with `write(std::string&)` at the end; the bytes it added.
  template <class Write>
  std::size_t write(Write write) {
    std::string& tail = open_tail();
    const std::size_t before = tail.size();
    write(tail);
    const std::size_t added = tail.size() - before;
    size_ += added;
    return added;
  }
  void push_back(char c) {
    open_tail().push_back(c);
    ++size_;
  }
  // Takes the other's text at the end; the pieces it took over that were made in the other
  // itself, rather than taken over from a text there (none when it copied the text).
  std::size_t take(Written& other) {
    size_ += other.size_;
    std::size_t moved = 0;
    if (other.pieces_.size() == 1 && other.size_ <= kCopiedBytes) {
      open_tail().append(other.pieces_.front());
    } else if (!other.pieces_.empty()) {
      moved = other.made_;
      pieces_.splice(pieces_.end(), other.pieces_);
      sealed_ = true;  // what follows goes into a piece of its own, not the end of a long one
    }
    other = Written();
    return moved;
  }
  // The whole text; the pieces go.
  std::string flatten() {
    std::string text;
    if (pieces_.size() == 1) {
      text = std::move(pieces_.front());
    } else {
      text.reserve(size_);
      for (; !pieces_.empty(); pieces_.pop_front()) text += pieces_.front();
    }
    *this = Written();
    return text;
  }

 private:
  std::string& open_tail() {
    if (pieces_.empty() || sealed_) {
      pieces_.emplace_back();
      ++made_;
      sealed_ = false;
    }
    return pieces_.back();
  }

  std::list<std::string> pieces_;
  std::size_t size_ = 0;
  std::size_t made_ = 0;  // pieces made here
  bool sealed_ = false;
};

// One text read as events, making the walk's decisions as the values arrive: it logs the
// references it finds (when given a log), writes the text's normal form with its references
// rewritten (when given rewrites: compact, members in byte order of their names, one member per
// name holding the later value), and tells its top-level facts.
//
// A text may nest to any depth. A container that neither may hold a reference nor is written is
// only counted, with what it holds; the others each have a frame, whose memory is held in the
// log's bound (or, when there is no log, `max_frame_bytes`).
class TextWalk final : public json_events::Sink {
 public:
  TextWalk(ProjectText kind, ProjectReferenceLog* log, const ReferenceRewriteMap* rewrites,
           std::span<const std::string_view> watch, std::size_t max_output,
           std::size_t max_frame_bytes = 0)
      : kind_(kind),
        log_(log),
        rewrites_(rewrites),
        watch_(watch),
        max_output_(max_output),
        max_frame_bytes_(max_frame_bytes) {
    if (kind == ProjectText::Nodes) path_ = "nodes";
    if (kind == ProjectText::History) path_ = "history";
  }
  ~TextWalk() override {
    if (log_ != nullptr) log_->release(frame_bytes_);
  }
  TextWalk(const TextWalk&) = delete;
  TextWalk& operator=(const TextWalk&) = delete;

  // The reading of a text at any depth.
  static constexpr json_events::ReadOptions kReading{.max_depth = std::numeric_limits<int>::max(),
                                                     .scalars = true};

  JsonTextFacts& facts() { return facts_; }
  std::string output() { return output_.flatten(); }
  // The walk stopped the reading: what it wrote, or its frames, passed their bound.
  bool too_large() const { return too_large_; }
  // ... its frames did.
  bool frames_too_large() const { return frames_too_large_; }

  bool begin(bool object) override {
    if (ignored_ != 0) {
      ++ignored_;
      return true;
    }
    const Place place = next_place(object ? Type::Object : Type::Array);
    if (depth_ != 0 && !place.walked && place.target == nullptr) {
      ignored_ = 1;
      return true;
    }
    if (depth_ == frames_.size() && !add_frame()) return false;
    Frame& frame = frames_[depth_++];
    frame.object = object;
    frame.count = 0;
    frame.walked = place.walked;
    frame.media_array = place.media_array;
    frame.named = false;
    frame.media_member = false;
    frame.media_list = false;
    frame.logged.reset();
    frame.members.clear();
    frame.target = place.target;
    frame.path_size = path_.size();
    if (place.walked) append_place(place);
    if (frame.target != nullptr && !object) {
      frame.target->push_back('[');
      ++written_;
    }
    return !over_output();
  }

  bool end(bool object) override {
    if (ignored_ != 0) {
      --ignored_;
      return true;
    }
    Frame& frame = frames_[--depth_];
    if (frame.walked) path_.resize(frame.path_size);
    if (frame.target == nullptr) return true;
    if (!object) {
      frame.target->push_back(']');
      ++written_;
    } else if (!write_members(frame)) {
      return false;
    }
    return !over_output();
  }

  // A name is looked at where it decides the walk, is written, or may be a watched member.
  bool wants_key() override {
    if (ignored_ != 0) return false;
    return rewrites_ != nullptr || frames_[depth_ - 1].walked || (depth_ == 1 && !watch_.empty());
  }
  bool key(std::string_view name) override { return take_key(name); }
  bool key_decoded(std::string& name) override { return take_key(name); }

  bool wants_string() override {
    if (ignored_ != 0) return false;
    string_place_ = next_place(Type::String);
    return string_place_.reference || string_place_.target != nullptr;
  }
  bool string(std::string_view text) override { return take_string(text, false); }
  bool string_decoded(std::string& text) override { return take_string(text, true); }

  bool null() override { return scalar(Type::Null, "null"); }
  bool boolean(bool value) override {
    return scalar(Type::Boolean, value ? std::string_view("true") : std::string_view("false"));
  }
  bool number(std::string_view text) override {
    if (ignored_ != 0) return true;
    const Place place = next_place(Type::Number);
    if (place.member != nullptr) place.member->number = json_events::number_value(text);
    if (place.target != nullptr)
      written_ += place.target->write([&](std::string& out) { append_json_number(out, text); });
    return !over_output();
  }

 private:
  struct Frame {
    bool object = false;
    bool walked = false;           // references may stand below it; path_ holds its path
    bool media_array = false;      // the array of a snapshotHistory or imagePool member
    bool named = false;            // an object whose first member has come
    bool media_member = false;     // its member named last is a media member
    bool media_list = false;       // ... is snapshotHistory or imagePool
    std::uint64_t count = 0;       // an array's elements so far
    std::size_t path_size = 0;     // path_'s length before its own place was added
    std::string key;               // an object's member named last
    std::size_t member_begin = 0;  // where the log stood when that member's value began
    // The names of its members whose values logged references, with what they logged; made when
    // a first one does.
    std::unique_ptr<std::unordered_map<std::string, std::pair<std::size_t, std::size_t>>> logged;
    // The members as written, when the text is written: name and value text.
    std::vector<std::pair<std::string, Written>> members;
    Written* target = nullptr;  // where its text goes, when the text is written
  };

  // What the value arriving now is to the walk.
  struct Place {
    bool reference = false;    // a string here is a reference
    bool walked = false;       // a container here is walked
    bool media_array = false;  // ... as the array of a snapshotHistory or imagePool member
    bool pooled = false;       // an element of the pool text's array (its role is imagePool[i])
    std::uint64_t index = 0;   // its index, in an array
    bool in_array = false;
    JsonTextFacts::Member* member = nullptr;  // a watched member of the top-level object
    Written* target = nullptr;                // where its text goes
  };

  Place next_place(Type type) {
    Place place;
    if (depth_ == 0) {
      facts_.type = type;
      place.target = rewrites_ != nullptr ? &output_ : nullptr;
      place.walked = kind_ == ProjectText::Nodes || kind_ == ProjectText::History;
      return place;
    }
    Frame& parent = frames_[depth_ - 1];
    if (depth_ == 1) note_top_level(parent, type, place);
    if (rewrites_ != nullptr) place.target = value_target(parent);
    if (!parent.object) {
      place.in_array = true;
      place.index = parent.count++;
    }
    if (!parent.walked) {
      // The top-level array of the pool text: its strings are references, and nothing below.
      if (kind_ == ProjectText::ImagePool && depth_ == 1 && !parent.object) {
        place.reference = true;
        place.pooled = true;
      }
      return place;
    }
    if (!parent.object) {
      if (parent.media_array) place.reference = true;  // a string element; another is walked
      place.walked = true;
      return place;
    }
    if (parent.media_member) {
      place.reference = true;  // a string; nothing else is looked into
      return place;
    }
    if (parent.media_list) {
      if (type == Type::Array) {
        place.walked = true;
        place.media_array = true;
      }
      return place;
    }
    place.walked = true;
    return place;
  }

  void note_top_level(Frame& parent, Type type, Place& place) {
    if (!parent.object) {
      ++facts_.elements;
      if (type != Type::String) facts_.only_strings = false;
      return;
    }
    for (std::string_view name : watch_) {
      if (parent.key != name) continue;
      auto& member = facts_.members[parent.key];
      member = {type, 0};
      place.member = &member;
    }
  }

  // Where a value of this container is written.
  Written* value_target(Frame& parent) {
    if (parent.object) return &parent.members.back().second;
    if (parent.count != 0) {
      parent.target->push_back(',');
      ++written_;
    }
    return parent.target;
  }

  // A walked container's place added to the path: "[<i>]" in an array, "." + name in an object.
  void append_place(const Place& place) {
    if (depth_ == 1) return;  // the root's path is the text's own
    if (place.in_array) {
      path_ += '[';
      path_ += std::to_string(place.index);
      path_ += ']';
      return;
    }
    if (!path_.empty()) path_ += '.';
    path_ += frames_[depth_ - 2].key;
  }

  // The role of a reference arriving now.
  std::string role_here(const Place& place) const {
    if (place.pooled) return "imagePool[" + std::to_string(place.index) + "]";
    std::string role = path_;
    if (place.in_array) {
      role += '[';
      role += std::to_string(place.index);
      role += ']';
    } else {
      if (!role.empty()) role += '.';
      role += frames_[depth_ - 1].key;
    }
    return role;
  }

  bool take_key(std::string_view name) {
    if (ignored_ != 0) return true;
    Frame& frame = frames_[depth_ - 1];
    finish_member(frame);
    frame.key.assign(name);
    frame.named = true;
    if (frame.walked) {
      const std::string_view parent_path = path_;
      frame.media_member = is_media_member(frame.key, parent_path);
      frame.media_list = !frame.media_member && is_media_array(frame.key);
      if (log_ != nullptr) {
        // The tree keeps the later value of a name: what the earlier one gave goes.
        if (frame.logged)
          if (auto earlier = frame.logged->find(frame.key); earlier != frame.logged->end())
            log_->strike(earlier->second.first, earlier->second.second);
        frame.member_begin = log_->size();
      }
    }
    if (frame.target != nullptr) frame.members.emplace_back(frame.key, Written());
    return true;
  }

  // The member named last ends: what its value logged is kept under its name.
  void finish_member(Frame& frame) {
    if (!frame.object || !frame.named || !frame.walked || log_ == nullptr) return;
    if (log_->size() <= frame.member_begin) return;
    if (!frame.logged) frame.logged = std::make_unique<decltype(frame.logged)::element_type>();
    (*frame.logged)[frame.key] = {frame.member_begin, log_->size()};
  }

  bool take_string(std::string_view text, bool decoded) {
    const Place& place = string_place_;
    std::string_view written = text;
    std::optional<std::string> replacement;
    if (place.reference) {
      if (log_ != nullptr && is_indexed_reference(text) &&
          !log_->add(text, log_->roles() ? role_here(place) : std::string())) {
        too_large_ = true;
        return false;
      }
      if (rewrites_ != nullptr && (replacement = rewritten(text, *rewrites_))) {
        written = *replacement;
        decoded = true;
      }
    }
    if (place.target != nullptr)
      written_ += place.target->write([&](std::string& out) {
        if (decoded) {
          append_json_string(out, written);
        } else {
          // A string without an escape is its own normal form: nothing in it needs one.
          out.push_back('"');
          out.append(written);
          out.push_back('"');
        }
      });
    return !over_output();
  }

  bool scalar(Type type, std::string_view text) {
    if (ignored_ != 0) return true;
    const Place place = next_place(type);
    if (place.target != nullptr)
      written_ += place.target->write([&](std::string& out) { out.append(text); });
    return !over_output();
  }

  // An object's members in byte order of their names, each name once with its later value; false
  // when the pieces they move pass the frames' bound.
  bool write_members(Frame& frame) {
    auto& members = frame.members;
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Written& out = *frame.target;
    // The values were counted as they were written: only what comes between them counts here.
    out.push_back('{');
    ++written_;
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      written_ += out.write([&](std::string& text) {
        if (!first) text.push_back(',');
        append_json_string(text, members[i].first);
        text.push_back(':');
      });
      first = false;
      // The pieces a text takes over are held in the frames' bound until the walk ends.
      if (const std::size_t moved = out.take(members[i].second); moved != 0 && !hold(moved))
        return false;
    }
    out.push_back('}');
    ++written_;
    members.clear();
    return true;
  }

  // One more frame, its memory held; false (too large) when that passes the frames' bound.
  bool add_frame() {
    if (!hold_bytes(sizeof(Frame) + sizeof(void*))) return false;
    frames_.emplace_back();
    return true;
  }
  // Pieces of written text that a member's text moved into its holder's text.
  bool hold(std::size_t pieces) { return hold_bytes(pieces * Written::kPieceBytes); }
  bool hold_bytes(std::size_t bytes) {
    const bool held =
        log_ != nullptr ? log_->hold(bytes) : frame_bytes_ + bytes <= max_frame_bytes_;
    if (!held) {
      too_large_ = frames_too_large_ = true;
      return false;
    }
    frame_bytes_ += bytes;
    return true;
  }

  // Whether what was written (which is at least the text that comes out) passed its bound: the
  // members of open objects wait in their own buffers, so the output alone does not tell.
  bool over_output() {
    if (rewrites_ == nullptr || written_ <= max_output_) return false;
    too_large_ = true;
    return true;
  }

  const ProjectText kind_;
  ProjectReferenceLog* const log_;
  const ReferenceRewriteMap* const rewrites_;
  const std::span<const std::string_view> watch_;
  const std::size_t max_output_;
  const std::size_t max_frame_bytes_;
  // The frames made so far, outermost first (a deque, so that one more moves none); depth_ of
  // them in use, and the memory they hold.
  std::deque<Frame> frames_;
  std::size_t depth_ = 0;
  std::size_t frame_bytes_ = 0;
  std::size_t ignored_ = 0;  // how deep the reading is in a container that has no frame
  std::string path_;         // the path of the innermost walked container
  Place string_place_;
  JsonTextFacts facts_;
  Written output_;
  std::size_t written_ = 0;
  bool too_large_ = false;
  bool frames_too_large_ = false;
};

}  // namespace

std::optional<std::string> local_media_path(std::string_view reference) {
  if (reference.starts_with(kBundleReferencePrefix) || reference.starts_with("data:"))
    return std::nullopt;
  std::string_view t = utf8::trim_white_space(reference);
  bool had_prefix = false;
  if (t.starts_with("file://")) {
    t.remove_prefix(7);
    had_prefix = true;
  } else if (t.starts_with("asset://localhost/")) {
    t.remove_prefix(18);
    had_prefix = true;
  } else if (t.starts_with("http://") || t.starts_with("https://") || t.starts_with("blob:")) {
    return std::nullopt;
  }
  std::string path = percent_decode(t);
  if (!utf8::is_valid(path)) return std::nullopt;
  if (had_prefix && !path.starts_with('/')) path.insert(path.begin(), '/');
  if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
  return path;
}

void add_media_reference(MediaReferenceIndex& index, const std::string& text,
                         const std::string& role) {
  if (!is_indexed_reference(text)) return;
  index[text].insert(role);
}

void collect_media_references(const Json& value, const std::string& path,
                              MediaReferenceIndex& index) {
  auto add = [&](const Json& text, const std::string& role) {
    add_media_reference(index, text.get_ref<const std::string&>(), role);
  };
  walk_media_references(value, path, add);
}

void rewrite_media_references(Json& value, const ReferenceRewriteMap& rewrites,
                              const std::string& path) {
  auto rewrite = [&](Json& text, const std::string&) { rewrite_text(text, rewrites); };
  walk_media_references(value, path, rewrite);
}

struct ProjectTextReader::State {
  ProjectReferenceLog log;
  std::function<bool()> stop;
};

ProjectTextReader::ProjectTextReader(bool roles, std::size_t max_bytes, std::function<bool()> stop)
    : state_(
          std::make_unique<State>(State{ProjectReferenceLog(roles, max_bytes), std::move(stop)})) {}

ProjectTextReader::~ProjectTextReader() = default;

std::expected<JsonTextFacts, ProjectTextReader::Fault> ProjectTextReader::read(
    std::string_view text, ProjectText kind, std::span<const std::string_view> watch) {
  // A plain text logs nothing, but its frames are held in the log's bound too.
  const std::size_t logged = state_->log.size();
  TextWalk walk(kind, &state_->log, nullptr, watch, 0);
  json_events::ReadOptions options = TextWalk::kReading;
  if (state_->stop) options.stop = &state_->stop;
  const auto outcome = json_events::read(text, walk, options);
  if (outcome == json_events::Outcome::Done) return std::move(walk.facts());
  state_->log.drop_from(logged);
  if (walk.too_large()) return std::unexpected(Fault::TooLarge);
  if (outcome == json_events::Outcome::Stopped) return std::unexpected(Fault::Stopped);
  return JsonTextFacts{};
}

MediaReferenceIndex ProjectTextReader::take() {
  return state_->log.take();
}

std::size_t ProjectTextReader::max_bytes() const {
  return state_->log.max_bytes();
}

std::expected<MediaReferenceIndex, std::string> collect_project_media_references(
    const ProjectRecord& record, bool roles) {
  const std::size_t texts = record.nodes_json.size() + record.history_json.size() +
                            (record.image_pool_json ? record.image_pool_json->size() : 0);
  ProjectTextReader reader(roles, json_value_budget(texts));
  auto too_large = [&] {
    return std::unexpected(
        fmt::format("values larger than {} bytes in memory", reader.max_bytes()));
  };
  // Without a stop question, a reading fails only as too large.
  if (!reader.read(record.nodes_json, ProjectText::Nodes)) return too_large();
  if (!reader.read(record.history_json, ProjectText::History)) return too_large();
  if (record.image_pool_json && !reader.read(*record.image_pool_json, ProjectText::ImagePool))
    return too_large();
  return reader.take();
}

std::expected<ProjectRecord, RewriteRefusal> rewrite_project_media_references(
    const ProjectRecord& record, const ReferenceRewriteMap& rewrites, std::size_t max_bytes) {
  // The walked texts are written anew; the others are copied.
  ProjectRecord out{record.id,         record.name,          record.created_at,
                    record.updated_at, record.node_count,    {},
                    record.edges_json, record.viewport_json, {},
                    std::nullopt};
  const std::size_t max_frame_bytes =
      json_value_budget(record.nodes_json.size() + record.history_json.size() +
                        (record.image_pool_json ? record.image_pool_json->size() : 0));
  bool frames_too_large = false;
  std::size_t left = max_bytes;
  auto rewrite = [&](std::string_view text, ProjectText kind, std::string_view fallback,
                     std::string& into) -> bool {
    TextWalk walk(kind, nullptr, &rewrites, {}, left, max_frame_bytes);
    const auto outcome = json_events::read(text, walk, TextWalk::kReading);
    frames_too_large = walk.frames_too_large();
    if (walk.too_large()) return false;
    if (outcome == json_events::Outcome::Done)
      into = std::move(walk.output());
    else
      into = fallback;
    if (into.size() > left) return false;
    left -= into.size();
    return true;
  };
  std::string pool;
  if (!rewrite(record.nodes_json, ProjectText::Nodes, "[]", out.nodes_json) ||
      !rewrite(record.history_json, ProjectText::History, "{}", out.history_json) ||
      !rewrite(record.image_pool_json ? std::string_view(*record.image_pool_json) : "[]",
               ProjectText::ImagePool, "[]", pool)) {
    if (frames_too_large)
      return std::unexpected(
          RewriteRefusal{RewriteRefusal::Kind::TooLarge,
                         fmt::format("values larger than {} bytes in memory", max_frame_bytes)});
    return std::unexpected(
        RewriteRefusal{RewriteRefusal::Kind::TooLong,
                       fmt::format("the rewritten texts are longer than {} bytes", max_bytes)});
  }
  out.image_pool_json = std::move(pool);
  return out;
}

}  // namespace velmora
