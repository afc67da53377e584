#include "util/json.hpp"

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "util/allocation_size.hpp"
#include "util/json_events.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

using Member = Json::object_t::value_type;

// The characters of a string that do not fit inside it.
std::size_t characters(std::size_t capacity) {
  return capacity > 15 ? allocation_size(capacity + 1) : 0;
}

// The memory a value holds beyond its own 16 bytes: its pieces, as they are now, or as a copy of
// it would hold them (a copy's storage is no larger than its content).
std::size_t heap_bytes(const Json& value, bool as_copy) {
  auto room = [as_copy](const auto& storage) {
    return as_copy ? storage.size() : storage.capacity();
  };
  switch (value.type()) {
    case Json::value_t::string:
      return allocation_size(sizeof(Json::string_t)) +
             characters(room(value.get_ref<const Json::string_t&>()));
    case Json::value_t::binary:
      return allocation_size(sizeof(Json::binary_t)) + allocation_size(room(value.get_binary()));
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      std::size_t bytes =
          allocation_size(sizeof(Json::array_t)) + allocation_size(room(elements) * sizeof(Json));
      for (const auto& element : elements) bytes += heap_bytes(element, as_copy);
      return bytes;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      std::size_t bytes =
          allocation_size(sizeof(Json::object_t)) + allocation_size(room(members) * sizeof(Member));
      for (const auto& [name, member] : members)
        bytes += characters(as_copy ? name.size() : name.capacity()) + heap_bytes(member, as_copy);
      return bytes;
    }
    default:
      return 0;
  }
}

// The library's description of a parse error, without the "[json.exception.<kind>.<id>] " that
// it begins with. The message quotes the bytes last read, which need not be UTF-8.
std::string describe(const nlohmann::detail::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return utf8::decode_lossy(what);
}

// Storage holding more than a quarter beyond its content is cut to its content.
template <class Storage>
void trim(Storage& storage) {
  if (storage.capacity() > storage.size() + storage.size() / 4 + 64) storage.shrink_to_fit();
}

