// The project commands end to end through the command dispatch, on real projects.db files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "commands/project_state/project_commands.hpp"
#include "support/child_process.hpp"
#include "support/harness.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Runs SQL through the sqlite3 tool (a separate process, as another program would) and returns
// what it prints.
std::string sqlite3_tool(const fs::path& db, const std::string& sql) {
  // The SQL goes through a file because it contains quotes that the shell would otherwise
  // interpret. Only the two paths are quoted in the command, so they must not contain a single
  // quote, and the database's folder must already exist.
  fs::path script = db.parent_path() / "script.sql";
  // The temporary stream is closed at the end of this statement, so the whole script is on disk
  // before the tool reads it.
  std::ofstream(script) << sql;
  // Standard error is merged into the output, so a failing statement shows up in the text a test
  // compares.
  std::string command = "sqlite3 '" + db.string() + "' < '" + script.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  fs::remove(script);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Columns of one row arrive joined by "|", the tool's default separator, and rows are separated
  // by newlines.
  return out;
}

// The documents are passed on as plain strings and not parsed here, so a test can also send text
// that is not JSON. Creation time 1 and node count 2 are fixed, and the image pool is sent as
// null, which leaves the store to work it out.
Json record_json(const std::string& id, const std::string& name, std::int64_t updated_at,
                 const std::string& nodes_json = "[]", const std::string& history_json = "{}") {
  return Json{{"id", id},
              {"name", name},
              {"createdAt", 1},
              {"updatedAt", updated_at},
              {"nodeCount", 2},
              {"nodesJson", nodes_json},
              {"edgesJson", "[]"},
              {"viewportJson", R"({"x":0})"},
              {"historyJson", history_json},
              {"imagePoolJson", nullptr}};
}

// For "/x.png" this gives the text [{"data":{"imageUrl":"/x.png"}}], a single node. It returns
// text because nodesJson is a string member.
std::string nodes_with_image(const std::string& url) {
  return dump_json(Json::array({{{"data", {{"imageUrl", url}}}}}));
}

// GoogleTest builds a new fixture object for each test, so app_ is created anew each time.
// Commands go through its dispatch, while the path helpers let a test prepare or inspect the same
// files from outside, before or between commands.
class ProjectStoreTest : public ::testing::Test {
 protected:
  fs::path data() const { return app_->paths().app_data; }
  fs::path db_file() const { return data() / "projects.db"; }
  fs::path images() const { return data() / "images"; }

  // A refusal is recorded but does not end the test, and the reply's value is returned either way,
  // so after a failure the caller compares against the error value.
  Json ok(std::string_view command, const Json& args = Json::object()) {
    auto reply = app_->call(command, args);
    EXPECT_TRUE(reply.ok) << command << ": " << reply.value.dump();
    return reply.value;
  }
  // A string error is returned bare, since dump() would wrap it in quotes and escape its contents.
  std::string error(std::string_view command, const Json& args = Json::object()) {
    auto reply = app_->call(command, args);
    EXPECT_FALSE(reply.ok) << command;
    return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
  }
  void upsert(const Json& record) { ok("upsert_project_record", {{"record", record}}); }
  // Keeps the order in which the command answered, which the tests rely on to check the sorting by
  // update time.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& summary : ok("list_project_summaries")) ids.push_back(summary["id"]);
    return ids;
  }

  // A managed image file last modified two days ago.
  fs::path old_image(const std::string& stem) {
    // May run before any command has created the data folder, so the parents are made as well.
    fs::create_directories(images());
    fs::path file = images() / (stem + ".png");
    // The stream must be closed before the times are set below, because a later flush would move
    // the modification time back to now.
    std::ofstream(file) << "png";
    struct timespec times[2];
    // Element 0 is the access time and element 1 the modification time. Both are set 2 * 86,400 =
    // 172,800 seconds back.
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 2 * 86'400;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    return file;
  }

  std::shared_ptr<test::TestApp> app_ = test::TestApp::create();
};

