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
#include "util/json_events.hpp"
#include "util/limits.hpp"

namespace {

namespace events = velmora::json_events;

using Recorder = velmora::test::JsonEventRecorder;

// The depth every reader of outside texts allows.
constexpr int kDepth = 128;

// The text with white space before its value (after its byte order mark, if it begins with one)
// such that the stop question is first asked `at` characters into it.
std::string padded(std::string_view text, std::size_t at) {
  static const std::string white = [] {
    std::string spaces(static_cast<std::size_t>(velmora::kJsonStopBytes), ' ');
    for (std::size_t i = 60; i < spaces.size(); i += 61) spaces[i] = '\n';
    return spaces;
  }();
  const std::size_t mark = text.starts_with('\xEF') ? std::min<std::size_t>(3, text.size()) : 0;
  std::string out;
  out.reserve(white.size() + text.size());
  out.append(text.substr(0, mark));
  out.append(white, 0, white.size() - std::min(at, white.size()));
  out.append(text.substr(mark));
  return out;
}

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
  const std::string long_text = padded(text, at);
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
