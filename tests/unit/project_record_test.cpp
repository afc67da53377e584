// Reading and writing project records.
#include <gtest/gtest.h>

#include "util/json.hpp"
#include "commands/project_state/project_record.hpp"

namespace velmora {
namespace {

// Adjacent raw literals that the compiler joins into one object with all ten members,
// imagePoolJson given as a string. It is the one accepted row in the table of refusals below.
constexpr const char* kFull =
    R"({"id":"p","name":"n","createdAt":1,"updatedAt":2,"nodeCount":3,"nodesJson":"[]",)"
    R"("edgesJson":"[]","viewportJson":"{}","historyJson":"{}","imagePoolJson":"[]"})";

// Folds both outcomes into one string, "ok" for an accepted record and the reader's message
// otherwise, so that accepted and refused inputs fit the same table. The text is parsed as JSON
// first, so the cases vary the shape of the value and not its syntax.
std::string read_error(const std::string& json) {
  auto record = parse_project_record(Json::parse(json));
  return record ? std::string("ok") : record.error();
}

// Some inputs break two rules at once and so fix which one is reported. The object without both
// name and nodesJson reports name, and the eleven-element array with 1.5 as createdAt reports the
// float, so elements are read before surplus ones are refused. 9223372036854775808 is one above
// the largest 64-bit signed integer, hence "invalid value" and not "invalid type". An object may
// leave out imagePoolJson, while an array of nine elements is too short.
TEST(ProjectRecord, ReaderRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {kFull, "ok"},
      {"5", "invalid type: integer `5`, expected struct ProjectRecord"},
      {"\"p\"", "invalid type: string \"p\", expected struct ProjectRecord"},
      {R"({"id":"p","createdAt":1,"updatedAt":2,"nodeCount":3,"edgesJson":"[]",)"
       R"("viewportJson":"{}","historyJson":"{}"})",
       "missing field `name`"},
      {R"({"id":"p","name":"n","createdAt":12.5,"updatedAt":2,"nodeCount":3,"nodesJson":"[]",)"
       R"("edgesJson":"[]","viewportJson":"{}","historyJson":"{}"})",
       "invalid type: floating point `12.5`, expected i64"},
      {R"({"id":"p","name":"n","createdAt":9223372036854775808,"updatedAt":2,"nodeCount":3,)"
       R"("nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"p","name":null,"createdAt":1,"updatedAt":2,"nodeCount":3,"nodesJson":"[]",)"
       R"("edgesJson":"[]","viewportJson":"{}","historyJson":"{}"})",
       "invalid type: null, expected a string"},
      {R"({"id":"p","name":"n","createdAt":1,"updatedAt":2,"nodeCount":3,"nodesJson":[],)"
       R"("edgesJson":"[]","viewportJson":"{}","historyJson":"{}"})",
       "invalid type: sequence, expected a string"},
      {R"({"id":"p","name":"n","createdAt":1,"updatedAt":2,"nodeCount":3,"nodesJson":"[]",)"
       R"("edgesJson":"[]","viewportJson":"{}","historyJson":"{}","imagePoolJson":[]})",
       "invalid type: sequence, expected a string"},
      {R"(["p","n",1,2,3,"[]","[]","{}","{}"])",
       "invalid length 9, expected struct ProjectRecord with 10 elements"},
      {R"(["p","n",1,2,3,"[]","[]","{}","{}",null,"extra"])",
       "invalid length 11, expected fewer elements in array"},
      {R"(["p","n",1.5,2,3,"[]","[]","{}","{}",null,"extra"])",
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(read_error(json), error) << json;
}

TEST(ProjectRecord, ReaderAcceptedForms) {
  // Extra members are ignored, a repeated key keeps its last value, negative counts are accepted.
  auto object = parse_project_record(Json::parse(
      R"({"version":9,"id":"p","name":"first","name":"second","createdAt":12,"updatedAt":-2,)"
      R"("nodeCount":-3,"nodesJson":"[]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}"})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->name, "second");
  EXPECT_EQ(object->node_count, -3);
  // The input has no imagePoolJson, which gives an empty optional where a missing name would be a
  // refusal.
  EXPECT_FALSE(object->image_pool_json);

  // An explicit null reads the same as the absent member above.
  auto with_null = parse_project_record(Json::parse(
      R"({"id":"p","name":"n","createdAt":1,"updatedAt":2,"nodeCount":3,"nodesJson":"[]",)"
      R"("edgesJson":"[]","viewportJson":"{}","historyJson":"{}","imagePoolJson":null})"));
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->image_pool_json);
  EXPECT_EQ(project_record_json(*with_null)["imagePoolJson"], Json(nullptr));

  // In the array form the position alone decides the member. The five documents have different
  // contents, so two swapped fields would show: the eighth element, {3}, must land in the
  // viewport.
  auto positional =
      parse_project_record(Json::parse(R"(["p","n",1,2,3,"[1]","[2]","{3}","{4}","[5]"])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->viewport_json, "{3}");
  EXPECT_EQ(positional->image_pool_json, std::optional<std::string>("[5]"));
}

TEST(ProjectRecord, WritersKeepTheirMemberOrder) {
  auto record = parse_project_record(Json::parse(
      R"({"id":"p","name":"Storyboard 日本 ✓","createdAt":-1,"updatedAt":2,"nodeCount":3,)"
      R"("nodesJson":"[{\"a\":\"\\\"\"}]","edgesJson":"[]","viewportJson":"{}","historyJson":"{}"})"));
  ASSERT_TRUE(record);
  EXPECT_EQ(serialize_project_record(*record),
            R"({"id":"p","name":"Storyboard 日本 ✓","createdAt":-1,"updatedAt":2,"nodeCount":3,)"
            R"("nodesJson":"[{\"a\":\"\\\"\"}]","edgesJson":"[]","viewportJson":"{}",)"
            R"("historyJson":"{}","imagePoolJson":null})");

  // Collected in iteration order and compared as a vector, so the order counts and not just the
  // set of keys.
  std::vector<std::string> keys;
  Json value = project_record_to_value(*record);
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "edgesJson", "historyJson", "id",
                                            "imagePoolJson", "name", "nodeCount", "nodesJson",
                                            "updatedAt", "viewportJson"}));

  // A summary carries the first five members and none of the documents.
  ProjectSummary summary{"p", "n", 1, 2, 3};
  EXPECT_EQ(dump_json(project_summary_json(summary)),
            R"({"id":"p","name":"n","createdAt":1,"updatedAt":2,"nodeCount":3})");
}

}  // namespace
}  // namespace velmora
