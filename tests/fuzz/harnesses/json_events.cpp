// The event reader of JSON texts against the one parse entry: it accepts exactly the texts the
// parser accepts (depth limit included), and tells of an accepted text the containers, names and
// strings of the parsed value in their order, decoded alike. Read without wanting the texts, it
// gives the same verdict.
#include <cstdint>
#include <string>
#include <vector>

#include "support/fuzz_support.hpp"
#include "support/json_event_recorder.hpp"
#include "util/json.hpp"
#include "util/json_events.hpp"

namespace {

using velmora::Json;
namespace events = velmora::json_events;

using Recorder = velmora::test::JsonEventRecorder;

// The same lines from a value; an object lists each name as many times as the text gave it, the
// way the parser keeps a repeated name (see JsonParseOptions), so only a text without repeated
// names is compared line by line.
void record(const Json& value, std::vector<std::string>& lines, bool& repeated) {
  if (value.is_string()) {
    lines.push_back("s:" + value.get<std::string>());
  } else if (value.is_object()) {
    lines.emplace_back("{");
    const auto& members = value.get_ref<const Json::object_t&>();
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto& [name, member] = *(members.begin() + static_cast<std::ptrdiff_t>(i));
      for (std::size_t j = 0; j < i && !repeated; ++j)
        repeated = (members.begin() + static_cast<std::ptrdiff_t>(j))->first == name;
      lines.push_back("k:" + name);
      record(member, lines, repeated);
    }
    lines.emplace_back(")");
  } else if (value.is_array()) {
    lines.emplace_back("[");
    for (const auto& element : value) record(element, lines, repeated);
    lines.emplace_back(")");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = parse_json_text(text);
  // A value too large for its budget is no verdict on the text.
  if (!parsed && parsed.error().fault == JsonParseFault::TooLarge) return 0;

  Recorder recorder(true);
  const events::Outcome outcome = events::read(text, recorder);
  fuzz::check(outcome != events::Outcome::Stopped, "the reader stopped by itself");
  fuzz::check((outcome == events::Outcome::Done) == parsed.has_value(),
              parsed ? "the reader refuses a text the parser accepts"
                     : "the reader accepts a text the parser refuses",
              parsed ? std::string_view() : std::string_view(parsed.error().message));

  Recorder unwanting(false);
  fuzz::check(events::read(text, unwanting) == outcome, "wanting the texts changes the verdict");
  if (!parsed) return 0;

  std::vector<std::string> expected;
  bool repeated = false;
  record(*parsed, expected, repeated);
  if (!repeated) fuzz::check(recorder.events == expected, "the events differ from the value");
  return 0;
}
