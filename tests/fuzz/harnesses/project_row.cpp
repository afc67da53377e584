// A stored project's row, as the project list reads its summary (read_project_summary_row) and
// as get_project_record reads the whole record (read_project_row): the input gives the value of
// each column, in the order the queries select them (id, name, created_at, updated_at,
// node_count, nodes_json, edges_json, viewport_json, history_json, image_pool_json), each after
// "\n%%\n" and written as support/sql_values.hpp reads it; a column the input does not reach takes
// the value of a plain row. The row is selected from an in-memory database as the values stand,
// of whatever type the input gives: a table without STRICT, which an older build or another
// program may have written, holds any type in any column.
//
// A row whose columns hold texts and integers where the record has them (and NULL for the pool)
// is read, with every text and number as stored; any other row is refused, naming the first
// column in that order that holds another type. What is read answers the page as the commands
// answer it, and reads back from their replies: the summary's members, and the record through
// the page's own reading of a record (the texts of a row that are not UTF-8 as the reply replaces
// them).
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/project_state/project_record.hpp"
#include "support/fuzz_support.hpp"
#include "support/sql_values.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velmora;
using fuzz::SqlValue;

struct Column {
  const char* name;
  char tag;                      // the type the record takes: T a text, I an integer
  bool nullable = false;         // NULL is read as no value
  const char* plain = nullptr;   // the value of a plain row, as the input writes it
};

constexpr Column kColumns[] = {
    {"id", 'T', false, "Tp-1"},
    {"name", 'T', false, "TPoster"},
    {"created_at", 'I', false, "I1700000000000"},
    {"updated_at", 'I', false, "I1700000000500"},
    {"node_count", 'I', false, "I0"},
    {"nodes_json", 'T', false, "T[]"},
    {"edges_json", 'T', false, "T[]"},
    {"viewport_json", 'T', false, "T{\"x\":0,\"y\":0,\"zoom\":1}"},
    {"history_json", 'T', false, "T{}"},
    {"image_pool_json", 'T', true, "T[]"},
};
constexpr std::size_t kSummaryColumns = 5;

// The first of the first `count` columns whose value the record does not take, or -1.
int first_wrong(const std::vector<SqlValue>& values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (values[i].tag != kColumns[i].tag && !(kColumns[i].nullable && values[i].tag == 'N'))
      return static_cast<int>(i);
  return -1;
}

void check_refusal(const std::string& message, int column) {
  const std::string names =
      "column " + std::to_string(column) + " (" + kColumns[column].name + ") holds ";
  fuzz::check(message.starts_with(names), "a refusal does not name the first wrong column",
              message);
}

// What a reply holds of a stored text: the text itself when it is UTF-8.
bool as_replied(const std::string& replied, const std::string& stored) {
  return utf8::is_valid(stored) ? replied == stored : utf8::is_valid(replied);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  std::vector<SqlValue> values;
  for (const Column& column : kColumns)
    values.push_back(fuzz::sql_value_of(input.empty() ? std::string_view(column.plain)
                                                      : input.until(fuzz::kPartSeparator)));

  static auto connection = [] {
    auto opened = sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    fuzz::check(opened.has_value(), "no in-memory database");
    return std::move(*opened);
  }();
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < std::size(kColumns); ++i)
    sql += std::string(i ? ", " : "") +
           fuzz::sql_value_expression(values[i], static_cast<int>(i + 1)) + " AS " +
           kColumns[i].name;
  auto row = connection.prepare(sql);
  fuzz::check(row.has_value(), "the row's query does not prepare", row ? "" : row.error());
  for (std::size_t i = 0; i < std::size(kColumns); ++i)
    fuzz::bind_sql_value(*row, static_cast<int>(i + 1), values[i]);
  fuzz::check(row->step().value_or(false), "the row's query gives no row");

  const auto summary = read_project_summary_row(*row);
  const int summary_wrong = first_wrong(values, kSummaryColumns);
  fuzz::check(summary.has_value() == (summary_wrong < 0), "a summary is read otherwise",
              summary ? "" : summary.error());
  if (!summary) {
    check_refusal(summary.error(), summary_wrong);
  } else {
    fuzz::check(summary->id == values[0].bytes && summary->name == values[1].bytes &&
                    summary->created_at == values[2].integer &&
                    summary->updated_at == values[3].integer &&
                    summary->node_count == values[4].integer,
                "a summary holds another value than its row");
    auto reply = parse_json_text(dump_json(project_summary_json(*summary)));
    fuzz::check(reply && reply->is_object() && reply->size() == 5, "a summary's reply of another form");
    fuzz::check(as_replied(reply->value("id", ""), summary->id) &&
                    as_replied(reply->value("name", ""), summary->name) &&
                    reply->value("createdAt", std::int64_t{-1}) == summary->created_at &&
                    reply->value("updatedAt", std::int64_t{-1}) == summary->updated_at &&
                    reply->value("nodeCount", std::int64_t{-1}) == summary->node_count,
                "a summary's reply holds another value", dump_json(*reply));
  }

  const auto record = read_project_row(*row);
  const int record_wrong = first_wrong(values, std::size(kColumns));
  fuzz::check(record.has_value() == (record_wrong < 0), "a record is read otherwise",
              record ? "" : record.error());
  if (!record) {
    check_refusal(record.error(), record_wrong);
    return 0;
  }
  const std::string* texts[] = {&record->nodes_json, &record->edges_json, &record->viewport_json,
                                &record->history_json};
  for (std::size_t i = 0; i < 4; ++i)
    fuzz::check(*texts[i] == values[5 + i].bytes, "a record's text is another than its row's",
                kColumns[5 + i].name);
  fuzz::check(values[9].tag == 'N' ? !record->image_pool_json
                                   : record->image_pool_json == values[9].bytes,
              "a record's pool is another than its row's");

  // get_project_record's reply, sent back by the page as upsert_project_record's argument.
  auto reply = parse_json_text(dump_json(project_record_json(*record)));
  fuzz::check(reply.has_value(), "a record's reply does not parse");
  auto again = parse_project_record(*reply);
  fuzz::check(again.has_value(), "a record's reply does not read back", again ? "" : again.error());
  fuzz::check(as_replied(again->id, record->id) && as_replied(again->name, record->name) &&
                  again->created_at == record->created_at &&
                  again->updated_at == record->updated_at &&
                  again->node_count == record->node_count &&
                  as_replied(again->nodes_json, record->nodes_json) &&
                  as_replied(again->edges_json, record->edges_json) &&
                  as_replied(again->viewport_json, record->viewport_json) &&
                  as_replied(again->history_json, record->history_json) &&
                  again->image_pool_json.has_value() == record->image_pool_json.has_value() &&
                  (!record->image_pool_json ||
                   as_replied(*again->image_pool_json, *record->image_pool_json)),
              "a record's reply reads back as another record", dump_json(*reply));
  return 0;
}
