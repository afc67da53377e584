// Reading Base64 data URLs and file URLs as written.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "util/url_readers.hpp"

namespace velmora {
namespace {

// Each case reads one text under the four header rules; a refusal is written "!" and its fault.
TEST(UrlReaders, DataUrlsUnderEachRule) {
  using Marker = DataUrlRule::Marker;
  const DataUrlRule rules[] = {{.marker = Marker::Suffix},
                               {.marker = Marker::RepeatedSuffix},
                               {.marker = Marker::Segment},
                               {.marker = Marker::Unread}};
  auto read = [](std::string_view text, const DataUrlRule& rule) -> std::string {
    auto url = read_data_url(text, rule);
    if (url) return std::string(url->mime) + "|" + std::string(url->payload);
    switch (url.error()) {
      case DataUrlFault::NotDataUrl:
        return "!prefix";
      case DataUrlFault::NoComma:
        return "!comma";
      case DataUrlFault::NotBase64:
        break;
    }
    return "!base64";
  };
  struct Case {
    std::string_view text;
    std::array<std::string_view, 4> read;  // suffix, repeated suffix, segment, unread
  } cases[] = {
      {"data:image/jpeg;name=x;base64,QQ==",
       {"image/jpeg;name=x|QQ==", "image/jpeg;name=x|QQ==", "image/jpeg|QQ==", "|QQ=="}},
      {"data:;base64,", {"|", "|", "|", "|"}},
      {"data:a;base64,b,c;base64,d",
       {"a|b,c;base64,d", "a|b,c;base64,d", "a|b,c;base64,d", "|b,c;base64,d"}},
      {"data:image/png;base64;base64,QQ",
       {"image/png;base64|QQ", "image/png|QQ", "image/png|QQ", "|QQ"}},
      {"data: text/plain ;BASE64,x", {"!base64", "!base64", "text/plain|x", "|x"}},
      {"data:image/png;base64;x=1,QQ==", {"!base64", "!base64", "image/png|QQ==", "|QQ=="}},
      {"data:image/png; base64,QQ==", {"!base64", "!base64", "!base64", "|QQ=="}},
      {"data:base64,QQ==", {"!base64", "!base64", "base64|QQ==", "|QQ=="}},
      {"data:image/png,QQ==", {"!base64", "!base64", "!base64", "|QQ=="}},
      {"data:x,y;base64,QQ==", {"!base64", "!base64", "!base64", "|y;base64,QQ=="}},
      {"data:image/png;base64", {"!comma", "!comma", "!comma", "!comma"}},
      {"Data:image/png;base64,QQ==", {"!prefix", "!prefix", "!prefix", "!prefix"}},
      {"", {"!prefix", "!prefix", "!prefix", "!prefix"}},
  };
  for (const auto& c : cases)
    for (std::size_t r = 0; r < std::size(rules); ++r)
      EXPECT_EQ(read(c.text, rules[r]), c.read[r]) << c.text << " under rule " << r;

  // With the prefix checked beside the marker, a missing comma is found first.
  const DataUrlRule joined{.prefix = DataUrlRule::Prefix::WithMarker};
  EXPECT_EQ(read("Data:image/png;base64,QQ==", joined), "!base64");
  EXPECT_EQ(read("xdata:;base64,QQ==", joined), "!base64");
  EXPECT_EQ(read("Data:image/png;base64", joined), "!comma");
  EXPECT_EQ(read("", joined), "!comma");
  EXPECT_EQ(read("data:image/png;base64,QQ==", joined), "image/png|QQ==");
}

TEST(UrlReaders, PathsOfFileUrls) {
  struct Case {
    std::string_view text;
    std::string exact, any;  // the path with the scheme compared with and without letter case
  } cases[] = {
      {"file:///home/u/a%20b.png", "/home/u/a b.png", "/home/u/a b.png"},
      {"file:///C:/Data/My%20Pictures/X.PNG", "C:/Data/My Pictures/X.PNG",
       "C:/Data/My Pictures/X.PNG"},
      {"file://file:///C:/images/a.png", "C:/images/a.png", "C:/images/a.png"},
      {"FILE://file:///tmp/a%2Bb+c.png", "FILE://file:///tmp/a+b+c.png", "/tmp/a+b+c.png"},
      {"file://File:///tmp/x", "File:///tmp/x", "/tmp/x"},
      {"file:///tmp/100%25.png", "/tmp/100%.png", "/tmp/100%.png"},
      {"file:///tmp/bad%zz%4", "/tmp/bad%zz%4", "/tmp/bad%zz%4"},
      // Not UTF-8 once decoded: kept as written.
      {"file:///tmp/%FF%zz.png", "/tmp/%FF%zz.png", "/tmp/%FF%zz.png"},
      {"file:///C:", "C:", "C:"},
      {"file:///C", "/C", "/C"},
      {"file://", "", ""},
      {"file:/", "file:/", "file:/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_url_to_path(c.text, FileScheme::ExactCase), c.exact) << c.text;
    EXPECT_EQ(file_url_to_path(c.text, FileScheme::AnyCase), c.any) << c.text;
  }
}

// A file URL's path is refused for a NUL byte exactly when the path it gives holds one: an escape
// of one counts only where the path is decoded.
TEST(UrlReaders, FaultsOfFileUrlPaths) {
  using Fault = std::optional<PathTextFault>;
  const std::string over_long = "file://" + std::string(3 * (kMaxPathBytes + 2), 'a');
  const struct {
    std::string text;
    Fault fault;
  } cases[] = {
      {"file:///tmp/a%00.png", PathTextFault::NulByte},
      {std::string("FILE:///tmp/a\0.png", 18), PathTextFault::NulByte},
      // Not UTF-8 once decoded: the path keeps the escape as written, and holds no NUL.
      {"file:///tmp/%00%FF.png", std::nullopt},
      {"file:///tmp/100%2500.png", std::nullopt},
      {over_long, PathTextFault::OverLong},
      {"file:///tmp/a.png", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_url_path_fault(c.text, FileScheme::AnyCase), c.fault) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace velmora
