/*
 * Hosts one WebKit view in a GTK window and connects its page to the application core. A script
 * message from the page becomes an Invocation with a reply channel, is decoded on the loop thread
 * or the blocking pool, and its answer returns to the page on the loop thread. Window operations
 * may come from other threads and pass through on_loop, which refuses them once the window is
 * destroyed. GTK signals keep the remembered state current, hold the page to the packaged
 * interface and reload it when its process ends. Destruction of the GTK window unregisters it from
 * the core and may end the application.
 */
#include "shell/gtk/gtk_window.hpp"
#include "shell/gtk/limits.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/executor.hpp"
#include "base/log.hpp"
#include "shell/core/access_table.hpp"
#include "shell/core/page_message.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/page_scripts/global_scripts.hpp"
#include "shell/page_scripts/scripts.hpp"

namespace velmora {
namespace {

constexpr std::string_view kTarget = "velmora_lib::shell::gtk";
constexpr std::string_view kPageOrigin = "app://localhost";

bool is_packaged_page(std::string_view uri) {
  return uri == kPageOrigin || uri.starts_with(std::string(kPageOrigin) + "/");
}

// The script runs in the top frame alone, before the page's own scripts, so embedded frames do not
// receive it. The copy gives WebKit the terminated string that a string_view does not promise.
void add_user_script(WebKitUserContentManager* content, std::string_view source) {
  std::string text(source);
  WebKitUserScript* script =
      webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// The JSON text of an answer, written by the thread that answers: a large answer (a media data
// URL) is neither copied on the loop thread nor keeps it from answering other calls meanwhile.
std::string answer_text(bool ok, Json value) {
  // The page gets {"ok":true,"value":...} or {"ok":false,"error":...}, so success and failure
  // travel through the same resolved promise.
  Json envelope = Json::object();
  envelope["ok"] = ok;
  envelope[ok ? "value" : "error"] = std::move(value);
  return dump_json(envelope);
}

// Answers a script message on the loop thread; the page's promise resolves with the JSON text.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* result = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

// Shown instead of the interface then. It belongs to the packaged origin, so that its button may
// close the window (which has no frame of its own).
constexpr const char* kStoppedPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Quillmoor</title></head>
<body style="font: 15px sans-serif; margin: 48px; background: #0f0f0f; color: #e8e8e8">
<h1 style="font-size: 20px">The interface stopped working</h1>
<p id="stopped">Its page ended 3 times within 30 seconds, so it is not loaded again. Close the window and start the application again.</p>
<button onclick="window.__VELMORA_IPC__.invoke('plugin:window|close')">Close</button>
</body></html>
)html";

// The texts fill the brackets of the log lines in recover_page. There is no default case, so a
// reason not listed here leaves the switch and reads as unknown.
std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended by the application";
  }
  return "for an unknown reason";
}

// Appends the text of a string value of the page's script context; its size in bytes. The first
// of a text's `pieces` gives it room for all of them, at most `room` bytes: the page sends a long
// text in pieces of one length (the last one shorter), and a large text is then not grown and
// copied piece by piece.
std::size_t append_text(JSCValue* value, std::string& to, std::size_t pieces = 1,
                        std::size_t room = 0) {
  // Taking the text as bytes keeps its length, so a zero character inside it does not cut it
  // short.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Three pieces of 1000 bytes reserve 3000 at the first one, or `room` if that is less. The later
  // pieces find `to` filled and skip this.
  if (pieces > 1 && to.empty()) to.reserve(std::min(size * pieces, room));
  // An empty GBytes may have a null data pointer.
  if (data != nullptr) to.append(data, size);
  g_bytes_unref(bytes);
  return size;
}

std::string value_text(JSCValue* value) {
  std::string text;
  append_text(value, text);
  return text;
}

