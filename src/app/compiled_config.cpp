// The compiled configuration: identity, the main window record, security, build and bundle
// settings, the package information, the default window icon and the global page scripts.
#include "app/compiled_config.hpp"

#include <stdexcept>

#include "app/default_icon.hpp"
#include "shell/core/access_table.hpp"

namespace velmora {
namespace {

// The product name goes into both the configuration and the package information, so a change here
// reaches both.
constexpr std::string_view kProductName = "Quillmoor";
constexpr std::string_view kIdentifier = "com.brannock.quillmoor-canvas";
// Must parse as a semantic version, or building the context throws.
constexpr std::string_view kVersion = "0.1.36";
constexpr std::string_view kAuthors = "Brannock";
constexpr std::string_view kDescription =
    "AI 分镜与导演台画布，支持全景图、摄像机控制、提示词预设和多供应商调用。";
constexpr std::string_view kPackageName = "velmora";
constexpr std::string_view kDevUrl = "http://localhost:1420/";

// True for "http://host[:port]/path" with a non-empty host and a port that fits 16 bits.
bool is_valid_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  auto rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  auto colon = authority.rfind(':');
  auto host = authority.substr(0, colon);
  if (host.empty()) return false;
  // Without a colon the host is the whole authority and there is no port to check.
  if (colon != std::string_view::npos) {
    auto port = parse_plain_decimal(authority.substr(colon + 1));
    if (!port || *port > 65535) return false;
  }
  return true;
}

WindowConfig main_window_record() {
  WindowConfig w;
  w.label = "main";
  w.create_at_start = false;
  w.url = "index.html";
  w.title = "Quillmoor / quillmoor";
  // The opening size is kept at or above the minimum set below, 960 by 600.
  w.width = 1280;
  w.height = 800;
  w.min_width = 960;
  w.min_height = 600;
  w.center = true;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.focus = w.focusable = true;
  w.visible = false;
  w.decorations = false;
  w.shadow = true;
  w.fullscreen = w.maximized = w.transparent = false;
  w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = w.content_protected = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = false;
  w.zoom_hotkeys_enabled = false;
  w.use_https_scheme = false;
  w.incognito = false;
  return w;
}

}  // namespace

// Fills a mutable context and hands it out as const. Both parse checks throw before the return, so
// a caller gets a complete context or none.
std::shared_ptr<const ShellContext> build_app_context(std::shared_ptr<const AssetTable> assets) {
  auto context = std::make_shared<ShellContext>();
  AppConfig& c = context->config;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.windows = {main_window_record()};
  c.security.csp = std::nullopt;
  c.security.asset_protocol_enabled = true;
  c.security.asset_scope = {"$APPDATA/**", "$APPLOCALDATA/**", "$TEMP/**"};
  // The address is only checked here; it is not stored in the context.
  if (!is_valid_http_url(kDevUrl)) throw std::runtime_error("the development URL does not parse");
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  // The configuration keeps the version as text and the package information keeps it parsed; both
  // come from kVersion, so they cannot disagree.
  auto version = parse_semantic_version(kVersion);
  if (!version) throw std::runtime_error("the package version does not parse");
  context->package_info = PackageInfo{std::string(kProductName), *version, std::string(kAuthors),
                                      std::string(kDescription), std::string(kPackageName)};
  context->access = build_access_table();
  context->assets = std::move(assets);
  // The icon points at pixels compiled into the program, so the context has no pixel buffer to
  // free.
  context->default_window_icon = default_window_icon();
  return context;
}

std::shared_ptr<const ShellContext> build_app_context_on_thread(
    std::shared_ptr<const AssetTable> assets) {
  // Starts no thread itself: the work runs on the calling thread, and an exception passes straight
  // to the caller.
  return build_app_context(std::move(assets));
}

}  // namespace velmora
