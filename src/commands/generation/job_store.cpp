/*
 * Keeps generation jobs as rows of one SQLite table and brings that table up to date before it is
 * used. Opening the project database hands over the schema step, which creates the table, adds
 * missing columns, decodes malformed texts and scrubs older rows in one transaction, then
 * remembers the file for the life of the process. Inserts clean their values before the database
 * is opened, and loads decode texts and validate the poll descriptor again on the way out.
 * Failures come back as a fixed text followed by the cause, which is also how passing faults are
 * told from lasting ones.
 */
#include "commands/generation/job_store.hpp"

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "commands/generation/job_sanitizers.hpp"
#include "commands/generation/job_status.hpp"
#include "commands/generation/poll_descriptor.hpp"
#include "commands/project_state/project_db.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

// Has no effect on a table that already exists, so a column added here must also go into the
// migration list to reach older databases. The batch runs before those columns are added; an index
// on a column that an older table lacks would therefore fail here.
constexpr std::string_view kCreateBatch =
    "CREATE TABLE IF NOT EXISTS ai_generation_jobs ("
    "job_id TEXT PRIMARY KEY, "
    "provider_id TEXT NOT NULL, "
    "media_type TEXT NOT NULL DEFAULT 'image', "
    "model_id TEXT, "
    "config_fingerprint TEXT, "
    "status TEXT NOT NULL, "
    "phase TEXT NOT NULL DEFAULT 'submit', "
    "resumable INTEGER NOT NULL DEFAULT 0, "
    "external_task_id TEXT, "
    "external_task_meta_json TEXT, "
    "poll_descriptor_json TEXT, "
    "result TEXT, "
    "result_url TEXT, "
    "error TEXT, "
    "error_category TEXT, "
    "network_route TEXT NOT NULL DEFAULT 'system', "
    "submit_attempts INTEGER NOT NULL DEFAULT 0, "
    "consecutive_network_errors INTEGER NOT NULL DEFAULT 0, "
    "last_poll_at INTEGER, "
    "sensitive_fields_scrubbed INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_ai_generation_jobs_status ON ai_generation_jobs(status);"
    "CREATE INDEX IF NOT EXISTS idx_ai_generation_jobs_updated_at "
    "ON ai_generation_jobs(updated_at DESC);";

// Both parts are pasted into an ALTER TABLE statement as they stand. SQLite accepts a NOT NULL
// column in ADD COLUMN only with a default that is not null, which is why each such definition
// carries one.
struct AddedColumn {
  std::string_view name;
  std::string_view definition;
};

