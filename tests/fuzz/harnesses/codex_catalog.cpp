// The model catalog that `codex debug models` prints, as a Codex session takes it: the input is
// the printed text, read as JSON, with every model's own tool choices taken back, then written as
// the app-server will read it.
//
// A catalog of model objects is always taken, and nothing else is. A taken catalog keeps every
// model and every member but the tool choices, each model then offers no tools of its own and no
// tool search (however often the printed model names them), and its written text reads back as
// the same catalog.
#include <cstdint>
#include <string>

#include "commands/external_agent/codex/arguments.hpp"
#include "support/fuzz_support.hpp"

namespace {

using namespace velmora;

constexpr const char* kToolChoices[] = {"tool_mode", "multi_agent_version",
                                        "apply_patch_tool_type"};

bool is_catalog(const Json& value) {
  if (!value.is_object() || !value.contains("models")) return false;
  const Json& models = value.at("models");
  if (!models.is_array() || models.empty()) return false;
  for (const auto& model : models)
    if (!model.is_object()) return false;
  return true;
}

// The JSON reader keeps a repeated member name twice: each entry counts.
std::size_t entries_named(const Json& object, std::string_view name) {
  std::size_t count = 0;
  for (auto it = object.begin(); it != object.end(); ++it) count += it.key() == name;
  return count;
}

// The model as it was, without what the catalog takes back or sets.
Json without_tool_members(Json model) {
  for (const char* name : kToolChoices)
    while (model.erase(name) > 0) {
    }
  for (const char* name : {"experimental_supported_tools", "supports_search_tool"})
    while (model.erase(name) > 0) {
    }
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto printed = parse_json(fuzz::as_text(data, size));
  if (!printed) return 0;
  auto catalog = agent::canvas_model_catalog(*printed);
  fuzz::check(catalog.has_value() == is_catalog(*printed),
              catalog ? "something other than a catalog was taken" : "a catalog was not taken");
  if (!catalog) return 0;

  Json others = *catalog, printed_others = *printed;
  others.erase("models");
  printed_others.erase("models");
  fuzz::check(others == printed_others, "a member beside the models changed");
  const Json& models = catalog->at("models");
  const Json& printed_models = printed->at("models");
  fuzz::check(models.size() == printed_models.size(), "the catalog lost or gained a model");
  for (std::size_t i = 0; i < models.size(); ++i) {
    const Json& model = models[i];
    for (const char* name : kToolChoices)
      fuzz::check(entries_named(model, name) == 0, "a model keeps its own tool choice", name);
    fuzz::check(entries_named(model, "experimental_supported_tools") == 1 &&
                    model.at("experimental_supported_tools") == Json::array(),
                "a model offers tools of its own");
    fuzz::check(entries_named(model, "supports_search_tool") == 1 &&
                    model.at("supports_search_tool") == false,
                "a model offers the tool search");
    fuzz::check(without_tool_members(model) == without_tool_members(printed_models[i]),
                "another member of a model changed");
  }
  // Read back, a repeated member's second entry moves to its object's end: order aside.
  auto written = parse_json(dump_json(*catalog));
  fuzz::check(written && sort_keys(*written) == sort_keys(*catalog),
              "the written catalog does not read back");
  return 0;
}
