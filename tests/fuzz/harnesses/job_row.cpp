// A stored generation job row, as the job commands read it back: the input gives the value of
// each column of ai_generation_jobs, the row is inserted into a database whose table the job
// store made, and load_generation_job_record reads it by its id. Rows that older builds or other
// programs wrote may hold any value SQLite keeps, so the values bypass the sanitizers.
//
// The input: one byte (bit 0: the database is first copied to a file of its own, as a file this
// process has not opened, so that the schema step runs over the row, scrubbing it when it has not
// been scrubbed), then one value per column in the table's order, each after "\n%%\n" and
// written as support/sql_values.hpp reads it. A column the input does not reach takes the value
// of a plain row.
//
// A row of the declared types (texts and integers, NULL only where the table allows it) is always
// read back; the record then has its twenty members, all UTF-8, every text and number as stored
// (texts decoded as UTF-8, the counters cut to 32 bits) but the poll descriptor, which passes its
// checks as it stands; a scrubbed row has nothing left to scrub. Any other row is read so or
// refused with a message.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/generation/job_sanitizers.hpp"
#include "commands/generation/job_store.hpp"
#include "commands/generation/poll_descriptor.hpp"
#include "commands/project_state/project_db.hpp"
#include "support/fuzz_support.hpp"
#include "support/sql_values.hpp"
#include "util/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

enum class Kind { Text, Integer, Nullable };

struct Column {
  const char* name;
  Kind kind;  // as declared: TEXT NOT NULL, INTEGER NOT NULL, or either type or NULL
  bool integer = false;
  const char* plain = nullptr;  // the value of a plain row ("N" for NULL), as the input writes it
};

constexpr Column kColumns[] = {
    {"job_id", Kind::Text, false, "Tjob-1"},
    {"provider_id", Kind::Text, false, "Tkie"},
    {"media_type", Kind::Text, false, "Timage"},
    {"model_id", Kind::Nullable, false, "N"},
    {"config_fingerprint", Kind::Nullable, false, "N"},
    {"status", Kind::Text, false, "Trunning"},
    {"phase", Kind::Text, false, "Tpoll"},
    {"resumable", Kind::Integer, true, "I0"},
    {"external_task_id", Kind::Nullable, false, "N"},
    {"external_task_meta_json", Kind::Nullable, false, "N"},
    {"poll_descriptor_json", Kind::Nullable, false, "N"},
    {"result", Kind::Nullable, false, "N"},
    {"result_url", Kind::Nullable, false, "N"},
    {"error", Kind::Nullable, false, "N"},
    {"error_category", Kind::Nullable, false, "N"},
    {"network_route", Kind::Text, false, "Tsystem"},
    {"submit_attempts", Kind::Integer, true, "I1"},
    {"consecutive_network_errors", Kind::Integer, true, "I0"},
    {"last_poll_at", Kind::Nullable, true, "N"},
    {"sensitive_fields_scrubbed", Kind::Integer, true, "I1"},
    {"created_at", Kind::Integer, true, "I1"},
    {"updated_at", Kind::Integer, true, "I2"},
};
constexpr std::size_t kColumnCount = std::size(kColumns);

// The texts the record passes on as stored, by record member and column.
constexpr std::pair<const char*, const char*> kPassedTexts[] = {
    {"job_id", "job_id"},
    {"provider_id", "provider_id"},
    {"media_type", "media_type"},
    {"model_id", "model_id"},
    {"status", "status"},
    {"phase", "phase"},
    {"external_task_id", "external_task_id"},
    {"result", "result"},
    {"result_url", "result_url"},
    {"network_route", "network_route"},
};
// Those the scrub rewrites, passed on as stored where it did not run.
constexpr std::pair<const char*, const char*> kScrubbedTexts[] = {
    {"error", "error"},
    {"error_category", "error_category"},
    {"config_fingerprint", "config_fingerprint"},
};
constexpr std::pair<const char*, const char*> kPassedNumbers[] = {
    {"last_poll_at", "last_poll_at"},
    {"created_at", "created_at"},
    {"updated_at", "updated_at"},
};
constexpr const char* kCounters[] = {"submit_attempts", "consecutive_network_errors"};

using fuzz::SqlValue;

std::size_t index_of(std::string_view name) {
  for (std::size_t i = 0; i < kColumnCount; ++i)
    if (name == kColumns[i].name) return i;
  fuzz::fail("no such column", name);
}

bool insert_row(sqlite::Connection& connection, const std::vector<SqlValue>& values) {
  std::string sql = "INSERT INTO ai_generation_jobs (";
  std::string list;
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    sql += std::string(i ? ", " : "") + kColumns[i].name;
    list += (i ? ", " : "") + fuzz::sql_value_expression(values[i], static_cast<int>(i + 1));
  }
  sql += ") VALUES (" + list + ")";
  auto statement = connection.prepare(sql);
  fuzz::check(statement.has_value(), "the insert does not prepare",
              statement ? "" : statement.error());
  for (std::size_t i = 0; i < kColumnCount; ++i)
    fuzz::bind_sql_value(*statement, static_cast<int>(i + 1), values[i]);
  // A value the table refuses (NULL where it may not be) makes no row.
  return statement->step().has_value();
}