// Builds the value from the reader's events with a stack of its own (so a deep text costs no
// recursion), refusing texts nested deeper than the limit, handling member names given twice, and
// counting the memory of what it builds against the budget, so that a text is refused before its
// value outgrows it.
class LimitedBuilder {
 public:
  LimitedBuilder(Json& root, const JsonParseOptions& options, std::size_t budget)
      : root_(root), options_(options), budget_(budget) {}

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (bytes_ != nullptr && v <= 255) {
      std::size_t before = bytes_->capacity();
      if (!room(bytes_->size(), before, 1)) return false;
      bytes_->push_back(static_cast<std::uint8_t>(v));
      settle(before, bytes_->capacity(), 1);
      return true;
    }
    return add(Json(v));
  }
  bool number_float(Json::number_float_t v) { return add(Json(v)); }
  bool string(Json::string_t& v) {
    Json value(std::move(v));
    trim(value.get_ref<Json::string_t&>());
    return add(std::move(value));
  }

  bool start_object() {
    if (!open(Json::object())) return false;
    objects_.emplace_back();
    return true;
  }
  bool start_array() {
    if (byte_member_) {
      byte_member_ = false;
      Json* holder = place(Json::binary({}));
      if (holder == nullptr) return false;
      bytes_ = &holder->get_binary();
      return true;
    }
    return open(Json::array());
  }
  bool end_object() {
    // The object is complete: each name it was given twice gets its second entry now, while the
    // object is still reached through the stack (see json.hpp). Nothing keeps a pointer past this,
    // as an enclosing container may move its storage when it grows.
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    auto& open = objects_.back();
    for (std::size_t at : open.repeated) {
      const Member& first = *(members.begin() + static_cast<std::ptrdiff_t>(at));
      std::size_t before = members.capacity();
      if (!room(members.size(), before, kMemberGrowth) ||
          !charge(characters(first.first.size()) + heap_bytes(first.second, true)))
        return false;
      Member again = first;
      make_room(members);
      members.Container::push_back(std::move(again));
      settle(before, members.capacity(), sizeof(Member));
    }
    used_ -= std::min(used_, open.index_bytes);
    objects_.pop_back();
    return close();
  }
  bool end_array() {
    if (bytes_ != nullptr) {
      std::size_t before = bytes_->capacity();
      trim(*bytes_);
      settle(before, bytes_->capacity(), 1);
      bytes_ = nullptr;
      return true;
    }
    return close();
  }

  bool key(Json::string_t& name) {
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    auto& open = objects_.back();
    byte_member_ = stack_.size() == 1 &&
                   std::find(options_.byte_array_members.begin(), options_.byte_array_members.end(),
                             name) != options_.byte_array_members.end();
    if (auto at = open.find(members, name)) {
      if (options_.reject_duplicate_keys) {
        fail(JsonParseFault::DuplicateKey,
             fmt::format("duplicate field `{}`", utf8::decode_lossy(name)));
        return false;
      }
      open.repeated.push_back(*at);
      // The earlier value goes now: the later one takes its place.
      slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(*at))->second;
      used_ -= std::min(used_, heap_bytes(*slot_, false));
      *slot_ = Json();
      return true;
    }
    std::size_t before = members.capacity();
    if (!room(members.size(), before, kMemberGrowth) || !charge(characters(name.size())))
      return false;
    make_room(members);
    members.Container::emplace_back(std::move(name), Json());
    settle(before, members.capacity(), sizeof(Member));
    if (!charge(open.indexed(members))) return false;
    slot_ = &members.back().second;
    return true;
  }

  const std::optional<JsonParseError>& error() const { return error_; }

 private:
  // The names of an open object, found by a hash once it has many, so that a text of many
  // members costs time in proportion to its size.
  struct OpenObject {
    static constexpr std::size_t kIndexFrom = 32;
    // Per member in the index: its node and its share of the buckets.
    static constexpr std::size_t kIndexEntryBytes = allocation_size(3 * sizeof(std::size_t)) + 8;

    std::optional<std::size_t> find(const Json::object_t& members, std::string_view name) const {
      if (members.size() < kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i)
          if ((members.begin() + static_cast<std::ptrdiff_t>(i))->first == name) return i;
        return std::nullopt;
      }
      auto [first, last] = index.equal_range(std::hash<std::string_view>{}(name));
      for (auto it = first; it != last; ++it)
        if ((members.begin() + static_cast<std::ptrdiff_t>(it->second))->first == name)
          return it->second;
      return std::nullopt;
    }
    // Takes in the member added last; answers the bytes the index grew by.
    std::size_t indexed(const Json::object_t& members) {
      if (members.size() < kIndexFrom) return 0;
      std::size_t from = members.size() == kIndexFrom ? 0 : members.size() - 1;
      for (std::size_t i = from; i < members.size(); ++i)
        index.emplace(std::hash<std::string_view>{}(
                          (members.begin() + static_cast<std::ptrdiff_t>(i))->first),
                      i);
      std::size_t grown = (members.size() - from) * kIndexEntryBytes;
      index_bytes += grown;
      return grown;
    }

    std::vector<std::size_t> repeated;  // the members whose name came again, by position
    std::unordered_multimap<std::size_t, std::size_t> index;  // name hash -> position
    std::size_t index_bytes = 0;
  };

  // An object's storage grows by copying its members (a member's name is const, so a member
  // cannot be moved): their values are moved aside first and back after, so that only the names
  // are copied, not a large text a value holds. kMemberGrowth is what that holds for a moment
  // per member, as room() counts it.
  static constexpr std::size_t kMemberGrowth = sizeof(Member) + sizeof(Json);
  static void make_room(Json::object_t& members) {
    if (members.size() < members.capacity()) return;
    std::vector<Json> values;
    values.reserve(members.size());
    for (auto& member : members) values.push_back(std::move(member.second));
    members.Container::reserve(members.size() + std::max<std::size_t>(members.size(), 1));
    for (std::size_t i = 0; i < values.size(); ++i)
      (members.begin() + static_cast<std::ptrdiff_t>(i))->second = std::move(values[i]);
  }

  bool refuse() {
    fail(JsonParseFault::TooLarge, fmt::format("values larger than {} bytes in memory", budget_));
    return false;
  }
  std::size_t left() const { return used_ < budget_ ? budget_ - used_ : 0; }
  bool charge(std::size_t bytes) {
    if (bytes > left()) return refuse();
    used_ += bytes;
    return true;
  }
  // Before an element is added to storage of `capacity` elements holding `size`: when it must
  // grow, the old storage and the new one are held together for a moment.
  bool room(std::size_t size, std::size_t capacity, std::size_t element) {
    if (size < capacity) return true;
    std::size_t grown = size + std::max<std::size_t>(size, 1);
    if (allocation_size(grown * element) > left()) return refuse();
    return true;
  }
  // After storage went from `before` to `after` elements.
  void settle(std::size_t before, std::size_t after, std::size_t element) {
    used_ = used_ + allocation_size(after * element) - allocation_size(before * element);
  }

  // Places a finished value: the root, the next element of an array, or the member whose name
  // came last. Answers where it now lives; nothing when the budget refuses it.
  Json* place(Json value) {
    if (bytes_ != nullptr && !as_array()) return nullptr;
    byte_member_ = false;  // the member's value has come
    if (!charge(heap_bytes(value, false))) return nullptr;
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      std::size_t before = elements.capacity();
      if (!room(elements.size(), before, sizeof(Json))) return nullptr;
      elements.push_back(std::move(value));
      settle(before, elements.capacity(), sizeof(Json));
      return &elements.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool add(Json value) { return place(std::move(value)) != nullptr; }
  // An element that is not a byte came in a byte array: what it holds so far becomes an ordinary
  // array, with room for that element too, which then takes the element.
  bool as_array() {
    Json& holder = *slot_;
    const std::size_t count = bytes_->size() + 1;
    if (!charge(allocation_size(sizeof(Json::array_t)) + allocation_size(count * sizeof(Json))))
      return false;
    Json array = Json::array();
    auto& elements = array.get_ref<Json::array_t&>();
    elements.reserve(count);
    for (std::uint8_t b : *bytes_) elements.emplace_back(static_cast<Json::number_unsigned_t>(b));
    bytes_ = nullptr;
    used_ -= std::min(used_, heap_bytes(holder, false));
    holder = std::move(array);
    stack_.push_back(&holder);
    return true;
  }
  bool open(Json container) {
    if (bytes_ != nullptr && !as_array()) return false;
    if (static_cast<int>(stack_.size()) >= options_.max_depth) {
      fail(JsonParseFault::TooDeep,
           fmt::format("nesting deeper than {} levels", options_.max_depth));
      return false;
    }
    Json* placed = place(std::move(container));
    if (placed == nullptr) return false;
    stack_.push_back(placed);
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
  const std::size_t budget_;
  std::size_t used_ = 0;  // bytes held by what was built so far
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  bool byte_member_ = false;         // the member named last is read as bytes
  Json::binary_t* bytes_ = nullptr;  // the byte array being read, in *slot_
  std::vector<OpenObject> objects_;  // per open object, innermost last
  std::optional<JsonParseError> error_;
};

// The reader's events as the builder takes them.
class BuilderEvents final : public json_events::Sink {
 public:
  explicit BuilderEvents(LimitedBuilder& builder) : builder_(builder) {}

  bool begin(bool object) override {
    return object ? builder_.start_object() : builder_.start_array();
  }
  bool end(bool object) override { return object ? builder_.end_object() : builder_.end_array(); }
  bool wants_string() override { return true; }
  // Each text becomes the value's own, at its length: a copy of a view, or the decoded text.
  bool key(std::string_view name) override {
    Json::string_t own(name);
    return builder_.key(own);
  }
  bool string(std::string_view text) override {
    Json::string_t own(text);
    return builder_.string(own);
  }
  bool key_decoded(std::string& name) override { return builder_.key(name); }
  bool string_decoded(std::string& text) override { return builder_.string(text); }
  bool null() override { return builder_.null(); }
  bool boolean(bool value) override { return builder_.boolean(value); }
  // As the library reads a number: an integer that fits 64 bits as one (signed when negative),
  // anything else as a double.
  bool number(std::string_view text) override {
    const char* first = text.data();
    const char* last = first + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos) {
      if (text.front() == '-') {
        Json::number_integer_t value = 0;
        auto [end, ec] = std::from_chars(first, last, value);
        if (ec == std::errc() && end == last) return builder_.number_integer(value);
      } else {
        Json::number_unsigned_t value = 0;
        auto [end, ec] = std::from_chars(first, last, value);
        if (ec == std::errc() && end == last) return builder_.number_unsigned(value);
      }
    }
    return builder_.number_float(json_events::number_value(text));
  }

 private:
  LimitedBuilder& builder_;
};

