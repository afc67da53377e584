#pragma once
// A thin RAII layer over SQLite: connections, prepared statements with numbered parameters,
// transactions and typed column reads. Every failure is a value carrying SQLite's own message
// (sqlite3_errmsg) or, for a column of the wrong stored type, a message naming the column.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::sqlite {

template <class T>
using Result = std::expected<T, std::string>;

// The storage class of one column value of the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };
std::string_view to_string(ColumnType type);

class Statement;

class Connection {
 public:
  // Opens a database file with sqlite3_open_v2 flags (SQLITE_OPEN_*).
  static Result<Connection> open(const std::filesystem::path& file, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements separated by semicolons, discarding any rows.
  Result<void> execute_batch(std::string_view sql);
  // Prepares one statement; text after the first statement is an error.
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds ?1, ?2, ... and runs one statement; returns the number of rows changed.
  template <class... P>
  Result<std::int64_t> execute(std::string_view sql, const P&... values);
  // Sets "PRAGMA name='value'" and steps through (and ignores) the rows it reports back.
  // Name and value are program constants, never outside input.
  Result<void> pragma_update(std::string_view name, std::string_view value);
  Result<void> busy_timeout(int milliseconds);

  // False between a BEGIN and the end of its transaction.
  bool autocommit() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::string last_error() const;
  // The file of the main database ("" for an in-memory one).
  std::filesystem::path file_path() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A text bound without a copy, for a large one: it must stay as it is until the statement is
// reset or finalized (as around Connection::execute, which binds and runs at once).
struct BorrowedText {
  std::string_view text;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). Texts are copied into the statement; a
  // default-constructed view is the empty text, never NULL (NULL is bind_null or nullopt).
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, BorrowedText text);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  // Any other integer is bound as int64; every other type (float, a pointer, a bool) is refused
  // at compile time rather than converted silently.
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, std::int64_t>) Result<void> bind(int index, const T& value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Result<void> bind(int index, const T& value) = delete;
  Result<void> bind_null(int index);
  Result<void> bind(int index, std::nullopt_t) { return bind_null(index); }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  // Binds the values to ?1, ?2, ... in order, stopping at the first failure.
  template <class... P>
  Result<void> bind_all(const P&... values) {
    Result<void> result;
    int index = 0;
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }
  int parameter_count() const;
  // Fails unless the statement declares exactly `count` parameters.
  Result<void> expect_parameter_count(int count) const;

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, for statements whose rows (if any) are not wanted.
  Result<void> run();
  // Makes the statement runnable again, keeping its bindings.
  Result<void> reset();

  int column_count() const;
  std::string column_name(int index) const;
  ColumnType column_type(int index) const;
  // Typed reads of the current row. The stored type must match; NULL is only accepted by the
  // optional forms.
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::int64_t> column_int64(int index) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
  Result<double> column_double(int index) const;
  // SQLite's own conversion of any stored value to text (NULL becomes the empty text).
  std::string column_as_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void> check_bind(int rc) const;
  std::string wrong_type(int index, std::string_view expected) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

template <class... P>
Result<std::int64_t> Connection::execute(std::string_view sql, const P&... values) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) return std::unexpected(bound.error());
  if (auto done = statement->run(); !done) return std::unexpected(done.error());
  return changes();
}

// A transaction that rolls back when it is dropped while still open. The rollback's own failure
// is ignored: the error that ended the work is the one worth reporting.
class Transaction {
 public:
  // Runs `begin_sql` ("BEGIN DEFERRED", "BEGIN IMMEDIATE", ...).
  static Result<Transaction> begin(Connection& connection,
                                   std::string_view begin_sql = "BEGIN DEFERRED");

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

// The column names of a table as "PRAGMA table_info" lists them, in order. A failure tells which
// step failed (preparing, the parameter check, or reading a row) so callers can word it.
struct TableInfoError {
  enum class Step { Prepare, Parameters, Read } step;
  std::string cause;
};
std::expected<std::vector<std::string>, TableInfoError> table_column_names(
    Connection& connection, std::string_view table);  // `table` is a program constant

}  // namespace velmora::sqlite
