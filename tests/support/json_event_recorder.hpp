#pragma once
// The events of the JSON event reader written down as lines, for tests that hold them against the
// parsed value: "{", "[", ")" for an end, "k:<name>", "s:<text>"; and the same lines made from a
// parsed value. Header-only.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/json_events.hpp"

namespace velmora::test {

class JsonEventRecorder : public json_events::Sink {
 public:
  // `wants`: whether names and strings are asked for (a reader that is not asked passes them by).
  explicit JsonEventRecorder(bool wants = true) : wants_(wants) {}
  bool begin(bool object) override { return add(object ? "{" : "["); }
  bool end(bool) override { return add(")"); }
  bool wants_key() override { return wants_; }
  bool wants_string() override { return wants_; }
  bool key(std::string_view name) override { return add("k:" + std::string(name)); }
  bool string(std::string_view text) override { return add("s:" + std::string(text)); }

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

// The lines of the recorder made from a parsed value. An object lists each name as many times as
// the text gave it, the way the parser keeps a repeated name (see JsonParseOptions); `repeated`,
// when given, is set when a name is repeated, since the reader tells such a text differently.
inline void value_events(const Json& value, std::vector<std::string>& lines,
                         bool* repeated = nullptr) {
  if (value.is_string()) {
    lines.push_back("s:" + value.get<std::string>());
  } else if (value.is_object()) {
    lines.emplace_back("{");
    const auto& members = value.get_ref<const Json::object_t&>();
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& [name, member] = *(members.begin() + static_cast<std::ptrdiff_t>(i));
      for (std::size_t j = 0; repeated != nullptr && j < i && !*repeated; ++j)
        *repeated = (members.begin() + static_cast<std::ptrdiff_t>(j))->first == name;
      lines.push_back("k:" + name);
      value_events(member, lines, repeated);
    }
    lines.emplace_back(")");
  } else if (value.is_array()) {
    lines.emplace_back("[");
    for (const auto& element : value) value_events(element, lines, repeated);
    lines.emplace_back(")");
  }
}

}  // namespace velmora::test