// Reads a message and routes its call. A small message is read on the loop thread, as the
// headless shell reads such bodies; a large one (a long text, an image's bytes) on the blocking
// pool, so that the loop goes on with the page's other calls meanwhile.
void route_message(ShellCore& core, PageMessage message, Invocation invocation) {
  // The size counts the head and the byte arguments as they arrived, still in Base64, since that
  // is the text to be decoded.
  std::uint64_t size = message.head.size();
  for (const auto& text : message.bytes) size += text.size();
  auto byte_arguments = [&core](std::string_view command) { return core.byte_arguments(command); };
  if (size <= kMaxInlineParseBytes) {
    auto call = decode_page_message(std::move(message), byte_arguments);
    if (!call) return invocation.reply.error(Json(std::move(call.error())));
    invocation.command = std::move(call->command);
    invocation.body = std::move(call->body);
    return core.invoke(std::move(invocation));
  }
  // The message and the invocation are shared, so that the reply can still be reached here if the
  // pool refuses the task.
  auto job = std::make_shared<std::pair<PageMessage, Invocation>>(std::move(message),
                                                                  std::move(invocation));
  auto queued = core.executor().spawn_blocking([&core, job, byte_arguments] {
    auto& [message, invocation] = *job;
    auto call = decode_page_message(std::move(message), byte_arguments);
    if (!call) return invocation.reply.error(Json(std::move(call.error())));
    invocation.command = std::move(call->command);
    invocation.body = std::move(call->body);
    // Commands that may be routed from any thread go on from the pool; the others return to the
    // loop thread first.
    if (ShellCore::routes_from_any_thread(invocation.command))
      return core.invoke(std::move(invocation));
    // The channel is copied before posting, because the loop thread may already be moving the
    // invocation out of the job while this thread looks at the result of post().
    ReplyChannel reply = invocation.reply;
    if (!core.loop().post([&core, job] { core.invoke(std::move(job->second)); }))
      reply.error(Json("the application is shutting down"));
  });
  // A refused task has not run, so the invocation in the job is intact and its reply still unused.
  if (!queued) job->second.reply.error(Json(std::move(queued.error())));
}

