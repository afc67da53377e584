#pragma once
// A window of the WebKitGTK backend: a GtkWindow holding one WebKitWebView with the same label.
// The page reaches the shell through the script-message handler "ipc" (with replies); its page
// loads go to the shell's page-load hook; it may not navigate away from the packaged page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>

#include "base/app_config.hpp"
#include "shell/core/window.hpp"
#include "util/json_fwd.hpp"

namespace velmora {

class ShellCore;

class GtkShellWindow : public Window {
 public:
  // Builds the window and its web view hidden and starts loading `url`. `media_base` is the media
  // endpoint's base URL handed to the page's bridge (empty: none).
  GtkShellWindow(ShellCore& core, WebKitWebContext* context, const WindowConfig& config,
                 const std::string& url, std::string_view media_base = {});
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  WindowResult show() override;
  WindowResult hide() override;
  WindowResult set_focus() override;
  std::expected<bool, std::string> is_visible() override;
  WindowResult minimize() override;
  WindowResult maximize() override;
  WindowResult unmaximize() override;
  WindowResult close() override;
  WindowResult start_dragging() override;
  std::expected<bool, std::string> is_maximized() override;
  std::expected<bool, std::string> is_minimized() override;
  std::expected<bool, std::string> is_focused() override;
  std::expected<std::string, std::string> title() override;
  std::expected<LogicalSize, std::string> inner_size() override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<WindowSnapshot, std::string> snapshot() override;
  std::expected<ScreenInfo, std::string> screen() override;

  // Hands an event to the page (loop thread).
  void deliver_event(std::string_view event, const Json& payload);
  // Destroys the window now (the application is closing). Loop thread only.
  void destroy_now();
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

 private:
  struct Press {
    gint button;
    gint root_x, root_y;
    guint32 time;
  };
  template <class F>
  auto on_loop(F f);

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);

  void handle_message(JSCValue* message, WebKitScriptMessageReply* reply);
  // The page's web process has ended: its page is loaded again in a new one, unless it has ended
  // kMaxWebProcessEnds times within kWebProcessEndWindow; then a plain page says so.
  void recover_page(WebKitWebProcessTerminationReason reason);

  ShellCore& core_;
  std::string label_;
  WindowConfig config_;
  std::string url_;  // the page the window was opened with
  std::deque<std::chrono::steady_clock::time_point> web_process_ends_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::optional<Press> last_press_;
  bool minimized_ = false;
  bool destroyed_ = false;
};

}  // namespace velmora