// The library's own parser over a text the reader refused, for its description of the fault:
// the values are passed over, not built.
class SyntaxCheck {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    message = describe(e);
    return false;
  }
  std::string message = "the text is not one JSON document";
};

// The library's words for a syntax error, made from where the reader found it rather than by
// reading the whole text again: the one token there is read again as the library's lexer reads
// it, counting lines and columns as it counts them (a character it puts back after a number gives
// back its column, and a line end only its line) and quoting what it read since the last string
// or number began, and put in the words the library's parser has for that token in that place.
// Nothing when the token could stand there after all, which the reader's verdict rules out; the
// library itself is then asked.
class LibraryWording {
 public:
  LibraryWording(std::string_view text, const json_events::Fault& fault)
      : text_(text), fault_(fault), quote_from_(fault.scalar) {}

  std::optional<std::string> words() {
    using Place = json_events::Fault::Place;
    if (fault_.place == Place::Depth || fault_.token > text_.size()) return std::nullopt;
    start_at(fault_.place == Place::Bom ? 0 : fault_.token);
    const Token token = scan();
    switch (fault_.place) {
      case Place::Bom:
        if (token != Token::Error) return std::nullopt;
        return syntax(token, "value", nullptr);
      case Place::Value:
        switch (token) {
          case Token::Error:
            return syntax(token, "value", nullptr);
          case Token::Number:
            // A number stands here unless its value overflows.
            if (std::isfinite(json_events::number_value(read_text()))) return std::nullopt;
            return fmt::format("number overflow parsing '{}'", quoted());
          case Token::BeginArray:
          case Token::BeginObject:
          case Token::True:
          case Token::False:
          case Token::Null:
          case Token::String:
            return std::nullopt;
          default:
            return syntax(token, "value", "'[', '{', or a literal");
        }
      case Place::Key:
        if (token == Token::String) return std::nullopt;
        return syntax(token, "object key", "string literal");
      case Place::Colon:
        if (token == Token::Colon) return std::nullopt;
        return syntax(token, "object separator", "':'");
      case Place::ArrayNext:
        if (token == Token::Comma || token == Token::EndArray) return std::nullopt;
        return syntax(token, "array", "']'");
      case Place::ObjectNext:
        if (token == Token::Comma || token == Token::EndObject) return std::nullopt;
        return syntax(token, "object", "'}'");
      case Place::End:
        if (token == Token::EndOfInput) return std::nullopt;
        return syntax(token, "value", "end of input");
      case Place::Depth:
        break;
    }
    return std::nullopt;
  }