// A message in pieces: the JSON head, then per byte argument its Base64 text, each whole or as an
// array of pieces. The pieces are taken out of the page's script context one per turn of the loop,
// so that a page's other calls are answered while a large one is read; the texts beyond the cap
// are refused before they are taken.
class PieceReader {
 public:
  // Listing happens at once, while the caller's message is valid; the listed pieces hold their own
  // references afterwards. A refused message is answered here and the reader ends with the
  // function.
  static void start(ShellCore& core, JSCValue* message, Invocation invocation) {
    auto reader = std::unique_ptr<PieceReader>(new PieceReader(core, std::move(invocation)));
    if (auto refused = reader->list(message))
      return reader->invocation_.reply.error(Json(*refused));
    // The idle source owns the reader from here on and deletes it when step() returns
    // G_SOURCE_REMOVE. Idle priority lets input and other loop work go ahead of the next piece.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &PieceReader::step, reader.release(),
                    [](gpointer self) { delete static_cast<PieceReader*>(self); });
  }
  ~PieceReader() {
    // Pieces already read are released here too, as step() leaves them in the list.
    for (auto& piece : pieces_) g_object_unref(piece.value);
  }

 private:
  // The message ["h", ["aa","aa","b"], "cc"] gives five pieces: "h" for the head, three for target
  // 0 with `pieces` 3, and "cc" for target 1 with `pieces` 1.
  struct Piece {
    JSCValue* value;
    std::size_t target;      // the index in message_.bytes, or kHead
    std::size_t pieces = 1;  // how many pieces the target's text comes in
  };
  // The largest size_t cannot be the index of a byte argument, so it can mark the head.
  static constexpr std::size_t kHead = static_cast<std::size_t>(-1);
  PieceReader(ShellCore& core, Invocation invocation)
      : core_(core), invocation_(std::move(invocation)) {}

  // Returns a new reference, which the caller must release or hand to a Piece.
  static JSCValue* at(JSCValue* array, std::int32_t index) {
    return jsc_value_object_get_property_at_index(array, static_cast<guint>(index));
  }
  static std::int32_t length(JSCValue* array) {
    JSCValue* value = jsc_value_object_get_property(array, "length");
    const std::int32_t n = jsc_value_to_int32(value);
    g_object_unref(value);
    return n;
  }
  // Lists the pieces of the head (a text, or an array of its pieces) and of each byte argument;
  // the refusal, if any.
  std::optional<std::string> list(JSCValue* message) {
    const std::int32_t n = length(message);
    if (n < 1) return "the message is not a command";
    for (std::int32_t i = 0; i < n; ++i) {
      // The index is taken before the entry is added, so the first byte argument gets 0. An empty
      // array still adds its entry and thus stands for an empty text.
      const std::size_t target = i == 0 ? kHead : message_.bytes.size();
      if (i > 0) message_.bytes.emplace_back();
      JSCValue* part = at(message, i);
      if (jsc_value_is_string(part)) {
        // The reference moves into the list, so this branch must not release `part`.
        pieces_.push_back({part, target});
        continue;
      }
      const bool pieces = jsc_value_is_array(part);
      const std::int32_t count = pieces ? length(part) : 0;
      for (std::int32_t k = 0; k < count; ++k)
        pieces_.push_back({at(part, k), target, static_cast<std::size_t>(count)});
      // The array itself can go: each element listed from it has its own reference.
      g_object_unref(part);
      if (!pieces) return "the message is not a command";
    }
    // Nested arrays and other values are found here, after listing, when the destructor already
    // answers for every reference taken.
    for (const auto& piece : pieces_)
      if (!jsc_value_is_string(piece.value)) return "the message is not a command";
    return std::nullopt;
  }

  static gboolean step(gpointer self) {
    auto* reader = static_cast<PieceReader*>(self);
    // Routing gets a turn of its own after the last piece. A message without pieces arrives here
    // on its first turn.
    if (reader->next_ == reader->pieces_.size()) {
      route_message(reader->core_, std::move(reader->message_), std::move(reader->invocation_));
      return G_SOURCE_REMOVE;
    }
    // next_ moves on before the piece is read, so each turn takes one piece, in the order listed;
    // the pieces of a text are joined in that order.
    Piece& piece = reader->pieces_[reader->next_++];
    std::string& to =
        piece.target == kHead ? reader->message_.head : reader->message_.bytes[piece.target];
    // Room for the whole text, within what the cap still allows the message.
    reader->size_ += append_text(piece.value, to, piece.pieces,
                                 kMaxCommandMessageBytes + 1 - reader->size_);
    // Checking after each piece keeps size_ within the cap for the next turn, so the room computed
    // above is at least 1 and cannot wrap round below zero. The pieces after the one that crosses
    // the cap are not read.
    if (reader->size_ > kMaxCommandMessageBytes) {
      reader->invocation_.reply.error(Json(kMessageTooLarge));
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  ShellCore& core_;
  Invocation invocation_;
  PageMessage message_;
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace

// The order matters: scripts and the message handler are in place before the view exists, the view
// before it is put in the window, and the signals are connected before anything is shown or
// loaded, so no early event is missed.
GtkShellWindow::GtkShellWindow(ShellCore& core, WebKitWebContext* context,
                               const WindowConfig& config, const std::string& url,
                               std::string_view media_base)
    : core_(core), label_(config.label), config_(config), url_(url) {
  // This reference belongs to the object and is dropped in the destructor; the view holds one of
  // its own.
  content_ = webkit_user_content_manager_new();
  add_user_script(content_, bridge_script(BridgeTransport::ScriptMessage, media_base));
  for (auto script : global_interface_scripts()) add_user_script(content_, script);
  // A handler with reply gives the page a promise for each message. The null world name means the
  // page's ordinary script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "ipc", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::ipc", G_CALLBACK(&on_message),
                   this);

  // Both properties can be set only while the view is constructed.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // 15 of 255 in each channel is #0f0f0f, the same background as the stopped page.
  GdkRGBA background{15 / 255.0, 15 / 255.0, 15 / 255.0,
                     1.0};  // dark while the page is still empty
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&on_button_press), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<gint>(config.width),
                              static_cast<gint>(config.height));
  // With one of the two minimums set, the other is passed as 0. Fractions are cut off, here as in
  // the default size.
  if (config.min_width || config.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<gint>(config.min_width.value_or(0));
    hints.min_height = static_cast<gint>(config.min_height.value_or(0));
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_focus_on_map(window_, config.focus);
  if (config.maximized) gtk_window_maximize(window_);
  // The container takes over the new view's floating reference, so view_ is a borrowed pointer
  // that lives with the window.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&on_window_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&on_destroy), this);
  // Realised but not mapped: the page loads while the window stays hidden.
  gtk_widget_realize(GTK_WIDGET(window_));
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, url.c_str());
}

