// Interim output of the log records: standard error with the default filter. The logging issue
// replaces this file with the daily file writer.
#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/chrono.h>

#include "lib/log.hpp"

namespace velmora::log {
namespace {
// Guards g_capture, both while it is swapped and while it is called.
std::mutex g_capture_mutex;
std::function<void(Level, std::string_view, std::string_view)> g_capture;

const char* level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}
}  // namespace

// Targets that begin with velmora pass from Debug up, all others from Info up. It is a prefix
// test, so velmora::ai and velmora_x both count.
bool enabled(Level level, std::string_view target) {
  if (target.starts_with("velmora")) return level >= Level::Debug;
  return level >= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  auto now = std::chrono::system_clock::now();
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {} {}: {}",
                                 std::chrono::floor<std::chrono::microseconds>(now),
                                 level_text(level), target, message);
  for (const auto& f : fields)
    line += fmt::format(" {}={}", f.name, f.quoted ? fmt::format("\"{}\"", f.value) : f.value);
  {
    // The sink runs under the lock and gets the line without its newline. It must not log or open
    // a capture itself, as this mutex is not recursive.
    std::lock_guard lock(g_capture_mutex);
    if (g_capture) g_capture(level, target, line);
  }
  line += '\n';
  // One fwrite per record keeps lines from different threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Saves the earlier sink for the destructor to restore, so nested captures must end in reverse
// order.
ScopedCapture::ScopedCapture(std::function<void(Level, std::string_view, std::string_view)> sink) {
  std::lock_guard lock(g_capture_mutex);
  previous_ = std::move(g_capture);
  g_capture = std::move(sink);
}
ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture = std::move(previous_);
}

void init_logging() {
  info(kLogTarget, "Velmora starting...");
}
void shutdown_logging() {
  std::fflush(stderr);
}

}  // namespace velmora::log
