// The event reader of JSON texts against the JSON library's own event reader: the same texts
// accepted (nested at most 128 levels), the same events told in the same order, names, strings
// and scalars decoded alike; and the parse entry's refusals in the library's words.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/json_event_recorder.hpp"
#include "util/json.hpp"
#include "util/json_events.hpp"
#include "util/limits.hpp"

namespace velmora::json_events {
namespace {

using Recorder = test::JsonEventRecorder;

// The depth every reader of outside texts allows, by default.
constexpr int kDepth = 128;

std::string nest(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}
std::string nest_objects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(levels, '}');
}

// Texts that are right, with every kind of event.
const std::vector<std::string>& right_texts() {
  static const std::vector<std::string> texts = {
      R"({"a":[1,-0,0.5,-1.25e+3,1E-400,true,false,null,{},[],""],"b":{"c":"d"}})",
      " \t\r\n[ 1 , \"x\" ]\n",
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u4E2D\uD83D\uDE00","\u0000",{"k\u0041":"v","\/":"/"}])",
      "[\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBF\xBF \x7F\"]",
      "\xEF\xBB\xBF{}",
      "123",
      "\"a long text that the vector loop passes over sixteen bytes at a time, twice over\"",
      R"([12345678901234567890123, 18446744073709551615, -9223372036854775808,
          -9223372036854775809, 1.7976931348623157e308, 1e308, 0.0e99999, -1e-99999, 2E+2])",
      std::string(300, '9'),  // a finite double
      "true",
      "null",
      R"({"a":{"a":{"a":[]}},"a":1})",
      nest(kDepth),
      nest_objects(kDepth),
      std::string("[1] \0 not read", 14)};
  return texts;
}

// Texts that are wrong, each in another way, and where the library's words differ (its lines
// and columns, what it quotes since the last string or number).
const std::vector<std::string>& wrong_texts() {
  static const std::vector<std::string> texts = {
      "", " ", "\n\n", "[", "]", "[1,]", "[1,,2]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "[1 2]",
      "1 2", "[]]", "[] x", "{\"a\":1 \"b\"}", "{\"a\":1]", "[1}", "{,}", "{\"a\"::1}", "[:]",
      "tru", "nul", "nulls", "True", "[tru", "[1,tr", "[\"x\", fals]", "01", "[01]", "-", "-a",
      "1.", ".5", "+1", "1e", "1e+", "1.5.3", "0x1", "1e999", "-1e999", "1.8e308", "[1e999]",
      "{\"a\":-1e400}", std::string(309, '9'), "{1e999:1}", "[\"\\x\"]", "[\"\\u12\"]",
      "[\"\\uZZZZ\"]", "[\"\\uDC00\"]", "[\"\\uD800\"]", "[\"\\uD800\\u0041\"]", "[\"\\uD800x\"]",
      "[\"\\uD800\\u12\"]", "[\"\\uD800\\", "[\"\\u", "[\"\\", "[\"a\tb\"]", "[\"a\nb\"]",
      "[\"\x01\"]", "[\"\x1F\"]", "[\"\b\f\r\x0B\"]", "[\"unterminated]", "[\"\xFF\"]",
      "[\"\xC0\xAF\"]", "[\"\xC3\"]", "[\"\xC3", "[\"\xE0\x80\xAF\"]", "[\"\xED\xA0\x80\"]",
      "[\"\xF0\x80\x80\x80\"]", "[\"\xF4\x90\x80\x80\"]", "[\"\xF5\x80\x80\x80\"]", "[\"\x80\"]",
      "[\"\xE4\xB8\"]", "\xEF\xBB{}", "\xEF{}", "\xEF", "\xEF\xBB\xBF", "\xEF\xBB\xBF x",
      "{}\xEF\xBB\xBF", "\xFF", std::string("[1,\0]", 5), std::string("[1\0]", 4),
      std::string("\0[1]", 4), std::string("[\"\0\"]", 5), std::string("\0", 1),
      // Lines and columns: a line end read right after a number gives back only its line.
      "[1,\n2,\n3\nx]", "[1\n", "{\"a\":1\n", "{1\n:2}", "[12\n}", "\n\n  [\n  tru\n",
      "[\r\n1\r\n,]", "[\"a\",\n\"b\"\n\n", "\n\"\xC3\n",
      // What is quoted: since the last string or number, line ends and controls included.
      "[\"a\", 1, true, null, [{ }], x]", "[1 -x]", "[\"a\" \"b", "{\"a\" 1.}", "{\"a\":\"b\" 12e}",
      "{\"k\":[\"v\"] , \"w\" :\n\t\x01}", "[1.5e3\t\x02]", "[\"\xC3\xA9\", \xC3\xA9]",
      "[true\x7F]", "{\"a\":1,\"b\":\"\x1B\"}", nest(kDepth + 1), nest_objects(kDepth + 1)};
  return texts;
}

