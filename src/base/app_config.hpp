#pragma once
// The application context: the configuration compiled into the program, built once on the
// configuration thread and read-only afterwards.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]"; nothing when the text is not a version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// A plain decimal number: digits only, no sign, no leading zero ("0" itself is one).
std::optional<std::uint64_t> parse_plain_decimal(std::string_view text);

struct WindowConfig {
  std::string label;
  bool create_at_start = false;  // the setup step creates the window itself
  std::string url;               // page of the packaged interface
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  bool incognito = false;
};

struct SecurityConfig {
  std::optional<std::string> csp;  // none: pages are served as stored
  bool asset_protocol_enabled = true;
  std::vector<std::string> asset_scope;  // "$APPDATA/**", "$APPLOCALDATA/**", "$TEMP/**"
};

struct BundleConfig {
  std::vector<std::string> icons;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BundleConfig bundle;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct WindowIcon {
  const std::uint8_t* rgba = nullptr;  // not premultiplied, rows top to bottom
  std::uint32_t width = 0, height = 0;
};

struct AppContext {
  AppConfig config;
  WindowIcon default_window_icon;
  PackageInfo package_info;

  // The first window record with exactly this label.
  const WindowConfig* find_window(std::string_view label) const;
};

}  // namespace velmora
