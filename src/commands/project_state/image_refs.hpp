#pragma once
// Finding the image references in a project's JSON texts, and the comparison key under which a
// stored reference is matched with a file on disk. Pure functions: no database, no file system.
//
// The interface replaces repeated media texts by "__img_ref__:<index>", an index into the
// project's image pool; references are resolved against that pool before they are recorded.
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
ImagePool image_pool_of_history(const Json& history);

// A pool reference gives its pool text (nothing for a malformed or out-of-range index); any
// other text gives itself, unless it is blank.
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

// The comparison key of a reference text or path: decoded, forward slashes, ASCII lower case.
// Web, data, blob and the shell's own URLs and blank texts have no key.
std::optional<std::string> normalize_image_ref_key(std::string_view text);

// What one save derives from a project's texts.
struct ProjectImageIndex {
  std::string stored_pool_text;  // the text written to image_pool_json
  ImagePool pool;                // what pool references resolve against
  ImageRefSet refs;              // the rows of project_image_refs
};

// Parses nodesJson and historyJson once each. When `image_pool_json` is absent the stored pool
// text is the history's pool as a compact array. References are resolved against the stored
// pool's strings, or the history's pool when those are empty.
ProjectImageIndex index_project_images(std::string_view nodes_json, std::string_view history_json,
                                       const std::optional<std::string>& image_pool_json);

// The two halves of index_project_images, for a save that reads the node list while it writes:
// the stored pool text, the pool and the references of the history's snapshots...
ProjectImageIndex index_project_history(std::string_view history_json,
                                        const std::optional<std::string>& image_pool_json);
// ...and the references of the node list, added to `refs`. `capacity` is how many bytes from
// nodes_json.data() may be read (a std::string's capacity): with kNodeListPadding of them past the
// text, the vectorised reader reads it in place; otherwise the stream walk reads it.
void collect_node_list_image_refs(std::string_view nodes_json, std::size_t capacity,
                                  const ImagePool& pool, ImageRefSet& refs);
inline void collect_node_list_image_refs(const std::string& nodes_json, const ImagePool& pool,
                                         ImageRefSet& refs) {
  collect_node_list_image_refs(nodes_json, nodes_json.capacity(), pool, refs);
}

// The walks behind collect_node_list_image_refs, each giving exactly the references of the tree
// walk when it answers Done or Unparsed (none); on NeedsTree (a member name given twice where
// references are looked for) nothing is added.
enum class NodeListOutcome { Done, Unparsed, NeedsTree };
// The spare bytes past a text that the vectorised reader needs.
inline constexpr std::size_t kNodeListPadding = 64;
// The stream of nlohmann's parser.
NodeListOutcome walk_node_list_events(std::string_view nodes_json, const ImagePool& pool,
                                      ImageRefSet& refs);
// simdjson's DOM parser over the text in place; nothing when the text lacks the padding or
// simdjson refuses it (then the stream walk decides).
std::optional<NodeListOutcome> walk_node_list_fast(std::string_view nodes_json,
                                                   std::size_t capacity, const ImagePool& pool,
                                                   ImageRefSet& refs);

}  // namespace velmora::project_state
