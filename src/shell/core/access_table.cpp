// The main window's capability, compiled from the permission vocabulary of the shell's plugins:
// every command of a plugin has an "allow-" and a "deny-" permission, each plugin a `default` set,
// and the opener an extra `allow-default-urls` permission that carries its URL scope.
#include "shell/core/access_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "util/glob.hpp"

namespace velmora {
namespace {

// The vocabulary of one plugin. Commands keep the underscores under which they are invoked, while
// default_set holds permission names with a prefix and hyphens, so the two lists cannot be
// compared directly. The views point at string literals, which live as long as the program.
struct PluginVocabulary {
  std::string_view ns;          // "core:window", "dialog"
  std::string_view short_name;  // "window", "dialog": the name inside "plugin:<name>|<command>"
  std::vector<std::string_view> commands;
  std::vector<std::string> default_set;  // permission names inside the namespace
};

// Turns commands into permission names: "set_dock_visibility" becomes "allow-set-dock-visibility".
// CapabilityCompiler::add spells commands the same way when it looks for a permission, so a change
// to one spelling must be made in both places.
std::vector<std::string> allow_all(std::span<const std::string_view> commands) {
  std::vector<std::string> out;
  for (auto c : commands) {
    std::string name = "allow-" + std::string(c);
    std::replace(name.begin(), name.end(), '_', '-');
    out.push_back(std::move(name));
  }
  return out;
}

// Commands granted by default must also appear in the full command list. That is not checked here;
// a stray name makes CapabilityCompiler::add throw once the default set is expanded.
PluginVocabulary plugin(std::string_view ns, std::string_view short_name,
                        std::vector<std::string_view> commands,
                        std::vector<std::string_view> granted_by_default) {
  PluginVocabulary p{ns, short_name, std::move(commands), allow_all(granted_by_default)};
  return p;
}

// Builds the whole vocabulary anew on each call. The order of the entries has no effect, but a
// namespace may occur only once, because the look-up stops at the first match.
std::vector<PluginVocabulary> vocabulary() {
  std::vector<PluginVocabulary> v;
  // Seven of the fourteen app commands. The others, such as app_hide and set_app_theme, are known
  // but ungranted until a capability names them.
  const std::vector<std::string_view> app_granted = {
      "bundle_type",     "identifier",    "name",   "register_listener",
      "remove_listener", "shell_version", "version"};
  v.push_back(plugin(
      "core:app", "app",
      {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
       "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
       "set_app_theme", "set_dock_visibility", "shell_version", "version"},
      app_granted));
  const std::vector<std::string_view> event = {"emit", "emit_to", "listen", "unlisten"};
  // Passing one list twice puts every command of the plugin into its default set. A command added
  // to such a list is therefore granted to the main window at once, through "core:default".
  v.push_back(plugin("core:event", "event", event, event));
  const std::vector<std::string_view> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  v.push_back(plugin("core:image", "image", image, image));
  const std::vector<std::string_view> menu = {"append",
                                              "create_default",
                                              "get",
                                              "insert",
                                              "is_checked",
                                              "is_enabled",
                                              "items",
                                              "new",
                                              "popup",
                                              "prepend",
                                              "remove",
                                              "remove_at",
                                              "set_accelerator",
                                              "set_as_app_menu",
                                              "set_as_help_menu_for_nsapp",
                                              "set_as_window_menu",
                                              "set_as_windows_menu_for_nsapp",
                                              "set_checked",
                                              "set_enabled",
                                              "set_icon",
                                              "set_text",
                                              "text"};
  v.push_back(plugin("core:menu", "menu", menu, menu));
  const std::vector<std::string_view> path = {
      "basename", "dirname",   "extname", "is_absolute",
      "join",     "normalize", "resolve", "resolve_directory"};
  v.push_back(plugin("core:path", "path", path, path));
  v.push_back(plugin("core:resources", "resources", {"close"}, {"close"}));
  const std::vector<std::string_view> tray = {"get_by_id",
                                              "new",
                                              "remove_by_id",
                                              "set_icon",
                                              "set_icon_as_template",
                                              "set_menu",
                                              "set_show_menu_on_left_click",
                                              "set_temp_dir_path",
                                              "set_title",
                                              "set_tooltip",
                                              "set_visible"};
  v.push_back(plugin("core:tray", "tray", tray, tray));
  // Four of the commands are granted by default: the three queries and the developer tools toggle.
  // Creating, moving, closing and clearing remain refused unless a capability names them.
  v.push_back(
      plugin("core:webview", "webview",
             {"clear_all_browsing_data", "create_webview", "create_webview_window",
              "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
              "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
              "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
              "webview_hide", "webview_position", "webview_show", "webview_size"},
             {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}));
  // The window plugin's default set holds its queries and internal_toggle_maximize.
  const std::vector<std::string_view> window_defaults = {"available_monitors",
                                                         "current_monitor",
                                                         "cursor_position",
                                                         "get_all_windows",
                                                         "inner_position",
                                                         "inner_size",
                                                         "internal_toggle_maximize",
                                                         "is_always_on_top",
                                                         "is_closable",
                                                         "is_decorated",
                                                         "is_enabled",
                                                         "is_focused",
                                                         "is_fullscreen",
                                                         "is_maximizable",
                                                         "is_maximized",
                                                         "is_minimizable",
                                                         "is_minimized",
                                                         "is_resizable",
                                                         "is_visible",
                                                         "monitor_from_point",
                                                         "outer_position",
                                                         "outer_size",
                                                         "primary_monitor",
                                                         "scale_factor",
                                                         "theme",
                                                         "title"};
  // Starting from a copy of the default list ensures that each default is also a known command.
  // The loop then adds the commands outside the default set; the main window gets only those that
  // its capability lists singly, such as close and start_dragging.
  std::vector<std::string_view> window_commands = window_defaults;
  for (std::string_view c : {"close",
                             "maximize",
                             "minimize",
                             "unmaximize",
                             "start_dragging",
                             "center",
                             "create",
                             "destroy",
                             "hide",
                             "request_user_attention",
                             "set_always_on_bottom",
                             "set_always_on_top",
                             "set_background_color",
                             "set_badge_count",
                             "set_badge_label",
                             "set_closable",
                             "set_content_protected",
                             "set_cursor_grab",
                             "set_cursor_icon",
                             "set_cursor_position",
                             "set_cursor_visible",
                             "set_decorations",
                             "set_effects",
                             "set_enabled",
                             "set_focus",
                             "set_focusable",
                             "set_fullscreen",
                             "set_icon",
                             "set_ignore_cursor_events",
                             "set_max_size",
                             "set_maximizable",
                             "set_min_size",
                             "set_minimizable",
                             "set_overlay_icon",
                             "set_position",
                             "set_progress_bar",
                             "set_resizable",
                             "set_shadow",
                             "set_simple_fullscreen",
                             "set_size",
                             "set_size_constraints",
                             "set_skip_taskbar",
                             "set_theme",
                             "set_title",
                             "set_title_bar_style",
                             "set_visible_on_all_workspaces",
                             "show",
                             "start_resize_dragging",
                             "toggle_maximize",
                             "unminimize"})
    window_commands.push_back(c);
  v.push_back(plugin("core:window", "window", window_commands, window_defaults));
  const std::vector<std::string_view> dialog = {"ask", "confirm", "message", "open", "save"};
  v.push_back(plugin("dialog", "dialog", dialog, dialog));
  // open_path is known here but left out of the default set, and the main capability does not name
  // it either, so authorize refuses "plugin:opener|open_path".
  auto opener = plugin("opener", "opener", {"open_path", "open_url", "reveal_item_in_dir"},
                       {"open_url", "reveal_item_in_dir"});
  // Added by hand because allow_all can only produce names of commands, and this permission stands
  // for none. Without it "opener:default" would grant open_url but no URL scope, and
  // check_opener_url would refuse every URL.
  opener.default_set.push_back("allow-default-urls");
  v.push_back(std::move(opener));
  return v;
}

// The opener's URL scope, carried by its `allow-default-urls` permission.
ScopeRules default_url_scope() {
  // Each rule is an object with a "url" member, the shape that url_entry_matches reads. A URL of
  // another scheme, such as "file:", fits none of the four patterns.
  ScopeRules rules;
  for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"})
    rules.allow.push_back(Json{{"url", pattern}});
  return rules;
}

// The capability granted to the window "main" for pages of the packaged interface.
const std::vector<std::string_view> kMainCapability = {
    "core:default",
    "dialog:default",
    "opener:default",
    "core:window:allow-close",
    "core:window:allow-maximize",
    "core:window:allow-minimize",
    "core:window:allow-unmaximize",
    "core:window:allow-start-dragging",
    "core:window:allow-is-maximized",
    "core:window:allow-is-minimized",
};

// The core namespace has only a default set: the nine core default sets, in this order.
const std::vector<std::string_view> kCoreDefault = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// Expands permission identifiers into grants and scopes of an AccessTable. It keeps a reference to
// the table, which must outlive it. An identifier it cannot resolve throws, so a typing error in
// the built-in lists shows when the table is built and not later as a refused command.
class CapabilityCompiler {
 public:
  explicit CapabilityCompiler(AccessTable& table) : table_(table), vocabulary_(vocabulary()) {}

