/*
 * Turns a log record into one line of text, with terminal colours on request. format_line joins
 * the timestamp, level, target, message and fields, and calls the other helpers for the parts.
 * Nothing here keeps state or writes output, so the same input gives the same line.
 */
#include "lib/logging/format.hpp"

#include <fmt/format.h>

namespace velmora::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

// Splits the time into a UTC day and the time within it. Flooring, unlike truncation, keeps the
// clock part non-negative before 1970. One day and 3661.000005 seconds after the epoch gives
// 1970-01-02T01:01:01.000005Z.
std::string format_timestamp(TimePoint time) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

// Four-letter names get a leading space, so that all levels are five wide and the columns line up.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string quote_field_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  out += '"';
  return out;
}

std::string format_line(TimePoint time, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
  std::string line;
  line.reserve(48 + target.size() + message.size());
  // Resets after each styled part, so a colour never runs into the text that follows.
  auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) line += style;
    line += text;
    if (colour) line += kReset;
  };
  styled(kDim, format_timestamp(time));
  line += ' ';
  styled(level_colour(level), level_text(level));
  line += ' ';
  styled(kDim, target);
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.quoted ? quote_field_value(f.value) : f.value;
  }
  line += '\n';
  return line;
}

}  // namespace velmora::log
