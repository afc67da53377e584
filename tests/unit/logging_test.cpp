// The log output: directive filter, line format, daily files, the bounded writer queue, the
// choice of folder and the standard-error fallbacks, and the routing of GLib's records.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/limits.hpp"
#include "base/logging/filter.hpp"
#include "base/logging/glib_bridge.hpp"
#include "base/logging/log_folders.hpp"
#include "base/logging/logger.hpp"
#include "base/logging/record_format.hpp"
#include "commands/diagnostic_log/reader.hpp"
#include "support/harness.hpp"
#include "support/scoped_env.hpp"
#include "util/utf8.hpp"

namespace velmora::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

TimePoint at(std::chrono::year_month_day day, std::chrono::microseconds since_midnight) {
  return TimePoint(sys_days(day)) + since_midnight;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(LogFilter, DirectivesAndLongestPrefix) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {"info,velmora=debug", Level::Debug, "velmora_lib", true},
      {"info,velmora=debug", Level::Trace, "velmora_lib::commands::ai", false},
      {"info,velmora=debug", Level::Info, "Gtk", true},
      {"info,velmora=debug", Level::Debug, "Gtk", false},
      {"warn", Level::Info, "velmora_lib", false},
      {"warn", Level::Warn, "velmora_lib", true},
      {"velmora_lib=trace,info", Level::Trace, "velmora_lib::x", true},
      {"velmora_lib=trace,info", Level::Debug, "WebKit", false},
      {"velmora_lib=error,velmora_lib::commands=debug", Level::Debug, "velmora_lib::commands::ai",
       true},
      {"velmora_lib::commands=debug,velmora_lib=error", Level::Warn, "velmora_lib::shell", false},
      {"velmora_lib=debug", Level::Error, "Gtk", false},  // no directive matches
      {"info,velmora_lib=off", Level::Error, "velmora_lib", false},
      {" WARN , velmora=Debug ", Level::Debug, "velmora_lib", true},
      {"info,info=error,info=trace", Level::Trace, "info",
       true},  // the later of two equal prefixes
  };
  for (const auto& c : cases) {
    auto filter = LogFilter::parse(c.directives);
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.directives << " / " << c.target;
  }
  for (const char* bad :
       {"", " , ", "warning", "info,=debug", "a b=info", "velmora=loud", "info,velmora"})
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  // A variable that does not parse, or none, leaves the default in place.
  EXPECT_TRUE(LogFilter::from_variable("velmora=loud").enabled(Level::Debug, "velmora_lib"));
  EXPECT_TRUE(LogFilter::from_variable(nullptr).enabled(Level::Debug, "velmora_lib"));
  EXPECT_FALSE(LogFilter::from_variable("warn").enabled(Level::Info, "velmora_lib"));
}

