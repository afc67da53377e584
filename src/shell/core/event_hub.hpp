#pragma once
// Which web view listens for which event. Pages register through plugin:event|listen; an emitted
// event goes to every web view with a listener for its name.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class EventHub {
 public:
  // Letters, digits, "-", "/", ":" and "_", at least one.
  static bool valid_name(std::string_view event);

  std::uint64_t listen(std::string event, std::string webview_label);
  bool unlisten(std::string_view event, std::uint64_t id);
  // The web views listening for the event, each once; with a target only that web view.
  std::vector<std::string> listeners(std::string_view event,
                                     std::optional<std::string_view> target = {}) const;
  // Forgets the listeners of a web view whose page went away.
  void forget_webview(std::string_view webview_label);

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::string webview;
  };
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace velmora
