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

// One character of a message as written (the one at `pos`, which moves past it): a control
// character other than a tab or a line break escaped as in a quoted text, anything else as it is.
void write_message_character(std::string& out, std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  const char32_t c = utf8::next_code_point(text, pos);
  if (c == '\t' || c == '\n' || !utf8::is_control(c))
    out.append(text.substr(start, pos - start));
  else
    record::append_debug_escaped(out, c);
}

// One character of a quoted field as written, without the quotes.
void write_quoted_character(std::string& out, std::string_view text, std::size_t& pos) {
  record::append_debug_escaped(out, utf8::next_code_point(text, pos));
}

// Every byte of a text is written as one byte or more, so of a long text only its first bound's
// worth and a character more can be written before the cut.
std::string_view cut_candidate(std::string_view text) {
  return text.substr(0, kMaxLogTextBytes + 4);
}

// Appends a text as written, one character at a time by `write`, cut by the log's cut rule when
// what is written passes kMaxLogTextBytes: the longest run of whole written characters that leaves
// room for "...", then "...". So the cut never splits an escape or a character.
template <class Write>
void append_cut(std::string& line, std::string_view text, Write write) {
  const std::size_t start = line.size();
  std::size_t fits = start;  // the end of the characters that leave room for the marker
  for (std::size_t pos = 0; pos < text.size();) {
    write(line, text, pos);
    const std::size_t written = line.size() - start;
    if (written <= kMaxLogTextBytes - 3) {
      fits = line.size();
    } else if (written > kMaxLogTextBytes) {
      line.resize(fits);
      line += "...";
      return;
    }
  }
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
  for (std::size_t pos = 0; pos < text.size();) write_message_character(out, text, pos);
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
  append_cut(line, utf8::decode_lossy(cut_candidate(message)), write_message_character);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (!f.quoted) {
      line += f.value;
      continue;
    }
    line += '"';
    append_cut(line, cut_candidate(f.value), write_quoted_character);
    line += '"';
  }
  guard_continuation_lines(line);
  line += '\n';
  return line;
}

}  // namespace velmora::log