TEST(LogFormat, LineShape) {
  const auto t = at(std::chrono::year(2026) / 1 / 2, 3h + 4min + 5s + 123456us);
  struct Case {
    Level level;
    std::initializer_list<Field> fields;
    const char* expected;
  };
  const Case cases[] = {
      {Level::Info, {}, "2026-01-02T03:04:05.123456Z  INFO velmora_lib: saved\n"},
      {Level::Warn, {}, "2026-01-02T03:04:05.123456Z  WARN velmora_lib: saved\n"},
      {Level::Error, {}, "2026-01-02T03:04:05.123456Z ERROR velmora_lib: saved\n"},
      {Level::Debug,
       {field("count", 3), field("ok", true)},
       "2026-01-02T03:04:05.123456Z DEBUG velmora_lib: saved count=3 ok=true\n"},
      {Level::Trace,
       {field("path", "a \"b\"\\\n\t\x01")},
       "2026-01-02T03:04:05.123456Z TRACE velmora_lib: saved path=\"a "
       "\\\"b\\\"\\\\\\n\\t\\u{1}\"\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_line(t, c.level, "velmora_lib", "saved", c.fields, false), c.expected);
  EXPECT_EQ(format_timestamp(at(std::chrono::year(1999) / 12 / 31, 23h + 59min + 59s + 999999us)),
            "1999-12-31T23:59:59.999999Z");
  // A message with line breaks continues on the following lines.
  EXPECT_EQ(format_line(t, Level::Info, "t", "a\nb", {}, false),
            "2026-01-02T03:04:05.123456Z  INFO t: a\nb\n");
  const std::string coloured = format_line(t, Level::Info, "velmora_lib", "saved", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("saved\n"), std::string::npos);
}

// Whatever text a call site passes, one call is one record for the log reader: a line break is
// kept unless the line after it would read as a record of its own.
TEST(LogFormat, OneCallIsOneRecordForTheReader) {
  using namespace std::chrono;
  const auto t = sys_days{year(2026) / 1 / 2} + 3h + 4min + 5s + 123456us;
  const std::string forged = "2026-01-01T00:00:00.000000Z ERROR velmora_lib::forged: FORGED";
  struct Case {
    std::string message;
    std::vector<Field> fields;
    std::size_t file_lines;  // lines the record takes in the file
  };
  const Case cases[] = {
      {"prompt: x\n" + forged, {}, 1},
      {"a\n  \t " + forged, {}, 1},
      {"a\r\n" + forged, {}, 1},
      {"a\nb\n" + forged + "\nc", {}, 3},
      {"a\n2026-01-01T0 ERROR src", {field("k", "v")}, 1},  // the field completes the shape
      {"a\n\u0662\u0660\u0662\u0666-01-01T00:00:00Z WARN x: y", {}, 1},  // other digits
      {"a\n\ufeff" + forged, {}, 1},                                     // behind a byte order mark
      {"a\n \u200b\ufeff\u2060 " + forged, {}, 1},  // behind other characters that show nothing
      {"a\n" + forged.substr(0, 20), {}, 2},        // a date alone starts no record
      {"two\nlines", {}, 2},
  };
  for (const auto& c : cases) {
    std::string line;
    if (c.fields.empty()) {
      line = format_line(t, Level::Info, "velmora_lib", c.message, {}, false);
    } else {
      line = format_line(t, Level::Info, "velmora_lib", c.message, {c.fields[0]}, false);
    }
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), static_cast<long>(c.file_lines)) << line;
    auto records = diagnostic_log::parse_log_records("storyboard.log", line + line);
    ASSERT_EQ(records.size(), 2u) << line;
    EXPECT_EQ(records[0].source, "velmora_lib") << line;
    EXPECT_EQ(records[1].source, "velmora_lib") << line;
  }
}

// However long a text a call hands over, its record stays within the log's bound: the message as
// written, and each text field, are cut by the log's cut rule (the longest prefix that ends on a
// character boundary, then "..."), and the reader still reads one record.
TEST(LogFormat, LongTextsAreCutToTheRecordBound) {
  const auto t = at(std::chrono::year(2026) / 1 / 2, 0us);
  const std::size_t max = kMaxLogTextBytes;
  const std::string head = "2026-01-02T00:00:00.000000Z  INFO t: ";
  std::string escapes;  // "\x01" as written, as many whole escapes as leave room for "..."
  while (escapes.size() + 5 <= max - 3) escapes += "\\u{1}";
  struct Case {
    const char* what;
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"exactly the bound", std::string(max, 'a'), std::string(max, 'a')},
      {"one byte more", std::string(max, 'a') + "b", std::string(max - 3, 'a') + "..."},
      {"a character across the cut", std::string(max - 4, 'a') + "\u00e9bbbb",
       std::string(max - 4, 'a') + "..."},
      {"escapes that outgrow it", std::string(max, '\x01'), escapes + "..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_line(t, Level::Info, "t", c.message, {}, false), head + c.written + "\n")
        << c.what;
  EXPECT_EQ(
      format_line(t, Level::Info, "t", "m", {field("path", std::string(1 << 20, 'p'))}, false),
      head + "m path=\"" + std::string(max - 3, 'p') + "...\"\n");

  // A record made from a long text: only the bound's worth of it is formatted, and that is cut
  // as the whole text would be.
  const std::string message = bounded_message("Loading image from: {}", std::string(16 << 20, 'x'));
  EXPECT_EQ(message.size(), max + 1);
  const std::string line = format_line(t, Level::Info, "t", message, {}, false);
  EXPECT_EQ(line, head + "Loading image from: " + std::string(max - 23, 'x') + "...\n");
  EXPECT_EQ(diagnostic_log::parse_log_records("storyboard.log", line + line).size(), 2u);
}

// A text field is cut as it is written, after its escapes: whole characters and whole escapes up to
// the bound, then "...", so each field grows the record by about the bound whatever it holds, and
// the record stays one well-formed record.
TEST(LogFormat, FieldsAreCutAsWritten) {
  const auto t = at(std::chrono::year(2026) / 1 / 2, 0us);
  const std::size_t max = kMaxLogTextBytes;
  const std::string head = "2026-01-02T00:00:00.000000Z  INFO t: m";
  struct Case {
    const char* what;
    std::string character;
    std::string written;
  };
  const Case cases[] = {
      {"a control character", "\x01", "\\u{1}"},
      {"a C1 control character", "\xC2\x9F", "\\u{9f}"},
      {"a double quote", "\"", "\\\""},
      {"a backslash", "\\", "\\\\"},
      {"a line break", "\n", "\\n"},
      {"a two-byte character", "\xC3\xA9", "\xC3\xA9"},
      {"a four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"an invalid byte", "\xFF", "\xEF\xBF\xBD"},
  };
  auto repeated = [](const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
  };
  for (const auto& c : cases) {
    const std::size_t fitting = max / c.written.size();  // as many as the bound holds whole
    const std::string cut = "\"" + repeated(c.written, (max - 3) / c.written.size()) + "...\"";
    const struct {
      std::size_t count;
      std::string field;
    } lengths[] = {
        {fitting, "\"" + repeated(c.written, fitting) + "\""},
        {fitting + 1, cut},
        {70'000, cut},
    };
    for (const auto& length : lengths) {
      SCOPED_TRACE(::testing::Message() << c.what << " x " << length.count);
      const std::string text = repeated(c.character, length.count);
      const std::string line = format_line(t, Level::Info, "t", "m",
                                           {field("method", text), field("route", text)}, false);
      EXPECT_EQ(line, head + " method=" + length.field + " route=" + length.field + "\n");
      EXPECT_LE(line.size(), head.size() + 2 * (max + 10));
      EXPECT_TRUE(utf8::is_valid(line));
      auto records = diagnostic_log::parse_log_records("storyboard.log", line + line);
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].source, "t");
    }
  }
}

// A clock that tests move by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<TimePoint::rep>> now =
      std::make_shared<std::atomic<TimePoint::rep>>(0);
  void set(TimePoint t) { now->store(t.time_since_epoch().count()); }
  Clock clock() const {
    return [now = now] { return TimePoint(TimePoint::duration(now->load())); };
  }
};

