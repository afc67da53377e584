#pragma once
// The line shape of the log, one record per line:
//   2026-01-02T03:04:05.123456Z  INFO velmora_lib: message name="text" count=3
// the UTC time with microseconds, the level in five characters (" INFO" and " WARN" carry a
// leading blank), the target, ": ", the message and the fields. Colour escapes only when asked
// for (standard error without NO_COLOR).
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "util/regex.hpp"

namespace velmora::log {

using TimePoint = std::chrono::system_clock::time_point;

// "YYYY-MM-DD", the UTC date
std::string format_utc_date(TimePoint time);
// "YYYY-MM-DDTHH:MM:SS.ffffffZ"
std::string format_timestamp(TimePoint time);
// "TRACE", "DEBUG", " INFO", " WARN", "ERROR"
std::string_view level_text(Level level);

// A message with its control characters other than line breaks and tabs escaped as in a quoted
// text (ESC becomes "\u{1b}", CR "\r") and invalid UTF-8 replaced by U+FFFD. A line break of
// the program's own message continues the record on the next line; outside texts inside a
// message are written with log::quoted, which escapes line breaks too.
std::string escape_message(std::string_view message);

// The first line of a record as the log reader sees it (after redaction, without surrounding white
// space): the time, the level, the target (its "::" segments included) and the message. Any
// other line continues the record before it.
struct RecordLinePattern {
  regex::Pattern pattern{
      R"re(^(?P<timestamp>\d{4}-\d{2}-\d{2}T[^\s]+)\s+(?P<severity>TRACE|DEBUG|INFO|WARN|ERROR)\s+(?P<source>[^:\s]+(?:::[^:\s]+)*)(?::\s*|\s+)(?P<message>.*)$)re"};
  std::size_t timestamp = *pattern.group_number("timestamp");
  std::size_t severity = *pattern.group_number("severity");
  std::size_t source = *pattern.group_number("source");
  std::size_t message = *pattern.group_number("message");
};
const RecordLinePattern& record_line_pattern();

// True when the log reader would take this line for the start of a record, or would once
// characters that show as nothing (a byte order mark, zero-width spaces and joiners) were taken
// off its start, as a text editor or another reader may do.
bool reads_as_record_start(std::string_view line);

// One finished line, ended by "\n". A line break inside it that the reader would take for the
// start of another record is written escaped, so one call is always one record. The message is
// written escaped, and a field value recorded as text in double quotes with escapes; what is
// written of each is cut to kMaxLogTextBytes (the quotes aside) by the log's cut rule, between
// whole characters and escapes.
std::string format_line(TimePoint time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace velmora::log
