#include "util/json_events.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <locale.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/utf8.hpp"

namespace velmora::json_events {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte at or after `p` that a string cannot simply pass over: a quotation mark, a
// backslash, a control character or a byte of a multi-byte character.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // A signed comparison: bytes from 0x80 up are negative, so this takes them with the controls.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmplt_epi8(bytes, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return p;
}

// Whether a number token (already checked against the grammar) has a finite value as a double:
// the parser refuses one that overflows. Its magnitude is judged from the digits where that
// decides, and the C library's conversion (in the "C" locale, as the parser's) decides the rest.
bool finite_number(const char* start, const char* end) {
  const char* p = start;
  if (*p == '-') ++p;
  // The decimal exponent of the first digit that is not zero, and whether there is one.
  std::int64_t magnitude = 0;
  bool nonzero = false;
  const char* digits = p;
  while (p != end && is_digit(*p)) ++p;
  if (*digits != '0') {
    magnitude = (p - digits) - 1;
    nonzero = true;
  }
  if (p != end && *p == '.') {
    ++p;
    std::int64_t place = -1;
    for (; p != end && is_digit(*p); ++p, --place) {
      if (!nonzero && *p != '0') {
        magnitude = place;
        nonzero = true;
      }
    }
  }
  if (!nonzero) return true;  // zero, however written
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
    for (; p != end; ++p)
      if (exponent < kSaturated) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  const std::int64_t decimal = magnitude + exponent;
  // Below 10^308 every value is finite; from 10^309 on none is (the largest is about 1.8e308).
  if (decimal <= 307) return true;
  if (decimal >= 309) return false;
  return std::isfinite(
      number_value(std::string_view(start, static_cast<std::size_t>(end - start))));
}

class Reader {
 public:
  Reader(std::string_view text, Sink& sink, const ReadOptions& options)
      : p_(text.data()),
        begin_(text.data()),
        end_(text.data() + text.size()),
        sink_(sink),
        max_depth_(options.max_depth),
        scalars_(options.scalars),
        stop_(options.stop) {
    if (stop_ != nullptr) next_ask_ = p_ + std::min<std::ptrdiff_t>(kJsonStopBytes, end_ - p_);
  }

