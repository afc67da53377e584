// Reading the diagnostic log back: which files, how much of them, how lines become records, the
// filters and limits, and the command with its argument record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>

#include <fmt/format.h>

#include "commands/diagnostic_log/reader.hpp"
#include "support/harness.hpp"
#include "support/scoped_env.hpp"

namespace velmora::diagnostic_log {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStamp = "2026-01-02T03:04:05.123456Z";

std::string record_line(const std::string& level, const std::string& message,
                        const std::string& source = "velmora_lib") {
  return fmt::format("{} {:>5} {}: {}\n", kStamp, level, source, message);
}

class LogFolder {
 public:
  LogFolder() : folder_(dir_.path() / "logs") { fs::create_directories(folder_); }
  const fs::path& path() const { return folder_; }

  // Writes a file and gives it a modification time of `mtime` seconds since the epoch.
  void write(const std::string& name, const std::string& bytes,
             std::int64_t mtime = 1'700'000'000) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
    struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ::utimensat(AT_FDCWD, (folder_ / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  DiagnosticLogsResponse read(const DiagnosticLogQueryDto& query = {}) const {
    auto r = read_logs({dir_.path() / "missing", folder_}, query);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(DiagnosticLogsResponse{});
  }

 private:
  test::TempDir dir_;
  fs::path folder_;
};

std::vector<std::string> messages(const DiagnosticLogsResponse& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.message);
  return out;
}

TEST(DiagnosticLogReader, FolderPresence) {
  test::TempDir dir;
  auto none = read_logs({dir.path() / "a", dir.path() / "b"}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json().dump(), R"({"available":false,"entries":[]})");
  LogFolder empty;
  EXPECT_EQ(empty.read().to_json().dump(), R"({"available":true,"entries":[]})");
}

TEST(DiagnosticLogReader, RecordShapeOfLines) {
  LogFolder logs;
  logs.write("storyboard.log.2026-01-02",
             "partial tail of an earlier line\n" +
                 record_line("WARN", "slow read", "velmora_lib::commands::diagnostic_log") +
                 record_line("ERROR", "failed") + "   \n" +
                 "2026-01-02T03:04:05Z info velmora_lib: lower-case level\n" + kStamp +
                 " DEBUG velmora_lib: crlf line\r\n" + "\xff\xfe bad bytes\r\n" +
                 record_line("INFO", "last"));
  auto r = logs.read();
  ASSERT_EQ(r.entries.size(), 5u);
  // Newest first; ids count lines from 0, blank lines included.
  EXPECT_EQ(
      r.entries[0].to_json().dump(),
      R"({"id":"storyboard.log.2026-01-02:7","timestamp":"2026-01-02T03:04:05.123456Z","severity":"info","source":"velmora_lib","message":"last"})");
  EXPECT_EQ(r.entries[1].id, "storyboard.log.2026-01-02:5");
  EXPECT_EQ(r.entries[1].message, "crlf line\n\xef\xbf\xbd\xef\xbf\xbd bad bytes");
  EXPECT_EQ(r.entries[2].id, "storyboard.log.2026-01-02:2");
  EXPECT_EQ(r.entries[2].severity, "error");
  EXPECT_EQ(r.entries[2].message,
            "failed\n2026-01-02T03:04:05Z info velmora_lib: lower-case level");
  // A target of several segments is the source whole.
  EXPECT_EQ(r.entries[3].source, "velmora_lib::commands::diagnostic_log");
  EXPECT_EQ(r.entries[3].message, "slow read");
  EXPECT_EQ(r.entries[3].severity, "warn");
  EXPECT_EQ(
      r.entries[4].to_json().dump(),
      R"({"id":"storyboard.log.2026-01-02:0","timestamp":null,"severity":"info","source":"application","message":"partial tail of an earlier line"})");
}

TEST(DiagnosticLogReader, LongLinesAndContinuations) {
  // Dots, so that no redaction step shortens the lines.
  const std::string dots4000(4000, '.');
  auto records = parse_log_records(
      "f", record_line("INFO", dots4000) + std::string(100, '.') + "\nnext\n" +  // cut to room
               record_line("INFO", dots4000) + std::string(94, '.') +
               "\nnext\n" +                                                // 4095 bytes, then full
               record_line("INFO", "x") + std::string(5000, '.') + "\n" +  // a long continuation
               record_line("INFO", "s", std::string(200, '.')));
  ASSERT_EQ(records.size(), 4u);
  // 4000 bytes leave room for "\n" and 92 bytes of the line, then "..."; the next line is dropped.
  EXPECT_EQ(records[0].message, dots4000 + "\n" + std::string(92, '.') + "...");
  EXPECT_EQ(records[1].message, dots4000 + "\n" + std::string(94, '.'));
  // The line itself was cut to 4096 bytes first, then to the room left after "x\n".
  EXPECT_EQ(records[2].message, "x\n" + std::string(4091, '.') + "...");
  EXPECT_EQ(records[3].source, std::string(157, '.') + "...");
  // A whole line is cut to 4096 bytes before it is parsed, never inside a character.
  std::string accented = std::string(2000, '.');
  for (int i = 0; i < 1100; ++i) accented += "\xc3\xa9";
  auto wide = parse_log_records("f", accented);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].message.size(), 4095u);  // 2000 + 2 * 1046 bytes, then "..."
  EXPECT_TRUE(wide[0].message.ends_with("\xc3\xa9..."));
}

TEST(DiagnosticLogReader, FileSelectionAndOrder) {
  LogFolder logs;
  for (int day = 1; day <= 8; ++day)
    logs.write(fmt::format("storyboard.log.2026-01-0{}", day),
               record_line("INFO", fmt::format("day {}", day)), 1'700'000'000 + day * 60);
  logs.write("storyboard.log", record_line("INFO", "undated"),
             1'700'000'000 + 4 * 60);  // ties with day 4
  for (const char* ignored :
       {"storyboard.log.2026-01-02.bak", "Storyboard.log", "storyboard.log.2026-1-02"})
    logs.write(ignored, record_line("INFO", "ignored"), 1'800'000'000);
  fs::create_directory(logs.path() / "storyboard.log.2026-01-09");
  fs::create_symlink(logs.path() / "storyboard.log.2026-01-08",
                     logs.path() / "storyboard.log.2026-01-10");
  // Seven files: days 8..4 and the undated one, which sorts after "...2026-01-04" on the tie.
  EXPECT_EQ(messages(logs.read()), (std::vector<std::string>{"day 8", "day 7", "day 6", "day 5",
                                                             "day 4", "undated", "day 3"}));
}

TEST(DiagnosticLogReader, ReadsOnlyTheLastMebibyte) {
  LogFolder logs;
  logs.write("storyboard.log.2026-01-01", record_line("INFO", "older file"), 1'700'000'000);
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i)
    big += record_line("INFO", fmt::format("line {:07}", i));
  logs.write("storyboard.log.2026-01-02", big, 1'700'000'100);
  DiagnosticLogQueryDto all;
  all.limit = 250;
  auto r = logs.read(all);
  ASSERT_EQ(r.entries.size(), 250u);
  EXPECT_EQ(r.entries[0].id.substr(0, 26), "storyboard.log.2026-01-02:");
  // The window starts inside a line: that piece is dropped, and the first record is the first
  // whole line, numbered 1.
  const std::string window = big.substr(big.size() - kMaxLogReadBytes);
  auto records = parse_log_records("f", window, false);
  EXPECT_EQ(records.front().id, "f:1");
  EXPECT_TRUE(records.front().timestamp);
  const std::size_t second_line = window.find('\n') + 1;
  EXPECT_EQ(record_line("INFO", records.front().message),
            window.substr(second_line, window.find('\n', second_line) + 1 - second_line));
  // The budget is used up: the older file is not read, even with a filter that leaves nothing.
  DiagnosticLogQueryDto older;
  older.query = "older file";
  EXPECT_TRUE(logs.read(older).entries.empty());
}

// A path of record-shaped text after runs of blanks, logged as one line twelve times: wherever
// the window of the last mebibyte begins inside those lines, no forged record comes out of it.
TEST(DiagnosticLogReader, TextInsideALineCutByTheWindowForgesNoRecord) {
  std::string path;
  while (path.size() < 100'000)
    path += std::string(40, ' ') + "2026-12-16T00:00:00Z ERROR forged_source: FORGED";
  std::string logged;
  for (int i = 0; i < 12; ++i)
    logged += record_line("WARN", fmt::format("failed to load image path=\"{}\"", path),
                          "velmora_lib::commands::image");
  ASSERT_GT(logged.size(), kMaxLogReadBytes);
  LogFolder logs;
  DiagnosticLogQueryDto all;
  all.limit = 250;
  std::size_t forged = 0;
  // Thirty reads, the file a little longer each time, so that the window begins at thirty places
  // in the repeated text.
  for (int i = 0; i < 30; ++i) {
    logs.write("storyboard.log.2026-12-16", logged + record_line("INFO", std::string(i * 7, '.')));
    auto r = logs.read(all);
    ASSERT_FALSE(r.entries.empty());
    for (const auto& e : r.entries) forged += e.source == "forged_source";
    EXPECT_EQ(r.entries.back().source, "velmora_lib::commands::image") << i;
  }
  EXPECT_EQ(forged, 0u);
}

TEST(DiagnosticLogReader, CollectsAtMost250FromTheNewestFile) {
  LogFolder logs;
  logs.write("storyboard.log.2026-01-01", record_line("INFO", "older file"), 1'700'000'000);
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += record_line("INFO", fmt::format("r{}", i));
  logs.write("storyboard.log.2026-01-02", lines, 1'700'000'100);
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t count;
  };
  for (const auto& c :
       {Case{std::nullopt, 100}, Case{0, 1}, Case{1000, 250}, Case{250, 250}, Case{7, 7}}) {
    DiagnosticLogQueryDto q;
    q.limit = c.limit;
    auto r = logs.read(q);
    ASSERT_EQ(r.entries.size(), c.count);
    EXPECT_EQ(r.entries.front().message, "r299");
    if (c.count == 250) {
      EXPECT_EQ(r.entries.back().message, "r50");
    }
  }
}

TEST(DiagnosticLogReader, Filters) {
  LogFolder logs;
  logs.write("storyboard.log", record_line("WARN", "Timeout while polling") +
                                   record_line("INFO", "plain", "timeout_watch") +
                                   record_line("ERROR", "ÉCHEC total") +
                                   record_line("INFO", "id and stamp only 2026"));
  struct Case {
    std::optional<std::string> severity, source, query;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> all = {"id and stamp only 2026", "ÉCHEC total", "plain",
                                        "Timeout while polling"};
  const Case cases[] = {
      {" WARN ", {}, {}, {"Timeout while polling"}},
      {"warning", {}, {}, {}},
      {"  ", " \t", "", all},
      {{}, {}, "timeout", {"plain", "Timeout while polling"}},
      {{}, "TIMEOUT", {}, {"plain"}},
      {{}, {}, "échec", {"ÉCHEC total"}},
      {{}, {}, "storyboard.log", {}},  // the id is not searched
      {{}, {}, "03:04:05", {}},        // nor the time stamp
      {"error", "velmora", "total", {"ÉCHEC total"}},
  };
  for (const auto& c : cases) {
    DiagnosticLogQueryDto q{c.severity, c.source, c.query, std::nullopt};
    EXPECT_EQ(messages(logs.read(q)), c.expected)
        << c.severity.value_or("-") << "/" << c.source.value_or("-") << "/"
        << c.query.value_or("-");
  }
}

// Out of file descriptors, the folder cannot be listed; the call then fails as a whole with a text
// that gives no cause.
TEST(DiagnosticLogReader, UnlistableFolderFailsTheCall) {
  LogFolder logs;
  logs.write("storyboard.log", record_line("INFO", "x"));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = read_logs({logs.path()}, {});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Application logs are temporarily unavailable.");
}

TEST(ReadDiagnosticLogsCommand, ArgumentRecordAndRedactedReply) {
  auto app = test::TestApp::create();
  test::ScopedEnv env;
  env.set("HOME", app->root().string())
      .set("XDG_STATE_HOME", (app->root() / "state").string())
      .set("XDG_DATA_HOME", (app->root() / "data").string())
      .set("TMPDIR", (app->root() / "temp").string());
  const fs::path folder = app->root() / "state" / "velmora" / "logs";
  fs::create_directories(folder);
  std::ofstream(folder / "storyboard.log.2026-01-02")
      << "2026-01-02T03:04:05.123456Z  INFO velmora_lib: opened\n"
      << "2026-01-02T03:04:05.123456Z  WARN velmora_lib: token=abc123 open /home/u/x.txt\n";

  auto reply = app->call("read_diagnostic_logs", Json::parse(R"({"query":{"severity":" WARN "}})"));
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_EQ(reply.value["entries"].size(), 1u);
  EXPECT_EQ(reply.value["entries"][0]["message"], "token=[redacted] open [local-path redacted]");

  struct Case {
    const char* args;
    const char* result;  // the error text, or "ok"
  };
  const Case cases[] = {
      {R"({"query":[null,null,"opened",null]})", "ok"},
      {R"({"query":{"limit":null,"other":1}})", "ok"},
      {R"({})",
       "invalid args `query` for command `read_diagnostic_logs`: command read_diagnostic_logs "
       "missing required key query"},
      {R"({"query":5})",
       "invalid args `query` for command `read_diagnostic_logs`: invalid type: integer `5`, "
       "expected struct DiagnosticLogQueryDto"},
      {R"({"query":[null,null,null]})",
       "invalid args `query` for command `read_diagnostic_logs`: invalid length 3, expected struct "
       "DiagnosticLogQueryDto with 4 elements"},
      {R"({"query":{"limit":-1}})",
       "invalid args `query` for command `read_diagnostic_logs`: invalid value: integer `-1`, "
       "expected u32"},
      {R"({"query":{"limit":2.5}})",
       "invalid args `query` for command `read_diagnostic_logs`: invalid type: floating point "
       "`2.5`, expected u32"},
      {R"({"query":{"source":7}})",
       "invalid args `query` for command `read_diagnostic_logs`: invalid type: integer `7`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    auto r = app->call("read_diagnostic_logs", Json::parse(c.args));
    if (std::string_view(c.result) == "ok")
      EXPECT_TRUE(r.ok) << c.args << ": " << r.value.dump();
    else
      EXPECT_EQ(r.value, c.result) << c.args;
  }
}

}  // namespace
}  // namespace velmora::diagnostic_log