// Starting the application does not create the data folder. The first command does, and a mere
// listing is enough to make the database with its tables and indexes.
TEST_F(ProjectStoreTest, FreshDataFolder) {
  ASSERT_FALSE(fs::exists(data()));
  EXPECT_EQ(ok("list_project_summaries"), Json::array());
  // WAL mode is recorded in the database file, so a separate process sees it too. The settings
  // checked in the next test belong to a connection and have to be asked of that connection.
  EXPECT_EQ(sqlite3_tool(db_file(), "PRAGMA journal_mode;"), "wal");
  // The filter on sqlite_ names leaves out the indexes SQLite makes by itself for primary keys.
  EXPECT_EQ(sqlite3_tool(db_file(),
                         "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name "
                         "NOT LIKE 'sqlite_%' ORDER BY 1;"),
            "idx_project_image_refs_path\nidx_projects_updated_at\nproject_image_refs\nprojects");
  EXPECT_EQ(
      sqlite3_tool(db_file(), "SELECT group_concat(name, ',') FROM pragma_table_info('projects');"),
      "id,name,created_at,updated_at,node_count,nodes_json,edges_json,viewport_json,"
      "history_json,image_pool_json");
}

// The schema callback does nothing here, so the settings come from opening the connection alone.
TEST_F(ProjectStoreTest, ConnectionSettings) {
  auto connection = open_project_db(
      app_->paths(), [](sqlite::Connection&) { return std::expected<void, std::string>{}; });
  ASSERT_TRUE(connection) << connection.error();
  auto value_of = [&](const char* pragma) {
    auto q = connection->prepare(std::string("PRAGMA ") + pragma);
    EXPECT_TRUE(q && q->step().value_or(false)) << pragma;
    return q->column_as_text(0);
  };
  EXPECT_EQ(value_of("journal_mode"), "wal");
  EXPECT_EQ(value_of("synchronous"), "1");  // NORMAL
  EXPECT_EQ(value_of("temp_store"), "2");   // MEMORY
  EXPECT_EQ(value_of("busy_timeout"), "3000");

  // An error from the schema callback fails the opening and comes back word for word, with no
  // prefix added.
  auto failing = open_project_db(app_->paths(), [](sqlite::Connection&) {
    return std::expected<void, std::string>(std::unexpected("schema says no"));
  });
  EXPECT_EQ(failing.error(), "schema says no");
}

TEST_F(ProjectStoreTest, RoundTripOfTheSixCommands) {
  const std::string name = "Storyboard 日本語 ✓ \"quoted\"";
  const std::string nodes = R"([{"id":"n1","data":{"label":"Ünïcödé 🎬"}}])";
  upsert(record_json("a", name, 100, nodes));
  upsert(record_json("b", "second", 200));

  Json a = ok("get_project_record", {{"projectId", "a"}});
  // Compared as text, so the member order counts as well. The image pool was sent as null and
  // comes back as the string "[]".
  EXPECT_EQ(dump_json(a), dump_json(Json{{"id", "a"},
                                         {"name", name},
                                         {"createdAt", 1},
                                         {"updatedAt", 100},
                                         {"nodeCount", 2},
                                         {"nodesJson", nodes},
                                         {"edgesJson", "[]"},
                                         {"viewportJson", R"({"x":0})"},
                                         {"historyJson", "{}"},
                                         {"imagePoolJson", "[]"}}));
  // Stored as sent: the bytes in the database are the UTF-8 text itself.
  EXPECT_EQ(sqlite3_tool(db_file(), "SELECT name, nodes_json FROM projects WHERE id = 'a';"),
            name + "|" + nodes);
  // Latest update first: b with 200 comes before a with 100, although a was saved earlier.
  EXPECT_EQ(
      ok("list_project_summaries"),
      Json::parse(R"([{"id":"b","name":"second","createdAt":1,"updatedAt":200,"nodeCount":2},)"
                  R"({"id":"a","name":")" +
                  std::string("Storyboard 日本語 ✓ \\\"quoted\\\"") +
                  R"(","createdAt":1,"updatedAt":100,"nodeCount":2}])"));

  // A rename with a newer time moves the project first; a viewport update does not move it.
  EXPECT_EQ(ok("rename_project_record", {{"projectId", "a"}, {"name", ""}, {"updatedAt", 300}}),
            Json(nullptr));
  // The rename took a from 100 to 300, past b's 200. It also shows that an empty name is accepted.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(
      ok("update_project_viewport_record", {{"projectId", "b"}, {"viewportJson", "{\"z\":2}"}}),
      Json(nullptr));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b"}));
  Json b = ok("get_project_record", {{"projectId", "b"}});
  EXPECT_EQ(b["viewportJson"], "{\"z\":2}");
  EXPECT_EQ(b["updatedAt"], 200);
  EXPECT_EQ(ok("get_project_record", {{"projectId", "a"}})["name"], "");

  // Saving again replaces everything, the creation time included.
  Json replaced = record_json("b", "third", 50);
  // Differs from the 1 that record_json sets, so a save that kept the old creation time would be
  // noticed. The viewport likewise has to return from {"z":2} to the {"x":0} sent here.
  replaced["createdAt"] = 7;
  // A pool sent with the record is stored as it was sent.
  replaced["imagePoolJson"] = R"(["p.png"])";
  upsert(replaced);
  b = ok("get_project_record", {{"projectId", "b"}});
  EXPECT_EQ(b["createdAt"], 7);
  EXPECT_EQ(b["imagePoolJson"], R"(["p.png"])");
  EXPECT_EQ(b["viewportJson"], R"({"x":0})");

  EXPECT_EQ(ok("delete_project_record", {{"projectId", "a"}}), Json(nullptr));
  // A project that does not exist is answered with null and not with an error.
  EXPECT_EQ(ok("get_project_record", {{"projectId", "a"}}), Json(nullptr));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b"}));

  // An id without a project is no error anywhere.
  EXPECT_EQ(ok("rename_project_record", {{"projectId", "zz"}, {"name", "n"}, {"updatedAt", 1}}),
            Json(nullptr));
  EXPECT_EQ(ok("update_project_viewport_record", {{"projectId", "zz"}, {"viewportJson", "{}"}}),
            Json(nullptr));
  EXPECT_EQ(ok("delete_project_record", {{"projectId", "zz"}}), Json(nullptr));
  // Neither the rename nor the viewport update may create a row for the unknown id.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b"}));
}

