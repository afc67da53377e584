#pragma once
// SQLite values as an input writes them, for the harnesses that read rows which older builds or
// other programs may have written, holding any value SQLite keeps: "N" NULL, "I<decimal>" an
// integer, "R<decimal>" a real, "B<bytes>" a blob, "T<bytes>" or any other bytes a text.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/fuzz_support.hpp"
#include "util/sqlite.hpp"

namespace velmora::fuzz {

struct SqlValue {
  char tag = 'N';  // N, I, R, B, T; a real that is not a number is stored, and so read, as NULL
  std::string bytes;
  std::int64_t integer = 0;
  double real = 0;
};

inline SqlValue sql_value_of(std::string_view part) {
  SqlValue value;
  const char tag = part.empty() ? 'T' : part.front();
  if (tag != 'N' && tag != 'I' && tag != 'R' && tag != 'B' && tag != 'T') {
    value.tag = 'T';
    value.bytes = std::string(part);
    return value;
  }
  value.tag = tag;
  if (!part.empty()) part.remove_prefix(1);
  value.bytes = std::string(part);
  if (tag == 'I') std::from_chars(part.data(), part.data() + part.size(), value.integer);
  if (tag == 'R') {
    value.real = std::strtod(value.bytes.c_str(), nullptr);
    if (std::isnan(value.real)) value.tag = 'N';
  }
  return value;
}

// The SQL for the value at parameter ?<index>: NULL itself, a blob cast from the bound bytes, or
// the parameter.
inline std::string sql_value_expression(const SqlValue& value, int index) {
  const std::string parameter = "?" + std::to_string(index);
  if (value.tag == 'N') return "NULL";
  if (value.tag == 'B') return "CAST(" + parameter + " AS BLOB)";
  return parameter;
}

// Binds the value at ?<index> (a NULL has no parameter).
inline void bind_sql_value(sqlite::Statement& statement, int index, const SqlValue& value) {
  sqlite::Result<void> bound;
  if (value.tag == 'I')
    bound = statement.bind(index, value.integer);
  else if (value.tag == 'R')
    bound = statement.bind(index, value.real);
  else if (value.tag != 'N')
    bound = statement.bind(index, std::string_view(value.bytes));
  check(bound.has_value(), "a value does not bind");
}

}  // namespace velmora::fuzz
