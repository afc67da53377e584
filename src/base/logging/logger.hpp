#pragma once
// The process-wide log output behind lib/log.hpp: a filter, then either the daily file of the log
// folder (through the queued writer thread) or standard error.
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/logging/filter.hpp"
#include "base/logging/writer.hpp"

namespace velmora::log {

inline constexpr std::string_view kFileLoggingUnavailable =
    "file logging is unavailable; using stderr diagnostics: ";

// What the output is built from; from_environment() reads the real process environment.
struct LoggingSetup {
  std::optional<std::string> directives;  // the filter variable, when set
  bool colour_on_stderr = true;           // false when NO_COLOR is set to a non-empty value
  std::vector<std::filesystem::path> candidates;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::size_t queue_capacity = kMaxQueuedLogLines;
  int stderr_fd = 2;

  static LoggingSetup from_environment();
};

class Logger {
 public:
  // Builds the filter, chooses the folder and opens today's file behind the writer thread; when
  // no folder can be created, lines go to standard error without a word, and when the file
  // cannot be opened, after the line "file logging is unavailable; using stderr diagnostics: ".
  static std::unique_ptr<Logger> start(LoggingSetup setup);
  // The output before start-up has set up logging: standard error, the default filter, no colour.
  static std::unique_ptr<Logger> interim();
  ~Logger();

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  // Formats the record on the calling thread and hands the line on.
  void write(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields);
  // Writes what is still queued and stops the writer thread; later lines are written directly.
  void shutdown();

  // The folder of the daily file, or nothing when lines go to standard error.
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  Logger(LogFilter filter, Clock clock) : filter_(std::move(filter)), clock_(std::move(clock)) {}

  LogFilter filter_;
  Clock clock_;
  bool colour_ = false;
  std::optional<std::filesystem::path> folder_;
  std::unique_ptr<QueuedWriter> queue_;  // file output
  std::unique_ptr<LineSink> stderr_;     // standard-error output
};

}  // namespace velmora::log