// The record is refused while the arguments are being read, so the store is never opened. The
// missing database file proves it, since even a listing would have created one.
TEST_F(ProjectStoreTest, ArgumentsAreCheckedBeforeTheStore) {
  Json bad = record_json("a", "n", 1);
  bad.erase("name");
  EXPECT_EQ(error("upsert_project_record", {{"record", bad}}),
            "invalid args `record` for command `upsert_project_record`: missing field `name`");
  EXPECT_FALSE(fs::exists(db_file()));
}

// Follows the reference rows through three saves of project a. "__img_ref__:0" stands for entry 0
// of the history's image pool, so it is stored as x.png. Paths are compared exactly: /A.png,
// /a.png and \a.png differ only in case or slash and still give three rows.
TEST_F(ProjectStoreTest, SaveStoresPoolAndReferences) {
  upsert(record_json("a", "n", 1,
                     R"([{"data":{"imageUrl":"__img_ref__:0"}},{"data":{"imageUrl":"/A.png"}},)"
                     R"({"data":{"imageUrl":"/a.png"}},{"data":{"imageUrl":"\\a.png"}}])",
                     R"({"imagePool":["x.png"]})"));
  // The record was sent with a null pool, and the stored one was taken from imagePool in the
  // history document.
  EXPECT_EQ(ok("get_project_record", {{"projectId", "a"}})["imagePoolJson"], R"(["x.png"])");
  EXPECT_EQ(sqlite3_tool(db_file(), "SELECT path FROM project_image_refs ORDER BY path;"),
            "/A.png\n/a.png\n\\a.png\nx.png");
  // A later save replaces the references rather than adding to them: what it still names stays,
  // the rest goes, what is new is added, and another project's rows are left as they are.
  upsert(record_json("b", "n", 1, R"([{"data":{"imageUrl":"/a.png"}}])"));
  // This save has the default history "{}", so x.png goes together with /A.png and \a.png. /a.png
  // is named again and stays, and /new.png is added.
  upsert(record_json("a", "n", 2,
                     R"([{"data":{"imageUrl":"/a.png"}},{"data":{"imageUrl":"/new.png"}}])"));
  EXPECT_EQ(sqlite3_tool(db_file(),
                         "SELECT project_id || ' ' || path FROM project_image_refs ORDER BY 1;"),
            "a /a.png\na /new.png\nb /a.png");
  // Nodes that cannot be parsed do not fail the save. They yield no references, so project a loses
  // its rows and only b's is left.
  upsert(record_json("a", "n", 3, "not json"));
  EXPECT_EQ(sqlite3_tool(db_file(), "SELECT project_id FROM project_image_refs;"), "b");
}

