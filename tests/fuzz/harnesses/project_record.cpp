// A project record as the page sends it (the argument of upsert_project_record,
// parse_project_record) and as a bundle's project file holds it (project_record_from_value): the
// input is a JSON text, parsed as the command surface parses a body.
//
// A record read is written back as get_project_record answers it (project_record_json, and its
// compact text) and as an export writes it into a project file, and each reads back as the same
// record. The array of ten values reads as the object of the same values under the members'
// names does, when either reads. The bundle's reading is the page's for an object and refuses any
// other value. Every refusal is in the record reader's words.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "commands/portability/bundle_records.hpp"
#include "commands/project_state/project_record.hpp"
#include "support/fuzz_support.hpp"
#include "util/json.hpp"

namespace {

using namespace velmora;

constexpr std::string_view kMembers[] = {
    "id",        "name",         "createdAt",   "updatedAt",    "nodeCount",
    "nodesJson", "edgesJson",    "viewportJson", "historyJson", "imagePoolJson",
};

auto fields(const ProjectRecord& r) {
  return std::tie(r.id, r.name, r.created_at, r.updated_at, r.node_count, r.nodes_json,
                  r.edges_json, r.viewport_json, r.history_json, r.image_pool_json);
}
bool same(const ProjectRecord& a, const ProjectRecord& b) {
  return fields(a) == fields(b);
}

void check_refusal(const std::string& message) {
  for (std::string_view words :
       {"invalid type: ", "invalid value: ", "invalid length ", "missing field `", "duplicate field `"})
    if (message.starts_with(words)) return;
  fuzz::fail("a refusal not in the record reader's words", message);
}

void check_written(const ProjectRecord& record) {
  const Json written = project_record_json(record);
  auto again = parse_project_record(written);
  fuzz::check(again && same(*again, record), "a record written back reads as another",
              dump_json(written));
  auto text = parse_json_text(serialize_project_record(record));
  fuzz::check(text.has_value(), "a record's text does not parse");
  again = parse_project_record(*text);
  fuzz::check(again && same(*again, record), "a record's text reads as another record");

  auto file = parse_json_text(write_project_file_text(record));
  fuzz::check(file && file->is_object() && file->contains("record"),
              "a project file without its record");
  again = project_record_from_value(file->at("record"));
  fuzz::check(again && same(*again, record), "a project file's record reads as another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = parse_json_text(fuzz::as_text(data, size));
  if (!value) return 0;
  const auto record = parse_project_record(*value);
  if (record)
    check_written(*record);
  else
    check_refusal(record.error());

  const auto in_bundle = project_record_from_value(*value);
  if (value->is_object()) {
    fuzz::check(in_bundle.has_value() == record.has_value() &&
                    (!record || same(*in_bundle, *record)) &&
                    (record || in_bundle.error() == record.error()),
                "a bundle reads a record otherwise than the page");
  } else {
    fuzz::check(!in_bundle, "a bundle reads a record from what is no object");
    check_refusal(in_bundle.error());
  }

  if (value->is_array() && value->size() == std::size(kMembers)) {
    Json object = Json::object();
    for (std::size_t i = 0; i < std::size(kMembers); ++i)
      object[std::string(kMembers[i])] = (*value)[i];
    const auto by_name = parse_project_record(object);
    if (by_name.has_value() != record.has_value())
      fuzz::fail("the array of a record's values reads otherwise than the object",
                 record ? by_name.error() : record.error());
    fuzz::check(!record || same(*by_name, *record),
                "the array of a record's values reads as another record than the object");
  }
  return 0;
}
