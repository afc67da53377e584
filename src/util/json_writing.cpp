#include "util/json_writing.hpp"

#include <charconv>
#include <cstdint>

#include "util/json.hpp"
#include "util/json_events.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

// What dump_json writes for one byte of a valid text, when it is not the byte itself.
std::string_view escape_of(unsigned char c, char (&spelled)[7]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (c >= 0x20) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  spelled[0] = '\\';
  spelled[1] = 'u';
  spelled[2] = '0';
  spelled[3] = '0';
  spelled[4] = kHex[c >> 4];
  spelled[5] = kHex[c & 15];
  return std::string_view(spelled, 6);
}

bool needs_escape(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

// How many bytes the escapes of `text` add to it.
std::size_t escapes_growth(std::string_view text) {
  std::size_t grown = 0;
  char spelled[7];
  for (char c : text)
    if (needs_escape(static_cast<unsigned char>(c)))
      grown += escape_of(static_cast<unsigned char>(c), spelled).size() - 1;
  return grown;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (!utf8::is_valid(text)) {
    out += dump_json(Json(std::string(text)));
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // the bytes from here on are written as they stand
  char spelled[7];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    out.append(escape_of(c, spelled));
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::size_t json_string_size(std::string_view text) {
  if (!utf8::is_valid(text)) return dump_json(Json(std::string(text))).size();
  return text.size() + 2 + escapes_growth(text);
}

std::string json_string_contents(std::string text) {
  const std::size_t grown = escapes_growth(text);
  if (grown == 0) return text;
  std::size_t from = text.size(), to = text.size() + grown;
  text.resize(to);
  char spelled[7];
  while (from != to) {  // once they meet, what is before them stays as it is
    const auto c = static_cast<unsigned char>(text[--from]);
    if (!needs_escape(c)) {
      text[--to] = static_cast<char>(c);
      continue;
    }
    const std::string_view escape = escape_of(c, spelled);
    to -= escape.size();
    escape.copy(text.data() + to, escape.size());
  }
  return text;
}

void append_json_number(std::string& out, std::string_view number) {
  const char* first = number.data();
  const char* last = first + number.size();
  if (number.find_first_of(".eE") == std::string_view::npos) {
    // The grammar allows no leading zeros, so an integer that fits is written as it is read; only
    // a negative zero loses its sign.
    if (number.front() == '-') {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) {
        out.append(value == 0 ? std::string_view("0") : number);
        return;
      }
    } else {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(first, last, value);
      if (ec == std::errc() && end == last) {
        out.append(number);
        return;
      }
    }
  }
  out += dump_json(Json(json_events::number_value(number)));
}

}  // namespace velmora