TEST(DailyFileSink, RotatesAtUtcMidnightAndAppends) {
  test::TempDir dir;
  ManualClock clock;
  clock.set(at(std::chrono::year(2026) / 3 / 31, 23h + 59min + 59s + 999999us));
  {
    auto sink = DailyFileSink::open(dir.path(), clock.clock());
    ASSERT_TRUE(sink) << sink.error();
    (*sink)->write_line("before\n");
    clock.set(at(std::chrono::year(2026) / 4 / 1, 0us));
    (*sink)->write_line("after\n");
    (*sink)->write_line("after again\n");
  }
  EXPECT_EQ(read_file(dir.path() / "storyboard.log.2026-03-31"), "before\n");
  EXPECT_EQ(read_file(dir.path() / "storyboard.log.2026-04-01"), "after\nafter again\n");
  EXPECT_EQ(mode_of(dir.path() / "storyboard.log.2026-04-01"), 0600u);

  // A second writer of the same day appends to the same file.
  auto again = DailyFileSink::open(dir.path(), clock.clock());
  ASSERT_TRUE(again);
  (*again)->write_line("second process\n");
  EXPECT_EQ(read_file(dir.path() / "storyboard.log.2026-04-01"),
            "after\nafter again\nsecond process\n");
}

TEST(DailyFileSink, NeverFollowsALinkInPlaceOfTheFile) {
  test::TempDir dir;
  ManualClock clock;
  clock.set(at(std::chrono::year(2026) / 1 / 2, 0us));
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "storyboard.log.2026-01-02");
  auto sink = DailyFileSink::open(dir.path(), clock.clock());
  EXPECT_FALSE(sink);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// A full disk takes part of a line and then nothing: the cut line is ended by a line feed written
// with the first line that fits again, so that the reader finds every record on its own line.
// (A file-size limit cuts the writes here as a full disk would.)
TEST(DailyFileSink, EndsALineCutShortBeforeTheNextOne) {
  test::TempDir dir;
  ManualClock clock;
  clock.set(at(std::chrono::year(2026) / 12 / 18, 6min + 45s));
  auto sink = DailyFileSink::open(dir.path(), clock.clock());
  ASSERT_TRUE(sink) << sink.error();
  const fs::path file = dir.path() / "storyboard.log.2026-12-18";
  auto line = [](const char* stamp, const char* message) {
    return fmt::format("2026-12-18T00:06:{}Z  INFO velmora_lib: {}\n", stamp, message);
  };
  const std::string first = line("45.000001", "Submitting generation job"),
                    cut = line("45.000002", "Submitting generation job with model: x"),
                    lost = line("45.000003", "lost while the disk is full"),
                    after = line("45.000004", "after-1");
  (*sink)->write_line(first);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit full = saved;
  full.rlim_cur = first.size() + 50;  // room for the time stamp and a little of the message
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  (*sink)->write_line(cut);
  (*sink)->write_line(lost);  // no byte fits, not even the line feed
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  (*sink)->write_line(after);
  (*sink)->write_line(first);

  EXPECT_EQ(read_file(file), first + cut.substr(0, 50) + "\n" + after + first);
  auto records = diagnostic_log::parse_log_records(file.filename().string(), read_file(file));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].timestamp, "2026-12-18T00:06:45.000002Z");
  EXPECT_EQ(records[2].message, "after-1");
}

