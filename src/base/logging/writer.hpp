#pragma once
// Where finished log lines go: the daily file of the log folder (written by one background thread
// behind a bounded queue) or standard error.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/limits.hpp"

namespace velmora::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kLogFilePrefix = "storyboard.log";

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one finished line (ending in "\n").
  virtual void write_line(std::string_view line) = 0;
};

// Writes each line with one write(2). When a write takes only part of a line (the disk is full),
// the next line is preceded by the line feed the cut one lacks, so the cut record stays a record
// of its own instead of running on into the next.
class LineWriter {
 public:
  void write(int fd, std::string_view line);

 private:
  bool cut_ = false;  // the last write ended inside a line
};

// Writes every line to a file descriptor (standard error).
class FdSink : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write_line(std::string_view line) override;

 private:
  int fd_;
  LineWriter out_;
};

// "storyboard.log.YYYY-MM-DD" for the UTC date of `time`.
std::string daily_file_name(std::chrono::system_clock::time_point time);

// The daily file of one folder: opened for appending (created 0600 when missing), one write(2)
// per line so that processes sharing the file never interleave within a line (see LineWriter).
// Before each line the current UTC time is compared with the start of the next UTC day; once that
// has passed, the file of the new date is opened and the previous one stays as it is.
class DailyFileSink : public LineSink {
 public:
  // Opens today's file; the error describes why it cannot be opened.
  static std::expected<std::unique_ptr<DailyFileSink>, std::string> open(
      std::filesystem::path folder, Clock clock);
  ~DailyFileSink() override;
  void write_line(std::string_view line) override;

  const std::filesystem::path& current_file() const { return current_; }

 private:
  DailyFileSink(std::filesystem::path folder, Clock clock)
      : folder_(std::move(folder)), clock_(std::move(clock)) {}
  std::expected<void, std::string> open_for(std::chrono::system_clock::time_point now);

  std::filesystem::path folder_;
  Clock clock_;
  int fd_ = -1;
  LineWriter out_;
  std::filesystem::path current_;
  std::chrono::system_clock::time_point next_rotation_;
};

// Hands lines to one background thread through a queue of at most `capacity` lines. A line that
// finds the queue full is dropped at once; the caller never waits for the sink. The thread writes
// the lines in queue order. After stop() (which writes everything still queued), lines are
// written directly on the calling thread.
class QueuedWriter {
 public:
  QueuedWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = kMaxQueuedLogLines);
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // False when the line was dropped.
  bool push(std::string line);
  void stop();

 private:
  void run();

  std::unique_ptr<LineSink> sink_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::mutex direct_mutex_;
  std::thread thread_;
};

}  // namespace velmora::log
