// The pieces of JSON text written straight from texts, against dump_json of the values they stand
// for.
#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"
#include "util/json_writing.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

TEST(JsonWriting, StringsAreWrittenAsTheLibraryWritesThem) {
  std::vector<std::string> texts = {
      "",         "plain", "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F", "\xFF invalid \xC3", "\xED\xA0\x80",
      "a\"b\\c/d"};
  for (int c = 0; c < 0x80; ++c) texts.push_back("<" + std::string(1, static_cast<char>(c)) + ">");
  for (const auto& text : texts) {
    const std::string expected = dump_json(Json(text));
    std::string written = "x";
    append_json_string(written, text);
    EXPECT_EQ(written, "x" + expected) << text;
    EXPECT_EQ(json_string_size(text), expected.size()) << text;
    if (utf8::is_valid(text)) {
      EXPECT_EQ("\"" + json_string_contents(text) + "\"", expected) << text;
    }
  }
}

TEST(JsonWriting, NumbersAreWrittenAsTheParserReadsThem) {
  for (const char* number : {"0",
                             "-0",
                             "7",
                             "-12",
                             "1.0",
                             "-0.0",
                             "1E2",
                             "1e+2",
                             "-1e-7",
                             "0.5e1",
                             "123.456",
                             "9223372036854775807",
                             "-9223372036854775808",
                             "-9223372036854775809",
                             "18446744073709551615",
                             "18446744073709551616",
                             "1.7976931348623157e308",
                             "1e-400",
                             "0.1",
                             "100000000000000000000000"}) {
    std::string written;
    append_json_number(written, number);
    EXPECT_EQ(written, dump_json(*parse_json(number))) << number;
  }
}

}  // namespace
}  // namespace velmora