// Once on_destroy has run, only the content manager is left to release. Otherwise the handlers are
// cut first, so that destroying the widget here does not call on_destroy on an object that is
// itself ending.
GtkShellWindow::~GtkShellWindow() {
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (!destroyed_ && window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// Runs `f` on the loop thread; a destroyed window refuses every operation.
template <class F>
auto GtkShellWindow::on_loop(F f) {
  // The flag is tested on the loop thread, in the same task as the operation, so the window cannot
  // be destroyed between the two. The return type is deduced, so this definition has to stay above
  // the methods that use it.
  return core_.loop().call([this, f = std::move(f)]() mutable -> decltype(f()) {
    if (destroyed_) return std::unexpected(std::string("the window is closed"));
    return f();
  });
}

WindowResult GtkShellWindow::show() {
  return on_loop([this]() -> WindowResult {
    gtk_widget_show(GTK_WIDGET(window_));
    return {};
  });
}
WindowResult GtkShellWindow::hide() {
  return on_loop([this]() -> WindowResult {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}
WindowResult GtkShellWindow::set_focus() {
  return on_loop([this]() -> WindowResult {
    // Presenting does more than focus: it also shows a hidden window and restores a minimized one.
    gtk_window_present(window_);
    return {};
  });
}
std::expected<bool, std::string> GtkShellWindow::is_visible() {
  return on_loop([this]() -> std::expected<bool, std::string> {
    // This is the widget's own flag, so a minimized window still counts as visible.
    return gtk_widget_get_visible(GTK_WIDGET(window_));
  });
}
WindowResult GtkShellWindow::minimize() {
  return on_loop([this]() -> WindowResult {
    // A request to the window manager. minimized_ changes when on_window_state hears of it, so
    // is_minimized may still say false right afterwards.
    gtk_window_iconify(window_);
    return {};
  });
}
WindowResult GtkShellWindow::maximize() {
  return on_loop([this]() -> WindowResult {
    // Also a request; is_maximized follows when the window manager has acted on it.
    gtk_window_maximize(window_);
    return {};
  });
}
WindowResult GtkShellWindow::unmaximize() {
  return on_loop([this]() -> WindowResult {
    gtk_window_unmaximize(window_);
    return {};
  });
}
WindowResult GtkShellWindow::close() {
  return on_loop([this]() -> WindowResult {
    // After the caller's reply has gone out, like a click on a close button.
    GtkWindow* window = window_;
    // The reference keeps the pointer valid if the window is destroyed before the idle callback
    // runs; the source releases it.
    g_object_ref(window);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          gtk_window_close(GTK_WINDOW(data));
          return G_SOURCE_REMOVE;
        },
        window, g_object_unref);
    return {};
  });
}
// Moving a window needs the button, screen position and time of the press that began it, which
// on_button_press recorded. The press is used up here, so a second call without a new press is
// refused.
WindowResult GtkShellWindow::start_dragging() {
  return on_loop([this]() -> WindowResult {
    if (!last_press_)
      return std::unexpected(std::string("no mouse button is held down over the window"));
    gtk_window_begin_move_drag(window_, last_press_->button, last_press_->root_x,
                               last_press_->root_y, last_press_->time);
    last_press_.reset();
    return {};
  });
}
std::expected<bool, std::string> GtkShellWindow::is_maximized() {
  return on_loop(
      [this]() -> std::expected<bool, std::string> { return gtk_window_is_maximized(window_); });
}
std::expected<bool, std::string> GtkShellWindow::is_minimized() {
  // GTK 3 has no query for this state, so the answer comes from the last window state event.
  return on_loop([this]() -> std::expected<bool, std::string> { return minimized_; });
}
std::expected<bool, std::string> GtkShellWindow::is_focused() {
  return on_loop(
      [this]() -> std::expected<bool, std::string> { return gtk_window_is_active(window_); });
}
std::expected<std::string, std::string> GtkShellWindow::title() {
  return on_loop([this]() -> std::expected<std::string, std::string> {
    const char* text = gtk_window_get_title(window_);
    return std::string(text != nullptr ? text : "");
  });
}
std::expected<LogicalSize, std::string> GtkShellWindow::inner_size() {
  return on_loop([this]() -> std::expected<LogicalSize, std::string> {
    gint w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return LogicalSize{static_cast<double>(w), static_cast<double>(h)};
  });
}
std::expected<double, std::string> GtkShellWindow::scale_factor() {
  return on_loop([this]() -> std::expected<double, std::string> {
    // GTK reports a whole number here, so a fractional desktop scale does not show up as such.
    return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  });
}

// Everything is read in one task of the loop, so the values belong to the same moment.
std::expected<WindowSnapshot, std::string> GtkShellWindow::snapshot() {
  return on_loop([this]() -> std::expected<WindowSnapshot, std::string> {
    WindowSnapshot s;
    const char* text = gtk_window_get_title(window_);
    s.title = text != nullptr ? text : "";
    s.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
    s.focused = gtk_window_is_active(window_);
    s.maximized = gtk_window_is_maximized(window_);
    s.minimized = minimized_;
    s.decorated = gtk_window_get_decorated(window_);
    s.resizable = gtk_window_get_resizable(window_);
    // A window of fixed size is reported as not maximizable, whatever its configuration says.
    s.maximizable = s.resizable && config_.maximizable;
    // These three come from the configuration the window was created with, not from GTK.
    s.minimizable = config_.minimizable;
    s.closable = config_.closable;
    s.always_on_top = config_.always_on_top;
    s.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    gint x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    // GTK's logical units become physical pixels: a width of 800 at scale 2 is reported as 1600.
    // scale_factor must therefore be filled in before this is used.
    auto scale = [&](gint v) { return static_cast<std::int64_t>(std::lround(v * s.scale_factor)); };
    s.inner_position = s.outer_position = {scale(x), scale(y)};
    s.inner_size =
        s.outer_size = {static_cast<std::uint64_t>(scale(w)), static_cast<std::uint64_t>(scale(h))};
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
                 "gtk-theme-name", &theme, nullptr);
    // Either sign is enough: the preference for dark, or a theme name such as "Adwaita-dark".
    bool dark = prefer_dark || (theme != nullptr && std::string_view(theme).ends_with("-dark"));
    g_free(theme);
    s.theme = dark ? "dark" : "light";
    return s;
  });
}

std::expected<ScreenInfo, std::string> GtkShellWindow::screen() {
  return on_loop([this]() -> std::expected<ScreenInfo, std::string> {
    ScreenInfo info;
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    // Some displays name no primary monitor. The null pointer then matches none in the loop and
    // info.primary keeps its initial value.
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* current =
        gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle area{}, work{};
      gdk_monitor_get_geometry(monitor, &area);
      gdk_monitor_get_workarea(monitor, &work);
      // Each monitor is converted with its own factor: an area of 1920 by 1080 at scale 2 becomes
      // 3840 by 2160.
      double f = gdk_monitor_get_scale_factor(monitor);
      auto px = [&](int v) { return static_cast<std::int64_t>(std::lround(v * f)); };
      const char* model = gdk_monitor_get_model(monitor);
      info.monitors.push_back(MonitorInfo{
          model != nullptr ? model : fmt::format("monitor {}", i),
          {px(area.x), px(area.y)},
          {static_cast<std::uint64_t>(px(area.width)), static_cast<std::uint64_t>(px(area.height))},
          {px(work.x), px(work.y)},
          {static_cast<std::uint64_t>(px(work.width)), static_cast<std::uint64_t>(px(work.height))},
          f});
      if (monitor == primary) info.primary = i;
      if (monitor == current) info.current = i;
    }
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      gint x = 0, y = 0;
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      // The pointer's position is converted with this window's factor, not with that of the
      // monitor under the pointer.
      double f = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      info.cursor = {static_cast<std::int64_t>(std::lround(x * f)),
                     static_cast<std::int64_t>(std::lround(y * f))};
    }
    return info;
  });
}

