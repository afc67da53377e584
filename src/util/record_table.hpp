#pragma once
// One member table per record type: the record's name and its members in declared order, each
// with its JSON name, the struct member it fills and whether it may be absent. The table reads the
// record (an object by name, or an array of exactly as many values as it has members), writes it
// (every member in the same order, absent values as null) and counts its members, so a record's
// names are listed once:
//
//   constexpr record::Table kFilter{
//       "DialogFilter",
//       record::required("name", &Filter::name),
//       record::defaulted("extensions", &Filter::extensions),
//   };
//   kFilter.read(value) is a Read<Filter>, kFilter.write(filter) the JSON object.
//
// A record whose reader has further rules names them second, before its members (see Rules).
// Members are read with read_value and written with write_value (util/record.hpp), so a member
// that is itself a record is read by its own T::read and written by its to_json.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "util/record.hpp"

namespace velmora::record {

// Required: present and not null (unless the member's type is itself optional), else "missing
// field". Otherwise an absent member leaves the value the record is made with; a std::optional
// member also reads null as absent.
enum class Presence { Required, MayBeAbsent };

template <class R, class T>
struct Member {
  std::string_view name;
  T R::*field;
  Presence presence;
};

template <class R, class T>
constexpr Member<R, T> required(std::string_view name, T R::*field) {
  return {name, field, Presence::Required};
}

// Absent or null: nothing.
template <class R, class T>
constexpr Member<R, std::optional<T>> optional(std::string_view name, std::optional<T> R::*field) {
  return {name, field, Presence::MayBeAbsent};
}

// Absent: the member keeps its default; present: read as its type (null is an error unless the
// type allows it).
template <class R, class T>
constexpr Member<R, T> defaulted(std::string_view name, T R::*field) {
  return {name, field, Presence::MayBeAbsent};
}

// What the array form does with more values than the record has members.
enum class LongerArray {
  // "invalid length N, expected struct X with M elements", like a shorter one.
  Refused,
  // "invalid length N, expected fewer elements in array", before any member is read.
  RefusedAsTooMany,
  // The members are read from the first M values; when they read, the rest is refused with
  // "invalid length N, expected fewer elements in array".
  RefusedAfterMembers,
};

// The rules a record's reader follows beyond its members.
struct Rules {
  // A record whose text must not name a member twice: an object read from such a text (see
  // parse_json_text) fails with "duplicate field `<name>`" before any member is looked at.
  bool refuse_repeated_members = false;
  LongerArray longer_array = LongerArray::Refused;
};

template <class R, class... T>
class Table {
 public:
  constexpr Table(std::string_view name, Member<R, T>... members)
      : name_(name), members_(members...) {}
  constexpr Table(std::string_view name, Rules rules, Member<R, T>... members)
      : name_(name), rules_(rules), members_(members...) {}

  static constexpr std::size_t size() { return sizeof...(T); }

  // The first error: the shape of the whole value, then a member of the wrong type, then the
  // first missing member in declared order.
  Read<R> read(const Json& value) const {
    if (value.is_array() && value.size() > size()) {
      if (rules_.longer_array == LongerArray::RefusedAsTooMany) return too_many(value);
      if (rules_.longer_array == LongerArray::RefusedAfterMembers) {
        auto head =
            read_members(Json(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size())));
        if (!head) return head;
        return too_many(value);
      }
    }
    return read_members(value);
  }

  Json write(const R& record) const {
    Json out = Json::object();
    std::apply(
        [&](const auto&... member) {
          ((out[std::string(member.name)] = write_value(record.*member.field)), ...);
        },
        members_);
    return out;
  }

 private:
  Read<R> read_members(const Json& value) const {
    RecordReader reader(value, name_, size());
    if (rules_.refuse_repeated_members) reader.refuse_repeated_members();
    R out{};
    std::apply(
        [&](const auto&... member) {
          ((member.presence == Presence::Required
                ? reader.required(member.name, out.*member.field)
                : reader.defaulted(member.name, out.*member.field)),
           ...);
        },
        members_);
    return reader.finish(std::move(out));
  }

  static Read<R> too_many(const Json& value) {
    return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
  }

  std::string_view name_;
  Rules rules_;
  std::tuple<Member<R, T>...> members_;
};

template <class R, class... T>
Table(std::string_view, Member<R, T>...) -> Table<R, T...>;
template <class R, class... T>
Table(std::string_view, Rules, Member<R, T>...) -> Table<R, T...>;

}  // namespace velmora::record
