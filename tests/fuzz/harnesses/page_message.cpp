// The window page's command messages: the first line is the JSON head, each further line one
// Base64 text. Whatever the page sends, the reader answers a call or a refusal; a call's byte-list
// arguments hold exactly the bytes of their texts.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/core/page_message.hpp"
#include "support/fuzz_support.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  std::string_view text = fuzz::as_text(data, size);
  PageMessage message;
  std::size_t line = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string part(text.substr(start, end - start));
    if (line++ == 0)
      message.head = std::move(part);
    else
      message.bytes.push_back(std::move(part));
    start = end + 1;
  }
  const PageMessage copy = message;
  auto call = decode_page_message(std::move(message),
                                  [](std::string_view) { return std::vector<std::string_view>{"b"}; });
  if (!call) {
    fuzz::check(!call.error().empty(), "a refusal without a reason");
    return 0;
  }
  if (const Json* body = std::get_if<Json>(&call->body); body && body->is_object()) {
    auto head = parse_json(copy.head);
    const Json& keys = head->contains("byteKeys") ? (*head)["byteKeys"] : Json::array();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != Json("b")) continue;
      auto bytes = base64::decode_bytes(copy.bytes[i]);
      // A later key of the same name wins, as a member written twice does.
      bool last = true;
      for (std::size_t k = i + 1; k < keys.size(); ++k) last = last && keys[k] != Json("b");
      if (last)
        fuzz::check(body->at("b").is_binary() &&
                        std::vector<std::uint8_t>(body->at("b").get_binary()) == *bytes,
                    "a byte list does not hold the bytes of its text");
    }
  }
  return 0;
}
