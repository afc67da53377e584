// The event reader of JSON texts against the JSON library's own event reader (its SAX interface,
// its depth counted, as it sets no limit of its own): the reader accepts exactly the texts the
// library accepts nested at most 128 levels, and tells of an accepted text the library's events in
// their order, containers, names, strings, numbers, booleans and nulls, decoded alike; not
// wanting the texts or not asked for the scalars, it tells the rest of them and gives the same
// verdict.
//
// The text is read once more with the stop question, after white space that puts its first ask
// (every kJsonStopBytes characters) at a place in the text that the input sets: a question that
// never stops the reading changes nothing, and one that stops it at its first ask ends the reading
// Stopped, with a beginning of the events told.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/fuzz_support.hpp"
#include "support/json_event_recorder.hpp"
#include "support/stop_padding.hpp"
#include "util/json_events.hpp"
#include "util/limits.hpp"

namespace {

namespace events = velmora::json_events;

using Recorder = velmora::test::JsonEventRecorder;

// The depth every reader of outside texts allows.
constexpr int kDepth = 128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view text = fuzz::as_text(data, size);
  const auto library = test::library_events(text, kDepth);
  const events::Outcome verdict = library ? events::Outcome::Done : events::Outcome::Invalid;

  for (const bool scalars : {true, false}) {
    for (const bool wants : {true, false}) {
      Recorder recorder(wants);
      const events::Outcome outcome = events::read(
          text, recorder, events::ReadOptions{.max_depth = kDepth, .scalars = scalars});
      fuzz::check(outcome == verdict, library ? "the reader refuses a text the library accepts"
                                              : "the reader accepts a text the library refuses");
      if (library) {
        fuzz::check(recorder.events == test::told(*library, wants, scalars),
                    "the events differ from the library's");
      }
    }
  }

  // Where the question is first asked, and whether it stops the reading there.
  const std::size_t at = (size * 31 + (size > 0 ? data[0] : 0)) % (size + 1);
  const bool stops = size % 2 == 1;
  const std::string long_text = velmora::fuzz::padded_for_stop(text, at);
  int asked = 0;
  const std::function<bool()> stop = [&] { return ++asked == 1 && stops; };
  Recorder recorder;
  const events::Outcome outcome =
      events::read(long_text, recorder,
                   events::ReadOptions{.max_depth = kDepth, .scalars = true, .stop = &stop});
  if (stops && asked > 0) {
    fuzz::check(outcome == events::Outcome::Stopped, "the stop question did not stop the reading");
    fuzz::check(asked == 1, "asked again after stopping");
    if (library) {
      fuzz::check(recorder.events.size() <= library->size() &&
                      std::equal(recorder.events.begin(), recorder.events.end(), library->begin()),
                  "a stopped reading told other events");
    }
  } else {
    fuzz::check(outcome == verdict, "the stop question changes the verdict");
    if (library) fuzz::check(recorder.events == *library, "the stop question changes the events");
  }
  return 0;
}