TEST_F(ProjectStoreTest, SaveRemovesImagesNoProjectReferences) {
  auto kept = old_image("fedcba9876543210fedcba9876543210");
  auto removed = old_image("0123456789abcdef0123456789abcdef");
  // The reference is a file URL while the clean-up meets a plain path in the folder, so the two
  // forms have to be matched for the image to be kept.
  std::string url = "file://" + kept.string();
  upsert(record_json("a", "n", 1, nodes_with_image(url)));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_EQ(sqlite3_tool(db_file(), "SELECT path FROM project_image_refs;"), url);

  // Deleting the last project that refers to an image leaves nothing to compare with, so the
  // folder is left alone; a second project's reference lets the next pass remove it.
  ok("delete_project_record", {{"projectId", "a"}});
  EXPECT_TRUE(fs::exists(kept));
  // This image lies outside the images folder, but its reference is enough for the pass to run
  // again. Nothing names the kept file any more, so this time it is removed.
  upsert(record_json("b", "n", 1, nodes_with_image("/elsewhere/x.png")));
  EXPECT_FALSE(fs::exists(kept));
}

// The save's clean-up walks the images folder without the database lock: another project
// operation finishes while the pass runs (the folder's clock is read once it has a file to judge).
TEST_F(ProjectStoreTest, SaveCleansUpOutsideTheDatabaseLock) {
  // The same store object that the commands use, so the second thread competes for the same lock
  // as the save.
  auto& db = app_->state().get<ProjectDb>();
  auto removed = old_image("0123456789abcdef0123456789abcdef");
  auto record = ProjectRecord::read(record_json("a", "n", 1, nodes_with_image("/elsewhere/x.png")));
  ASSERT_TRUE(record) << record.error();
  std::promise<bool> listed;
  auto listed_future = listed.get_future();
  std::thread other;
  bool finished_during_pass = false;
  auto clock = [&](const fs::path& folder) {
    // The clock may be read more than once. The thread is joinable from the first reading on, so
    // it is started only once.
    if (!other.joinable()) {
      other = std::thread(
          [&] { listed.set_value(load_project_summaries(app_->paths(), db).has_value()); });
      // Waits inside the clean-up pass. If the save still held the lock, the listing could not
      // finish, the wait would end after five seconds with false, and the test would fail instead
      // of hanging.
      finished_during_pass =
          listed_future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }
    // Hands back the real time, so the pass judges the old file as usual and the removal can be
    // checked at the end.
    return project_state::file_system_now(folder);
  };
  auto saved = save_project_record(app_->paths(), db, *record, clock);
  // If the clock was never read, no thread was started, and join() on it would throw.
  ASSERT_TRUE(other.joinable());
  other.join();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(finished_during_pass);
  EXPECT_FALSE(fs::exists(removed));
}

// The project row and its references are written together or not at all. One of the two new
// references is refused, and afterwards both the old name and the old reference must still be
// there.
TEST_F(ProjectStoreTest, FailedReferenceInsertLeavesTheProjectAsItWas) {
  upsert(record_json("p", "before", 1, nodes_with_image("/old.png")));
  // A trigger is stored in the database file, so it also fires for the application's own
  // connection. It refuses only the path 'boom', which lets the later save with /new.png through.
  sqlite3_tool(db_file(),
               "CREATE TRIGGER refuse BEFORE INSERT ON project_image_refs WHEN NEW.path = 'boom' "
               "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  Json changed = record_json("p", "after", 2,
                             R"([{"data":{"imageUrl":"/new.png"}},{"data":{"imageUrl":"boom"}}])");
  // The command's own prefix is followed by the message SQLite took from the trigger.
  EXPECT_EQ(error("upsert_project_record", {{"record", changed}}),
            "Failed to upsert project image ref: refused by trigger");
  EXPECT_EQ(ok("get_project_record", {{"projectId", "p"}})["name"], "before");
  EXPECT_EQ(sqlite3_tool(db_file(), "SELECT project_id || ':' || path FROM project_image_refs;"),
            "p:/old.png");
  // The connection is usable afterwards: no transaction was left open.
  upsert(record_json("p", "again", 3, nodes_with_image("/new.png")));
  EXPECT_EQ(ok("get_project_record", {{"projectId", "p"}})["name"], "again");
}

