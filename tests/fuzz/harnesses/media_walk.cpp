// The reading of a project's texts against the walks over their parsed values it stands in for:
// the input read as nodesJson, as historyJson and as imagePoolJson gives the references and roles
// that parsing it and walking the value gives, its rewrite gives the rewritten value written
// compact with sorted members, and its top-level facts (type, elements, the watched members) are
// the value's. A text that does not parse gives nothing, and is rewritten as the empty list or
// object. The rewrites map the texts the dictionary holds, and any "bundle://" text becomes a
// missing reference. The input as each text of a record is checked for a bundle as the parsed
// value is: the same refusal, or none. The texts are read at any depth: the values are built to
// kTreeDepth levels, as deep as the recursive walks over them may go, and a text nested deeper is
// only read, rewritten and checked without its value to compare with. An input may ask for one of
// its values nested hundreds of levels deep (support/deep_nest.hpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "commands/portability/bundle_inspect.hpp"
#include "commands/project_state/media_walk.hpp"
#include "support/deep_nest.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"
#include "util/json_events.hpp"

namespace {

using namespace velmora;
using Type = JsonTextFacts::Type;

constexpr int kTreeDepth = 2'000;

// The value of a text, and whether it nests too deeply to be built.
struct Parsed {
  std::optional<Json> value;
  bool too_deep = false;
};
// Passes over every event.
struct AnyEvent final : json_events::Sink {
  bool begin(bool) override { return true; }
  bool end(bool) override { return true; }
  bool wants_key() override { return false; }
  bool wants_string() override { return false; }
  bool key(std::string_view) override { return true; }
  bool string(std::string_view) override { return true; }
};

// A text refused for its depth may still fail further on: it is too deep only when the whole of
// it is acceptable at any depth, and otherwise it does not parse.
Parsed parse_deep(std::string_view text) {
  auto parsed = parse_json_text(text, {.max_depth = kTreeDepth});
  if (parsed) return {std::move(*parsed), false};
  if (parsed.error().fault != JsonParseFault::TooDeep) return {};
  AnyEvent events;
  return {std::nullopt,
          json_events::read(text, events, {.max_depth = std::numeric_limits<int>::max()}) ==
              json_events::Outcome::Done};
}
std::optional<Json> parse_tree(std::string_view text) {
  return parse_deep(text).value;
}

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

// The check of a record's texts, from their parsed values.
std::string expected_check(const ProjectRecord& r) {
  auto finite = [](const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() && std::isfinite(it->get<double>());
  };
  if (r.image_pool_json) {
    auto pool = parse_tree(*r.image_pool_json);
    if (!pool) return "invalid-project:imagePoolJson is invalid";
    if (!pool->is_array() ||
        !std::all_of(pool->begin(), pool->end(), [](const Json& e) { return e.is_string(); }))
      return "invalid-project:imagePoolJson must be a string array";
  }
  auto nodes = parse_tree(r.nodes_json);
  if (!nodes) return "invalid-project:nodesJson is not valid JSON";
  if (!nodes->is_array()) return "invalid-project:nodesJson must be an array";
  if (nodes->size() != static_cast<std::uint64_t>(r.node_count))
    return "summary-mismatch:project node count does not match nodesJson";
  auto edges = parse_tree(r.edges_json);
  if (!edges) return "invalid-project:edgesJson is not valid JSON";
  if (!edges->is_array()) return "invalid-project:edgesJson must be an array";
  auto viewport = parse_tree(r.viewport_json);
  if (!viewport) return "invalid-project:viewportJson is not valid JSON";
  if (!viewport->is_object()) return "invalid-project:viewportJson must be an object";
  if (!finite(*viewport, "x") || !finite(*viewport, "y") || !finite(*viewport, "zoom") ||
      !((*viewport)["zoom"].get<double>() > 0))
    return "invalid-project:viewportJson is invalid";
  auto history = parse_tree(r.history_json);
  if (!history) return "invalid-project:historyJson is not valid JSON";
  if (!history->is_object()) return "invalid-project:historyJson must be an object";
  if (auto it = history->find("past"); it != history->end() && !it->is_array())
    return "invalid-project:historyJson.past must be an array";
  if (auto it = history->find("future"); it != history->end() && !it->is_array())
    return "invalid-project:historyJson.future must be an array";
  return "";
}

void check_record(const ProjectRecord& r) {
  auto checked = check_bundle_record(r, true);
  const std::string told = checked ? "" : checked.error();
  fuzz::check(told == expected_check(r), "the record is checked otherwise", told);
}

// The input as each text of an otherwise valid record.
void check_records(const std::string& text, const std::optional<Json>& parsed) {
  const std::int64_t count = parsed && parsed->is_array() ? parsed->size() : 0;
  ProjectRecord base{"p", "n", 1, 1, 0, "[]", "[]", R"({"x":0,"y":0,"zoom":1})", "{}", {}};
  for (std::int64_t nodes : {count, count + 1}) {
    ProjectRecord r = base;
    r.nodes_json = text;
    r.node_count = nodes;
    check_record(r);
  }
  ProjectRecord r = base;
  r.edges_json = text;
  check_record(r);
  r = base;
  r.viewport_json = text;
  check_record(r);
  r = base;
  r.history_json = text;
  check_record(r);
  r = base;
  r.image_pool_json = text;
  check_record(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::deep_nest_text(fuzz::as_text(data, size));
  const Parsed deep = parse_deep(text);
  if (deep.too_deep) {
    // Nothing to compare with: the reading, the check and the rewrite still take the text.
    fuzz::check(
        ProjectTextReader(false, 1 << 30).read(text, ProjectText::Plain)->type != Type::Invalid,
        "a deep text is not read");
    fuzz::check(collect_project_media_references(record_of(text, text, text)).has_value(),
                "a deep text's references pass the memory limit");
    fuzz::check(
        rewrite_project_media_references(record_of(text, text, text), kRewrites).has_value(),
        "a deep text's rewrite fails");
    return 0;
  }
  const std::optional<Json>& parsed = deep.value;
  check_facts(text, parsed);
  check_records(text, parsed);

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
