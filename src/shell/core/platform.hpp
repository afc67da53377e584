#pragma once
// What a backend gives the shell core: windows with web views, delivery of events to pages, native
// dialogs and the system's default handler for URLs and folders. Called on the event-loop thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_fwd.hpp"

namespace velmora {

struct WindowConfig;
class Window;

enum class DialogKind { Message, Ask, Confirm, Open, Save };
// "message", "ask", "confirm", "open" or "save": the command's name in plugin:dialog.
std::string_view dialog_kind_name(DialogKind kind);

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  DialogKind kind = DialogKind::Message;
  std::string window_label;
  std::string title;
  std::string message;
  std::string level = "info";  // "info", "warning" or "error"
  std::optional<std::string> ok_label, cancel_label;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
};

// The value a dialog call resolves with: "Ok" for a message, a boolean for ask and confirm, null or
// a path (a list of paths when several may be chosen) for open and save.
using DialogDone = std::function<void(Json answer)>;

class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;

  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowConfig& config) = 0;

  // Hands one event to the pages of the given web views (the ones that listen for it).
  virtual void deliver_event(std::string_view event, const Json& payload,
                             const std::vector<std::string>& webview_labels) = 0;

  // Shows a dialog without blocking the loop; `done` is called once with the answer.
  virtual void show_dialog(const DialogRequest& request, DialogDone done) = 0;

  // The system's default handler for a URL that the opener's scope admitted.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Shows the items in the file manager.
  virtual std::expected<void, std::string> reveal_items(
      const std::vector<std::filesystem::path>& paths) = 0;

  // The application is closing: every window goes from the screen now, though the process still
  // waits for the work in flight.
  virtual void close_windows_now() {}
};

}  // namespace velmora