 private:
  enum class Token {
    BeginArray,
    BeginObject,
    EndArray,
    EndObject,
    Colon,
    Comma,
    True,
    False,
    Null,
    String,
    Number,
    EndOfInput,
    Error,
  };
  static constexpr int kEnd = -1;

  static const char* name(Token token) {
    switch (token) {
      case Token::BeginArray:
        return "'['";
      case Token::BeginObject:
        return "'{'";
      case Token::EndArray:
        return "']'";
      case Token::EndObject:
        return "'}'";
      case Token::Colon:
        return "':'";
      case Token::Comma:
        return "','";
      case Token::True:
        return "true literal";
      case Token::False:
        return "false literal";
      case Token::Null:
        return "null literal";
      case Token::String:
        return "string literal";
      case Token::Number:
        return "number literal";
      case Token::EndOfInput:
        return "end of input";
      case Token::Error:
        break;
    }
    return "<parse error>";
  }

  // The lexer's count when it has read everything before `offset`.
  void start_at(std::size_t offset) {
    const std::string_view before = text_.substr(0, offset);
    lines_ = line_ends(before);
    const void* line_end = before.empty() ? nullptr : ::memrchr(before.data(), '\n', offset);
    column_ = line_end == nullptr ? offset
                                  : static_cast<std::size_t>(before.data() + offset -
                                                             static_cast<const char*>(line_end)) -
                                        1;
    next_ = offset;
  }

