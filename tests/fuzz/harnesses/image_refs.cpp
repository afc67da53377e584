// The reading of a project save's texts against the tree walk it stands in for: the input read as
// a node list, as a history (its pool, and the node lists of its past and future snapshots) and as
// a stored pool text gives exactly the references and the pool that parsing the text and walking
// the tree gives, and nothing for a text that does not parse. The pool that "__img_ref__:<n>"
// resolves against is fixed where the input is not the pool; the dictionary holds its references
// and the members images lie in. The texts are read at any depth, so the tree is built to any
// depth too (its walks keep their own stacks); an input may ask for one of its values nested
// hundreds of levels deep (support/deep_nest.hpp), past the depth that values are otherwise
// built to.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "commands/project_state/image_refs.hpp"
#include "support/deep_nest.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"
#include "util/json_member.hpp"

namespace {

using namespace velmora::project_state;
using velmora::Json;

// The fixed pool as the stored pool text that gives it.
const std::string kPoolText = R"(["/pool/zero.png","/pool/one.png"," "])";

ImageRefSet indexed_refs(std::string_view nodes, std::string_view history,
                         const std::optional<std::string>& pool) {
  auto index = index_project_images(nodes, history, pool);
  velmora::fuzz::check(index.has_value(), "a small text passes the memory limit");
  return index->refs;
}

ImagePool string_elements(const Json* list) {
  ImagePool pool;
  if (list != nullptr && list->is_array())
    for (const auto& element : *list)
      if (element.is_string()) pool.push_back(element.get<std::string>());
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string nested = fuzz::deep_nest_text(fuzz::as_text(data, size));
  const std::string_view text = nested;
  static const ImagePool pool = {"/pool/zero.png", "/pool/one.png", " "};
  std::optional<Json> parsed;
  if (auto tree = parse_json_text(text, {.max_depth = std::numeric_limits<int>::max()}))
    parsed = std::move(*tree);

  ImageRefSet tree;
  if (parsed) collect_project_image_refs(*parsed, pool, tree);
  fuzz::check(indexed_refs(text, "{}", kPoolText) == tree,
              "the node list gives other references than the tree");

  // As a history, with the pool given (so its references resolve as above), and without it.
  ImageRefSet history_tree;
  ImagePool history_pool;
  if (parsed) {
    history_pool = string_elements(json_member(*parsed, "imagePool"));
    for (const char* side : {"past", "future"}) {
      const Json* snapshots = json_member(*parsed, side);
      if (snapshots == nullptr || !snapshots->is_array()) continue;
      for (const auto& snapshot : *snapshots)
        if (const Json* nodes = json_member(snapshot, "nodes"); nodes && nodes->is_array())
          collect_project_image_refs(*nodes, pool, history_tree);
    }
  }
  fuzz::check(indexed_refs("[]", text, kPoolText) == history_tree,
              "the history gives other references than the tree");
  fuzz::check(read_image_pool(text) == history_pool, "the history gives another pool");
  auto own_pool = index_project_images("[]", text, std::nullopt);
  fuzz::check(own_pool && own_pool->stored_pool_text == dump_json(Json(history_pool)),
              "the history's pool is stored otherwise");

  // As a stored pool text: its strings, else (none) the history's pool, which is empty here, are
  // what each pool reference resolves to. The record keeps its own text: the index makes none.
  const ImagePool stored_pool =
      parsed && parsed->is_array() ? string_elements(&*parsed) : ImagePool{};
  std::string naming = R"([{"data":{"image":[)";
  ImageRefSet resolved;
  for (std::size_t i = 0; i <= stored_pool.size(); ++i) {
    const std::string ref = "__img_ref__:" + std::to_string(i);
    naming += (i ? ",\"" : "\"") + ref + "\"";
    if (auto named = resolve_image_pool_ref(ref, stored_pool)) resolved.insert(*named);
  }
  naming += "]}}]";
  auto stored = index_project_images(naming, "{}", std::string(text));
  fuzz::check(stored && stored->stored_pool_text.empty(), "the stored pool text is made again");
  fuzz::check(stored->refs == resolved, "the stored pool text gives another pool");
  return 0;
}
