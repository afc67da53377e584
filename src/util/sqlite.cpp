/*
 * Wraps SQLite handles in owning objects and turns its result codes into error texts. A Connection
 * prepares Statements, which are bound, stepped and read column by column; a Transaction brackets
 * such work and rolls back unless commit succeeded. Statements keep the raw database handle, so
 * they survive a move of their Connection, while a Transaction points at the Connection object,
 * which must stay in place. Error texts come from the connection's latest failure, so they are
 * fetched before another call can replace them.
 */
#include "util/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

namespace velmora::sqlite {
namespace {

// An I/O error that the system reported as a full disk (or an exhausted quota). SQLite names it
// "disk I/O error" where it meets the fault outside its own writes to the database, as when a
// fresh connection sizes the shared-memory file of a WAL database on a full file system.
bool is_full_disk(sqlite3* db, int rc) {
  // The low byte is the primary code, the rest the extended detail: SQLITE_IOERR_SHMSIZE is 4874,
  // and 4874 & 0xff is 10, SQLITE_IOERR.
  if (db == nullptr || (rc & 0xff) != SQLITE_IOERR) return false;
  const int error = sqlite3_system_errno(db);
  return error == ENOSPC || error == EDQUOT;
}

std::string message_of(sqlite3* db, int rc) {
  if (is_full_disk(db, rc)) return sqlite3_errstr(SQLITE_FULL);
  // sqlite3_errmsg describes the most recent failure of the connection; without a connection
  // (out of memory at open) only the code's generic text is left.
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

}  // namespace

std::string_view to_string(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "integer";
    case ColumnType::Float:
      return "real";
    case ColumnType::Text:
      return "text";
    case ColumnType::Blob:
      return "blob";
    case ColumnType::Null:
      return "null";
  }
  return "null";
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the message, so the text is copied out
    // before the handle is closed.
    std::string message = message_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the handle and then take the dead pointer back.
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// sqlite3_close_v2 puts the real close off while statements are unfinalized, so a Statement may be
// destroyed after its Connection.
Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Stops at the first failing statement. What earlier ones did stays in effect unless the batch
// runs inside a transaction that is rolled back.
Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return {};
  // The text in `error` belongs to SQLite, so it is copied before sqlite3_free releases it.
  std::string message = error != nullptr && !is_full_disk(db_, rc) ? error : message_of(db_, rc);
  sqlite3_free(error);
  return std::unexpected(std::move(message));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc));
  // Takes ownership before the checks below, so their early returns finalize the statement.
  Statement statement(db_, stmt);
  // Empty text or a lone comment compiles without an error but gives no statement.
  if (stmt == nullptr) return std::unexpected(std::string("the SQL text holds no statement"));
  // `tail` points just behind the first statement. "SELECT 1; ;" leaves " ;" and passes; "SELECT
  // 1; SELECT 2" leaves " SELECT 2" and is refused, as is a comment after the semicolon.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos)
    return std::unexpected(std::string("the SQL text holds more than one statement"));
  return statement;
}

Result<void> Connection::pragma_update(std::string_view name, std::string_view value) {
  auto statement = prepare(fmt::format("PRAGMA {}='{}'", name, value));
  if (!statement) return std::unexpected(statement.error());
  return statement->run();
}

Result<void> Connection::busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc));
  return {};
}

bool Connection::autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::string Connection::last_error() const {
  return sqlite3_errmsg(db_);
}

std::filesystem::path Connection::file_path() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? std::filesystem::path(name) : std::filesystem::path();
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLite binds NULL for a null pointer, which a default-constructed view holds.
  const char* data = text.data() != nullptr ? text.data() : "";
  return check_bind(
      sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, BorrowedText borrowed) {
  const char* data = borrowed.text.data() != nullptr ? borrowed.text.data() : "";
  return check_bind(
      sqlite3_bind_text64(stmt_, index, data, borrowed.text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index));
}

// This is the highest parameter number, not how many are used: a statement with just ?1 and ?3
// declares 3.
int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

