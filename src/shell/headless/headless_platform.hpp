#pragma once
// The platform of the headless shell: virtual windows, events to the /__events stream, dialogs
// answered from a script, and opener calls recorded instead of launched.
#include <deque>
#include <map>
#include <mutex>

#include "shell/core/event_loop.hpp"
#include "shell/core/platform.hpp"
#include "shell/headless/event_stream.hpp"
#include "util/json.hpp"

namespace velmora {

class HeadlessWindow;

// Answers for the dialogs, one queue per dialog kind ("message", "ask", "confirm", "open",
// "save"), read from the JSON object in $VELMORA_HEADLESS_DIALOGS. When a queue is empty a dialog
// gets the answer of a user who dismisses it: "Ok", false, or null.
class DialogScript {
 public:
  DialogScript() = default;
  explicit DialogScript(const Json& answers);
  static std::expected<std::shared_ptr<DialogScript>, std::string> from_environment();
  Json next(DialogKind kind);

 private:
  std::mutex mutex_;
  std::map<std::string, std::deque<Json>, std::less<>> queues_;
};

class HeadlessPlatform : public ShellPlatform {
 public:
  HeadlessPlatform(EventLoop& loop, DialogScript& dialogs,
                   std::function<void(const std::string&)> on_window_closed);

  std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowConfig& config) override;
  void deliver_event(std::string_view event, const Json& payload,
                     const std::vector<std::string>& webviews) override;
  void show_dialog(const DialogRequest& request, DialogDone done) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> reveal_items(
      const std::vector<std::filesystem::path>& paths) override;

  EventStream& event_stream() { return events_; }
  // What the page asked of the opener and the dialogs, for GET /__recorded.
  Json recorded() const;

 private:
  void record(const char* list, Json entry);

  EventLoop& loop_;
  DialogScript& dialogs_;
  std::function<void(const std::string&)> on_window_closed_;
  EventStream events_;
  mutable std::mutex mutex_;
  Json recorded_ = Json{{"opener", Json::array()}, {"dialogs", Json::array()}};
};

}  // namespace velmora