// The table lacks node_count and image_pool_json. Opening the store adds both, and the existing
// row then reads as 0 and "[]".
TEST_F(ProjectStoreTest, LegacyTablesGainTheirColumns) {
  // The database has to exist before the first command opens it, so the test makes the folder
  // itself.
  fs::create_directories(data());
  sqlite3_tool(
      db_file(),
      "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER "
      "NOT NULL, updated_at INTEGER NOT NULL, nodes_json TEXT NOT NULL, edges_json TEXT NOT "
      "NULL, viewport_json TEXT NOT NULL, history_json TEXT NOT NULL);"
      "INSERT INTO projects VALUES ('p', 'n', 1, 2, '[]', '[]', '{}', '{}');");
  EXPECT_EQ(dump_json(ok("get_project_record", {{"projectId", "p"}})),
            R"({"id":"p","name":"n","createdAt":1,"updatedAt":2,"nodeCount":0,"nodesJson":"[]",)"
            R"("edgesJson":"[]","viewportJson":"{}","historyJson":"{}","imagePoolJson":"[]"})");
  // ALTER TABLE appends columns at the end, so the order differs from that of a newly created
  // table. Code that reads this table therefore cannot rely on column positions.
  EXPECT_EQ(
      sqlite3_tool(db_file(), "SELECT group_concat(name, ',') FROM pragma_table_info('projects');"),
      "id,name,created_at,updated_at,nodes_json,edges_json,viewport_json,history_json,"
      "node_count,image_pool_json");
}

// Each column is checked for separately. node_count is present with the value 5, which must
// survive, and only image_pool_json is appended.
TEST_F(ProjectStoreTest, OnlyTheMissingColumnIsAdded) {
  fs::create_directories(data());
  sqlite3_tool(db_file(),
               "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER "
               "NOT NULL, updated_at INTEGER NOT NULL, node_count INTEGER NOT NULL DEFAULT 0, "
               "nodes_json TEXT NOT NULL, edges_json TEXT NOT NULL, viewport_json TEXT NOT NULL, "
               "history_json TEXT NOT NULL);"
               "INSERT INTO projects VALUES ('p', 'n', 1, 2, 5, '[]', '[]', '{}', '{}');");
  EXPECT_EQ(ok("get_project_record", {{"projectId", "p"}})["nodeCount"], 5);
  EXPECT_EQ(
      sqlite3_tool(db_file(), "SELECT group_concat(name, ',') FROM pragma_table_info('projects');"),
      "id,name,created_at,updated_at,node_count,nodes_json,edges_json,viewport_json,"
      "history_json,image_pool_json");
}

TEST_F(ProjectStoreTest, FailedOpeningIsRetriedByTheNextCommand) {
  // Column names are matched exactly, but SQLite compares them without regard to case, so an
  // upper-case NODE_COUNT blocks the added column.
  fs::create_directories(data());
  sqlite3_tool(db_file(),
               "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER "
               "NOT NULL, updated_at INTEGER NOT NULL, NODE_COUNT INTEGER NOT NULL DEFAULT 0, "
               "nodes_json TEXT NOT NULL, edges_json TEXT NOT NULL, viewport_json TEXT NOT NULL, "
               "history_json TEXT NOT NULL);");
  // The second attempt gives the same message, so a failed opening is neither kept as a usable
  // connection nor turned into the poisoned state tested further down.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(error("list_project_summaries"),
              "Failed to add node_count column: duplicate column name: node_count");
  // The failure on node_count left the other missing column unadded as well.
  EXPECT_EQ(sqlite3_tool(db_file(),
                         "SELECT count(*) FROM pragma_table_info('projects') WHERE "
                         "name = 'image_pool_json';"),
            "0");
  // With the name in lower case the exact match succeeds and nothing has to be added for it. The
  // next command opens the store in the same running application.
  sqlite3_tool(db_file(), "ALTER TABLE projects RENAME COLUMN NODE_COUNT TO node_count;");
  EXPECT_EQ(ok("list_project_summaries"), Json::array());
}

