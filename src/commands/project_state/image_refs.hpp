#pragma once
// Finding the image references in a project's JSON texts, and the comparison key under which a
// stored reference is matched with a file on disk. Pure functions: no database, no file system.
//
// The interface replaces repeated media texts by "__img_ref__:<index>", an index into the
// project's image pool; references are resolved against that pool before they are recorded.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json_fwd.hpp"

namespace velmora::project_state {

using ImagePool = std::vector<std::string>;
// Distinct reference texts, exactly as found (byte equality).
using ImageRefSet = std::unordered_set<std::string>;

inline constexpr std::string_view kImagePoolRefPrefix = "__img_ref__:";

// The string elements of the member "imagePool" of a history text, in order; empty when the
// text does not parse or has no such array.
ImagePool read_image_pool(std::string_view history_json);

// A pool reference gives its pool text (nothing for a malformed or out-of-range index); any
// other text gives itself, unless it is blank. A text too long to name a file
// (is_over_long_image_ref) gives nothing either way.
std::optional<std::string> resolve_image_pool_ref(std::string_view text, const ImagePool& pool);

// Every string anywhere under `value`.
void collect_value_image_refs(const Json& value, const ImagePool& pool, ImageRefSet& refs);
// Every string that lies under a member with an image key (is_image_ref_key).
void collect_data_image_refs(const Json& value, const ImagePool& pool, ImageRefSet& refs);
// The references of the "data" member of every node of a node list.
void collect_project_image_refs(const Json& nodes, const ImagePool& pool, ImageRefSet& refs);

// Keys that hold images: ending in "image", or ending in "url" and naming an image kind.
bool is_image_ref_key(std::string_view key);

// The local path a reference text stands for: trimmed, one "file://" removed, percent-decoded
// (when that yields UTF-8), and "/C:/..." turned into "C:/...".
std::string decode_local_path(std::string_view text);

// True when the local path that a reference text stands for (decode_local_path) is certainly
// longer than the system takes as a path (util/path_limit.hpp), judged from the text's length
// alone: such a text names no file the system could open, so a save records no reference for it
// and never writes or compares a text of that size again (an inline image of many megabytes, say).
bool is_over_long_image_ref(std::string_view text);

// The comparison key of a reference text or path: decoded, forward slashes, ASCII lower case.
// Web, data, blob and the shell's own URLs and blank texts have no key.
std::optional<std::string> normalize_image_ref_key(std::string_view text);

// What one save derives from a project's texts.
struct ProjectImageIndex {
  // The text written to image_pool_json when the record has none of its own (the history's pool
  // as a compact array); empty when it has one, which is written as it is.
  std::string stored_pool_text;
  ImageRefSet refs;  // the rows of project_image_refs
};

// Reads nodesJson and historyJson once each, as streams of events: the walk of the parsed tree,
// without the tree. When `image_pool_json` is absent the stored pool text is the history's pool as
// a compact array. References are resolved against the stored pool's strings, or the history's
// pool when those are empty. A text is read whatever its depth. The texts found, the pool and the
// open containers that may hold references may take `max_value_bytes` of memory (0: the texts'
// size and kMaxJsonValueExtraBytes more); more fails ("values larger than <n> bytes in memory"),
// as the references cannot be recorded whole.
std::expected<ProjectImageIndex, std::string> index_project_images(
    std::string_view nodes_json, std::string_view history_json,
    const std::optional<std::string>& image_pool_json, std::size_t max_value_bytes = 0);

}  // namespace velmora::project_state
