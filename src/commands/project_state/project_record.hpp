#pragma once
// A stored project as it crosses the command surface and travels in project bundles, and the
// short form the project list returns.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/json_fwd.hpp"

namespace velmora {

namespace sqlite {
class Statement;
}

struct ProjectRecord {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch
  std::int64_t updated_at = 0;
  std::int64_t node_count = 0;
  // JSON documents carried as texts and stored as received.
  std::string nodes_json;
  std::string edges_json;
  std::string viewport_json;
  std::string history_json;
  std::optional<std::string> image_pool_json;

  // An object by member name or an array of the ten members in declared order.
  static std::expected<ProjectRecord, std::string> read(const Json& value);
};

struct ProjectSummary {
  std::string id;
  std::string name;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t node_count = 0;
};

std::expected<ProjectRecord, std::string> parse_project_record(const Json& value);

// The record's members in declared order; an absent imagePoolJson is null.
Json project_record_json(const ProjectRecord& record);
// Compact text of project_record_json.
std::string serialize_project_record(const ProjectRecord& record);
// The record as a free-form value, members in byte order of their keys (as bundles write it).
Json project_record_to_value(const ProjectRecord& record);

Json project_summary_json(const ProjectSummary& summary);

// The current row of a statement selecting id, name, created_at, updated_at, node_count,
// nodes_json, edges_json, viewport_json, history_json, image_pool_json (in that order).
std::expected<ProjectRecord, std::string> read_project_row(const sqlite::Statement& row);
// The current row of a statement selecting id, name, created_at, updated_at, node_count.
std::expected<ProjectSummary, std::string> read_project_summary_row(const sqlite::Statement& row);

}  // namespace velmora