// Runs on_destroy before it returns, and that may drop the core's hold on this object, so the
// caller must keep its own reference during the call. It does not hop threads and belongs on the
// loop thread.
void GtkShellWindow::destroy_now() {
  if (!destroyed_ && window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Must run on the loop thread, as it uses the view directly. An event "saved" with payload
// {"id":7} becomes __emit("saved", {"id":7}); a page without the bridge skips it, and no result is
// awaited.
void GtkShellWindow::deliver_event(std::string_view event, const Json& payload) {
  if (destroyed_) return;
  // JSON texts are JavaScript literals, so the event is handed over as two literals.
  std::string script =
      fmt::format("window.__VELMORA_IPC__ && window.__VELMORA_IPC__.__emit({}, {});",
                  dump_json(Json(event)), dump_json(payload));
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean GtkShellWindow::on_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkShellWindow*>(self)->handle_message(message, reply);
  // TRUE tells WebKit that the message is taken care of, even though the reply may come later.
  return TRUE;
}

void GtkShellWindow::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(message);
  // Both refusals below are sent directly, since this runs on the loop thread and nothing has been
  // set up that would need releasing.
  if (!jsc_value_is_string(message) && !jsc_value_is_array(message))
    return answer(reply, context, answer_text(false, Json("the message is not a command")));
  if (core_.closing())
    return answer(reply, context, answer_text(false, Json(ShellCore::kClosingRefusal)));

  Invocation invocation;
  const char* uri = webkit_web_view_get_uri(view_);
  // The address is recorded when the message arrives, so the call stays tied to the page that sent
  // it even if the view moves on while the pieces are read. A view without an address gives an
  // empty one, which is not local.
  invocation.page_url = uri != nullptr ? uri : "";
  invocation.local_origin = is_packaged_page(invocation.page_url);
  invocation.window_label = invocation.webview_label = label_;

  // The reply may come from any thread; the page is answered on the loop thread. The WebKit
  // objects belong to the loop thread: the channel's sink, which runs exactly once, takes them
  // over and hands them to the task that answers, so they are used and released there only.
  struct Pending {
    // Both members are counted references taken below, since WebKit's own hold ends with the
    // signal handler. The destructor has to run on the loop thread.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~Pending() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };
  auto* pending =
      new Pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))};
  EventLoop& loop = core_.loop();
  // The application's end waits for the call from here, through the reading of its pieces, until
  // it is answered.
  auto settling = std::make_shared<SettlingWork::Hold>(core_.executor().settling().hold(
      fmt::format("a call from the page of window {}, from its message to its answer",
                  SettlingWork::shown(label_))));
  invocation.reply = ReplyChannel([pending, &loop, settling](bool ok, Json value) {
    // Ownership is taken first, so the references are released on every way out of the sink.
    std::unique_ptr<Pending> owned(pending);
    std::string text = answer_text(ok, std::move(value));
    // On the loop thread the page is answered at once; from elsewhere the finished text and the
    // WebKit objects travel to the loop together.
    if (loop.is_loop_thread()) {
      answer(owned->reply, owned->context, text);
      return;
    }
    loop.post_owned(std::move(owned),
                    [text = std::move(text)](Pending& p) { answer(p.reply, p.context, text); });
  });

  // A plain string is a whole command without byte arguments; an array goes through the reader
  // even if it has one part.
  if (jsc_value_is_array(message)) return PieceReader::start(core_, message, std::move(invocation));
  PageMessage read;
  read.head = value_text(message);
  route_message(core_, std::move(read), std::move(invocation));
}

void GtkShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkShellWindow*>(self);
  // The other load events, redirection and commitment, are not reported. WebKit also sends the
  // finished event after a failed load.
  if (event == WEBKIT_LOAD_STARTED) window->core_.page_load(window->label_, PageLoadEvent::Started);
  if (event == WEBKIT_LOAD_FINISHED)
    window->core_.page_load(window->label_, PageLoadEvent::Finished);
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
  // Decisions about responses are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* window = static_cast<GtkShellWindow*>(self);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = target != nullptr ? target : "";
  // A request for a new window is not counted as the same page even for a packaged address, so no
  // second view is opened from here.
  bool same_page = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                   (is_packaged_page(uri) || uri == "about:blank" || uri.starts_with("data:") ||
                    uri.starts_with("blob:"));
  if (same_page) return FALSE;
  // The navigation is cancelled in either case below; what remains is whether the address may go
  // to the system's handler.
  webkit_policy_decision_ignore(decision);
  // The page never leaves the packaged interface; outside links go to the system's handler.
  if (window->core_.opener_enabled() &&
      check_opener_url(*window->core_.context().access, uri, std::nullopt)) {
    // The page gets no answer to a navigation, so a failure can only be logged.
    if (auto opened = window->core_.platform().open_url(uri); !opened)
      log::warn(kTarget, "failed to open a link with the system's handler: {}", opened.error());
  } else {
    log::warn(kTarget, "refused a navigation away from the packaged interface");
  }
  return TRUE;
}

