// Process entry and start-up: the bridge switch, the configuration thread and the exit codes.
#include <gtest/gtest.h>

#include <pthread.h>

#include <filesystem>
#include <stdexcept>

#include "app/compiled_config.hpp"
#include "app/entry.hpp"
#include "commands/external_agent/broker/mcp_bridge.hpp"
#include "shell/core/asset_table.hpp"
#include "shell/headless/backend.hpp"
#include "support/child_process.hpp"
#include "support/harness.hpp"

namespace velmora {
namespace {

// The switch counts only as the second element, right after the program name, and must match byte
// for byte: another case, a trailing space or a missing last letter selects normal start-up.
// Arguments after it don't matter.
TEST(Entry, OnlyAnExactFirstArgumentSelectsTheBridge) {
  struct Case {
    std::vector<std::string_view> args;
    bool bridge;
  };
  const Case cases[] = {
      {{"quillmoor", "--external-agent-mcp"}, true},
      {{"quillmoor", "--external-agent-mcp", "/tmp/d.json"}, true},
      {{"quillmoor"}, false},
      {{"quillmoor", "x", "--external-agent-mcp"}, false},
      {{"quillmoor", "--External-Agent-MCP"}, false},
      {{"quillmoor", "--external-agent-mcp "}, false},
      {{"quillmoor", "--external-agent-mc"}, false},
  };
  // The failure message shows only the argument count, which several cases share, so a failing
  // case has to be found from the count and the expected value together.
  for (const auto& c : cases)
    EXPECT_EQ(is_external_agent_mcp_invocation(c.args), c.bridge) << c.args.size();
}

// Lines of standard error that are not log records.
std::vector<std::string> report_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A record is recognised by the shape of its leading timestamp: a four-digit year puts '-' at
    // index 4 and the date ends before a 'T' at index 10. The length test comes first, so both
    // indexes are in range for short lines.
    bool log_record = line.size() > 20 && line[4] == '-' && line[10] == 'T';
    if (!line.empty() && !log_record) lines.push_back(line);
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0 and the scan
    // would start over for ever.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(Entry, BridgeFailureIsOneLineAndExitCodeOne) {
  test::TempDir home;
  // HOME and TMPDIR both point into the empty test folder, so a folder or file the child creates
  // under either one shows up in the last check.
  auto result = test::run_in_child(
      [] {
        std::vector<std::string_view> args{"quillmoor", "--external-agent-mcp"};
        return dispatch_process_mode(args);
      },
      {{"HOME", home.path().string()},
       {"XDG_STATE_HOME", ""},
       {"XDG_DATA_HOME", ""},
       {"TMPDIR", home.path().string()}});
  EXPECT_EQ(result.exit_code, 1);
  // Newlines are counted in the raw output, not through report_lines, so even a log record beside
  // the failure message fails the test.
  ASSERT_EQ(std::count(result.standard_error.begin(), result.standard_error.end(), '\n'), 1)
      << result.standard_error;
  EXPECT_TRUE(result.standard_error.starts_with("external Agent MCP bridge failed: "))
      << result.standard_error;
  EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "bridge mode must create no folder";
}

TEST(Entry, AFailingConfigurationBuilderEndsWith101) {
  test::TempDir home;
  auto result = test::run_in_child(
      [] {
        // Registration happens inside the child, before run, and so leaves the test process itself
        // unchanged.
        register_headless_backend();
        return run([]() -> std::shared_ptr<const ShellContext> {
          throw std::runtime_error("broken constant");
        });
      },
      {{"HOME", home.path().string()},
       {"TMPDIR", home.path().string()},
       {"VELMORA_SHELL", "headless"}});
  EXPECT_EQ(result.exit_code, 101);
  auto lines = report_lines(result.standard_error);
  // Log records may surround the report, so they are filtered out first; the assertion also guards
  // the lines[0] access below.
  ASSERT_EQ(lines.size(), 1u) << result.standard_error;
  EXPECT_NE(lines[0].find("broken constant"), std::string::npos);
}

TEST(Entry, TheConfigurationThreadHasEightMiBOfStack) {
  std::size_t stack = 0;
  // The builder measures the stack of the thread that runs it, then returns a real context so that
  // the call succeeds.
  auto context = build_context_on_config_thread([&]() -> std::shared_ptr<const ShellContext> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return build_app_context(packaged_asset_table());
  });
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(stack, kConfigThreadStackBytes);
  // Pins the constant itself, 8 * 1024 * 1024, since the comparison above would still pass if the
  // constant changed.
  EXPECT_EQ(kConfigThreadStackBytes, 8388608u);
}

TEST(Configuration, IdentityWindowAndScope) {
  auto context = build_app_context(packaged_asset_table());
  const AppConfig& c = context->config;
  EXPECT_EQ(c.product_name, "Quillmoor");
  EXPECT_EQ(c.identifier, "com.brannock.quillmoor-canvas");
  EXPECT_EQ(c.version, "0.1.36");
  EXPECT_EQ(context->package_info.version.patch, 36u);
  EXPECT_EQ(context->package_info.crate_name, "velmora");
  EXPECT_EQ(context->package_info.description.size(), 105u);
  ASSERT_EQ(c.windows.size(), 1u);
  // Window labels are looked up case-sensitively, and an unknown label gives a null pointer.
  EXPECT_EQ(context->find_window("Main"), nullptr);
  const WindowConfig* w = context->find_window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Quillmoor / quillmoor");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->width, 1280);
  EXPECT_EQ(w->height, 800);
  EXPECT_EQ(w->min_width, 960);
  EXPECT_EQ(w->min_height, 600);
  EXPECT_FALSE(w->max_width);
  EXPECT_FALSE(w->visible);
  EXPECT_FALSE(w->decorations);
  EXPECT_FALSE(w->create_at_start);
  EXPECT_TRUE(w->center && w->resizable && w->shadow);
  EXPECT_FALSE(w->drag_drop_enabled || w->zoom_hotkeys_enabled || w->use_https_scheme ||
               w->incognito);
  EXPECT_EQ(c.security.asset_scope,
            (std::vector<std::string>{"$APPDATA/**", "$APPLOCALDATA/**", "$TEMP/**"}));
  EXPECT_FALSE(c.security.csp);
  // At four bytes a pixel, 1024 bytes means 256 pixels, as in a 16 by 16 icon.
  EXPECT_EQ(context->default_window_icon.width * context->default_window_icon.height * 4, 1024u);
}

TEST(Configuration, SemanticVersions) {
  EXPECT_TRUE(parse_semantic_version("0.1.36"));
  // The pre-release part runs from '-' to '+' and the build part follows '+'; neither keeps its
  // separator.
  auto v = parse_semantic_version("1.2.3-beta.1+build5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre_release, "beta.1");
  EXPECT_EQ(v->build, "build5");
  // Exactly three numeric parts are required, without leading zeros, and a '-' or '+' with nothing
  // after it is refused.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1..3", "a.b.c", "1.2.3-", "1.2.3+"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

}  // namespace
}  // namespace velmora
