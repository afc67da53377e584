// The reading of a project's texts against the walks over their parsed values it stands in for:
// the input read as nodesJson, as historyJson and as imagePoolJson gives the references and roles
// that parsing it and walking the value gives, its rewrite gives the rewritten value written
// compact with sorted members, and its top-level facts (type, elements, the watched members) are
// the value's. A text that does not parse gives nothing, and is rewritten as the empty list or
// object. The rewrites map the texts the dictionary holds, and any "bundle://" text becomes a
// missing reference.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "commands/portability/media_walk.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora;
using Type = JsonTextFacts::Type;

const ReferenceRewriteMap kRewrites = {{"a.png", "bundle://assets/aa.png"},
                                       {"/home/u/b.mp4", "C:\\media\\\"b\".mp4\n"},
                                       {"\u00e9.png", ""}};

Type type_of(const Json& value) {
  if (value.is_null()) return Type::Null;
  if (value.is_boolean()) return Type::Boolean;
  if (value.is_number()) return Type::Number;
  if (value.is_string()) return Type::String;
  return value.is_array() ? Type::Array : Type::Object;
}

ProjectRecord record_of(std::string nodes, std::string history, std::optional<std::string> pool) {
  return {"p", "n", 1, 1, 0, std::move(nodes), "[]", "{}", std::move(history), std::move(pool)};
}

// The facts the reading tells, against the parsed value.
void check_facts(std::string_view text, const std::optional<Json>& parsed) {
  static constexpr std::string_view kWatch[] = {"x", "zoom", "past", "imageUrl"};
  ProjectTextReader reader(false, 1 << 30);
  auto facts = reader.read(text, ProjectText::Plain, kWatch);
  fuzz::check(facts.has_value(), "a plain reading fails");
  if (!parsed) {
    fuzz::check(facts->type == Type::Invalid, "a text that does not parse has a type");
    return;
  }
  fuzz::check(facts->type == type_of(*parsed), "the reading tells another type");
  if (parsed->is_array()) {
    fuzz::check(facts->elements == parsed->size(), "the reading counts other elements");
    bool strings =
        std::all_of(parsed->begin(), parsed->end(), [](const Json& e) { return e.is_string(); });
    fuzz::check(facts->only_strings == strings, "the reading tells otherwise of strings");
  }
  if (!parsed->is_object()) return;
  for (std::string_view name : kWatch) {
    auto member = parsed->find(std::string(name));
    auto told = facts->members.find(name);
    fuzz::check((member != parsed->end()) == (told != facts->members.end()),
                "the reading tells another set of members", name);
    if (member == parsed->end()) continue;
    fuzz::check(told->second.type == type_of(*member), "a member has another type", name);
    if (member->is_number())
      fuzz::check(told->second.number == member->get<double>() ||
                      (std::isnan(told->second.number) && std::isnan(member->get<double>())),
                  "a member has another number", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const std::optional<Json> parsed = parse_json(text);
  check_facts(text, parsed);

  // As nodesJson, historyJson and imagePoolJson.
  MediaReferenceIndex tree;
  if (parsed) {
    collect_media_references(*parsed, "nodes", tree);
    collect_media_references(*parsed, "history", tree);
    if (parsed->is_array())
      for (std::size_t i = 0; i < parsed->size(); ++i)
        if ((*parsed)[i].is_string())
          add_media_reference(tree, (*parsed)[i].get<std::string>(),
                              "imagePool[" + std::to_string(i) + "]");
  }
  auto read = collect_project_media_references(record_of(text, text, text));
  fuzz::check(read.has_value(), "a small text's references pass the memory limit");
  fuzz::check(*read == tree, "the reading gives other references than the walk");

  auto rewritten = rewrite_project_media_references(record_of(text, text, text), kRewrites);
  fuzz::check(rewritten.has_value(), "a rewrite without a bound fails");
  std::string nodes = "[]", history = "{}", pool = "[]";
  if (parsed) {
    Json as_nodes = *parsed, as_history = *parsed, as_pool = *parsed;
    rewrite_media_references(as_nodes, kRewrites, "nodes");
    rewrite_media_references(as_history, kRewrites, "history");
    // A pool text is rewritten as a media member's text is.
    if (as_pool.is_array())
      for (auto& element : as_pool) {
        if (!element.is_string()) continue;
        Json holder = {{"imageUrl", element}};
        rewrite_media_references(holder, kRewrites, "");
        element = holder["imageUrl"];
      }
    nodes = dump_json(sort_keys(as_nodes));
    history = dump_json(sort_keys(as_history));
    pool = dump_json(sort_keys(as_pool));
  }
  fuzz::check(rewritten->nodes_json == nodes, "the nodes are rewritten otherwise", nodes);
  fuzz::check(rewritten->history_json == history, "the history is rewritten otherwise", history);
  fuzz::check(rewritten->image_pool_json == pool, "the pool is rewritten otherwise", pool);
  // A bound the written texts pass fails the rewrite.
  const std::size_t written = nodes.size() + history.size() + pool.size();
  fuzz::check(
      !rewrite_project_media_references(record_of(text, text, text), kRewrites, written - 1),
      "a rewrite passes its bound");
  return 0;
}
