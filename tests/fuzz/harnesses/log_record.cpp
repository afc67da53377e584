// A log record made of outside texts (a request's method, path and route, a service's error): its
// message and text fields as format_line writes them. Each is written escaped and cut after its
// escapes by the log's cut rule: written whole when that fits the bound, else the longest run of
// whole written characters that leaves room for "...", then "...", never splitting an escape or a
// character; the record is valid UTF-8 and reads back as exactly one record.
//
// The input: the message, then up to three field values, divided by the part separator. In each,
// 0xF8 <k> <n> and n bytes (n from 1 to 4) stand for k * 512 repetitions of those bytes, so that
// texts past the bound fit into a short input; 0xF8 0x00 is the byte 0xF8 itself.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/limits.hpp"
#include "base/logging/record_format.hpp"
#include "commands/diagnostic_log/reader.hpp"
#include "support/fuzz_support.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velmora;

constexpr char kRun = static_cast<char>(0xF8);
constexpr std::size_t kMax = log::kMaxLogTextBytes;
// A text is made no longer than this: past the bound, and more than the writer looks at.
constexpr std::size_t kLongestText = kMax + 1024;

std::string expand_runs(std::string_view part) {
  std::string out;
  for (std::size_t i = 0; i < part.size() && out.size() < kLongestText; ++i) {
    if (part[i] != kRun || i + 1 >= part.size()) {
      out += part[i];
      continue;
    }
    const auto k = static_cast<unsigned char>(part[i + 1]);
    if (k == 0 || i + 2 >= part.size()) {
      out += kRun;
      ++i;
      continue;
    }
    const std::size_t n = static_cast<unsigned char>(part[i + 2]) % 4 + 1;
    const std::string_view unit = part.substr(i + 3, n);
    if (!unit.empty()) {
      std::string run(unit);
      const std::size_t length = std::min(std::size_t{k} * 512 * unit.size(), kLongestText);
      while (run.size() < length) run += run;
      out.append(run, 0, length);
    }
    i += 2 + unit.size();
  }
  return out;
}

// What the cut rule makes of a text written one character at a time by `unit` (which gives the
// written form of the character at `pos` and moves past it): the whole when it fits the bound,
// else the longest run of whole characters that leaves room for "...", then "...".
template <class Unit>
std::string cut_by_rule(std::string_view text, Unit unit) {
  std::string written;
  std::size_t fitting = 0;  // the length of the characters that leave room for "..."
  for (std::size_t pos = 0; pos < text.size();) {
    written += unit(text, pos);
    if (written.size() <= kMax - 3) fitting = written.size();
    if (written.size() > kMax) return written.substr(0, fitting) + "...";
  }
  return written;
}

// The unit of a quoted field: the character as quote_debug writes it, without the quotes.
std::string field_unit(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  utf8::next_code_point(text, pos);
  const std::string quoted = record::quote_debug(text.substr(start, pos - start));
  return quoted.substr(1, quoted.size() - 2);
}

// The unit of a message: a control character other than a tab or a line break escaped as in a
// quoted text, any other character as it is.
std::string message_unit(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  const char32_t c = utf8::next_code_point(text, pos);
  const std::string_view character = text.substr(start, pos - start);
  if (c == '\t' || c == '\n' || !utf8::is_control(c)) return std::string(character);
  const std::string quoted = record::quote_debug(character);
  return quoted.substr(1, quoted.size() - 2);
}

// A line break of a message may be written as the two characters "\n" (when the line after it
// would read as a record of its own); this compares the two forms as one.
std::string with_breaks_escaped(std::string_view text) {
  return fuzz::replace_all(text, "\n", "\\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor input(fuzz::as_text(data, size));
  std::vector<std::string> parts;
  for (auto part : input.parts(fuzz::kPartSeparator))
    if (parts.size() < 4) parts.push_back(expand_runs(part));
  const std::string& message = parts[0];
  const log::TimePoint time{};
  const std::string head = log::format_timestamp(time) + "  INFO velmora_lib: ";

  // The message alone: the cut rule over its characters as written (the text read as UTF-8).
  const std::string alone =
      log::format_line(time, log::Level::Info, "velmora_lib", message, {}, false);
  fuzz::check(alone.starts_with(head) && alone.ends_with("\n"), "a record lost its shape");
  const std::string expected = cut_by_rule(utf8::decode_lossy(message), message_unit);
  fuzz::check(with_breaks_escaped(alone.substr(head.size(), alone.size() - head.size() - 1)) ==
                  with_breaks_escaped(expected),
              "a message was not written as the cut rule makes it");

  // Each field alone, after an empty message: in quotes, the cut rule over its characters as
  // quoted.
  std::vector<log::Field> fields;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const log::Field field = log::field("f" + std::to_string(i), parts[i]);
    const std::string line =
        log::format_line(time, log::Level::Info, "velmora_lib", "", {field}, false);
    const std::string written = "\"" + cut_by_rule(parts[i], field_unit) + "\"";
    fuzz::check(line == head + " " + field.name + "=" + written + "\n",
                "a field was not written as the cut rule makes it");
    fields.push_back(field);
  }

  // All together: one record for the reader, valid UTF-8, each text at most the bound as written.
  std::string line;
  switch (fields.size()) {
    case 0:
      line = alone;
      break;
    case 1:
      line = log::format_line(time, log::Level::Info, "velmora_lib", message, {fields[0]}, false);
      break;
    case 2:
      line = log::format_line(time, log::Level::Info, "velmora_lib", message,
                              {fields[0], fields[1]}, false);
      break;
    default:
      line = log::format_line(time, log::Level::Info, "velmora_lib", message,
                              {fields[0], fields[1], fields[2]}, false);
  }
  fuzz::check(utf8::is_valid(line), "a record is not UTF-8");
  // The message at its bound, a byte more for each line break written as "\n", each field at
  // its bound with its name, quotes and blank, and the line end.
  const auto breaks = static_cast<std::size_t>(std::count(message.begin(), message.end(), '\n'));
  fuzz::check(line.size() <= head.size() + kMax + breaks + fields.size() * (kMax + 8) + 1,
              "a record outgrew the bound of its texts");
  auto records = diagnostic_log::parse_log_records("storyboard.log", line + line);
  fuzz::check(records.size() == 2, "a record does not read back as one record");
  return 0;
}
