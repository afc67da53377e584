#pragma once
// One invocation from a page: a command name, one argument value and a reply channel on which
// exactly one answer goes back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace velmora {

class AppHandle;

using ByteBody = std::vector<std::uint8_t>;
using InvokeBody = std::variant<Json, ByteBody>;

// The largest image the application takes in is the 64 MiB cap on a downloaded image. Sent as
// `bytes`, a JSON array of numbers, it takes up to four characters per byte ("255,"); 1 MiB more
// holds the other arguments. Eight turn attachments as Base64 (8 x 27,962,034 characters and a
// 64 KiB prompt, about 214 MiB) fit below this too. A page's command message (the headless shell's
// request body, the window's script message) larger than this is refused before it is read.
inline constexpr std::uint64_t kLargestImageBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxCommandMessage = 4 * kLargestImageBytes + 1024 * 1024;
// The error of the window's calls over that cap (its page's bridge refuses such a call with it too).
inline constexpr std::string_view kMessageTooLarge =
    "the command's arguments are larger than the 257 MiB a command takes";
static_assert(kMaxCommandMessage == 257ull * 1024 * 1024);

// Hands exactly one success or error value to the waiting call. Copies share the channel; the
// first answer wins and later ones are ignored. A channel dropped without an answer (a handler
// that lost it) answers the error "reply channel dropped" so that no call waits forever.
class ReplyChannel {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  ReplyChannel() = default;
  explicit ReplyChannel(Sink sink);

  void success(Json value) const { answer(true, std::move(value)); }
  void error(Json value) const { answer(false, std::move(value)); }
  bool answered() const;

 private:
  struct Shared;
  void answer(bool ok, Json value) const;
  std::shared_ptr<Shared> shared_;
};

struct Invocation {
  std::string command;
  InvokeBody body = Json::object();
  std::shared_ptr<AppHandle> app;
  std::string webview_label = "main";
  std::string window_label = "main";
  bool local_origin = true;  // the page belongs to the packaged interface
  std::string page_url;      // the calling page's URL
  ReplyChannel reply;
};

}  // namespace velmora