// Columns that older tables may lack, in the order they are added.
constexpr AddedColumn kMigrations[] = {
    {"media_type", "TEXT NOT NULL DEFAULT 'image'"},
    {"model_id", "TEXT"},
    {"config_fingerprint", "TEXT"},
    {"phase", "TEXT NOT NULL DEFAULT 'submit'"},
    {"poll_descriptor_json", "TEXT"},
    {"result_url", "TEXT"},
    {"error_category", "TEXT"},
    {"network_route", "TEXT NOT NULL DEFAULT 'system'"},
    {"submit_attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"consecutive_network_errors", "INTEGER NOT NULL DEFAULT 0"},
    {"last_poll_at", "INTEGER"},
    {"sensitive_fields_scrubbed", "INTEGER NOT NULL DEFAULT 0"},
};

// Every text column of the table. A value that is not UTF-8 (written by an older build, which
// stored reply texts as they came) is rewritten by the scrub pass, decoded.
constexpr std::string_view kTextColumns[] = {
    "job_id",
    "provider_id",
    "media_type",
    "model_id",
    "config_fingerprint",
    "status",
    "phase",
    "external_task_id",
    "external_task_meta_json",
    "poll_descriptor_json",
    "result",
    "result_url",
    "error",
    "error_category",
    "network_route",
};

// The row mapper reads these columns by number, so their order here and its indexes must change
// together. The descriptor falls back to external_task_meta_json when its own column is NULL.
constexpr std::string_view kLoadQuery =
    "SELECT job_id, provider_id, media_type, model_id, config_fingerprint, status, phase, "
    "resumable, external_task_id, "
    "COALESCE(poll_descriptor_json, external_task_meta_json) AS poll_descriptor_json, "
    "result, result_url, error, error_category, network_route, submit_attempts, "
    "consecutive_network_errors, last_poll_at, created_at, updated_at "
    "FROM ai_generation_jobs WHERE job_id = ?1 LIMIT 1";

// The literal 1 marks the row as already scrubbed, because the insert function cleans the values
// before binding them. Writing unclean values through this statement would let them escape the
// scrub pass, which selects rows marked 0.
constexpr std::string_view kInsert =
    "INSERT INTO ai_generation_jobs (job_id, provider_id, media_type, model_id, "
    "config_fingerprint, status, phase, resumable, external_task_id, poll_descriptor_json, "
    "result, result_url, error, error_category, network_route, submit_attempts, "
    "consecutive_network_errors, last_poll_at, sensitive_fields_scrubbed, created_at, "
    "updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, 1, "
    "?19, ?20)";

// The causes, as SQLite and the system word them, of failures that pass with time: another
// connection's lock, a full disk or quota, an I/O fault, a file that cannot be opened now (out of
// descriptors, say), memory.
constexpr std::string_view kPassingCauses[] = {
    "database is locked", "database table is locked",     "database or disk is full",
    "disk I/O error",     "unable to open database file", "locking protocol",
    "out of memory",      "No space left on device",      "Disk quota exceeded",
    "Input/output error", "Too many open files",
};

// A fixed text followed by the cause.
std::unexpected<std::string> failure(std::string_view text, std::string_view cause) {
  // The cause is kept word for word, since store_failure_can_pass looks for SQLite's and the
  // system's own wording inside the finished text.
  return std::unexpected(std::string(text) + std::string(cause));
}

JobStoreResult<std::set<std::string>> column_names(sqlite::Connection& connection) {
  using Step = sqlite::TableInfoError::Step;
  // The step at which the listing failed picks the wording; the names go into a set because the
  // migration loop looks up each column by name.
  auto names = sqlite::table_column_names(connection, "ai_generation_jobs");
  if (!names) {
    const char* text =
        names.error().step == Step::Prepare      ? "Failed to inspect generation job schema: "
        : names.error().step == Step::Parameters ? "Failed to enumerate generation job schema: "
                                                 : "Failed to read generation job schema: ";
    return failure(text, names.error().cause);
  }
  return std::set<std::string>(names->begin(), names->end());
}

// What the scrub needs from one row. The optional fields are empty for NULL, and poll_descriptor
// may come from either descriptor column.
struct ScrubRow {
  std::string job_id;
  std::optional<std::string> error, error_category, config_fingerprint, poll_descriptor;
};

JobStoreResult<std::vector<ScrubRow>> rows_to_scrub(sqlite::Connection& connection) {
  // The rows are read to the end before the first update is made. Updating the table while this
  // query is still stepping through it would leave it undefined in SQLite whether a changed row
  // shows up again.
  auto query = connection.prepare(
      "SELECT job_id, error, error_category, config_fingerprint, "
      "COALESCE(poll_descriptor_json, external_task_meta_json) "
      "FROM ai_generation_jobs WHERE sensitive_fields_scrubbed = 0");
  if (!query) return failure("Failed to prepare generation job scrub: ", query.error());
  if (auto params = query->expect_parameter_count(0); !params)
    return failure("Failed to query generation jobs for scrub: ", params.error());
  std::vector<ScrubRow> rows;
  for (;;) {
    // A step has three outcomes: an error, false once the rows are used up, and true when a row is
    // ready to be read.
    auto step = query->step();
    if (!step) return failure("Failed to read generation jobs for scrub: ", step.error());
    if (!*step) break;
    ScrubRow row;
    auto id = query->column_text(0);
    auto error = query->column_optional_text(1);
    auto category = query->column_optional_text(2);
    auto fingerprint = query->column_optional_text(3);
    auto descriptor = query->column_optional_text(4);
    // A column that cannot be read stops the whole scrub. Treating it as empty would make the
    // update overwrite the stored value with NULL.
    for (const auto* read : {&error, &category, &fingerprint, &descriptor})
      if (!*read) return failure("Failed to read generation jobs for scrub: ", read->error());
    if (!id) return failure("Failed to read generation jobs for scrub: ", id.error());
    rows.push_back({std::move(*id), std::move(*error), std::move(*category),
                    std::move(*fingerprint), std::move(*descriptor)});
  }
  return rows;
}

// Cleans the rows still marked 0 and marks them 1 in the same update, so a later run passes over
// them. A value that its sanitizer refuses becomes NULL, while an error text is kept with its
// credentials and payloads replaced by markers. The descriptor ends up in poll_descriptor_json
// whichever column held it, and the older column is emptied.
JobStoreResult<> scrub_sensitive_fields(sqlite::Connection& connection) {
  auto rows = rows_to_scrub(connection);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    auto updated = connection.execute(
        "UPDATE ai_generation_jobs SET error = ?1, error_category = ?2, config_fingerprint = ?3, "
        "poll_descriptor_json = ?4, external_task_meta_json = NULL, "
        "sensitive_fields_scrubbed = 1 WHERE job_id = ?5",
        redact_job_text(row.error), sanitize_error_category(row.error_category),
        sanitize_config_fingerprint(row.config_fingerprint),
        revalidate_poll_descriptor_text(row.poll_descriptor), row.job_id);
    if (!updated)
      return std::unexpected(
          fmt::format("Failed to scrub generation job {}: {}", row.job_id, updated.error()));
  }
  return {};
}

