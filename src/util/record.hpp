#pragma once
// Reading typed values and records out of JSON, with the error reasons the command surface
// reports ("invalid type: null, expected a string", "invalid value: integer `-1`, expected u32",
// "missing field `name`", "invalid length 2, expected struct X with 4 elements").
//
// A record is read from an object by member name (unknown members ignored) or from an array that
// holds the member values in the record's declared order. A record type T takes part by offering
//   static std::expected<T, std::string> read(const Json& value);
// and usually implements it with RecordReader.
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::record {

using ReadResult = std::expected<void, std::string>;
template <class T>
using Read = std::expected<T, std::string>;

// How a reader error names a JSON value: "null", "boolean `true`", "integer `5`",
// "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
// A text the way a debug print shows it: in double quotes, with \" \\ \n \r \t \0 and \u{..}
// escapes for the other control characters.
std::string quote_debug(std::string_view text);
// One character of such a text as quote_debug writes it, without the quotes.
void append_debug_escaped(std::string& out, char32_t c);
// A double as the reader prints it: shortest round-trip digits, never an exponent, at least one
// decimal place ("2.5", "1000.0").
std::string format_float(double value);

std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);

template <class T>
concept RecordType = requires(const Json& v) {
  { T::read(v) } -> std::same_as<std::expected<T, std::string>>;
};

template <class T>
struct ValueReader;  // specialised below

template <class T>
Read<T> read_value(const Json& value) {
  return ValueReader<T>::read(value);
}

template <>
struct ValueReader<std::string> {
  static constexpr std::string_view expected = "a string";
  static Read<std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, expected));
    return v.get<std::string>();
  }
};

template <>
struct ValueReader<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Read<bool> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, expected));
    return v.get<bool>();
  }
};

template <>
struct ValueReader<double> {
  static constexpr std::string_view expected = "f64";
  static Read<double> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, expected));
    return v.get<double>();
  }
};

template <>
struct ValueReader<Json> {
  static Read<Json> read(const Json& v) { return v; }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ValueReader<T> {
  static constexpr std::string_view expected = detail::integer_name<T>();
  static Read<T> read(const Json& v) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(invalid_value(v, expected));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (n >= 0 && static_cast<std::uint64_t>(n) >
                         static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return std::unexpected(invalid_value(v, expected));
      return static_cast<T>(n);
    }
    return std::unexpected(invalid_type(v, expected));
  }
};

template <class T>
struct ValueReader<std::optional<T>> {
  static Read<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = read_value<T>(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
};

template <class T>
struct ValueReader<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static Read<std::vector<T>> read(const Json& v) {
    // A byte list may come as a binary value, read so while its text was parsed
    // (JsonParseOptions::byte_array_members).
    if constexpr (std::is_same_v<T, std::uint8_t>)
      if (v.is_binary()) return std::vector<T>(v.get_binary());
    if (!v.is_array()) return std::unexpected(invalid_type(v, expected));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = read_value<T>(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <class T>
struct ValueReader<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  static Read<std::map<std::string, T>> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto item = read_value<T>(it.value());
      if (!item) return std::unexpected(item.error());
      out.insert_or_assign(it.key(), std::move(*item));
    }
    return out;
  }
};

template <RecordType T>
struct ValueReader<T> {
  static Read<T> read(const Json& v) { return T::read(v); }
};

// ---- writing ----

template <class T>
Json write_value(const T& value);

// An absent value as null, a present one as write_value writes it.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? write_value(*value) : Json(nullptr);
}

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
concept has_to_json_member = requires(const T& value) {
  { value.to_json() } -> std::same_as<Json>;
};
template <class T>
concept has_to_json_beside = requires(const T& value) {
  { to_json(value) } -> std::same_as<Json>;
};
}  // namespace detail

// A value as its record's writer puts it: an optional as optional_json, a list element by
// element, a record through its `to_json()` member or a `to_json(value)` beside its type, anything
// else as the JSON library converts it.
template <class T>
Json write_value(const T& value) {
  if constexpr (detail::is_optional<T>) {
    return optional_json(value);
  } else if constexpr (detail::is_vector<T>) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(write_value(element));
    return out;
  } else if constexpr (detail::has_to_json_member<T>) {
    return value.to_json();
  } else if constexpr (detail::has_to_json_beside<T>) {
    return to_json(value);
  } else {
    return Json(value);
  }
}

// Reads the members of one record, in declared order. Call required/optional/defaulted once per
// member in the record's declared order, then finish().
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view struct_name, std::size_t member_count);

  // A member that must be present and not null (unless T itself is optional).
  template <class T>
  RecordReader& required(std::string_view key, T& out) {
    const Json* v = next(key);
    if (v == nullptr) {
      note_missing(key);
      return *this;
    }
    assign(out, *v);
    return *this;
  }

  // Absent or null: nothing.
  template <class T>
  RecordReader& optional(std::string_view key, std::optional<T>& out) {
    const Json* v = next(key);
    if (v != nullptr) assign(out, *v);
    return *this;
  }

  // Absent: `out` keeps its default; present: read as T (null is an error unless T allows it).
  template <class T>
  RecordReader& defaulted(std::string_view key, T& out) {
    const Json* v = next(key);
    if (v != nullptr) assign(out, *v);
    return *this;
  }

  // The member's raw JSON, when present.
  const Json* raw(std::string_view key) { return next(key); }

  // For a record whose text must not name a member twice: an object read from such a text (see
  // parse_json_text) fails with "duplicate field `<name>`" before any member is looked at.
  RecordReader& refuse_repeated_members();

  // The first error: a wrong shape of the whole value, then a member of the wrong type, then the
  // first missing member in declared order.
  ReadResult finish() const;

  template <class T>
  Read<T> finish(T value) const {
    auto r = finish();
    if (!r) return std::unexpected(r.error());
    return value;
  }

  bool failed() const { return shape_error_.has_value() || type_error_.has_value(); }

 private:
  const Json* next(std::string_view key);
  void note_missing(std::string_view key);
  template <class T>
  void assign(T& out, const Json& v) {
    if (failed()) return;
    auto r = read_value<T>(v);
    if (r)
      out = std::move(*r);
    else
      type_error_ = r.error();
  }

  const Json& value_;
  std::size_t index_ = 0;
  std::optional<std::string> shape_error_;
  std::optional<std::string> type_error_;
  std::optional<std::string> missing_;
};

}  // namespace velmora::record
