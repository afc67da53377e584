#pragma once
// Structured log records: a level, a target (module path such as "velmora_lib::commands::ai"),
// a message and optional named fields. Any thread may log at any time.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/limits.hpp"

namespace velmora::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One named field of a record. A text value is written in double quotes with escapes;
// a raw value (numbers, booleans) is written as it is.
struct Field {
  std::string name;
  std::string value;
  bool quoted = true;
};
inline Field field(std::string name, std::string_view text) {
  return {std::move(name), std::string(text), true};
}
inline Field field(std::string name, const char* text) {
  return field(std::move(name), std::string_view(text));
}
inline Field field(std::string name, const std::string& text) {
  return field(std::move(name), std::string_view(text));
}
template <class T>
requires std::is_arithmetic_v<T> Field field(std::string name, T value) {
  if constexpr (std::is_same_v<T, bool>)
    return {std::move(name), value ? "true" : "false", false};
  else
    return {std::move(name), fmt::format("{}", value), false};
}

// An outside text (a request path, a provider name, a model id, an error from a service) as it
// goes into a message: the credential after an authorization scheme redacted as the log reader
// does, invalid UTF-8 replaced by U+FFFD, and backslash, double quote and every control character
// escaped as in a quoted field ("\\", "\"", "\n", "\u{1b}"), so that it can neither start a
// record of its own nor reach a terminal as an escape sequence. A plain text stays as it is.
std::string escaped(std::string_view text);

// True when a record of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Filters, formats and hands the record to the installed output. The message and each text
// field are cut to kMaxLogTextBytes (format_line).
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// A record's message, formatted no further than one byte past kMaxLogTextBytes: write cuts it to
// that bound anyway, and a long text handed to a record is never copied whole.
template <class... A>
std::string bounded_message(fmt::format_string<A...> format, A&&... args) {
  std::string message;
  fmt::format_to_n(std::back_inserter(message), kMaxLogTextBytes + 1, format,
                   std::forward<A>(args)...);
  return message;
}

template <class... A>
void emit(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, bounded_message(format, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Trace, target, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Debug, target, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Info, target, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Warn, target, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(Level::Error, target, f, std::forward<A>(a)...);
}

// While alive, every record that passes the filter is also handed to `sink` (tests use it to see
// what was logged). Captures nest; the newest receives records.
class ScopedCapture {
 public:
  explicit ScopedCapture(
      std::function<void(Level, std::string_view target, std::string_view line)> sink);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  std::function<void(Level, std::string_view, std::string_view)> previous_;
};

// Sets up the process-wide output: filter, folder, daily file or standard error, and the first
// record "Velmora starting...". Called once at start-up.
void init_logging();

// Writes everything still queued and stops the writer thread (a normal end of the event loop).
void shutdown_logging();

}  // namespace velmora::log

// The targets of the program's own records.
namespace velmora {
inline constexpr std::string_view kLogTarget = "velmora_lib";
}