  static std::size_t line_ends(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t count = 0;
#if defined(__SSE2__)
    const __m128i line_end = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      count += static_cast<std::size_t>(__builtin_popcount(
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_end)))));
    }
#endif
    for (; p != end; ++p) count += *p == '\n';
    return count;
  }

  int get() {
    ++column_;
    if (put_back_) {
      put_back_ = false;
    } else {
      current_ = next_ < text_.size() ? static_cast<unsigned char>(text_[next_++]) : kEnd;
    }
    if (current_ == '\n') {
      ++lines_;
      column_ = 0;
    }
    return current_;
  }
  void unget() {
    put_back_ = true;
    if (column_ == 0) {
      if (lines_ > 0) --lines_;
    } else {
      --column_;
    }
  }
  // What the lexer has read, without a character it put back.
  std::size_t read_end() const {
    return put_back_ && current_ != kEnd ? next_ - 1 : next_;
  }
  std::string_view read_text() const {
    return text_.substr(quote_from_, read_end() - std::min(read_end(), quote_from_));
  }
  // A string or a number begins at the character just read: the lexer quotes from there.
  void restart_quote() {
    quote_from_ = next_ - 1;
  }

  Token error(std::string message) {
    error_ = std::move(message);
    return Token::Error;
  }

  Token scan() {
    if (fault_.place == json_events::Fault::Place::Bom) {
      // No fault here when the mark is complete after all, or none begins.
      if (get() != 0xEF || (get() == 0xBB && get() == 0xBF)) return Token::EndOfInput;
      return error("invalid BOM; must be 0xEF 0xBB 0xBF if given");
    }
    do {
      get();
    } while (current_ == ' ' || current_ == '\t' || current_ == '\n' || current_ == '\r');
    switch (current_) {
      case '[':
        return Token::BeginArray;
      case ']':
        return Token::EndArray;
      case '{':
        return Token::BeginObject;
      case '}':
        return Token::EndObject;
      case ':':
        return Token::Colon;
      case ',':
        return Token::Comma;
      case 't':
        return literal("true", Token::True);
      case 'f':
        return literal("false", Token::False);
      case 'n':
        return literal("null", Token::Null);
      case '"':
        restart_quote();
        return string();
      case 0:
      case kEnd:
        return Token::EndOfInput;
      default:
        if (current_ == '-' || (current_ >= '0' && current_ <= '9')) {
          restart_quote();
          return number();
        }
        return error("invalid literal");
    }
  }

  Token literal(std::string_view word, Token token) {
    for (std::size_t i = 1; i < word.size(); ++i)
      if (get() != static_cast<unsigned char>(word[i])) return error("invalid literal");
    return token;
  }

  bool digit() const {
    return current_ >= '0' && current_ <= '9';
  }

  Token number() {
    if (current_ == '-' && (get(), !digit()))
      return error("invalid number; expected digit after '-'");
    if (current_ == '0') {
      get();
    } else {
      while (get(), digit()) {
      }
    }
    if (current_ == '.') {
      if (get(), !digit()) return error("invalid number; expected digit after '.'");
      while (get(), digit()) {
      }
    }
    if (current_ == 'e' || current_ == 'E') {
      get();
      if (current_ == '+' || current_ == '-') {
        if (get(), !digit()) return error("invalid number; expected digit after exponent sign");
      } else if (!digit()) {
        return error("invalid number; expected '+', '-', or digit after exponent");
      }
      while (get(), digit()) {
      }
    }
    unget();
    return Token::Number;
  }

  // Whether the next bytes, one per range of `bounds` (pairs of lowest and highest), are in
  // their ranges: the rest of a multi-byte character.
  bool continues(std::initializer_list<int> bounds) {
    for (const int* bound = bounds.begin(); bound != bounds.end(); bound += 2) {
      get();
      if (current_ < bound[0] || current_ > bound[1]) return false;
    }
    return true;
  }

  // Four hexadecimal digits after "\u", or -1 after the first that is not one.
  int code_unit() {
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      get();
      int digit = -1;
      if (current_ >= '0' && current_ <= '9') digit = current_ - '0';
      if (current_ >= 'A' && current_ <= 'F') digit = current_ - 'A' + 10;
      if (current_ >= 'a' && current_ <= 'f') digit = current_ - 'a' + 10;
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  Token string() {
    constexpr std::string_view kFourDigits =
        "invalid string: '\\u' must be followed by 4 hex digits";
    constexpr std::string_view kNoLowHalf =
        "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    constexpr std::string_view kIllFormed = "invalid string: ill-formed UTF-8 byte";
    for (;;) {
      // Printable ASCII other than a quote and a backslash, a line's worth at a time: the lexer
      // counts one column each.
      const std::size_t from = next_;
      while (next_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[next_]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++next_;
      }
      column_ += next_ - from;
      const int c = get();
      if (c == kEnd) return error("invalid string: missing closing quote");
      if (c == '"') return Token::String;
      if (c == '\\') {
        switch (get()) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            continue;
          case 'u': {
            const int unit = code_unit();
            if (unit < 0) return error(std::string(kFourDigits));
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              if (get() != '\\' || get() != 'u') return error(std::string(kNoLowHalf));
              const int low = code_unit();
              if (low < 0) return error(std::string(kFourDigits));
              if (low < 0xDC00 || low > 0xDFFF) return error(std::string(kNoLowHalf));
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
              return error("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
            }
            continue;
          }
          default:
            return error("invalid string: forbidden character after backslash");
        }
      }
      if (c < 0x20) return error(control_message(c));
      if (c < 0x80) continue;
      bool well_formed = false;
      if (c >= 0xC2 && c <= 0xDF) {
        well_formed = continues({0x80, 0xBF});
      } else if (c == 0xE0) {
        well_formed = continues({0xA0, 0xBF, 0x80, 0xBF});
      } else if (c == 0xED) {
        well_formed = continues({0x80, 0x9F, 0x80, 0xBF});
      } else if (c >= 0xE1 && c <= 0xEF) {
        well_formed = continues({0x80, 0xBF, 0x80, 0xBF});
      } else if (c == 0xF0) {
        well_formed = continues({0x90, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
      } else if (c >= 0xF1 && c <= 0xF3) {
        well_formed = continues({0x80, 0xBF, 0x80, 0xBF, 0x80, 0xBF});
      } else if (c == 0xF4) {
        well_formed = continues({0x80, 0x8F, 0x80, 0xBF, 0x80, 0xBF});
      }
      if (!well_formed) return error(std::string(kIllFormed));
    }
  }

  static std::string control_message(int c) {
    static constexpr const char* kNames[] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                             "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                             "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                             "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
    std::string message = fmt::format(
        "invalid string: control character U+{0:04X} ({1}) must be escaped to \\u{0:04X}", c,
        kNames[c]);
    switch (c) {
      case '\b':
        return message + " or \\b";
      case '\t':
        return message + " or \\t";
      case '\n':
        return message + " or \\n";
      case '\f':
        return message + " or \\f";
      case '\r':
        return message + " or \\r";
      default:
        return message;
    }
  }

  // What the lexer read since the last string or number began, its control characters written
  // as "<U+XXXX>".
  std::string quoted() const {
    const std::string_view read = read_text();
    std::string out;
    out.reserve(read.size());
    for (const char c : read) {
      if (static_cast<unsigned char>(c) < 0x20)
        out += fmt::format("<U+{:04X}>", static_cast<unsigned char>(c));
      else
        out.push_back(c);
    }
    return out;
  }

  std::string syntax(Token token, std::string_view context, const char* expected) const {
    std::string message =
        fmt::format("parse error at line {}, column {}: syntax error while parsing {} - ",
                    lines_ + 1, column_, context);
    if (token == Token::Error) {
      message += error_;
      message += "; last read: '";
      message += quoted();
      message += '\'';
    } else {
      message += "unexpected ";
      message += name(token);
    }
    if (expected != nullptr) {
      message += "; expected ";
      message += expected;
    }
    return message;
  }

  const std::string_view text_;
  const json_events::Fault& fault_;
  std::size_t next_ = 0;        // the offset of the next byte to read
  int current_ = kEnd;          // the character read last
  bool put_back_ = false;       // it is read again next
  std::size_t lines_ = 0;       // line ends read
  std::size_t column_ = 0;      // characters read since the last line end
  std::size_t quote_from_ = 0;  // where what the lexer quotes begins
  std::string error_;
};

// Takes apart what was built of a refused text from its last elements on. Destroyed whole, a
// container first moves all its elements into a list of their own (the library's way of keeping
// its destruction shallow), which for millions of elements would be a large allocation more just
// when the budget has been used up. What is built is at most `max_depth` levels deep, and so is
// this walk's stack.
void dismantle(Json& root) {
  std::vector<Json*> open{&root};
  while (!open.empty()) {
    Json& value = *open.back();
    Json* last = nullptr;
    if (value.is_array() && !value.empty()) {
      last = &value.get_ref<Json::array_t&>().back();
    } else if (value.is_object() && !value.empty()) {
      last = &value.get_ref<Json::object_t&>().back().second;
    } else {
      open.pop_back();  // empty now: its holder drops it next
      continue;
    }
    if (last->is_structured() && !last->empty()) {
      open.push_back(last);
    } else if (value.is_array()) {
      value.get_ref<Json::array_t&>().pop_back();
    } else {
      value.get_ref<Json::object_t&>().Container::pop_back();
    }
  }
  root = Json();
}

}  // namespace

