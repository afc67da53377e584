// Reading Base64 data URLs and file URLs as written.
#include <gtest/gtest.h>

#include "util/url_readers.hpp"

namespace velmora {
namespace {

TEST(UrlReaders, Base64DataUrlsSplitAtTheFirstComma) {
  struct Case {
    std::string_view text, mime, payload;
  } parts[] = {
      {"data:image/jpeg;name=x;base64,QQ==", "image/jpeg;name=x", "QQ=="},
      {"data:;base64,", "", ""},
      {"data:a;base64,b,c;base64,d", "a", "b,c;base64,d"},
      {"data:text/plain;base64,not base64 at all", "text/plain", "not base64 at all"},
  };
  for (const auto& c : parts) {
    auto url = split_base64_data_url(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->mime, c.mime) << c.text;
    EXPECT_EQ(url->payload, c.payload) << c.text;
  }
  const std::pair<std::string_view, DataUrlFault> faults[] = {
      {"data:image/png;base64", DataUrlFault::NoComma},
      {"", DataUrlFault::NoComma},
      {"data:image/png,QQ==", DataUrlFault::NotBase64},
      {"Data:image/png;base64,QQ==", DataUrlFault::NotBase64},
      {"data:image/png;BASE64,QQ==", DataUrlFault::NotBase64},
      {"data:image/png;base64;x=1,QQ==", DataUrlFault::NotBase64},
      {"xdata:;base64,QQ==", DataUrlFault::NotBase64},
      {"data:x,y;base64,QQ==", DataUrlFault::NotBase64},
  };
  for (const auto& [text, fault] : faults) {
    auto url = split_base64_data_url(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error(), fault) << text;
  }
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

}  // namespace
}  // namespace velmora