// Rewrites, decoded, every text value of the table that is not UTF-8.
JobStoreResult<> decode_invalid_texts(sqlite::Connection& connection) {
  // The rowid takes position 0, which shifts each text column by one: kTextColumns[0], job_id, is
  // read at position 1.
  std::string select = "SELECT rowid";
  for (auto column : kTextColumns) select += fmt::format(", {}", column);
  select += " FROM ai_generation_jobs";
  auto query = connection.prepare(select);
  if (!query) return failure("Failed to prepare generation job scrub: ", query.error());
  struct Rewrite {
    std::int64_t rowid;
    std::string_view column;
    std::string text;
  };
  std::vector<Rewrite> rewrites;
  for (;;) {
    auto step = query->step();
    if (!step) return failure("Failed to read generation jobs for scrub: ", step.error());
    if (!*step) break;
    for (int i = 0; i < static_cast<int>(std::size(kTextColumns)); ++i) {
      // SQLite types each value rather than the column, so a NULL, a number or a blob can stand in
      // any of these columns; those are left as they are.
      if (query->column_type(i + 1) != sqlite::ColumnType::Text) continue;
      std::string text = query->column_as_text(i + 1);
      if (utf8::is_valid(text)) continue;
      auto rowid = query->column_int64(0);
      if (!rowid) return failure("Failed to read generation jobs for scrub: ", rowid.error());
      rewrites.push_back({*rowid, kTextColumns[i], utf8::decode_lossy(text)});
    }
  }
  // Rows are addressed by rowid because job_id may itself be among the malformed texts, and its
  // stored bytes would then be hard to match. A row with two malformed columns gets two updates.
  // No mark records this pass, so it reads the whole table at each run of the schema step.
  for (const auto& rewrite : rewrites) {
    auto updated = connection.execute(
        fmt::format("UPDATE ai_generation_jobs SET {} = ?1 WHERE rowid = ?2", rewrite.column),
        rewrite.text, rewrite.rowid);
    if (!updated)
      return std::unexpected(fmt::format("Failed to scrub generation job text {}: {}",
                                         rewrite.column, updated.error()));
  }
  return {};
}