// A sink that holds the writer thread inside the first line until released.
class GatedSink : public LineSink {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    std::vector<std::string> lines;
  };
  explicit GatedSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void write_line(std::string_view line) override {
    std::unique_lock lock(gate_->mutex);
    gate_->lines.emplace_back(line);
    gate_->entered = true;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->released; });
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(QueuedWriter, DropsTheNewLineWhenTheQueueIsFull) {
  auto gate = std::make_shared<GatedSink::Gate>();
  QueuedWriter writer(std::make_unique<GatedSink>(gate));
  ASSERT_TRUE(writer.push("held\n"));
  {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->entered; });
  }
  // The writer holds one line; the queue takes exactly 128,000 more, and the next is dropped
  // without waiting.
  for (std::size_t i = 0; i < kMaxQueuedLogLines; ++i)
    ASSERT_TRUE(writer.push(fmt::format("{}\n", i)));
  EXPECT_FALSE(writer.push("dropped\n"));
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->changed.notify_all();
  }
  writer.stop();
  std::lock_guard lock(gate->mutex);
  ASSERT_EQ(gate->lines.size(), kMaxQueuedLogLines + 1);
  EXPECT_EQ(gate->lines[1], "0\n");
  EXPECT_EQ(gate->lines.back(), fmt::format("{}\n", kMaxQueuedLogLines - 1));
}

TEST(LogFolders, CandidatesFollowTheUserFolders) {
  test::ScopedEnv env;
  env.set("HOME", "/home/u")
      .set("XDG_STATE_HOME", "/state")
      .set("XDG_DATA_HOME", std::nullopt)
      .set("TMPDIR", "/scratch");
  auto candidates = log_directory_candidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], "/state/velmora/logs");
  EXPECT_EQ(candidates[1], "/scratch/velmora-" + std::to_string(::getuid()) + "/logs");
  env.set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(log_directory_candidates()[0], "/home/u/.local/state/velmora/logs");
}

TEST(LogFolders, FirstCreatableCandidateWins) {
  test::TempDir dir;
  const fs::path user_temp = dir.path() / "temp" / ("velmora-" + std::to_string(::getuid()));
  const fs::path state = dir.path() / "state" / "velmora" / "logs";
  const fs::path temp_logs = user_temp / "logs";

  // Folders are made with their parents, private to the user.
  EXPECT_EQ(resolve_log_directory({state, temp_logs}), state);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "state" / "velmora"), 0700u);

  // A file where a folder must go: the temporary candidate is used.
  test::TempDir blocked;
  std::ofstream(blocked.path() / "state").put('x');
  EXPECT_EQ(resolve_log_directory({blocked.path() / "state" / "velmora" / "logs", temp_logs}),
            temp_logs);
  EXPECT_EQ(mode_of(user_temp), 0700u);

  // Neither can be made.
  std::ofstream(blocked.path() / "temp").put('x');
  const fs::path blocked_temp =
      blocked.path() / "temp" / ("velmora-" + std::to_string(::getuid())) / "logs";
  EXPECT_EQ(resolve_log_directory({blocked.path() / "state" / "logs", blocked_temp}), std::nullopt);
}

TEST(LogFolders, SharedTemporaryFolderMustBeOurs) {
  test::TempDir dir;
  const fs::path user_temp = dir.path() / ("velmora-" + std::to_string(::getuid()));
  const fs::path logs = user_temp / "logs";

  // A link planted in place of the per-user folder is refused, and nothing lands behind it.
  fs::create_directory(dir.path() / "planted");
  fs::create_directory_symlink(dir.path() / "planted", user_temp);
  EXPECT_EQ(resolve_log_directory({logs}), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "planted" / "logs"));
  fs::remove(user_temp);

  // Our own folder with a wider mode is narrowed.
  fs::create_directory(user_temp);
  ::chmod(user_temp.c_str(), 0777);
  EXPECT_EQ(resolve_log_directory({logs}), logs);
  EXPECT_EQ(mode_of(user_temp), 0700u);

  // Another user's folder is refused (only root can hand a folder to someone else).
  if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ASSERT_EQ(::chown(user_temp.c_str(), 4242, 4242), 0);
  EXPECT_EQ(resolve_log_directory({logs}), std::nullopt);
}