  Outcome run() {
    // A byte order mark may stand first; a first byte that begins one must complete it.
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF)
        return refuse(Fault::Place::Bom, p_);
      p_ += 3;
    }
    skip_space();
    if (!value()) return outcome_;
    for (;;) {
      skip_space();
      // The parser takes a zero byte after the value for the end of the text, as a C string ends.
      if (open_.empty())
        return p_ == end_ || *p_ == '\0' ? Outcome::Done : refuse(Fault::Place::End, p_);
      const bool object = open_.back();
      const Fault::Place next = object ? Fault::Place::ObjectNext : Fault::Place::ArrayNext;
      if (p_ == end_) return refuse(next, p_);
      if (*p_ == ',') {
        ++p_;
        skip_space();
        if (object ? !member() : !value()) return outcome_;
      } else if (*p_ == (object ? '}' : ']')) {
        ++p_;
        open_.pop_back();
        if (!sink_.end(object)) return Outcome::Stopped;
      } else {
        return refuse(next, p_);
      }
    }
  }

  // Where the reading found the text not acceptable, once it has.
  Fault fault() const {
    return Fault{fault_place_, static_cast<std::size_t>(fault_at_ - begin_),
                 scalar_ != nullptr ? static_cast<std::size_t>(scalar_ - begin_) : 0};
  }

 private:
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // The text is not acceptable: the token at `at` cannot stand in `place`.
  bool invalid(Fault::Place place, const char* at) {
    outcome_ = Outcome::Invalid;
    fault_place_ = place;
    fault_at_ = at;
    return false;
  }
  Outcome refuse(Fault::Place place, const char* at) {
    invalid(place, at);
    return Outcome::Invalid;
  }
  // After a string that was not read whole: stopped, or not acceptable from its opening quote.
  bool unread_string(Fault::Place place, const char* quote) {
    return outcome_ == Outcome::Stopped ? false : invalid(place, quote);
  }
  bool stopped() {
    outcome_ = Outcome::Stopped;
    return false;
  }

  // Asks the stop question once the reading has passed its next point; false to stop.
  bool carry_on() {
    if (stop_ == nullptr || p_ < next_ask_) return true;
    if ((*stop_)()) return false;
    next_ask_ = p_ + std::min<std::ptrdiff_t>(kJsonStopBytes, end_ - p_);
    return true;
  }
  // How far a string may be passed over before the stop question is asked again.
  const char* scan_limit() const { return stop_ != nullptr && next_ask_ > p_ ? next_ask_ : end_; }

  // A member name, its colon and its value; the name's opening quote is next.
  bool member() { return member_name() && value(); }

  // A member name and its colon, and the space after it.
  bool member_name() {
    if (p_ == end_ || *p_ != '"') return invalid(Fault::Place::Key, p_);
    const char* quote = scalar_ = p_++;
    const bool wanted = sink_.wants_key();
    std::string_view name;
    bool decoded = false;
    if (!string_text(wanted, name, decoded)) return unread_string(Fault::Place::Key, quote);
    if (!(decoded ? sink_.key_decoded(buffer_) : sink_.key(name))) return stopped();
    skip_space();
    if (p_ == end_ || *p_ != ':') return invalid(Fault::Place::Colon, p_);
    ++p_;
    skip_space();
    return true;
  }

  // One value. A container's opening is read with its first member or element (or its end); the
  // rest of it is read by run's loop. A first member or element is read in this loop rather than
  // by a call, so that no depth of nesting deepens the stack.
  bool value() {
    for (;;) {
      if (!carry_on()) return stopped();
      if (p_ == end_) return invalid(Fault::Place::Value, p_);
      const char c = *p_;
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        if (static_cast<int>(open_.size()) >= max_depth_) return invalid(Fault::Place::Depth, p_);
        ++p_;
        open_.push_back(object);
        if (!sink_.begin(object)) return stopped();
        skip_space();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          open_.pop_back();
          return sink_.end(object) || stopped();
        }
        if (object && !member_name()) return false;
        continue;  // the first member's value, or the array's first element
      }
      if (c == '"') {
        const char* quote = scalar_ = p_++;
        const bool wanted = sink_.wants_string();
        std::string_view text;
        bool decoded = false;
        if (!string_text(wanted, text, decoded)) return unread_string(Fault::Place::Value, quote);
        if (!wanted) return true;
        return (decoded ? sink_.string_decoded(buffer_) : sink_.string(text)) || stopped();
      }
      if (c == 't') return literal("true") && (!scalars_ || sink_.boolean(true) || stopped());
      if (c == 'f') return literal("false") && (!scalars_ || sink_.boolean(false) || stopped());
      if (c == 'n') return literal("null") && (!scalars_ || sink_.null() || stopped());
      const char* start = p_;
      if (c == '-' || is_digit(c)) scalar_ = start;
      return number() &&
             (!scalars_ || sink_.number(std::string_view(start, p_ - start)) || stopped());
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return invalid(Fault::Place::Value, p_);
    p_ += word.size();
    return true;
  }

  bool number() {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return invalid(Fault::Place::Value, start);
    if (*p_++ != '0')
      while (p_ != end_ && is_digit(*p_)) ++p_;
    const char* integer_end = p_;
    bool plain = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return invalid(Fault::Place::Value, start);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return invalid(Fault::Place::Value, start);
      while (p_ != end_ && is_digit(*p_)) ++p_;
      plain = false;
    }
    // Up to 308 digits before the point, without an exponent, a value is always finite.
    if ((!plain || integer_end - start > 308) && !finite_number(start, p_))
      return invalid(Fault::Place::Value, start);
    return true;
  }

  // The rest of a string after its opening quote, through its closing quote. When `decode`,
  // `text` is its content: a view of the text itself where it holds no escape, else the decoding
  // in buffer_ (then `decoded`), which is reserved at the string's length so as not to grow. False
  // for a string that is not acceptable, or (outcome_ Stopped) when the reading was stopped; the
  // outcome is then already what the reading ends with, as it is Invalid until a stop.
  bool string_text(bool decode, std::string_view& text, bool& decoded) {
    const char* start = p_;
    bool escaped = false;
    decoded = false;
    if (!scan_string(false, escaped)) return false;
    if (!decode) return true;
    if (!escaped) {
      text = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
      return true;
    }
    const char* after = p_;
    p_ = start;
    buffer_.clear();
    buffer_.reserve(static_cast<std::size_t>(after - start));
    if (!scan_string(true, escaped)) return false;  // only stopped: the bytes were read before
    text = buffer_;
    decoded = true;
    return true;
  }

  // Reads a string through its closing quote, decoding it into buffer_ when `decode`; `escaped`
  // tells whether it held an escape.
  bool scan_string(bool decode, bool& escaped) {
    const char* run = p_;  // the bytes from here on are copied as they stand
    for (;;) {
      if (!carry_on()) return stopped();
      const char* limit = scan_limit();
      p_ = skip_plain(p_, limit);
      if (p_ == limit && limit != end_) continue;  // time to ask the stop question
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (decode) buffer_.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (decode) buffer_.append(run, p_);
        escaped = true;
        ++p_;
        if (!escape(decode)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;
      } else {
        const std::size_t length =
            utf8::well_formed_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (length == 0) return false;
        p_ += length;
      }
    }
  }

  // The escape after a backslash.
  bool escape(bool decode) {
    if (p_ == end_) return false;
    char simple = 0;
    switch (*p_) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    ++p_;
    if (simple != 0) {
      if (decode) buffer_.push_back(simple);
      return true;
    }
    int unit = hex_unit();
    if (unit < 0) return false;
    char32_t code_point = static_cast<char32_t>(unit);
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hex_unit();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                   (static_cast<char32_t>(low) - 0xDC00);
    }
    if (decode) utf8::append_code_point(buffer_, code_point);
    return true;
  }

  // Four hexadecimal digits, or -1.
  int hex_unit() {
    if (end_ - p_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(p_[i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    p_ += 4;
    return unit;
  }

  const char* p_;
  const char* const begin_;
  const char* const end_;
  Sink& sink_;
  const int max_depth_;
  const bool scalars_;
  const std::function<bool()>* const stop_;
  const char* next_ask_ = nullptr;  // where the stop question is asked next
  // The open containers, innermost last: true for an object. A bit each, so that a text of any
  // depth costs an eighth of its size here at most.
  std::vector<bool> open_;
  std::string buffer_;  // the decoded text of a string with escapes, which a sink may take
  Outcome outcome_ = Outcome::Invalid;
  const char* scalar_ = nullptr;  // where the last string or number began
  Fault::Place fault_place_ = Fault::Place::Value;
  const char* fault_at_ = nullptr;
};

}  // namespace

Outcome read(std::string_view text, Sink& sink, const ReadOptions& options) {
  Reader reader(text, sink, options);
  const Outcome outcome = reader.run();
  if (outcome == Outcome::Invalid && options.fault != nullptr) *options.fault = reader.fault();
  return outcome;
}

double number_value(std::string_view number) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const std::string text(number);  // the conversion reads up to a terminator
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace velmora::json_events
