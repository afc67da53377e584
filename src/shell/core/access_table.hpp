#pragma once
// The compiled capability of the main window: which built-in shell operations ("plugin:" + plugin
// + "|" + command) pages may call, from which origin and window, and the plugins' URL scopes.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora {

struct CommandGrant {
  bool local_origin = true;                   // a page of the packaged interface
  std::optional<std::string> remote_pattern;  // for remote grants: the page URL pattern
  std::vector<std::string> window_patterns;   // globs over window labels
  std::vector<std::string> webview_patterns;  // globs over webview labels
  std::optional<std::uint64_t> scope_id;
};

struct ScopeRules {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// Where an invocation comes from.
struct InvocationOrigin {
  bool local = true;     // the page belongs to the packaged interface
  std::string page_url;  // the page's URL, matched against remote grants
  std::string window_label;
  std::string webview_label;
};

class AccessTable {
 public:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allow_grants;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> deny_grants;
  std::map<std::uint64_t, ScopeRules> scopes_by_id;
  std::map<std::string, ScopeRules, std::less<>> scopes_by_plugin;
  bool gate_app_commands = false;

  // The grants that admit a built-in operation from this origin, or the refusal text
  // "Command <name> not allowed by ACL". Names without the "plugin:" prefix are not decided here.
  std::expected<std::vector<const CommandGrant*>, std::string> authorize(
      std::string_view name, const InvocationOrigin& origin) const;

  // The plugin's scope entries (nothing when the plugin has none).
  const ScopeRules* plugin_scope(std::string_view plugin) const;
};

// "Command <name> not allowed by ACL"
std::string not_allowed_by_acl(std::string_view name);

// The opener's URL rule: allowed when no deny entry matches and an allow entry's "url" pattern
// matches the whole URL ("*" is any run of characters); an entry names no program, so a call that
// names one is refused. The error is "Not allowed to open url <url>".
std::expected<void, std::string> check_opener_url(const AccessTable& table, std::string_view url,
                                                  const std::optional<std::string>& with_program);

std::shared_ptr<const AccessTable> build_access_table();

}  // namespace velmora
