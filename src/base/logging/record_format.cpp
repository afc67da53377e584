#include "base/logging/record_format.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/limits.hpp"
#include "base/logging/redaction.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace velmora::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct LevelLook {
  std::string_view text;
  std::string_view colour;
};

// Indexed by Level.
constexpr LevelLook kLevelLooks[] = {
    {"TRACE", "\x1b[35m"}, {"DEBUG", "\x1b[34m"}, {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"}, {"ERROR", "\x1b[31m"},
};

const LevelLook& look_of(Level level) {
  return kLevelLooks[static_cast<int>(level)];
}

// A line break inside a record is kept, so a message can run over several lines, unless the
// line after it would read as the start of a record of its own: that break is written as the
// two characters "\n", so one record stays one record whatever text a caller passes.
void guard_continuation_lines(std::string& line) {
  std::size_t newline = line.find('\n');
  while (newline != std::string::npos) {
    std::size_t next = line.find('\n', newline + 1);
    std::string_view following(line.data() + newline + 1,
                               (next == std::string::npos ? line.size() : next) - newline - 1);
    if (reads_as_record_start(following)) {
      line.replace(newline, 1, "\\n");
      if (next != std::string::npos) next += 1;
    }
    newline = next;
  }
}

// A message as written, cut to its bound: its escapes may have made it longer than the text it
// was made from.
std::string bounded(std::string text) {
  if (text.size() <= kMaxLogTextBytes) return text;
  return utf8::cut_with_ellipsis(text, kMaxLogTextBytes);
}

}  // namespace

const RecordLinePattern& record_line_pattern() {
  static const RecordLinePattern p;
  return p;
}

bool reads_as_record_start(std::string_view line) {
  const std::string redacted = redact_log_line(line);
  auto unseen = [](char32_t c) {
    return utf8::is_white_space(c) || c == 0xfeff || (c >= 0x200b && c <= 0x200d) || c == 0x2060;
  };
  std::string_view text = utf8::trim_white_space(redacted);
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < text.size() && unseen(utf8::next_code_point(text, pos));)
    start = pos;
  return record_line_pattern().pattern.match_whole(text.substr(start)).has_value();
}

std::string format_utc_date(TimePoint time) {
  std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string format_timestamp(TimePoint time) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(time);
  hh_mm_ss clock{micros - floor<days>(micros)};
  return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", format_utc_date(time), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string escape_message(std::string_view message) {
  auto is_plain = [](unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\n'; };
  if (std::all_of(message.begin(), message.end(), is_plain)) return std::string(message);
  const std::string text = utf8::decode_lossy(message);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = utf8::next_code_point(text, pos);
    if (c == '\t' || c == '\n' || !(c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))) {
      out.append(text, start, pos - start);
      continue;
    }
    // The quoted form of the one character, without its quotes.
    std::string escaped = record::quote_debug(std::string_view(text).substr(start, pos - start));
    out.append(escaped, 1, escaped.size() - 2);
  }
  return out;
}

std::string escaped(std::string_view text) {
  std::string quoted = record::quote_debug(redact_authorization(utf8::decode_lossy(text)));
  return quoted.substr(1, quoted.size() - 2);
}

std::string_view level_text(Level level) {
  return look_of(level).text;
}

std::string format_line(TimePoint time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
  std::string line;
  line.reserve(48 + target.size() + message.size());
  auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) line += style;
    line += text;
    if (colour) line += kReset;
  };
  styled(kDim, format_timestamp(time));
  line += ' ';
  styled(look_of(level).colour, look_of(level).text);
  line += ' ';
  styled(kDim, target);
  line += ": ";
  line += bounded(escape_message(utf8::cut_with_ellipsis(message, kMaxLogTextBytes)));
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.quoted ? record::quote_debug(utf8::cut_with_ellipsis(f.value, kMaxLogTextBytes))
                     : f.value;
  }
  guard_continuation_lines(line);
  line += '\n';
  return line;
}

}  // namespace velmora::log
