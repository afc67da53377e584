/*
 * Turns a page's message into a command name and a body. The total size is checked first, then the
 * JSON head is parsed, and its members choose between one whole byte body, plain JSON arguments,
 * and arguments filled in from the Base64 texts by position. A mismatch between head and texts
 * refuses the whole message, so a half-filled call never comes out.
 */
#include "shell/core/page_message.hpp"

#include <algorithm>

#include "util/base64.hpp"
#include "util/json.hpp"

namespace velmora {
namespace {

constexpr std::string_view kNotACommandMessage = "the message is not a command";
constexpr std::string_view kNotBase64Message = "the message's bytes are not Base64";

std::unexpected<std::string> refuse_message(std::string_view why) {
  return std::unexpected(std::string(why));
}

// Decodes one Base64 text and lets it go.
std::optional<ByteBody> decode_bytes(std::string& text) {
  auto decoded = base64::decode_bytes(text);
  // The swap gives the text's memory back, which clear() need not do, so texts already decoded
  // don't pile up beside their bytes.
  std::string().swap(text);
  return decoded;
}

}  // namespace

std::expected<PageCall, std::string> decode_page_message(PageMessage message,
                                                         const ByteArguments& byte_arguments,
                                                         std::uint64_t cap) {
  // The texts count at their Base64 length: 3 bytes weigh 4 here.
  std::uint64_t size = message.head.size();
  for (const auto& text : message.bytes) size += text.size();
  if (size > cap) return refuse_message(kMessageTooLarge);

  auto head = parse_json(message.head);
  std::string().swap(message.head);
  if (!head || !head->is_object()) return refuse_message(kNotACommandMessage);
  auto cmd = head->find("cmd");
  if (cmd == head->end() || !cmd->is_string()) return refuse_message(kNotACommandMessage);
  PageCall call{cmd->get<std::string>(), Json::object()};

  if (auto whole = head->find("bytesBody"); whole != head->end()) {
    // Only a literal true is accepted; false or 1 is refused, not taken as absent. Any "args"
    // beside it are ignored.
    if (*whole != Json(true) || message.bytes.size() != 1) return refuse_message(kNotACommandMessage);
    auto bytes = decode_bytes(message.bytes.front());
    if (!bytes) return refuse_message(kNotBase64Message);
    call.body = std::move(*bytes);
    return call;
  }
  Json body = Json::object();
  if (auto args = head->find("args"); args != head->end()) body = std::move(*args);
  auto keys = head->find("byteKeys");
  if (keys == head->end()) {
    if (!message.bytes.empty()) return refuse_message(kNotACommandMessage);
    call.body = std::move(body);
    return call;
  }
  // Text i belongs to key i, so the counts must match, and body[name] below would throw on an
  // array or a number.
  if (!keys->is_array() || keys->size() != message.bytes.size() || !body.is_object())
    return refuse_message(kNotACommandMessage);
  const auto byte_lists =
      byte_arguments ? byte_arguments(call.command) : std::vector<std::string_view>{};
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const Json& key = (*keys)[i];
    if (!key.is_string()) return refuse_message(kNotACommandMessage);
    const std::string& name = key.get_ref<const std::string&>();
    auto decoded = decode_bytes(message.bytes[i]);
    if (!decoded) return refuse_message(kNotBase64Message);
    ByteBody& bytes = *decoded;
    // Either assignment to body[name] replaces an argument of that name from "args"; for a
    // repeated key the last text wins.
    if (std::find(byte_lists.begin(), byte_lists.end(), name) != byte_lists.end()) {
      body[name] = Json::binary(std::move(bytes));
      continue;
    }
    // As JSON the array takes at least two characters a byte ("0,"): one this long could never
    // have come within the cap.
    if (bytes.size() > cap / 2) return refuse_message(kMessageTooLarge);
    // With a cap of 10, 5 bytes get here and 6 do not.
    Json numbers = Json::array();
    numbers.get_ref<Json::array_t&>().reserve(bytes.size());
    for (std::uint8_t byte : bytes) numbers.push_back(byte);
    ByteBody().swap(bytes);
    body[name] = std::move(numbers);
  }
  call.body = std::move(body);
  return call;
}

}  // namespace velmora
