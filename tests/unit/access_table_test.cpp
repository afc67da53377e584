// The main window's capability: which built-in operations it may call, and the opener's URL scope.
#include <gtest/gtest.h>

#include "shell/core/access_table.hpp"

namespace velmora {
namespace {

// In order: whether the page is local, its URL, the window's label and the web view's label. The
// refusals at the end of the second test vary these values.
const InvocationOrigin kMainPage{true, "app://localhost/", "main", "main"};

// The two counts differ because is_maximized and is_minimized hold two grants apiece: 98 names
// with one grant and 2 names with two make 102. A new built-in permission has to be reflected in
// both totals and in the per-plugin map below.
TEST(AccessTable, CompilesOneHundredNamesWithOneHundredAndTwoGrants) {
  auto table = build_access_table();
  std::size_t grants = 0;
  for (const auto& [name, list] : table->allow_grants) {
    EXPECT_TRUE(name.starts_with("plugin:")) << name;
    grants += list.size();
    for (const auto& g : list) {
      EXPECT_TRUE(g.local_origin);
      EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webview_patterns.empty());
      EXPECT_FALSE(g.scope_id);
    }
  }
  EXPECT_EQ(table->allow_grants.size(), 100u);
  EXPECT_EQ(grants, 102u);
  EXPECT_EQ(table->allow_grants.at("plugin:window|is_maximized").size(), 2u);
  EXPECT_EQ(table->allow_grants.at("plugin:window|is_minimized").size(), 2u);
  EXPECT_TRUE(table->deny_grants.empty());
  EXPECT_TRUE(table->scopes_by_id.empty());
  EXPECT_FALSE(table->gate_app_commands);

  std::map<std::string, int> per_plugin;
  // The prefix "plugin:" is 7 characters long. In "plugin:window|close" the bar is at index 13, so
  // 13 - 7 = 6 characters from index 7 give "window".
  for (const auto& [name, list] : table->allow_grants)
    ++per_plugin[name.substr(7, name.find('|') - 7)];
  // These counts add up to the 100 names checked above.
  const std::map<std::string, int> expected = {
      {"app", 7},  {"dialog", 5},    {"event", 4}, {"image", 5},   {"menu", 22},  {"opener", 2},
      {"path", 8}, {"resources", 1}, {"tray", 11}, {"webview", 4}, {"window", 31}};
  EXPECT_EQ(per_plugin, expected);

  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(table->plugin_scope("opener"), nullptr);
  const auto& allow = table->plugin_scope("opener")->allow;
  ASSERT_EQ(allow.size(), 4u);
  EXPECT_EQ(allow[0], Json({{"url", "mailto:*"}}));
  EXPECT_EQ(allow[3], Json({{"url", "https://*"}}));
}

TEST(AccessTable, DecidesByNameOriginAndWindow) {
  auto table = build_access_table();
  // One or more names from several plugins, to show that a grant is found by the full name
  // including its plugin part.
  const char* allowed[] = {"plugin:window|start_dragging",
                           "plugin:window|minimize",
                           "plugin:window|close",
                           "plugin:window|is_maximized",
                           "plugin:window|maximize",
                           "plugin:window|unmaximize",
                           "plugin:opener|reveal_item_in_dir",
                           "plugin:dialog|open",
                           "plugin:app|version",
                           "plugin:event|listen",
                           "plugin:path|resolve_directory",
                           "plugin:webview|webview_size",
                           "plugin:menu|set_as_help_menu_for_nsapp"};
  for (const char* name : allowed) {
    auto decision = table->authorize(name, kMainPage);
    ASSERT_TRUE(decision) << name;
    // The decision carries the grants that matched, so the name granted twice yields two.
    EXPECT_EQ(decision->size(), std::string_view(name) == "plugin:window|is_maximized" ? 2u : 1u);
  }
  // Besides operations that were not granted, the list holds near misses of a granted name: a
  // capital letter, a trailing space and a missing operation part. They pin the comparison to the
  // exact text.
  const char* refused[] = {"plugin:window|toggle_maximize",
                           "plugin:window|set_fullscreen",
                           "plugin:window|set_focus",
                           "plugin:window|show",
                           "plugin:window|hide",
                           "plugin:webview|webview_close",
                           "plugin:app|app_hide",
                           "plugin:app|default_window_icon",
                           "plugin:opener|open_path",
                           "plugin:fs|read_file",
                           "plugin:window|Minimize",
                           "plugin:window|minimize ",
                           "plugin:window"};
  for (const char* name : refused) {
    auto decision = table->authorize(name, kMainPage);
    ASSERT_FALSE(decision) << name;
    EXPECT_EQ(decision.error(), std::string("Command ") + name + " not allowed by ACL");
  }
  // Another window, a web view label alone, or a remote page gets nothing at all.
  EXPECT_FALSE(
      table->authorize("plugin:window|minimize", {true, "app://localhost/", "other", "main"}));
  // The label "mainx" begins with the granted "main", so this call would pass if patterns were
  // matched as prefixes.
  EXPECT_FALSE(
      table->authorize("plugin:window|minimize", {true, "app://localhost/", "mainx", "mainx"}));
  // The labels are those of the main window; what differs is that the page is remote.
  EXPECT_FALSE(
      table->authorize("plugin:app|name", {false, "https://example.com/", "main", "main"}));
}

TEST(AccessTable, OpenerUrlScope) {
  auto table = build_access_table();
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a?b=c", true},
      {"http://localhost:1420/", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"app://localhost/index.html", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"https:", false},
  };
  for (const auto& c : cases) {
    auto result = check_opener_url(*table, c.url, std::nullopt);
    EXPECT_EQ(result.has_value(), c.allowed) << c.url;
    // The error may be read only when there is no value, hence the condition.
    if (!c.allowed) {
      EXPECT_EQ(result.error(), std::string("Not allowed to open url ") + c.url);
    }
  }
  // No scope entry names a program, so a call naming one is refused even for an https URL.
  auto with = check_opener_url(*table, "https://example.com", std::string("firefox"));
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error(), "Not allowed to open url https://example.com");
}

}  // namespace
}  // namespace velmora
