#pragma once
// The events of the JSON event reader written down as lines, and the same lines from the JSON
// library's own event reader, for tests that hold the one against the other: "{", "[", "}", "]",
// "k:<name>", "s:<text>", "null", "true", "false" and "n:<number>" (an integer that fits 64 bits
// as its value, any other number as its text, as the library tells them). Header-only.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/json_events.hpp"
#include "util/limits.hpp"
#include "util/utf8.hpp"

namespace velmora::test {

// The line of a number the reader told as its text.
inline std::string number_line(std::string_view text) {
  if (!text.empty() && text.find_first_of(".eE") == std::string_view::npos) {
    const char* end = text.data() + text.size();
    if (text.front() == '-') {
      std::int64_t value = 0;
      auto [at, ec] = std::from_chars(text.data(), end, value);
      if (ec == std::errc() && at == end) return "n:" + std::to_string(value);
    } else {
      std::uint64_t value = 0;
      auto [at, ec] = std::from_chars(text.data(), end, value);
      if (ec == std::errc() && at == end) return "n:" + std::to_string(value);
    }
  }
  return "n:" + std::string(text);
}

class JsonEventRecorder : public json_events::Sink {
 public:
  // `wants`: whether names and strings are asked for (a reader that is not asked passes them by,
  // telling names as empty ones).
  explicit JsonEventRecorder(bool wants = true) : wants_(wants) {}
  bool begin(bool object) override { return add(object ? "{" : "["); }
  bool end(bool object) override { return add(object ? "}" : "]"); }
  bool wants_key() override { return wants_; }
  bool wants_string() override { return wants_; }
  bool key(std::string_view name) override { return add("k:" + std::string(name)); }
  bool string(std::string_view text) override { return add("s:" + std::string(text)); }
  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  bool number(std::string_view text) override { return add(number_line(text)); }

  std::vector<std::string> events;
  // The reading is stopped after this many events.
  std::size_t stop_after = static_cast<std::size_t>(-1);

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return events.size() < stop_after;
  }
  bool wants_;
};

// The library's events (its SAX interface), refusing a text nested deeper than `max_depth` by
// counting, as the library itself sets no limit.
class LibraryEventRecorder {
 public:
  explicit LibraryEventRecorder(int max_depth) : max_depth_(max_depth) {}
  bool null() { return add("null"); }
  bool boolean(bool value) { return add(value ? "true" : "false"); }
  bool number_integer(Json::number_integer_t value) { return add("n:" + std::to_string(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add("n:" + std::to_string(value)); }
  bool number_float(Json::number_float_t, const Json::string_t& text) { return add("n:" + text); }
  bool string(Json::string_t& text) { return add("s:" + text); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open("{"); }
  bool key(Json::string_t& name) { return add("k:" + name); }
  bool end_object() { return close("}"); }
  bool start_array(std::size_t) { return open("["); }
  bool end_array() { return close("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::vector<std::string> events;

 private:
  bool add(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
  bool open(const char* event) { return ++depth_ <= max_depth_ && add(event); }
  bool close(const char* event) {
    --depth_;
    return add(event);
  }
  const int max_depth_;
  int depth_ = 0;
};

// The library's events for a text it accepts, nested at most `max_depth` levels; nothing for a
// text it refuses.
inline std::optional<std::vector<std::string>> library_events(std::string_view text,
                                                              int max_depth = kMaxJsonDepth) {
  LibraryEventRecorder recorder(max_depth);
  if (!Json::sax_parse(text.begin(), text.end(), &recorder)) return std::nullopt;
  return std::move(recorder.events);
}

// The events a reader tells that does not want the texts (names told empty, strings not at all)
// or is not asked for the scalars.
inline std::vector<std::string> told(const std::vector<std::string>& events, bool wants,
                                     bool scalars) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    const bool scalar =
        event == "null" || event == "true" || event == "false" || event.starts_with("n:");
    if (scalar && !scalars) continue;
    if (!wants && event.starts_with("s:")) continue;
    out.push_back(!wants && event.starts_with("k:") ? std::string("k:") : event);
  }
  return out;
}

// The library's description of what is wrong with a text, as parse_json_text gives it (without
// the "[json.exception...] " it begins with); nothing when it accepts the text.
inline std::optional<std::string> library_refusal(std::string_view text) {
  try {
    const Json value = Json::parse(text.begin(), text.end());
    return std::nullopt;
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    return utf8::decode_lossy(what);
  }
}

}  // namespace velmora::test