std::expected<Json, JsonParseError> parse_json_text(std::string_view text,
                                                    const JsonParseOptions& options) {
  if (options.stop && options.stop())
    return std::unexpected(JsonParseError{JsonParseFault::Stopped, "the parse was stopped"});
  struct Release {
    bool large;
    ~Release() {
      if (large) ::malloc_trim(0);
    }
  } release{text.size() >= kJsonReleaseAfterBytes};
  Json value;
  LimitedBuilder builder(
      value, options,
      options.max_value_bytes != 0 ? options.max_value_bytes : json_value_budget(text.size()));
  BuilderEvents events(builder);
  // The builder refuses a text nested too deeply itself, with its own description.
  json_events::Fault fault;
  json_events::ReadOptions reading{
      .max_depth = std::numeric_limits<int>::max(), .scalars = true, .fault = &fault};
  if (options.stop) reading.stop = &options.stop;
  const json_events::Outcome outcome = json_events::read(text, events, reading);
  if (outcome == json_events::Outcome::Done && !builder.error()) return value;
  dismantle(value);
  if (builder.error()) return std::unexpected(*builder.error());
  if (outcome == json_events::Outcome::Stopped)
    return std::unexpected(JsonParseError{JsonParseFault::Stopped, "the parse was stopped"});
  if (auto words = LibraryWording(text, fault).words())
    return std::unexpected(JsonParseError{JsonParseFault::Syntax, utf8::decode_lossy(*words)});
  SyntaxCheck check;
  Json::sax_parse(text.begin(), text.end(), &check);
  return std::unexpected(JsonParseError{JsonParseFault::Syntax, std::move(check.message)});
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
