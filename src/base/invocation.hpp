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

#include "base/limits.hpp"
#include "util/json.hpp"

namespace velmora {

class AppHandle;

using ByteBody = std::vector<std::uint8_t>;
using InvokeBody = std::variant<Json, ByteBody>;

// The error of the window's calls over kMaxCommandMessageBytes (its page's bridge refuses such a
// call with it too).
inline constexpr std::string_view kMessageTooLarge =
    "the command's arguments are larger than the 257 MiB a command takes";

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
