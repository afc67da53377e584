/*
 * Converts a project between its JSON form, its C++ struct and a row of a SQLite query. A single
 * field table drives both the reading and the writing of a full record, while a summary is written
 * key by key. The two row readers share one helper for the first five columns and fetch everything
 * by position, so the caller's SELECT list must keep the order they expect. They read the
 * statement's current row and never step it.
 */
#include "commands/project_state/project_record.hpp"

#include "util/record_table.hpp"
#include "util/sqlite.hpp"

namespace velmora {
namespace {

using Record = ProjectRecord;
// Reading and writing both go through this table, so changing a key here changes the accepted and
// the produced JSON together. The four required `...Json` members and the pool are carried as
// texts; their content is not parsed here.
constexpr record::Table kRecord{
    "ProjectRecord",
    // A longer array is read as far as the record goes and then refused for what is left over.
    record::Rules{.longer_array = record::LongerArray::RefusedAfterMembers},
    record::required("id", &Record::id),
    record::required("name", &Record::name),
    record::required("createdAt", &Record::created_at),
    record::required("updatedAt", &Record::updated_at),
    record::required("nodeCount", &Record::node_count),
    record::required("nodesJson", &Record::nodes_json),
    record::required("edgesJson", &Record::edges_json),
    record::required("viewportJson", &Record::viewport_json),
    record::required("historyJson", &Record::history_json),
    record::optional("imagePoolJson", &Record::image_pool_json),
};

}  // namespace

std::expected<ProjectRecord, std::string> ProjectRecord::read(const Json& value) {
  return kRecord.read(value);
}

std::expected<ProjectRecord, std::string> parse_project_record(const Json& value) {
  return ProjectRecord::read(value);
}

Json project_record_json(const ProjectRecord& r) {
  return kRecord.write(r);
}

std::string serialize_project_record(const ProjectRecord& record) {
  return dump_json(project_record_json(record));
}

// Differs from serialize_project_record in key order as well as in type: sorted, `createdAt` comes
// before `id`.
Json project_record_to_value(const ProjectRecord& record) {
  return sort_keys(project_record_json(record));
}

Json project_summary_json(const ProjectSummary& s) {
  return Json{{"id", s.id},
              {"name", s.name},
              {"createdAt", s.created_at},
              {"updatedAt", s.updated_at},
              {"nodeCount", s.node_count}};
}

namespace {

// Reads the five columns a record and a summary share.
template <class T>
sqlite::Result<void> read_summary_columns(const sqlite::Statement& row, T& out) {
  auto id = row.column_text(0);
  if (!id) return std::unexpected(id.error());
  auto name = row.column_text(1);
  if (!name) return std::unexpected(name.error());
  auto created_at = row.column_int64(2);
  if (!created_at) return std::unexpected(created_at.error());
  auto updated_at = row.column_int64(3);
  if (!updated_at) return std::unexpected(updated_at.error());
  auto node_count = row.column_int64(4);
  if (!node_count) return std::unexpected(node_count.error());
  // Assigned only after all five reads succeeded, so a failure leaves `out` as the caller passed
  // it.
  out.id = std::move(*id);
  out.name = std::move(*name);
  out.created_at = *created_at;
  out.updated_at = *updated_at;
  out.node_count = *node_count;
  return {};
}

}  // namespace

std::expected<ProjectSummary, std::string> read_project_summary_row(const sqlite::Statement& row) {
  ProjectSummary summary;
  if (auto read = read_summary_columns(row, summary); !read) return std::unexpected(read.error());
  return summary;
}

std::expected<ProjectRecord, std::string> read_project_row(const sqlite::Statement& row) {
  ProjectRecord record;
  if (auto read = read_summary_columns(row, record); !read) return std::unexpected(read.error());
  // The order must match columns 5 to 8 of the query: with i = 2, column 7 goes into
  // viewport_json.
  std::string* texts[] = {&record.nodes_json, &record.edges_json, &record.viewport_json,
                          &record.history_json};
  for (int i = 0; i < 4; ++i) {
    auto text = row.column_text(5 + i);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  // The pool is the one optional member in kRecord too, hence the separate reader.
  auto pool = row.column_optional_text(9);
  if (!pool) return std::unexpected(pool.error());
  record.image_pool_json = std::move(*pool);
  return record;
}

}  // namespace velmora