// The loggers of these tests run on a fixed clock, so that a run across UTC midnight still finds
// the file of the day it looks for.
const TimePoint kLoggerNow = at(std::chrono::year(2026) / 5 / 6, 12h + 30min);

// Runs Logger::start with standard error sent to a file, and returns what reached that file.
struct StartedLogger {
  std::unique_ptr<Logger> logger;
  fs::path stderr_file;
  std::string stderr_text() const { return read_file(stderr_file); }
};

StartedLogger start_logger(const fs::path& root, std::vector<fs::path> candidates,
                           bool colour = true,
                           std::optional<std::string> directives = std::nullopt) {
  StartedLogger started;
  started.stderr_file = root / "stderr.txt";
  int fd = ::open(started.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  LoggingSetup setup;
  setup.directives = std::move(directives);
  setup.colour_on_stderr = colour;
  setup.candidates = std::move(candidates);
  setup.stderr_fd = fd;
  setup.clock = [] { return kLoggerNow; };
  started.logger = Logger::start(std::move(setup));
  started.logger->write(Level::Info, kLogTarget, "Velmora starting...", {});
  started.logger->write(Level::Debug, kLogTarget, "debug record", {});
  started.logger->shutdown();
  return started;
}

TEST(Logger, WritesTheDailyFileWithoutColour) {
  test::TempDir dir;
  auto started = start_logger(dir.path(), {dir.path() / "logs"}, true);
  ASSERT_EQ(started.logger->folder(), dir.path() / "logs");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path() / "logs")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), daily_file_name(kLoggerNow));
  const std::string text = read_file(files[0]);
  EXPECT_NE(text.find("  INFO velmora_lib: Velmora starting...\n"), std::string::npos);
  EXPECT_NE(text.find("DEBUG velmora_lib: debug record\n"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(started.stderr_text(), "");
}

TEST(Logger, FallsBackToStandardError) {
  test::TempDir dir;
  // No folder can be created: records on standard error, no word about it.
  std::ofstream(dir.path() / "file").put('x');
  auto silent = start_logger(dir.path(), {dir.path() / "file" / "logs"}, false);
  EXPECT_EQ(silent.logger->folder(), std::nullopt);
  std::string text = silent.stderr_text();
  EXPECT_TRUE(text.find("  INFO velmora_lib: Velmora starting...\n") == 27) << text;
  EXPECT_EQ(text.find("file logging"), std::string::npos);

  // The folder exists but today's file is a folder: one line first, then the records, coloured.
  fs::create_directories(dir.path() / "logs" / daily_file_name(kLoggerNow));
  auto loud = start_logger(dir.path(), {dir.path() / "logs"}, true, "warn,velmora=debug");
  text = loud.stderr_text();
  EXPECT_TRUE(text.starts_with(std::string(kFileLoggingUnavailable))) << text;
  EXPECT_NE(text.find("Is a directory"), std::string::npos) << text;
  std::string records = text.substr(text.find('\n') + 1);
  EXPECT_NE(records.find("Velmora starting..."), std::string::npos);
  EXPECT_NE(records.find("debug record"), std::string::npos);
  EXPECT_NE(records.find("\x1b["), std::string::npos);
}

TEST(GlibLogs, ReachTheSameOutputUnderTheFilter) {
  route_glib_logs();
  std::vector<std::pair<Level, std::string>> seen;
  std::mutex mutex;
  ScopedCapture capture([&](Level level, std::string_view target, std::string_view line) {
    std::lock_guard lock(mutex);
    if (target == "Gtk" || target == "glib") seen.emplace_back(level, std::string(line));
  });
  g_log("Gtk", G_LOG_LEVEL_WARNING, "theme %s missing", "Adwaita");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "below the default filter");
  g_message("from the program");
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, Level::Warn);
  EXPECT_TRUE(seen[0].second.ends_with("  WARN Gtk: theme Adwaita missing")) << seen[0].second;
  EXPECT_EQ(seen[1].first, Level::Info);
  EXPECT_TRUE(seen[1].second.ends_with("  INFO glib: from the program")) << seen[1].second;
}

}  // namespace
}  // namespace velmora::log
