#pragma once
// The media references of a project: the text values of its nodes, history and image pool that
// name a media file, each with the role paths where it stands, and the walk that rewrites them.
//
// The walks over a parsed value define where references stand. ProjectTextReader and the project
// functions read a project's texts as streams of events instead, with exactly the walks' results
// and without building the values, which for a text of many small values would take many times
// the text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "commands/project_state/project_record.hpp"
#include "util/json_fwd.hpp"

namespace velmora {

// The references of a project in a bundle name its assets ("bundle://assets/<sha256>.<ext>"); an
// asset the bundle does not hold is named as missing instead.
inline constexpr std::string_view kBundleReferencePrefix = "bundle://";
inline constexpr std::string_view kMissingReferencePrefix = "bundle-missing://";

// The local file a media reference names, before the file itself is looked at, as the bundle's
// export reads it: "file://" and "asset://localhost/" prefixes removed, percent-decoded, drive
// paths kept. Nothing for "bundle://" and "data:" texts, web and "blob:" URLs, and texts that are
// not UTF-8 after decoding.
std::optional<std::string> local_media_path(std::string_view reference);

// Reference text, exactly as stored -> the role paths where it occurs.
using MediaReferenceIndex = std::map<std::string, std::set<std::string>>;
// Old reference text -> its replacement.
using ReferenceRewriteMap = std::map<std::string, std::string>;

// Pool references ("__img_ref__:<n>") and empty texts are not added.
void add_media_reference(MediaReferenceIndex& index, const std::string& text,
                         const std::string& role);
void collect_media_references(const Json& value, const std::string& path,
                              MediaReferenceIndex& index);
// Rewrites in place: a mapped text takes its replacement, an unmapped "bundle://" text becomes
// "bundle-missing://" + the text without its leading "bundle://" prefixes.
void rewrite_media_references(Json& value, const ReferenceRewriteMap& rewrites,
                              const std::string& path);

// How a project text is walked: nodesJson from the role "nodes", historyJson from "history", the
// image pool's text elements as "imagePool[<i>]", and the texts that hold no references.
enum class ProjectText : std::uint8_t { Nodes, History, ImagePool, Plain };

// What a reading tells of a text's top level.
struct JsonTextFacts {
  enum class Type : std::uint8_t { Invalid, Null, Boolean, Number, String, Array, Object };
  Type type = Type::Invalid;   // Invalid: not one acceptable JSON document
  std::uint64_t elements = 0;  // of an array
  bool only_strings = true;    // an array's elements are all strings
  // The members of an object that the reading was asked to watch, each with the type of its value
  // (the later one, for a name given twice) and the value of a number.
  struct Member {
    Type type = Type::Invalid;
    double number = 0;
  };
  std::map<std::string, Member, std::less<>> members;
};

// Reads a project's texts, one at a time, as streams of events: their top-level facts, and the
// media references the walks above collect from their values, into one index. What the index
// holds (the texts found and, when asked, their roles) may take `max_bytes`; more fails the
// reading as too large, which ends what the reader is good for.
class ProjectTextReader {
 public:
  enum class Fault { Stopped, TooLarge };
  // `stop` (when given) is asked as the texts are read; true fails the reading as stopped.
  ProjectTextReader(bool roles, std::size_t max_bytes, std::function<bool()> stop = {});
  ~ProjectTextReader();

  // A text that is not one acceptable document adds nothing and has the type Invalid; a text may
  // nest to any depth, its open containers taking their memory from the index's bound.
  // `watch`: the members of a top-level object whose values are told.
  std::expected<JsonTextFacts, Fault> read(std::string_view text, ProjectText kind,
                                           std::span<const std::string_view> watch = {});

  // The references of the texts read (with no roles when roles were not asked for).
  MediaReferenceIndex take();
  std::size_t max_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The index of a project: nodesJson, historyJson and imagePoolJson read in turn (a text that does
// not parse adds nothing), with the roles of each text unless `roles` is false. Fails with
// "values larger than <n> bytes in memory" when the index would take more than the texts' size and
// kMaxJsonValueExtraBytes.
std::expected<MediaReferenceIndex, std::string> collect_project_media_references(
    const ProjectRecord& record, bool roles = true);

// Why a rewrite failed, in words.
struct RewriteRefusal {
  enum class Kind : std::uint8_t {
    TooLong,   // "the rewritten texts are longer than <n> bytes"
    TooLarge,  // "values larger than <n> bytes in memory"
  };
  Kind kind = Kind::TooLong;
  std::string message;
};

// A copy of the record with nodesJson, historyJson and imagePoolJson rewritten and written back
// compact with sorted members (imagePoolJson is always present afterwards; a text that does not
// parse becomes "[]", "{}" and "[]"), whatever their depth. Fails as too long once the three
// written texts together pass `max_bytes`, and as too large when the open containers of a text
// would take more memory than the three texts' size and kMaxJsonValueExtraBytes.
std::expected<ProjectRecord, RewriteRefusal> rewrite_project_media_references(
    const ProjectRecord& record, const ReferenceRewriteMap& rewrites,
    std::size_t max_bytes = static_cast<std::size_t>(-1));

}  // namespace velmora