// The database files whose job table this process has already made current, so that later
// openings skip the schema step. A file is known by its device and inode as well as its path,
// so a file deleted and created anew at the same path goes through the step again.
class CurrentSchemas {
 public:
  using Identity = std::tuple<std::string, dev_t, ino_t>;
  // Gives nothing for a connection without a file path or a file that stat cannot reach. Such a
  // database is never remembered, and its schema step runs at each opening.
  static std::optional<Identity> identify(const sqlite::Connection& connection) {
    std::filesystem::path file = connection.file_path();
    struct stat st {};
    if (file.empty() || ::stat(file.c_str(), &st) != 0) return std::nullopt;
    return Identity{file.string(), st.st_dev, st.st_ino};
  }
  // The lookup and the insertion lock separately, so two threads may both find a file unknown and
  // both run the schema step. The second run then finds the table and columns in place and adds
  // nothing.
  bool contains(const Identity& id) {
    std::lock_guard lock(mutex_);
    return known_.contains(id);
  }
  void insert(Identity id) {
    std::lock_guard lock(mutex_);
    known_.insert(std::move(id));
  }

 private:
  std::mutex mutex_;
  std::set<Identity> known_;
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
CurrentSchemas& current_schemas() {
  static CurrentSchemas schemas;
  return schemas;
}

// Every text of a row read back goes out decoded, whatever an older build stored.
void decode_texts(GenerationJobRow& row) {
  auto decode = [](std::string& text) {
    if (!utf8::is_valid(text)) text = utf8::decode_lossy(text);
  };
  auto decode_optional = [&](std::optional<std::string>& text) {
    if (text) decode(*text);
  };
  for (auto* text : {&row.job_id, &row.provider_id, &row.media_type, &row.status, &row.phase,
                     &row.network_route})
    decode(*text);
  for (auto* text :
       {&row.model_id, &row.config_fingerprint, &row.external_task_id, &row.poll_descriptor_json,
        &row.result, &row.result_url, &row.error, &row.error_category})
    decode_optional(*text);
}

// Reads the row of the load query by column position.
sqlite::Result<GenerationJobRow> map_row(const sqlite::Statement& q) {
  using S = sqlite::Statement;
  // Holds the first failure. Once it is set, the later reads do nothing, so one test after the
  // last column is enough and the reported cause is that of the earliest bad column.
  sqlite::Result<void> ok;
  // Takes the column getter as a member pointer, so required, optional and integer columns share
  // the same error handling. An output keeps its initial value when its read fails or is skipped.
  auto read = [&](auto column, int index, auto& out) {
    if (!ok) return;
    auto value = (q.*column)(index);
    if (value)
      out = std::move(*value);
    else
      ok = std::unexpected(value.error());
  };
  GenerationJobRow row;
  std::int64_t resumable = 0, attempts = 0, network_errors = 0;
  read(&S::column_text, 0, row.job_id);
  read(&S::column_text, 1, row.provider_id);
  read(&S::column_text, 2, row.media_type);
  read(&S::column_optional_text, 3, row.model_id);
  read(&S::column_optional_text, 4, row.config_fingerprint);
  read(&S::column_text, 5, row.status);
  read(&S::column_text, 6, row.phase);
  read(&S::column_int64, 7, resumable);
  read(&S::column_optional_text, 8, row.external_task_id);
  read(&S::column_optional_text, 9, row.poll_descriptor_json);
  read(&S::column_optional_text, 10, row.result);
  read(&S::column_optional_text, 11, row.result_url);
  read(&S::column_optional_text, 12, row.error);
  read(&S::column_optional_text, 13, row.error_category);
  read(&S::column_text, 14, row.network_route);
  read(&S::column_int64, 15, attempts);
  read(&S::column_int64, 16, network_errors);
  read(&S::column_optional_int64, 17, row.last_poll_at);
  read(&S::column_int64, 18, row.created_at);
  read(&S::column_int64, 19, row.updated_at);
  if (!ok) return std::unexpected(ok.error());
  row.resumable = resumable != 0;
  // The counters keep the low 32 bits of whatever integer is stored.
  row.submit_attempts = static_cast<std::uint32_t>(attempts);
  // A stored 4294967297 is read as 1, and a stored -1 as 4294967295.
  row.consecutive_network_errors = static_cast<std::uint32_t>(network_errors);
  decode_texts(row);
  // Runs after decoding, so the validator sees the text in the form in which it would go out. The
  // stored descriptor is not relied on here, even for a row already marked as scrubbed.
  row.poll_descriptor_json = revalidate_poll_descriptor_text(row.poll_descriptor_json);
  return row;
}

}  // namespace

