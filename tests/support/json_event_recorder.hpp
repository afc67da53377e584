#pragma once
// The events of the JSON event reader written down as lines, for tests that hold them against the
// parsed value: "{", "[", ")" for an end, "k:<name>", "s:<text>". Header-only.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

}  // namespace velmora::test