// SQLite reads an unbound parameter as NULL and reports nothing, so too few values would otherwise
// go unnoticed.
Result<void> Statement::expect_parameter_count(int count) const {
  int declared = parameter_count();
  if (declared == count) return {};
  return std::unexpected(fmt::format(
      "wrong number of parameters: the statement declares {} and {} were given", declared, count));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(message_of(db_, rc));
}

// One step is not enough for a statement that returns rows: it would stay active at its first row,
// so it is stepped to the end.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// sqlite3_reset repeats the error of the last step if that step failed, so an error here can be an
// old one; the statement is reset all the same.
Result<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(message_of(db_, rc));
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

// The range is tested first because column_name and column_type have nothing valid to report
// outside it. A typical text is "column 2 (size) holds text, expected integer".
std::string Statement::wrong_type(int index, std::string_view expected) const {
  if (index < 0 || index >= column_count())
    return fmt::format("column index {} is out of range", index);
  return fmt::format("column {} ({}) holds {}, expected {}", index, column_name(index),
                     to_string(column_type(index)), expected);
}

// No conversion takes place: a stored integer 5 is an error, not "5".
Result<std::string> Statement::column_text(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::Text)
    return std::unexpected(wrong_type(index, "text"));
  return column_as_text(index);
}

// Only a null in an existing column becomes nullopt. An index out of range falls through to
// column_text, fails there and keeps the range message, while a wrong type is worded anew to
// mention null.
Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (index >= 0 && index < column_count() && column_type(index) == ColumnType::Null)
    return std::optional<std::string>{};
  auto text = column_text(index);
  if (!text) return std::unexpected(wrong_type(index, "text or null"));
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::Integer)
    return std::unexpected(wrong_type(index, "integer"));
  return sqlite3_column_int64(stmt_, index);
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
  if (index >= 0 && index < column_count() && column_type(index) == ColumnType::Null)
    return std::optional<std::int64_t>{};
  auto value = column_int64(index);
  if (!value) return std::unexpected(wrong_type(index, "integer or null"));
  return std::optional<std::int64_t>(*value);
}

// A stored integer is refused too; a column declared REAL hands whole numbers back as floats, so 3
// reads as 3.0 there.
Result<double> Statement::column_double(int index) const {
  if (index < 0 || index >= column_count() || column_type(index) != ColumnType::Float)
    return std::unexpected(wrong_type(index, "real"));
  return sqlite3_column_double(stmt_, index);
}

// sqlite3_column_text comes before sqlite3_column_bytes because it may convert the value, and the
// size must be that of the converted text. The explicit size keeps embedded zero bytes. After a
// conversion SQLite no longer defines the column's type, so ask column_type first.
std::string Statement::column_as_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& connection, std::string_view begin_sql) {
  // No Transaction exists until the BEGIN has succeeded, so a failed one leaves nothing to roll
  // back.
  auto begun = connection.execute_batch(begin_sql);
  if (!begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  rollback();
}

// Needs an open transaction, since connection_ is null after a commit, a rollback or a move. When
// COMMIT fails, for instance on a busy database, connection_ stays set: the caller can try again,
// or the destructor rolls back.
Result<void> Transaction::commit() {
  auto committed = connection_->execute_batch("COMMIT");
  if (!committed) return committed;
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  // SQLite ends the transaction by itself on some errors, such as a full disk; autocommit is then
  // on again and a ROLLBACK would only fail.
  if (!connection_->autocommit()) (void)connection_->execute_batch("ROLLBACK");
  connection_ = nullptr;
}

// ---- Schema ----

std::expected<std::vector<std::string>, TableInfoError> table_column_names(Connection& connection,
                                                                           std::string_view table) {
  using Step = TableInfoError::Step;
  auto fail = [](Step step, std::string cause) {
    return std::unexpected(TableInfoError{step, std::move(cause)});
  };
  auto info = connection.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!info) return fail(Step::Prepare, info.error());
  if (auto params = info->expect_parameter_count(0); !params)
    return fail(Step::Parameters, params.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = info->step();
    if (!row) return fail(Step::Read, row.error());
    if (!*row) break;
    // Column 0 of table_info is the column's position, column 1 its name.
    auto name = info->column_text(1);
    if (!name) return fail(Step::Read, name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace velmora::sqlite