// Brings the job table to the current layout and cleans what older rows hold. It may be repeated
// on the same database: creation tests for existence, columns already there are skipped, and
// scrubbed rows are not selected again.
JobStoreResult<> init_generation_job_schema(sqlite::Connection& connection) {
  auto identity = CurrentSchemas::identify(connection);
  // The identity is taken before any work, and a known file returns without taking the write lock.
  if (identity && current_schemas().contains(*identity)) return {};

  // The write lock is taken before the columns are read: two processes opening an old database
  // at the same moment would otherwise both see a column missing and both try to add it.
  auto transaction = sqlite::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction)
    return failure("Failed to initialize ai_generation_jobs table: ", transaction.error());
  if (auto created = connection.execute_batch(kCreateBatch); !created)
    return failure("Failed to initialize ai_generation_jobs table: ", created.error());
  // Read after the create batch, so a table made just now already lists all columns and the loop
  // below adds none.
  auto names = column_names(connection);
  if (!names) return std::unexpected(names.error());
  for (const auto& column : kMigrations) {
    if (names->contains(std::string(column.name))) continue;
    auto added = connection.execute_batch(fmt::format(
        "ALTER TABLE ai_generation_jobs ADD COLUMN {} {}", column.name, column.definition));
    if (!added) {
      // The columns added before stay, as they would without the transaction.
      (void)transaction->commit();
      return std::unexpected(fmt::format("Failed to migrate generation job column {}: {}",
                                         column.name, added.error()));
    }
  }
  // Decoded first, so that the scrub judges each text as it will be read: a fingerprint of
  // malformed bytes within its limit may pass it once each byte is a replacement character.
  if (auto decoded = decode_invalid_texts(connection); !decoded) return decoded;
  if (auto scrubbed = scrub_sensitive_fields(connection); !scrubbed) return scrubbed;
  // The file is remembered only after the commit has succeeded. Recording it earlier would make
  // later openings skip the step although the changes had not been stored.
  if (auto committed = transaction->commit(); !committed)
    return failure("Failed to initialize ai_generation_jobs table: ", committed.error());
  if (identity) current_schemas().insert(std::move(*identity));
  return {};
}

JobStoreResult<sqlite::Connection> open_generation_job_db(const AppPaths& paths) {
  return open_project_db(paths, init_generation_job_schema);
}

// Has three outcomes: an error, an empty optional when no row has this id, and the row. The caller
// supplies the connection, whose job table must already be current because the query names the
// migrated columns.
JobStoreResult<std::optional<GenerationJobRow>> load_generation_job_on(
    sqlite::Connection& connection, std::string_view job_id) {
  auto query = connection.prepare(kLoadQuery);
  if (!query) return failure("Failed to prepare generation job query: ", query.error());
  if (auto bound = query->bind(1, job_id); !bound)
    return failure("Failed to load generation job: ", bound.error());
  auto step = query->step();
  if (!step) return failure("Failed to load generation job: ", step.error());
  if (!*step) return std::optional<GenerationJobRow>{};
  auto row = map_row(*query);
  if (!row) return failure("Failed to load generation job: ", row.error());
  return std::optional<GenerationJobRow>(std::move(*row));
}

