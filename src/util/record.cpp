#include "util/record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace velmora::record {

void append_debug_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      if (utf8::is_control(c)) {  // "\u{1b}": the code point in lower-case hex digits
        constexpr std::string_view kHex = "0123456789abcdef";
        out += "\\u{";
        if (c >= 0x10) out += kHex[c >> 4];
        out += kHex[c & 0xf];
        out += '}';
      } else {
        utf8::append_code_point(out, c);
      }
  }
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) append_debug_escaped(out, utf8::next_code_point(text, pos));
  out += '"';
  return out;
}

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  // sci: [-]d[.ddd]e[+-]XX
  bool negative = false;
  std::size_t i = 0;
  if (sci[0] == '-') {
    negative = true;
    i = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exponent = std::stoi(sci.substr(e + 1));
  // value = 0.d1d2d3... * 10^(exponent + 1)
  int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string:
      return "string " + quote_debug(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      return "null";
  }
  return "null";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

RecordReader::RecordReader(const Json& value, std::string_view struct_name,
                           std::size_t member_count)
    : value_(value) {
  if (value.is_object()) return;
  if (value.is_array()) {
    if (value.size() != member_count)
      shape_error_ =
          invalid_length(value.size(), fmt::format("struct {} with {} element{}", struct_name,
                                                   member_count, member_count == 1 ? "" : "s"));
    return;
  }
  shape_error_ = invalid_type(value, fmt::format("struct {}", struct_name));
}

const Json* RecordReader::next(std::string_view key) {
  std::size_t index = index_++;
  if (shape_error_) return nullptr;
  if (value_.is_array()) return index < value_.size() ? &value_[index] : nullptr;
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

RecordReader& RecordReader::refuse_repeated_members() {
  if (shape_error_ || !value_.is_object()) return *this;
  std::set<std::string_view> seen;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (!seen.insert(it.key()).second) {
      shape_error_ = fmt::format("duplicate field `{}`", it.key());
      break;
    }
  }
  return *this;
}

void RecordReader::note_missing(std::string_view key) {
  if (!shape_error_ && !missing_) missing_ = missing_field(key);
}

ReadResult RecordReader::finish() const {
  if (shape_error_) return std::unexpected(*shape_error_);
  if (type_error_) return std::unexpected(*type_error_);
  if (missing_) return std::unexpected(*missing_);
  return {};
}

}  // namespace velmora::record
