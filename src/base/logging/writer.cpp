#include "base/logging/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/logging/record_format.hpp"

namespace velmora::log {
namespace {

// Writes as much of `bytes` as the descriptor takes; gives how much that was.
std::size_t write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a line that cannot be written is lost; logging never fails its caller
    written += static_cast<std::size_t>(n);
  }
  return written;
}

std::chrono::system_clock::time_point start_of_next_utc_day(
    std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1);
}

}  // namespace

void LineWriter::write(int fd, std::string_view line) {
  // A line cut short (a full disk) would run on into the next one: that one then begins with the
  // line feed the cut line lacks, in the same write, so that a record is never joined to another.
  std::string joined;
  if (cut_) {
    joined.reserve(line.size() + 1);
    joined.push_back('\n');
    joined.append(line);
    line = joined;
  }
  const std::size_t written = write_all(fd, line);
  if (written > 0) cut_ = written < line.size();
}

void FdSink::write_line(std::string_view line) {
  out_.write(fd_, line);
}

std::string daily_file_name(std::chrono::system_clock::time_point time) {
  return fmt::format("{}.{}", kLogFilePrefix, format_utc_date(time));
}

std::expected<std::unique_ptr<DailyFileSink>, std::string> DailyFileSink::open(
    std::filesystem::path folder, Clock clock) {
  std::unique_ptr<DailyFileSink> sink(new DailyFileSink(std::move(folder), std::move(clock)));
  auto opened = sink->open_for(sink->clock_());
  if (!opened) return std::unexpected(opened.error());
  return sink;
}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DailyFileSink::open_for(
    std::chrono::system_clock::time_point now) {
  std::filesystem::path file = folder_ / daily_file_name(now);
  // The log is private to the user, and a link in place of the file is never followed.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(fmt::format("cannot open log file {}: {} (os error {})", file.string(),
                                       std::strerror(err), err));
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  out_ = LineWriter();  // a line cut in the previous day's file stays there
  current_ = std::move(file);
  next_rotation_ = start_of_next_utc_day(now);
  return {};
}

void DailyFileSink::write_line(std::string_view line) {
  auto now = clock_();
  if (now >= next_rotation_) {
    auto opened = open_for(now);
    if (!opened) {
      // Keep writing to the previous day's file and try again at the next day.
      next_rotation_ = start_of_next_utc_day(now);
      write_all(STDERR_FILENO, opened.error() + "\n");
    }
  }
  out_.write(fd_, line);
}

QueuedWriter::QueuedWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

QueuedWriter::~QueuedWriter() {
  stop();
}

bool QueuedWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      if (queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(line));
      wake_.notify_one();
      return true;
    }
  }
  std::lock_guard direct(direct_mutex_);
  sink_->write_line(line);
  return true;
}

void QueuedWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void QueuedWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything is written
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    {
      std::lock_guard direct(direct_mutex_);
      sink_->write_line(line);
    }
    lock.lock();
  }
  stopped_ = true;
}

}  // namespace velmora::log
