// The node-list walks of a project save against the tree walk they stand in for: simdjson's
// reader over the text in place and nlohmann's event stream each give exactly the references
// that parsing the text and walking the tree gives, or say that they cannot (a repeated member
// name), and a text neither reads gives no references. The pool that "__img_ref__:<n>" resolves
// against is fixed; the dictionary holds its references and the members images lie in.
#include <cstdint>
#include <cstring>
#include <string>

#include "commands/project_state/image_refs.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora::project_state;

const char* outcome_name(NodeListOutcome outcome) {
  switch (outcome) {
    case NodeListOutcome::Done:
      return "done";
    case NodeListOutcome::Unparsed:
      return "unparsed";
    case NodeListOutcome::NeedsTree:
      return "needs the tree";
  }
  return "?";
}

// A walk's answer against the tree's references.
void check_walk(const char* walk, NodeListOutcome outcome, const ImageRefSet& found,
                const ImageRefSet& tree, bool tree_parsed) {
  using velmora::fuzz::check;
  const std::string name = std::string(walk) + " (" + outcome_name(outcome) + ")";
  switch (outcome) {
    case NodeListOutcome::Done:
      check(tree_parsed || found.empty(), "a walk finds references in a text that does not parse",
            name);
      check(found == tree, "a walk finds other references than the tree", name);
      break;
    case NodeListOutcome::Unparsed:
      check(found.empty(), "a walk that did not parse the text added references", name);
      check(tree.empty(), "a walk gives up on a text whose tree holds references", name);
      break;
    case NodeListOutcome::NeedsTree:
      check(found.empty(), "a walk that sends the caller to the tree added references", name);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static const ImagePool pool = {"/pool/zero.png", "/pool/one.png", " "};
  const std::string_view text = fuzz::as_text(data, size);

  ImageRefSet tree;
  auto nodes = parse_json(text);
  if (nodes) collect_project_image_refs(*nodes, pool, tree);

  ImageRefSet events;
  check_walk("the event walk", walk_node_list_events(text, pool, events), events, tree,
             nodes.has_value());

  // The text in a buffer with the spare bytes the vectorised reader needs past it.
  std::string padded(text);
  padded.reserve(text.size() + kNodeListPadding);
  ImageRefSet fast;
  auto fast_outcome = walk_node_list_fast(std::string_view(padded.data(), text.size()),
                                          padded.capacity(), pool, fast);
  if (fast_outcome) check_walk("the simdjson walk", *fast_outcome, fast, tree, nodes.has_value());

  // Without the padding the vectorised reader is never used.
  ImageRefSet unpadded;
  fuzz::check(!walk_node_list_fast(text, text.size(), pool, unpadded) && unpadded.empty(),
              "the simdjson walk read a text without its padding");

  // The entry the save uses ends with the tree's references whatever the walks answered.
  ImageRefSet saved;
  collect_node_list_image_refs(padded, pool, saved);
  fuzz::check(saved == tree,
              "the save records other references than the tree");
  return 0;
}