  // For "core:window:allow-is-maximized" the namespace is "core:window" and the permission
  // "allow-is-maximized"; the loop finds the command is_maximized and stores a grant under
  // "plugin:window|is_maximized". Sets call this method again for each member.
  void add(std::string_view identifier) {
    // This has to come before the split, which would yield the namespace "core", and the
    // vocabulary has no entry of that name.
    if (identifier == "core:default") {
      for (auto set : kCoreDefault) add(set);
      return;
    }
    // The last colon separates the parts, since a namespace such as "core:window" contains one
    // itself. Without a colon, colon + 1 wraps to 0, both parts become the whole text, and the
    // call ends in one of the throws below.
    auto colon = identifier.rfind(':');
    std::string_view ns = identifier.substr(0, colon);
    std::string_view permission = identifier.substr(colon + 1);
    const PluginVocabulary* p = find(ns);
    if (p == nullptr) throw std::runtime_error(fmt::format("unknown permission namespace {}", ns));
    // The recursion ends here at the latest: members of a default set start with "allow-", so none
    // of them is a set again.
    if (permission == "default") {
      for (const auto& member : p->default_set) add(fmt::format("{}:{}", p->ns, member));
      return;
    }
    // Must precede the command search, which would find no command called default_urls and throw.
    // The rules are appended, so naming the permission twice only repeats entries and changes no
    // decision.
    if (p->short_name == "opener" && permission == "allow-default-urls") {
      auto scope = default_url_scope();
      auto& rules = table_.scopes_by_plugin["opener"];
      rules.allow.insert(rules.allow.end(), scope.allow.begin(), scope.allow.end());
      return;
    }
    // Deny permissions end here as well: "core:window:deny-close" throws, and this class adds
    // nothing to deny_grants.
    if (!permission.starts_with("allow-"))
      throw std::runtime_error(fmt::format("unsupported permission {}", identifier));
    for (auto command : p->commands) {
      std::string expected = "allow-" + std::string(command);
      std::replace(expected.begin(), expected.end(), '_', '-');
      if (expected != permission) continue;
      // The grant holds for local pages in the window labelled "main". A command named twice gets
      // two equal grants: is_maximized comes from the window default set and again from the
      // capability's own entry. authorize then returns both, with the same decision.
      CommandGrant grant;
      grant.local_origin = true;
      grant.window_patterns = {"main"};
      // The key uses the short name and the underscored command, because that is the form in which
      // authorize receives an invocation.
      table_.allow_grants[fmt::format("plugin:{}|{}", p->short_name, command)].push_back(
          std::move(grant));
      return;
    }
    throw std::runtime_error(fmt::format("unknown permission {}", identifier));
  }