// Two obstacles in turn, first a file where the data folder belongs, then a folder where the
// database file belongs. Each fails the command with its own message, and once both are gone the
// same application works without a restart.
TEST_F(ProjectStoreTest, UnusableDataFolderFailsEveryCommandUntilRepaired) {
  // Only the parent is made, because the data path itself must be free for the file written next.
  fs::create_directories(data().parent_path());
  std::ofstream(data()) << "not a folder";
  // Only the prefix is compared, as the rest is the reason the system gives.
  EXPECT_TRUE(error("list_project_summaries").starts_with("Failed to create app data dir: "));
  fs::remove(data());
  // Creates the data folder on the way, so opening now gets past the first obstacle and fails at
  // the database.
  fs::create_directories(db_file());
  EXPECT_EQ(error("list_project_summaries"),
            "Failed to open SQLite DB: unable to open database file");
  fs::remove(db_file());
  EXPECT_EQ(ok("list_project_summaries"), Json::array());
}

// A data folder restored from a backup as root (0755) is there for the user the application runs
// as, but cannot be made private by that user: the error says so, not that it could not be made.
TEST(ProjectDbFolder, AFolderOfAnotherOwnerIsReportedAsNotMadePrivate) {
  test::TempDir root;
  fs::create_directories(root.path() / "data");
  // Set explicitly, because the mode of a newly made folder depends on the process's umask.
  ASSERT_EQ(::chmod((root.path() / "data").c_str(), 0755), 0);
  // Giving up root cannot be undone, so it happens in a child process. The order matters: the
  // folder is entered while still root, then groups and group id are changed, and the user id
  // last, because without root the earlier steps would no longer be permitted.
  auto as_user = test::run_in_child([&] {
    // From inside the folder above, so that the folders above that need not be open to the user.
    bool dropped = ::chdir(root.path().c_str()) == 0 && ::setgroups(0, nullptr) == 0 &&
                   ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
    // The exit code tells the outcomes apart: 2 when the ids could not be changed, as when the
    // tests do not run as root, 1 when the opening unexpectedly succeeded, and 0 when it failed,
    // with its message on standard error for the parent to compare.
    if (!dropped) return 2;
    AppPaths paths;
    // Relative to the folder entered above, which is also why the expected message names just
    // "data".
    paths.app_data = "data";
    auto opened = open_project_db(paths, init_project_schema);
    if (opened) return 1;
    std::fputs(opened.error().c_str(), stderr);
    return 0;
  });
  ASSERT_EQ(as_user.exit_code, 0) << as_user.standard_error;
  // The folder already exists, so making it is no problem. Changing its mode is reserved to the
  // owner or root, which gives error 1, EPERM.
  EXPECT_EQ(as_user.standard_error,
            "Failed to make app data dir data private (mode 700): Operation not permitted (os "
            "error 1)");
}

// An exception that escapes from work on the connection shuts the store for good, unlike a
// returned error, after which the next command may try again.
TEST_F(ProjectStoreTest, PoisonedStoreRefusesEveryLaterCommand) {
  // Opens the store first, so the fault strikes a connection that was already working.
  ok("list_project_summaries");
  ProjectDb& db = app_->state().get<ProjectDb>();
  // The exception also reaches the caller, and marking the store does not swallow it.
  EXPECT_THROW(db.with_connection(app_->paths(),
                                  [](sqlite::Connection&) -> std::expected<void, std::string> {
                                    throw std::runtime_error("fault");
                                  }),
               std::runtime_error);
  for (const char* command : {"list_project_summaries", "delete_project_record"})
    EXPECT_EQ(error(command, {{"projectId", "p"}}),
              "project DB mutex poisoned: poisoned lock: another task failed inside");
}