TEST(JsonEvents, ReadsAsTheLibrarysOwnEventReader) {
  std::vector<std::string> texts = right_texts();
  texts.insert(texts.end(), wrong_texts().begin(), wrong_texts().end());
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::Message() << "text: " << text.substr(0, 80));
    const auto library = test::library_events(text, kDepth);
    for (const bool scalars : {true, false}) {
      for (const bool wants : {true, false}) {
        Recorder recorder(wants);
        const Outcome outcome = read(text, recorder, ReadOptions{.scalars = scalars});
        ASSERT_EQ(outcome, library ? Outcome::Done : Outcome::Invalid)
            << "scalars " << scalars << ", wants " << wants;
        if (library) {
          EXPECT_EQ(recorder.events, test::told(*library, wants, scalars));
        }
      }
    }
  }
  // Between them the right texts tell every kind of event.
  std::vector<std::string> kinds;
  for (const auto& text : right_texts()) {
    auto events = test::library_events(text);
    ASSERT_TRUE(events) << text;
    kinds.insert(kinds.end(), events->begin(), events->end());
  }
  for (const char* kind : {"{", "[", "}", "]", "k:/", "s:/", "null", "true", "false", "n:0.5"})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
}

TEST(JsonEvents, TheDepthIsTheOneAskedFor) {
  for (const int depth : {1, 2, 64}) {
    for (const int levels : {depth, depth + 1}) {
      for (const auto& text : {nest(levels), nest_objects(levels)}) {
        Recorder recorder;
        EXPECT_EQ(read(text, recorder, ReadOptions{.max_depth = depth}),
                  levels > depth ? Outcome::Invalid : Outcome::Done)
            << depth << " " << text;
        EXPECT_EQ(test::library_events(text, depth).has_value(), levels <= depth) << text;
      }
    }
  }
}

TEST(JsonEvents, TheSinkOrTheStopQuestionStopsTheReading) {
  Recorder recorder;
  recorder.stop_after = 3;
  EXPECT_EQ(read(R"([{"a":"b"},"c"])", recorder), Outcome::Stopped);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"[", "{", "k:a"}));

  // Asked every kJsonStopBytes characters, inside a long string too: stopped at the first ask,
  // the events before it are told; never stopping, the reading is as without the question.
  const std::string text = "[\"" + std::string(3 * kJsonStopBytes, 'x') + "\", 1, \"" +
                           std::string(kJsonStopBytes, 'y') + "\"]";
  for (const int stop_at : {1, 2, 3, 4, 0}) {
    int asked = 0;
    const std::function<bool()> stop = [&] { return ++asked == stop_at; };
    Recorder stopped;
    const Outcome outcome = read(text, stopped, ReadOptions{.scalars = true, .stop = &stop});
    if (stop_at == 0) {
      EXPECT_EQ(outcome, Outcome::Done);
      EXPECT_EQ(stopped.events, *test::library_events(text));
      EXPECT_EQ(asked, 4);
      continue;
    }
    EXPECT_EQ(outcome, Outcome::Stopped) << stop_at;
    EXPECT_EQ(asked, stop_at);
    // The first string ends between the third and the fourth ask.
    EXPECT_EQ(stopped.events.size(), stop_at <= 3 ? 1u : 3u) << stop_at;
  }
}

TEST(JsonParseEntry, SyntaxErrorsAreWordedAsTheLibraryWordsThem) {
  std::vector<std::string> texts = wrong_texts();
  // Faults after a long stretch of text, on a later line, with long quotes.
  const std::string lines = "[\n" + std::string(kJsonStopBytes, ' ') + "\"a\",\n  \"b\"";
  for (const char* tail : {"]", ",]", " x", "\n]", ",\n1e", ",\"\\q\"]",
                           ",\""
                           "\xC3\x28"
                           "\"]"})
    texts.push_back(lines + tail);
  texts.push_back("[\"" + std::string(100000, 'a') + "\x01\"]");
  texts.push_back("[tru" + std::string(100000, ' '));
  texts.push_back("[\"" + std::string(100000, 'a') + "\" 1]");
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::Message() << "text: " << text.substr(0, 80));
    const auto words = test::library_refusal(text);
    if (!words) continue;  // only nested too deeply, which the library allows
    const auto parsed = parse_json_text(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().fault, JsonParseFault::Syntax);
    EXPECT_EQ(parsed.error().message, *words);
  }
}

}  // namespace
}  // namespace velmora::json_events