 private:
  // The pointer leads into vocabulary_, which is not changed after construction, so it stays valid
  // during the recursive calls of add.
  const PluginVocabulary* find(std::string_view ns) const {
    for (const auto& p : vocabulary_)
      if (p.ns == ns) return &p;
    return nullptr;
  }

  AccessTable& table_;
  std::vector<PluginVocabulary> vocabulary_;
};

// Both the origin and a label must fit. A local grant never covers a remote page, and a remote
// grant never covers a local one or matches without a pattern. For the labels one hit is enough,
// in either list; a grant with both lists empty matches nothing. So a local page in a window
// labelled "other" fails a grant for "main".
bool grant_matches(const CommandGrant& grant, const InvocationOrigin& origin) {
  bool origin_ok = grant.local_origin ? origin.local
                                      : (!origin.local && grant.remote_pattern &&
                                         glob_match(*grant.remote_pattern, origin.page_url, true));
  if (!origin_ok) return false;
  for (const auto& p : grant.webview_patterns)
    if (glob_match(p, origin.webview_label)) return true;
  for (const auto& p : grant.window_patterns)
    if (glob_match(p, origin.window_label)) return true;
  return false;
}

// A malformed entry counts as no match. The type tests come before get, which would throw on a
// value that is not a string.
bool url_entry_matches(const Json& entry, std::string_view url) {
  if (!entry.is_object()) return false;
  auto it = entry.find("url");
  return it != entry.end() && it->is_string() && glob_match(it->get<std::string>(), url, true);
}

}  // namespace

// Every refusal of authorize uses this text, so a caller cannot tell an unknown command from a
// denied one or from one granted to another window.
std::string not_allowed_by_acl(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

// One matching deny grant outweighs any number of allow grants, which is why the deny grants are
// read first. The returned pointers lead into this table and are valid only while it lives
// unchanged.
std::expected<std::vector<const CommandGrant*>, std::string> AccessTable::authorize(
    std::string_view name, const InvocationOrigin& origin) const {
  if (auto denied = deny_grants.find(name); denied != deny_grants.end())
    for (const auto& grant : denied->second)
      if (grant_matches(grant, origin)) return std::unexpected(not_allowed_by_acl(name));
  // A command that exists in the vocabulary but was never granted, such as
  // "plugin:window|set_size", has no key here and is refused like an unknown one.
  auto it = allow_grants.find(name);
  if (it == allow_grants.end()) return std::unexpected(not_allowed_by_acl(name));
  std::vector<const CommandGrant*> kept;
  for (const auto& grant : it->second)
    if (grant_matches(grant, origin)) kept.push_back(&grant);
  // Grants may exist and still all belong to other origins. Refusing here means that a successful
  // result holds at least one grant.
  if (kept.empty()) return std::unexpected(not_allowed_by_acl(name));
  return kept;
}

// Looks up by short name, as in "opener". A null result means that no compiled permission carried
// a scope for the plugin, which check_opener_url treats as a refusal.
const ScopeRules* AccessTable::plugin_scope(std::string_view plugin) const {
  auto it = scopes_by_plugin.find(plugin);
  return it == scopes_by_plugin.end() ? nullptr : &it->second;
}

// Refusal is the default: a URL passes only if a scope exists, no deny entry matches, no program
// is named and an allow entry matches. A "mailto:" URL passes under the main capability, but the
// same URL with a program is refused.
std::expected<void, std::string> check_opener_url(const AccessTable& table, std::string_view url,
                                                  const std::optional<std::string>& with_program) {
  auto refused = [&] { return std::unexpected(fmt::format("Not allowed to open url {}", url)); };
  const ScopeRules* scope = table.plugin_scope("opener");
  if (scope == nullptr) return refused();
  for (const auto& entry : scope->deny)
    if (url_entry_matches(entry, url)) return refused();
  // No allow entry names a program, so only calls that name none may pass.
  if (with_program) return refused();
  for (const auto& entry : scope->allow)
    if (url_entry_matches(entry, url)) return {};
  return refused();
}

// The table is filled through a mutable pointer and handed out as const, so its readers share it
// without changing it. If a permission throws, the half-filled table is released and the caller
// gets none.
std::shared_ptr<const AccessTable> build_access_table() {
  auto table = std::make_shared<AccessTable>();
  CapabilityCompiler compiler(*table);
  for (auto permission : kMainCapability) compiler.add(permission);
  return table;
}

}  // namespace velmora
