// The SQLite layer: typed reads, bound parameters, statement errors and transactions.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "support/harness.hpp"
#include "util/sqlite.hpp"

namespace velmora::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        Connection::open(dir_.path() / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
    ASSERT_TRUE(db_->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v);"));
  }
  std::int64_t count() {
    auto q = db_->prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(q && q->step().value_or(false));
    return q->column_int64(0).value_or(-1);
  }
  test::TempDir dir_;
  std::optional<Connection> db_;
};

TEST_F(SqliteTest, TypedReadsCheckTheStoredType) {
  ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (?1, ?2), (?3, ?4), (?5, ?6), (?7, ?8)", "int",
                           std::int64_t{7}, "text", "日本", "null", std::nullopt, "real", "x"));
  ASSERT_TRUE(db_->execute_batch("UPDATE t SET v = 2.5 WHERE k = 'real'"));
  auto q = db_->prepare("SELECT v FROM t WHERE k = ?1");
  ASSERT_TRUE(q);
  auto value_of = [&](const char* key) {
    EXPECT_TRUE(q->reset() && q->bind(1, key) && q->step().value_or(false)) << key;
  };

  value_of("int");
  EXPECT_EQ(q->column_int64(0), 7);
  EXPECT_EQ(q->column_text(0).error(), "column 0 (v) holds integer, expected text");
  value_of("text");
  EXPECT_EQ(q->column_text(0), "日本");
  EXPECT_EQ(q->column_int64(0).error(), "column 0 (v) holds text, expected integer");
  value_of("null");
  EXPECT_EQ(q->column_optional_text(0).value(), std::optional<std::string>());
  EXPECT_EQ(q->column_optional_int64(0).value(), std::optional<std::int64_t>());
  EXPECT_EQ(q->column_text(0).error(), "column 0 (v) holds null, expected text");
  value_of("real");
  EXPECT_EQ(q->column_double(0), 2.5);
  EXPECT_EQ(q->column_optional_int64(0).error(),
            "column 0 (v) holds real, expected integer or null");
  EXPECT_EQ(q->column_as_text(0), "2.5");
  EXPECT_EQ(q->column_text(3).error(), "column index 3 is out of range");
}

TEST_F(SqliteTest, ErrorsCarrySqliteMessages) {
  EXPECT_EQ(db_->prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
  EXPECT_EQ(db_->prepare("SELECT 1; SELECT 2").error(),
            "the SQL text holds more than one statement");
  EXPECT_TRUE(db_->prepare("SELECT 1; ;"));
  ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (?1, 1)", "a"));
  EXPECT_EQ(db_->execute("INSERT INTO t VALUES (?1, 1)", "a").error(),
            "UNIQUE constraint failed: t.k");
  EXPECT_EQ(db_->prepare("SELECT ?1, ?2")->expect_parameter_count(0).error(),
            "wrong number of parameters: the statement declares 2 and 0 were given");
  auto q = db_->prepare("SELECT ?1");
  EXPECT_EQ(q->bind(2, "x").error(), "column index out of range");
  EXPECT_EQ(db_->execute("UPDATE t SET v = 2 WHERE k = ?1", "a"), 1);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (?1, 1)", "dropped"));
    EXPECT_FALSE(db_->autocommit());
  }
  EXPECT_TRUE(db_->autocommit());
  EXPECT_EQ(count(), 0);
  {
    auto tx = Transaction::begin(*db_, "BEGIN IMMEDIATE");
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (?1, 1)", "kept"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(), 1);
  // A transaction that SQLite already ended (a failed statement with ON CONFLICT ROLLBACK) is
  // left alone by the guard.
  {
    auto tx = Transaction::begin(*db_);
    EXPECT_FALSE(db_->execute("INSERT OR ROLLBACK INTO t VALUES (?1, 1)", "kept"));
    EXPECT_TRUE(db_->autocommit());
  }
  EXPECT_EQ(count(), 1);
}

// A double is stored as a real, never cut to an integer; a view without text is the empty text.
// Types with no storage class of their own do not compile.
template <class T>
concept Bindable = requires(Statement& s, const T& v) {
  s.bind(1, v);
};
static_assert(Bindable<double> && Bindable<std::int64_t> && Bindable<int> && Bindable<unsigned>);
static_assert(Bindable<std::string_view> && Bindable<std::string> && Bindable<const char*>);
static_assert(Bindable<std::optional<double>> && Bindable<std::optional<std::string>>);
static_assert(!Bindable<float> && !Bindable<bool> && !Bindable<long double> && !Bindable<void*>);

TEST_F(SqliteTest, BindsEachTypeAsItsOwnStorageClass) {
  ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (?1, ?2), (?3, ?4), (?5, ?6), (?7, ?8)", "real",
                           2.75, "view", std::string_view(), "int", 42u, "none",
                           std::optional<double>()));
  auto q = db_->prepare("SELECT typeof(v), quote(v) FROM t WHERE k = ?1");
  ASSERT_TRUE(q);
  auto stored = [&](const char* key) {
    EXPECT_TRUE(q->reset() && q->bind(1, key) && q->step().value_or(false)) << key;
    return q->column_as_text(0) + " " + q->column_as_text(1);
  };
  EXPECT_EQ(stored("real"), "real 2.75");
  EXPECT_EQ(stored("view"), "text ''");
  EXPECT_EQ(stored("int"), "integer 42");
  EXPECT_EQ(stored("none"), "null NULL");
}

}  // namespace
}  // namespace velmora::sqlite