// Whether the stored row is still to be scrubbed, as the schema step judges it.
bool waits_for_scrub(sqlite::Connection& connection) {
  auto query = connection.prepare(
      "SELECT count(*) FROM ai_generation_jobs WHERE sensitive_fields_scrubbed = 0");
  fuzz::check(query && query->step().value_or(false), "the row cannot be counted");
  return query->column_int64(0).value_or(0) > 0;
}

bool declared_types(const std::vector<SqlValue>& values) {
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    const Column& column = kColumns[i];
    const char tag = values[i].tag;
    const char wanted = column.integer ? 'I' : 'T';
    if (tag != wanted && !(column.kind == Kind::Nullable && tag == 'N')) return false;
  }
  return true;
}

void check_record(const Json& record, const std::vector<SqlValue>& values, bool scrubbed) {
  fuzz::check(record.is_object() && record.size() == 20, "a record without its twenty members",
              record.dump(-1, ' ', false, Json::error_handler_t::replace));
  try {
    (void)record.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    fuzz::fail("a record that is not UTF-8", e.what());
  }
  auto same_text = [&](const char* member, const char* column) {
    const SqlValue& value = values[index_of(column)];
    if (value.tag == 'N') {
      fuzz::check(record.at(member).is_null(), "a NULL text read as a value", member);
    } else if (value.tag == 'T') {
      fuzz::check(record.at(member) == utf8::decode_lossy(value.bytes),
                  "a text read back as another", member);
    }
  };
  for (auto [member, column] : kPassedTexts) same_text(member, column);
  if (!scrubbed)
    for (auto [member, column] : kScrubbedTexts) same_text(member, column);
  for (auto [member, column] : kPassedNumbers) {
    const SqlValue& value = values[index_of(column)];
    if (value.tag == 'I')
      fuzz::check(record.at(member) == value.integer, "a number read back as another", member);
  }
  for (const char* counter : kCounters) {
    const SqlValue& value = values[index_of(counter)];
    if (value.tag == 'I')
      fuzz::check(record.at(counter) == static_cast<std::uint32_t>(value.integer),
                  "a counter read back as another", counter);
  }
  if (values[index_of("resumable")].tag == 'I')
    fuzz::check(record.at("resumable") == (values[index_of("resumable")].integer != 0),
                "the resumable flag read back as another");

  const Json& descriptor = record.at("poll_descriptor");
  if (!descriptor.is_null()) {
    auto stored = serialize_poll_descriptor(descriptor);
    fuzz::check(stored && *stored && parse_json(**stored) &&
                    sort_keys(*parse_json(**stored)) == sort_keys(descriptor),
                "a poll descriptor read back that its checks change", descriptor.dump());
  }
  if (scrubbed) {
    auto text = [&](const char* member) -> std::optional<std::string> {
      const Json& value = record.at(member);
      if (value.is_null()) return std::nullopt;
      return value.get<std::string>();
    };
    fuzz::check(redact_job_text(text("error")) == text("error"),
                "a scrubbed error has more to redact", text("error").value_or(""));
    fuzz::check(sanitize_error_category(text("error_category")) == text("error_category"),
                "a scrubbed error category is not one");
    fuzz::check(
        sanitize_config_fingerprint(text("config_fingerprint")) == text("config_fingerprint"),
        "a scrubbed fingerprint is not one");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  const bool copied = input.byte() & 1;
  std::vector<SqlValue> values;
  for (std::size_t i = 0; i < kColumnCount; ++i)
    values.push_back(fuzz::sql_value_of(input.empty() ? std::string_view(kColumns[i].plain)
                                            : input.until(fuzz::kPartSeparator)));

  // Each input has folders of its own: the job store remembers the files whose schema it made.
  static std::uint64_t run = 0;
  // In memory: SQLite syncs a database file as its last connection closes, twice per input.
  const fs::path root = fuzz::memory_folder() / std::to_string(run++);
  AppPaths paths{.app_data = root / "written"};
  bool scrub = false;
  {
    auto connection = open_generation_job_db(paths);
    fuzz::check(connection.has_value(), "a new job database does not open",
                connection ? "" : connection.error());
    if (!insert_row(*connection, values)) {
      std::error_code ec;
      fs::remove_all(root, ec);
      return 0;
    }
    scrub = copied && waits_for_scrub(*connection);
  }
  if (copied) {
    const fs::path other = root / "copied";
    fs::copy(paths.app_data, other, fs::copy_options::recursive);
    paths.app_data = other;
  }

  // The schema step of a copied file decodes every text that is not UTF-8, the id included.
  const SqlValue& id = values[index_of("job_id")];
  const std::string lookup = copied && id.tag == 'T' ? utf8::decode_lossy(id.bytes) : id.bytes;
  auto record = load_generation_job_record(paths, lookup, "no such job");
  if (record) {
    check_record(*record, values, scrub);
  } else {
    const std::string& message = record.error();
    fuzz::check(!declared_types(values), "a row of the declared types is not read back", message);
    fuzz::check(
        utf8::is_valid(message) && (message == "no such job" || message.starts_with("Failed to")),
        "a refusal of another form", message);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
