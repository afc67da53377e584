#pragma once
// The platform of the WebKitGTK backend: one web context for all web views with the shell's
// protocols app://localhost/ (the packaged interface) and asset://localhost/<encoded path> (local
// files), the media endpoint on 127.0.0.1 for <video> and <audio> of local files, browsing data
// kept under the application data folder, native dialogs, and the system's default handlers for
// URLs and folders.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "shell/core/platform.hpp"

namespace velmora {

class ShellCore;
class GtkShellWindow;
class MediaEndpoint;

class GtkPlatform : public ShellPlatform {
 public:
  GtkPlatform();
  ~GtkPlatform() override;

  // The core this platform serves; set before the loop runs.
  void attach(ShellCore& core);
  // Lets the web context and the media endpoint go. Called on the loop's thread once the loop
  // has ended: the platform itself may end later on another thread, with the core that holds it
  // (a command's task may let the core go last), and WebKit's objects may end only on this one.
  void release_toolkit();

  std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowConfig& config) override;
  void deliver_event(std::string_view event, const Json& payload,
                     const std::vector<std::string>& webviews) override;
  void show_dialog(const DialogRequest& request, DialogDone done) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  std::expected<void, std::string> reveal_items(
      const std::vector<std::filesystem::path>& paths) override;
  void close_windows_now() override;

  // The dialogs on screen, each with what dismisses it (answered as a cancel answers it); the
  // application's close dismisses them with the windows.
  void remember_dialog(std::uint64_t id, std::function<void()> dismiss);
  void forget_dialog(std::uint64_t id);

 private:
  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  GtkShellWindow* find(std::string_view label) const;

  ShellCore* core_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<MediaEndpoint> media_;
  std::map<std::string, std::weak_ptr<GtkShellWindow>, std::less<>> windows_;
  std::map<std::uint64_t, std::function<void()>> open_dialogs_;
  std::uint64_t dialogs_made_ = 0;

  void dismiss_dialogs();
};

}  // namespace velmora
