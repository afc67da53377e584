#include "shell/gtk/gtk_platform.hpp"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "base/app_config.hpp"
#include "base/executor.hpp"
#include "base/log.hpp"
#include "platform/user_folders.hpp"
#include "shell/core/asset_protocol.hpp"
#include "shell/core/media_endpoint.hpp"
#include "shell/core/page_protocol.hpp"
#include "shell/core/shell_core.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace velmora {
namespace {

constexpr std::string_view kTarget = "velmora_lib::shell::gtk";
constexpr const char* kPageOrigin = "app://localhost";

// The path of a request URI ("app://localhost/a/b?x" -> "/a/b"), still percent-encoded.
std::string request_path(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  auto path_start = uri.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  std::string_view path = uri.substr(path_start);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

// One scheme request on its way: the request (an object of the loop thread, released there) and
// its answer.
struct SchemeJob {
  explicit SchemeJob(WebKitURISchemeRequest* r)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~SchemeJob() { g_object_unref(request); }
  SchemeJob(const SchemeJob&) = delete;
  SchemeJob& operator=(const SchemeJob&) = delete;

  WebKitURISchemeRequest* request;
  SchemeResponse answer;
  std::optional<std::string> bytes;  // the body read ahead, unless the whole file is streamed
};

bool streams_whole_file(const SchemeResponse& answer) {
  return answer.file && answer.file->offset == 0 && answer.file->length > kMaxAssetRangeBytes;
}

// Reads the part of the body that is sent from memory (a range, or a small file); a blocking
// step, run before the loop thread finishes the request.
void read_ahead(SchemeJob& job) {
  if (streams_whole_file(job.answer)) return;
  auto bytes = job.answer.read_body(0, static_cast<std::size_t>(job.answer.body_length()));
  job.bytes = bytes ? std::move(*bytes) : std::string();
}

// A body stream for the answer: the whole file streamed from its descriptor, else the bytes.
GInputStream* body_stream(SchemeJob& job) {
  if (!job.bytes) {
    int fd = ::fcntl(job.answer.file->file->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0) return g_unix_input_stream_new(fd, TRUE);
    if (fd >= 0) ::close(fd);
    auto bytes = job.answer.read_body(0, static_cast<std::size_t>(job.answer.body_length()));
    job.bytes = bytes ? std::move(*bytes) : std::string();
  }
  GBytes* buffer = g_bytes_new(job.bytes->data(), job.bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(buffer);
  g_bytes_unref(buffer);
  return stream;
}

// Hands the answer to WebKit (loop thread).
void finish(SchemeJob& job) {
  const SchemeResponse& answer = job.answer;
  GInputStream* stream = body_stream(job);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body_length()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(job.request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_now(WebKitURISchemeRequest* request, SchemeResponse answer) {
  SchemeJob job(request);
  job.answer = std::move(answer);
  read_ahead(job);
  finish(job);
}

}  // namespace

GtkPlatform::GtkPlatform() = default;

GtkPlatform::~GtkPlatform() {
  release_toolkit();
}

void GtkPlatform::release_toolkit() {
  if (media_) media_->stop();
  if (context_ != nullptr) g_object_unref(context_);
  context_ = nullptr;
}

void GtkPlatform::attach(ShellCore& core) {
  core_ = &core;
  // Browsing data (the interface's local storage among it) is kept between runs.
  std::filesystem::path data = core.paths().app_data / "webview";
  std::filesystem::path cache =
      folders::user_cache_home().value_or(core.paths().app_data / "cache") /
      folders::kAppIdentifier / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (const char* scheme : {"app", "asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context_, "app", &GtkPlatform::serve_page, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, "asset", &GtkPlatform::serve_asset, this,
                                         nullptr);

  // The web view's media player reads only HTTP: local video and audio come from the endpoint.
  const auto& config = core.context().config.security;
  if (config.asset_protocol_enabled) {
    auto media = MediaEndpoint::start(config.asset_scope, core.paths(), kPageOrigin);
    if (media)
      media_ = std::move(*media);
    else
      log::warn(kTarget, "local video and audio will not play: {}", media.error());
  }
}

void GtkPlatform::serve_page(WebKitURISchemeRequest* request, gpointer self) {
  auto* platform = static_cast<GtkPlatform*>(self);
  SchemeResponse page =
      serve_packaged_page(*platform->core_->context().assets, request_path(request));
  if (platform->media_ && page.content_type == "text/html")
    page.body = allow_media_origin(std::move(page.body), platform->media_->origin());
  finish_now(request, std::move(page));
}

void GtkPlatform::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* platform = static_cast<GtkPlatform*>(self);
  ShellCore& core = *platform->core_;
  const auto& security = core.context().config.security;
  if (!security.asset_protocol_enabled) {
    SchemeResponse refused;
    refused.status = 403;
    finish_now(request, std::move(refused));
    return;
  }
  std::optional<std::string> range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
  }
  // The file is checked, opened and read (ranges, multipart bodies) on the blocking pool; the
  // loop thread only hands the answer over. The job is released on the loop thread.
  auto* job = new SchemeJob(request);
  EventLoop& loop = core.loop();
  auto queued = core.executor().spawn_blocking([job, &loop, patterns = security.asset_scope,
                                                paths = core.paths(), path = request_path(request),
                                                range = std::move(range)] {
    std::unique_ptr<SchemeJob> owned(job);
    AssetScope scope(patterns, paths);
    owned->answer = serve_local_asset(scope, path, range, kPageOrigin);
    read_ahead(*owned);
    loop.post_owned(std::move(owned), [](SchemeJob& done) { finish(done); });
  });
  if (!queued) {
    std::unique_ptr<SchemeJob> owned(job);  // the task was dropped unrun: still ours
    log::warn(kTarget, "cannot serve an asset: {}", queued.error());
    owned->answer.status = 500;
    finish(*owned);
  }
}

std::expected<std::shared_ptr<Window>, std::string> GtkPlatform::create_window(
    const WindowConfig& config) {
  std::string url = std::string(kPageOrigin) + "/" + config.url;
  // A window is destroyed on the loop thread, whichever thread lets it go last (a command still
  // running as the application ends holds the window it asked for). Once the loop has ended it is
  // left as it is: the process is ending, and GTK may not be used from another thread.
  EventLoop& loop = core_->loop();
  std::shared_ptr<GtkShellWindow> window(
      new GtkShellWindow(*core_, context_, config, url,
                         media_ ? media_->base_url() : std::string()),
      [&loop](GtkShellWindow* released) {
        std::unique_ptr<GtkShellWindow> owned(released);
        if (loop.is_loop_thread()) return;
        loop.post_owned(std::move(owned), [](GtkShellWindow&) {});
      });
  windows_[config.label] = window;
  return window;
}

void GtkPlatform::close_windows_now() {
  dismiss_dialogs();
  std::vector<std::shared_ptr<GtkShellWindow>> open;
  for (const auto& [label, weak] : windows_)
    if (auto window = weak.lock()) open.push_back(std::move(window));
  for (const auto& window : open) window->destroy_now();
  // Off the screen before the loop's next turn, which may come only after the work in flight.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

GtkShellWindow* GtkPlatform::find(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  auto window = it->second.lock();
  return window ? window.get() : nullptr;
}

void GtkPlatform::deliver_event(std::string_view event, const Json& payload,
                                const std::vector<std::string>& webviews) {
  for (const auto& label : webviews)
    if (GtkShellWindow* window = find(label)) window->deliver_event(event, payload);
}

std::expected<void, std::string> GtkPlatform::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "no handler";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return {};
}

std::expected<void, std::string> GtkPlatform::reveal_items(
    const std::vector<std::filesystem::path>& paths) {
  // The file manager's ShowItems call selects the items; without one, their folder is opened.
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& p : paths) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (uri != nullptr) g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return {};
    }
  } else {
    g_variant_builder_clear(&uris);
  }
  log::debug(kTarget, "no file manager answered ShowItems ({}); opening the folder instead",
             error != nullptr ? error->message : "no session bus");
  g_clear_error(&error);
  std::filesystem::path folder =
      std::filesystem::is_directory(paths.front()) ? paths.front() : paths.front().parent_path();
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  auto opened =
      uri != nullptr ? open_url(uri) : std::unexpected(std::string("the folder has no URI"));
  g_free(uri);
  return opened;
}

}  // namespace velmora