// The clean-up runs after the data is committed, so its failure must not turn a finished save or
// deletion into an error.
TEST_F(ProjectStoreTest, FailedCleanupOnlyWarns) {
  fs::create_directories(data());
  // A plain file with the folder's name makes creating the images folder fail on each clean-up.
  std::ofstream(images()) << "a file where the folder belongs";
  std::vector<std::string> warnings;
  // Set up before the commands run, and limited to warnings of the project state target so that
  // other log lines do not disturb the count.
  log::ScopedCapture capture([&](log::Level level, std::string_view target, std::string_view line) {
    if (level == log::Level::Warn && target == kProjectStateLogTarget) warnings.emplace_back(line);
  });
  upsert(record_json("a", "n", 1, nodes_with_image("/x/y.png")));
  // Deleting an id without a project still runs the clean-up, which gives the second warning.
  ok("delete_project_record", {{"projectId", "zz"}});
  // Stops the test here if the count is wrong, because the two entries are accessed by index next.
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& [line, operation] :
       {std::pair{warnings[0], "upsert"}, {warnings[1], "delete"}}) {
    EXPECT_NE(line.find("post-commit project cleanup failed"), std::string::npos) << line;
    EXPECT_NE(line.find(operation), std::string::npos) << line;
    EXPECT_NE(line.find("Failed to create images dir: "), std::string::npos) << line;
  }
  // The project was stored although its clean-up failed.
  EXPECT_EQ(ok("get_project_record", {{"projectId", "a"}})["name"], "n");
}

TEST_F(ProjectStoreTest, UpgradeIndexesStoredProjectsBeforeAnyCleanup) {
  // A database from before the reference table: two projects whose images are two days old.
  auto of_a = old_image("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  auto of_b = old_image("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  // Named only in b's history and not in any current node, so it survives only if the history is
  // indexed too.
  auto in_b_history = old_image("dddddddddddddddddddddddddddddddd");
  auto orphan = old_image("cccccccccccccccccccccccccccccccc");
  // The path itself stands in the pool, and the past step refers to it by its index 0.
  std::string history_b = dump_json(
      Json{{"imagePool", {in_b_history.string()}},
           {"past", Json::array({{{"nodes", Json::parse(nodes_with_image("__img_ref__:0"))}}})}});
  // The JSON texts are put between single quotes in the SQL, so they must not contain an
  // apostrophe. Project a names its image by plain path and b by file URL, so both forms are
  // covered.
  sqlite3_tool(
      db_file(),
      "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER "
      "NOT NULL, updated_at INTEGER NOT NULL, nodes_json TEXT NOT NULL, edges_json TEXT NOT "
      "NULL, viewport_json TEXT NOT NULL, history_json TEXT NOT NULL);"
      "INSERT INTO projects VALUES ('a', 'A', 1, 1, '" +
          nodes_with_image(of_a.string()) + "', '[]', '{}', '{}');" +
          "INSERT INTO projects VALUES ('b', 'B', 1, 2, '" +
          nodes_with_image("file://" + of_b.string()) + "', '[]', '{}', '" + history_b + "');");

  // The first save after the upgrade concerns another project only.
  upsert(record_json("c", "C", 3, nodes_with_image("/elsewhere/c.png")));
  // If only c's reference were known, the pass would have something to compare with and would
  // remove the old images of a and b. The stored projects must therefore be indexed before the
  // first clean-up. The orphan's removal shows that the pass really ran.
  EXPECT_TRUE(fs::exists(of_a));
  EXPECT_TRUE(fs::exists(of_b));
  EXPECT_TRUE(fs::exists(in_b_history));
  EXPECT_FALSE(fs::exists(orphan));
  // DISTINCT, because b has two references, one from its nodes and one from its history.
  EXPECT_EQ(
      sqlite3_tool(db_file(), "SELECT DISTINCT project_id FROM project_image_refs ORDER BY 1;"),
      "a\nb\nc");

  // Deleting a project releases its images.
  ok("delete_project_record", {{"projectId", "a"}});
  // The references of b and c remain, so the pass after the deletion runs and removes the image
  // that only a named.
  EXPECT_FALSE(fs::exists(of_a));
  EXPECT_TRUE(fs::exists(of_b));
}

}  // namespace
}  // namespace velmora
