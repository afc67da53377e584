// The window page's command messages: the JSON head with the call's bytes as Base64 beside it, and
// the fast Base64 reader they go through, which must refuse exactly what the strict one refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/core/page_message.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

std::vector<std::string_view> image_bytes(std::string_view command) {
  if (command == "persist_image_binary") return {"bytes"};
  return {};
}

TEST(PageMessage, BytesBecomeBinaryForByteListsAndNumbersForOtherArguments) {
  const std::string head =
      R"({"cmd":"persist_image_binary","args":{"extension":"png"},"byteKeys":["bytes","other"]})";
  auto call = decode_page_message({head, {base64::encode(std::string("\x00\xff\x10", 3)), "AQI="}},
                                  &image_bytes);
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "persist_image_binary");
  const Json& body = std::get<Json>(call->body);
  ASSERT_TRUE(body["bytes"].is_binary());
  EXPECT_EQ(std::vector<std::uint8_t>(body["bytes"].get_binary()),
            (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_EQ(body["other"], Json::parse("[1,2]"));
  EXPECT_EQ(body["extension"], Json("png"));

  auto whole = decode_page_message({R"({"cmd":"c","bytesBody":true})", {"AQI="}}, &image_bytes);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(std::get<ByteBody>(whole->body), (ByteBody{1, 2}));

  auto plain = decode_page_message({R"({"cmd":"c","args":[1,"x"]})", {}}, &image_bytes);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(std::get<Json>(plain->body), Json::parse(R"([1,"x"])"));
  auto bare = decode_page_message({R"({"cmd":"c"})", {}}, &image_bytes);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(std::get<Json>(bare->body), Json::object());
}

TEST(PageMessage, RefusesMalformedAndOversizedMessages) {
  const std::string not_a_command = "the message is not a command";
  const std::string not_base64 = "the message's bytes are not Base64";
  struct Case {
    std::string head;
    std::vector<std::string> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", {}, not_a_command},
      {R"(["cmd"])", {}, not_a_command},
      {R"({"cmd":7})", {}, not_a_command},
      {R"({"cmd":"c","args":{}})", {"AQI="}, not_a_command},  // bytes the head does not name
      {R"({"cmd":"c","args":{},"byteKeys":["a","b"]})", {"AQI="}, not_a_command},
      {R"({"cmd":"c","args":{},"byteKeys":[1]})", {"AQI="}, not_a_command},
      {R"({"cmd":"c","args":[],"byteKeys":["a"]})", {"AQI="}, not_a_command},
      {R"({"cmd":"c","bytesBody":true})", {}, not_a_command},
      {R"({"cmd":"c","bytesBody":1})", {"AQI="}, not_a_command},
      {R"({"cmd":"c","args":{},"byteKeys":["a"]})", {"AQI"}, not_base64},
      {R"({"cmd":"c","bytesBody":true})", {"AQ\n="}, not_base64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto call = decode_page_message({c.head, c.bytes}, &image_bytes);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), c.error);
  }

  // The cap counts the head and the texts together, and wins over every other fault.
  const std::string head = R"({"cmd":"c","args":{},"byteKeys":["a"]})";
  const std::uint64_t cap = head.size() + 8;
  EXPECT_TRUE(decode_page_message({head, {"AAECAwQF"}}, &image_bytes, cap));
  auto over = decode_page_message({head, {"AAECAwQF!"}}, &image_bytes, cap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kMessageTooLarge);
  auto over_head = decode_page_message({std::string(cap + 1, '{'), {}}, &image_bytes, cap);
  ASSERT_FALSE(over_head);
  EXPECT_EQ(over_head.error(), kMessageTooLarge);
}

TEST(Base64DecodeBytes, AgreesWithTheStrictDecoder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::vector<std::string> texts = {"", "AA==", "AAA=", "AAAA", "/+8=", base64::encode(all),
                                    base64::encode(all.substr(1)), base64::encode(all.substr(2))};
  // Refused: a foreign character anywhere, padding in the middle or too much of it, a length
  // that is not a multiple of four, and unused bits that are not zero.
  for (const char* bad : {"A", "AA=", "AB==", "AAB=", "A===", "====", "AA==AAAA", "AA=A", "AAAA\n",
                          "AA-A", "AA_A", " AAA", "AAA\xc3"})
    texts.push_back(bad);
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto strict = base64::decode_explained(text);
    auto fast = base64::decode_bytes(text);
    ASSERT_EQ(strict.has_value(), fast.has_value());
    if (strict) {
      EXPECT_EQ(std::string(fast->begin(), fast->end()), *strict);
    }
  }
}

}  // namespace
}  // namespace velmora