JobStoreResult<std::optional<GenerationJobRow>> load_generation_job(const AppPaths& paths,
                                                                    std::string_view job_id) {
  auto connection = open_generation_job_db(paths);
  if (!connection) return std::unexpected(connection.error());
  return load_generation_job_on(*connection, job_id);
}

JobStoreResult<Json> load_generation_job_record(const AppPaths& paths, std::string_view job_id,
                                                std::string_view missing_text) {
  auto row = load_generation_job(paths, job_id);
  if (!row) return std::unexpected(row.error());
  // An absent row turns into an error here, worded by the caller, unlike in the loaders above,
  // where it is a success without a value.
  if (!*row) return std::unexpected(std::string(missing_text));
  return to_generation_job_record(**row).to_json();
}

// The status rule and all cleaning come before the database is opened, so a refused job touches no
// file. An optional value that its sanitizer drops is stored as NULL and the insert goes on,
// without telling the caller.
JobStoreResult<> insert_generation_job_row(const AppPaths& paths, const NewGenerationJob& job) {
  if (auto allowed = check_job_status_transition(std::nullopt, job.status, job.submit_attempts);
      !allowed)
    return allowed;
  auto fingerprint = sanitize_config_fingerprint(job.config_fingerprint);
  auto task_id = sanitize_external_task_id(job.external_task_id);
  std::optional<std::string> descriptor;
  if (job.poll_descriptor_json) {
    // Text that is not JSON leaves the descriptor NULL and the job is still stored. JSON that
    // parses but that serialize_poll_descriptor refuses ends the insert with its error.
    if (auto parsed = parse_json(*job.poll_descriptor_json)) {
      auto serialized = serialize_poll_descriptor(*parsed);
      if (!serialized) return std::unexpected(serialized.error());
      descriptor = std::move(*serialized);
    }
  }
  auto result = keep_storable_result(job.result);
  auto result_url = keep_storable_result_url(job.result_url);
  auto error = redact_job_text(job.error);
  auto category = sanitize_error_category(job.error_category);

  auto connection = open_generation_job_db(paths);
  if (!connection) return std::unexpected(connection.error());
  // One reading of the clock serves both created_at and updated_at, so they are equal in a new
  // row.
  std::int64_t now = now_unix_millis();
  // The arguments follow the numbered placeholders from ?1 to ?20. The network error count starts
  // at 0 and last_poll_at at NULL whatever the job holds, and the scrub mark has no argument
  // because it is fixed in the statement.
  auto inserted = connection->execute(
      kInsert, job.job_id, job.provider_id, job.media_type, job.model_id, fingerprint, job.status,
      job.phase, std::int64_t{job.resumable ? 1 : 0}, task_id, descriptor, result, result_url,
      error, category, job.network_route, std::int64_t{job.submit_attempts}, std::int64_t{0},
      std::nullopt, now, now);
  if (!inserted) return failure("Failed to insert generation job: ", inserted.error());
  return {};
}

// Searches anywhere in the text because the cause follows a fixed beginning: "Failed to insert
// generation job: database is locked" counts as passing. A refused status holds none of these
// causes unless a status word itself contains one.
bool store_failure_can_pass(std::string_view error) {
  for (auto cause : kPassingCauses)
    if (error.find(cause) != std::string_view::npos) return true;
  return false;
}

// Moves updated_at forward and changes nothing else. An id without a row is no error: the update
// then matches nothing and the call still succeeds.
JobStoreResult<> touch_generation_job(const AppPaths& paths, std::string_view job_id) {
  auto connection = open_generation_job_db(paths);
  if (!connection) return std::unexpected(connection.error());
  auto touched = connection->execute(
      "UPDATE ai_generation_jobs SET updated_at = ?1 WHERE job_id = ?2", now_unix_millis(), job_id);
  if (!touched) return failure("Failed to touch generation job: ", touched.error());
  return {};
}

}  // namespace velmora