gboolean GtkShellWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* window = static_cast<GtkShellWindow*>(self);
  // A double click also sends its own event type, which is ignored here; the plain presses that
  // come with it are recorded. The root coordinates are relative to the screen, as the move drag
  // expects.
  if (event->type == GDK_BUTTON_PRESS)
    window->last_press_ = Press{static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                static_cast<gint>(event->y_root), event->time};
  return FALSE;  // the page sees the press as well
}

gboolean GtkShellWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkShellWindow*>(self)->minimized_ =
      (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView*,
                                               WebKitWebProcessTerminationReason reason,
                                               gpointer self) {
  static_cast<GtkShellWindow*>(self)->recover_page(reason);
}

void GtkShellWindow::recover_page(WebKitWebProcessTerminationReason reason) {
  const auto now = std::chrono::steady_clock::now();
  // The new end is added before old ones are dropped, so the loop below stops at it at the latest
  // and never sees an empty list. With a limit of 3 in 30 s, ends at 0, 20 and 35 s leave two and
  // reload the page, while 0, 10 and 20 s leave three and stop it.
  web_process_ends_.push_back(now);
  while (now - web_process_ends_.front() > kWebProcessEndWindow) web_process_ends_.pop_front();
  // The listeners of the page that is gone went with it.
  core_.events().forget_webview(label_);
  if (web_process_ends_.size() >= kMaxWebProcessEnds) {
    log::error(kTarget,
               "the web process of window `{}` ended ({}), {} times within {} s; showing a plain "
               "page instead of loading the interface again",
               label_, termination_reason(reason), web_process_ends_.size(),
               kWebProcessEndWindow.count());
    // The stopped page spells out its count and its seconds as plain text, so they have to be
    // changed by hand along with the limits.
    webkit_web_view_load_html(view_, kStoppedPage, (std::string(kPageOrigin) + "/").c_str());
    return;
  }
  const char* uri = webkit_web_view_get_uri(view_);
  // The page that was open is loaded again if it is a packaged one; a missing or other address
  // falls back to the window's first page.
  std::string page = uri != nullptr && is_packaged_page(uri) ? std::string(uri) : url_;
  log::warn(kTarget, "the web process of window `{}` ended ({}); loading its page again", label_,
            termination_reason(reason));
  webkit_web_view_load_uri(view_, page.c_str());
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkShellWindow*>(self);
  // Set before anything else, so that later operations are refused and the destructor, which may
  // run below, does not destroy the window again.
  window->destroyed_ = true;
  // The view and the content manager can outlive this signal, and their handlers carry a pointer
  // to this object, which may soon be gone.
  g_signal_handlers_disconnect_by_data(window->view_, window);
  g_signal_handlers_disconnect_by_data(window->content_, window);
  // The label is copied and the core's reference taken while the object surely exists; nothing
  // after remove_window may touch `window`.
  std::string label = window->label_;
  ShellCore& core = window->core_;
  core.remove_window(label);                                    // may release this object
  if (label == "main" || core.windows().empty()) core.exit(0);  // closing the application
}

}  // namespace velmora
