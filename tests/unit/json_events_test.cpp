// The event reader of JSON texts against the one parse entry: the same texts accepted, the same
// names and strings told, in the same order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_event_recorder.hpp"
#include "util/json.hpp"
#include "util/json_events.hpp"

namespace velmora::json_events {
namespace {

using Recorder = test::JsonEventRecorder;

TEST(JsonEvents, AcceptsWhatTheParserAccepts) {
  auto nest = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string texts[] = {
      R"({"a":[1,-0,0.5,-1.25e+3,1E-400,true,false,null,{},[],""],"b":{"c":"d"}})",
      " \t\r\n[ 1 , \"x\" ]\n",
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u4E2D\uD83D\uDE00","\u0000",{"k\u0041":"v"}])",
      "[\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBF\xBF \x7F\"]", "\xEF\xBB\xBF{}", "123",
      "\"a long text that the vector loop passes over sixteen bytes at a time, twice over\"",
      R"([12345678901234567890123, 1.7976931348623157e308, 1e308, 0.0e99999, -1e-99999])",
      std::string(300, '9'),  // a finite double
      nest(128), std::string("[1] \0 not read", 14),
      // Refused:
      "", " ", "[", "]", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]", "1 2", "[]]", "[] x",
      "tru", "nul", "nulls", "True", "01", "-", "-a", "1.", ".5", "+1", "1e", "1e+", "1.5.3", "0x1",
      "1e999", "-1e999", "1.8e308", std::string(309, '9'), "[\"\\x\"]", "[\"\\u12\"]",
      "[\"\\uZZZZ\"]", "[\"\\uDC00\"]", "[\"\\uD800\"]", "[\"\\uD800\\u0041\"]", "[\"\\uD800x\"]",
      "[\"a\tb\"]", "[\"a\nb\"]", "[\"\x01\"]", "[\"unterminated]", "[\"\xFF\"]", "[\"\xC0\xAF\"]",
      "[\"\xC3\"]", "[\"\xE0\x80\xAF\"]", "[\"\xED\xA0\x80\"]", "[\"\xF4\x90\x80\x80\"]",
      "[\"\xF5\x80\x80\x80\"]", "[\"\x80\"]", "\xEF\xBB{}", "\xEF{}", "{}\xEF\xBB\xBF",
      std::string("[1,\0]", 5), std::string("[1\0]", 4), std::string("\0[1]", 4),
      std::string("[\"\0\"]", 5), nest(129)};
  for (const auto& text : texts) {
    auto parsed = parse_json_text(text);
    Recorder recorder;
    const Outcome outcome = read(text, recorder);
    EXPECT_EQ(outcome == Outcome::Done, parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(outcome, Outcome::Invalid) << text;
      continue;
    }
    std::vector<std::string> expected;
    test::value_events(*parsed, expected);
    EXPECT_EQ(recorder.events, expected) << text;
    // Texts that are not wanted are checked all the same, and told as empty names.
    Recorder unwanting(false);
    EXPECT_EQ(read(text, unwanting), Outcome::Done) << text;
  }
  Recorder refusing(false);
  EXPECT_EQ(read("[\"\\uD800\"]", refusing), Outcome::Invalid);
  Recorder unwanting(false);
  EXPECT_EQ(read(R"({"k":{"\u00e9":1}})", unwanting), Outcome::Done);
  EXPECT_EQ(unwanting.events, (std::vector<std::string>{"{", "k:", "{", "k:", ")", ")"}));
}

TEST(JsonEvents, TheSinkStopsTheReading) {
  Recorder recorder;
  recorder.stop_after = 3;
  EXPECT_EQ(read(R"([{"a":"b"},"c"])", recorder), Outcome::Stopped);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"[", "{", "k:a"}));
}

}  // namespace
}  // namespace velmora::json_events
