#include "base/logging/logger.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/logging/glib_bridge.hpp"
#include "base/logging/log_folders.hpp"
#include "base/logging/record_format.hpp"

namespace velmora::log {

LoggingSetup LoggingSetup::from_environment() {
  LoggingSetup setup;
  if (const char* v = std::getenv(kFilterVariable)) setup.directives = v;
  const char* no_colour = std::getenv("NO_COLOR");
  setup.colour_on_stderr = no_colour == nullptr || *no_colour == '\0';
  setup.candidates = log_directory_candidates();
  return setup;
}

std::unique_ptr<Logger> Logger::start(LoggingSetup setup) {
  std::unique_ptr<Logger> logger(
      new Logger(LogFilter::from_variable(setup.directives ? setup.directives->c_str() : nullptr),
                 setup.clock));
  if (auto folder = resolve_log_directory(setup.candidates)) {
    auto file = DailyFileSink::open(*folder, setup.clock);
    if (file) {
      logger->folder_ = std::move(folder);
      logger->queue_ = std::make_unique<QueuedWriter>(std::move(*file), setup.queue_capacity);
      return logger;
    }
    FdSink(setup.stderr_fd).write_line(std::string(kFileLoggingUnavailable) + file.error() + "\n");
  }
  logger->colour_ = setup.colour_on_stderr;
  logger->stderr_ = std::make_unique<FdSink>(setup.stderr_fd);
  return logger;
}

std::unique_ptr<Logger> Logger::interim() {
  std::unique_ptr<Logger> logger(
      new Logger(LogFilter::default_filter(), [] { return std::chrono::system_clock::now(); }));
  logger->stderr_ = std::make_unique<FdSink>(2);
  return logger;
}

Logger::~Logger() {
  shutdown();
}

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
  std::string line = format_line(clock_(), level, target, message, fields, colour_);
  if (queue_)
    queue_->push(std::move(line));
  else
    stderr_->write_line(line);
}

void Logger::shutdown() {
  if (queue_) queue_->stop();
}

// ---- the process-wide output of lib/log.hpp ----

namespace {

Logger& interim_logger() {
  static Logger* logger = Logger::interim().release();  // lives for the whole process
  return *logger;
}

std::atomic<Logger*> g_active{nullptr};

Logger& active() {
  Logger* logger = g_active.load(std::memory_order_acquire);
  return logger != nullptr ? *logger : interim_logger();
}

using CaptureSink = std::function<void(Level, std::string_view, std::string_view)>;
std::mutex g_capture_mutex;
CaptureSink g_capture;
std::atomic<bool> g_capturing{false};

void hand_to_capture(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields) {
  std::lock_guard lock(g_capture_mutex);
  if (!g_capture) return;
  std::string line =
      format_line(std::chrono::system_clock::now(), level, target, message, fields, false);
  line.pop_back();
  g_capture(level, target, line);
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  return active().enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  Logger& logger = active();
  if (!logger.enabled(level, target)) return;
  if (g_capturing.load(std::memory_order_acquire)) hand_to_capture(level, target, message, fields);
  logger.write(level, target, message, fields);
}

ScopedCapture::ScopedCapture(CaptureSink sink) {
  std::lock_guard lock(g_capture_mutex);
  previous_ = std::move(g_capture);
  g_capture = std::move(sink);
  g_capturing.store(static_cast<bool>(g_capture), std::memory_order_release);
}

ScopedCapture::~ScopedCapture() {
  std::lock_guard lock(g_capture_mutex);
  g_capture = std::move(previous_);
  g_capturing.store(static_cast<bool>(g_capture), std::memory_order_release);
}

void init_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_active.store(Logger::start(LoggingSetup::from_environment()).release(),
                   std::memory_order_release);
    route_glib_logs();
    info(kLogTarget, "Velmora starting...");
  });
}

void shutdown_logging() {
  if (Logger* logger = g_active.load(std::memory_order_acquire)) logger->shutdown();
}

}  // namespace velmora::log
