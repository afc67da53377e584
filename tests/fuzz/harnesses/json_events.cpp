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

namespace events = velmora::json_events;

using Recorder = velmora::test::JsonEventRecorder;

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
  test::value_events(*parsed, expected, &repeated);
  if (!repeated) fuzz::check(recorder.events == expected, "the events differ from the value");
  return 0;
}
