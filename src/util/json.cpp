#include "util/json.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace velmora {
namespace {

// Builds the value from the reader's events with a stack of its own (so a deep text costs no
// recursion), refusing texts nested deeper than the limit and handling member names given twice.
class LimitedBuilder {
 public:
  LimitedBuilder(Json& root, const JsonParseOptions& options) : root_(root), options_(options) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (bytes_ != nullptr && v <= 255) {
      bytes_->push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    return add(Json(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)); }
  bool string(Json::string_t& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    if (!open(Json::object())) return false;
    repeated_.emplace_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (byte_member_) {
      byte_member_ = false;
      bytes_ = &place(Json::binary({}))->get_binary();
      return true;
    }
    return open(Json::array());
  }
  bool end_object() {
    // The object is complete: each name it was given twice gets its second entry now, while the
    // object is still reached through the stack (see json.hpp). Nothing keeps a pointer past this,
    // as an enclosing container may move its storage when it grows.
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    auto& repeated = repeated_.back();
    for (auto& name : repeated) {
      Json last = members.find(name)->second;
      members.Container::emplace_back(std::move(name), std::move(last));
    }
    repeated_.pop_back();
    return close();
  }
  bool end_array() {
    if (bytes_ != nullptr) {
      bytes_ = nullptr;
      return true;
    }
    return close();
  }

  bool key(Json::string_t& name) {
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    byte_member_ = stack_.size() == 1 &&
                   std::find(options_.byte_array_members.begin(), options_.byte_array_members.end(),
                             name) != options_.byte_array_members.end();
    if (members.find(name) != members.end()) {
      if (options_.reject_duplicate_keys) {
        fail(JsonParseFault::DuplicateKey,
             fmt::format("duplicate field `{}`", utf8::decode_lossy(name)));
        return false;
      }
      repeated_.back().push_back(name);
    }
    slot_ = &members[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // The library prefixes its messages with "[json.exception.<kind>.<id>] ".
    if (what.starts_with('[')) {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // The message quotes the bytes last read, which need not be UTF-8.
    fail(JsonParseFault::Syntax, utf8::decode_lossy(what));
    return false;
  }

  const std::optional<JsonParseError>& error() const { return error_; }

 private:
  // Places a finished value: the root, the next element of an array, or the member whose name
  // came last. Answers where it now lives.
  Json* place(Json value) {
    if (bytes_ != nullptr) as_array();
    byte_member_ = false;  // the member's value has come
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  // An element that is not a byte came in a byte array: what it holds so far becomes an ordinary
  // array, which then takes the element.
  void as_array() {
    Json& holder = *slot_;
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(bytes_->size());
    for (std::uint8_t b : *bytes_) array.push_back(Json(static_cast<Json::number_unsigned_t>(b)));
    bytes_ = nullptr;
    holder = std::move(array);
    stack_.push_back(&holder);
  }
  bool open(Json container) {
    if (bytes_ != nullptr) as_array();
    if (static_cast<int>(stack_.size()) >= options_.max_depth) {
      fail(JsonParseFault::TooDeep,
           fmt::format("nesting deeper than {} levels", options_.max_depth));
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  void fail(JsonParseFault fault, std::string message) {
    if (!error_) error_ = JsonParseError{fault, std::move(message)};
  }

  Json& root_;
  const JsonParseOptions& options_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  bool byte_member_ = false;         // the member named last is read as bytes
  Json::binary_t* bytes_ = nullptr;  // the byte array being read, in *slot_
  // Per open object (innermost last): the member names it has been given a second time.
  std::vector<std::vector<std::string>> repeated_;
  std::optional<JsonParseError> error_;
};

}  // namespace

std::expected<Json, JsonParseError> parse_json_text(std::string_view text,
                                                    const JsonParseOptions& options) {
  Json value;
  LimitedBuilder builder(value, options);
  bool complete = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!complete || builder.error()) {
    JsonParseError error = builder.error().value_or(
        JsonParseError{JsonParseFault::Syntax, "the text is not one JSON document"});
    // What was built of a refused text is at most `max_depth` levels deep, so its destruction
    // stays shallow too.
    return std::unexpected(std::move(error));
  }
  return value;
}

std::optional<Json> parse_json(std::string_view text) {
  auto value = parse_json_text(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json sort_keys(const Json& value) {
  if (value.is_object()) {
    std::vector<std::pair<std::string, const Json*>> members;
    for (auto it = value.begin(); it != value.end(); ++it)
      members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [key, member] : members) out[key] = sort_keys(*member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sort_keys(element));
    return out;
  }
  return value;
}

}  // namespace velmora
