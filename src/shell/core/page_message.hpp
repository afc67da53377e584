#pragma once
// A command message from the window's page, as its bridge sends it: a JSON head, and beside it the
// call's bytes, each as one Base64 text (the page's script messages carry texts, not bytes), so
// that bytes never pass through JSON numbers.
//
//   {"cmd": name, "args": value}                         every argument as JSON, no bytes
//   {"cmd": name, "args": object, "byteKeys": [k, ...]}  one text per key: that argument's bytes
//   {"cmd": name, "bytesBody": true}                     one text: the whole argument, as bytes
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/invocation.hpp"
#include "shell/core/builder.hpp"

namespace velmora {

struct PageMessage {
  std::string head;
  std::vector<std::string> bytes;  // Base64
};

struct PageCall {
  std::string command;
  InvokeBody body;
};

// The call a message makes. The bytes for one of the command's byte-list arguments become a binary
// value, read as the bytes they are; those for any other argument become the array of numbers the
// page would have sent as JSON. A message of more than `cap` bytes in all is refused with
// kMessageTooLarge before anything in it is decoded.
std::expected<PageCall, std::string> decode_page_message(
    PageMessage message, const ByteArguments& byte_arguments,
    std::uint64_t cap = kMaxCommandMessageBytes);

}  // namespace velmora
