#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "commands/external_agent/protocol/manifest.hpp"
#include "commands/external_agent/session/capability.hpp"
#include "util/regex.hpp"

namespace velmora::agent {
namespace {

ExternalAgentToolDefinition tool(std::string name, std::string description = "d",
                                 Json schema = Json::object()) {
  return ExternalAgentToolDefinition{std::move(name), std::move(description), std::move(schema),
                                     false};
}

TEST(ToolManifest, RulesTable) {
  struct Case {
    std::vector<ExternalAgentToolDefinition> tools;
    std::string error;  // empty: passes
  };
  std::vector<ExternalAgentToolDefinition> many;
  for (int i = 0; i < 64; ++i) many.push_back(tool("t" + std::to_string(i)));
  auto too_many = many;
  too_many.push_back(tool("t64"));
  // The refusal of a name shows it as a JSON string, everything outside printable ASCII escaped.
  auto name_rule = [](std::string_view shown) {
    return "External Agent tool names must use 1-64 ASCII letters, digits, dots, dashes, or "
           "underscores. Refused tool name: " +
           std::string(shown) + ".";
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {many, ""},
      {too_many, "External Agent tool manifest exceeds 64 tools."},
      {{tool(std::string(64, 'a'))}, ""},
      {{tool(std::string(65, 'a'))}, name_rule('"' + std::string(65, 'a') + '"')},
      {{tool("")}, name_rule(R"("")")},
      {{tool("   ")}, name_rule(R"("   ")")},
      {{tool("run shell")}, name_rule(R"("run shell")")},
      // A name is checked as given: white space around it is a character like any other.
      {{tool("canvas.update  ")}, name_rule(R"("canvas.update  ")")},
      {{tool(" canvas.read ")}, name_rule(R"(" canvas.read ")")},
      {{tool("canvas.read\t")}, name_rule(R"("canvas.read\t")")},
      {{tool("canvas.read\u00a0")}, name_rule(R"("canvas.read\u00a0")")},
      {{tool("\u3000canvas.read")}, name_rule(R"("\u3000canvas.read")")},
      {{tool(std::string("nul\0x", 5))}, name_rule(R"("nul\u0000x")")},
      {{tool("say \"hi\"\x01\x7f")}, name_rule(R"("say \"hi\"\u0001\u007f")")},
      {{tool("canvas.read"), tool("画布")}, name_rule(R"("\u753b\u5e03")")},
      {{tool("Bash_tool")}, "Tool 'Bash_tool' is outside the Canvas-only security manifest."},
      {{tool("fetchNodes")}, "Tool 'fetchNodes' is outside the Canvas-only security manifest."},
      {{tool("file-read")}, ""},
      {{tool("a"), tool("A")}, "Duplicate external Agent tool name 'A'."},
      {{tool("Canvas.Update"), tool("canvas.update")},
       "Duplicate external Agent tool name 'canvas.update'."},
      // Names that Claude Code lists as one are not the same name here.
      {{tool("a.b"), tool("a_b")}, ""},
      {{tool("x", " " + std::string(4094, 'd') + " ")}, ""},
      {{tool("x", std::string(4097, 'd'))}, "Tool 'x' has an invalid description."},
      {{tool("x", "  ")}, "Tool 'x' has an invalid description."},
      {{tool("x", "d", nullptr)}, ""},
      {{tool("x", "d", Json(std::string(65534, 's')))}, ""},
      {{tool("x", "d", Json(std::string(65535, 's')))}, "Tool 'x' input schema exceeds 64 KiB."},
  };
  for (const auto& c : cases) {
    auto checked = validate_tool_manifest(c.tools);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(checked->size(), c.tools.size());
    } else {
      ASSERT_FALSE(checked) << c.error;
      EXPECT_EQ(checked.error().message, c.error);
      EXPECT_FALSE(checked.error().retryable);
    }
  }
  // Descriptions keep their blanks in the manifest.
  EXPECT_EQ(validate_tool_manifest({tool("x", " d ")})->at(0).description, " d ");
  auto approved = require_tool_approval({tool("a"), tool("b")});
  EXPECT_TRUE(approved[0].requires_approval && approved[1].requires_approval);
}

// Claude Code lists a tool under the name with every character other than a letter, digit, "_"
// or "-" made "_", and keeps one tool per listed name.
TEST(ToolManifest, ClaudeListingRefusesNamesItListsAsOne) {
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"canvas.read", "canvas-read", "Canvas_Read", "canvas.reader"}, ""},
      {{"a.b", "a_b"},
       "Tools 'a.b' and 'a_b' are both listed by Claude Code as 'mcp__velmora__a_b'; rename one "
       "of them."},
      // The pair is named as the page named it, the earlier tool first, past a tool between.
      {{"node_list.v2", "canvas.read", "node.list_v2"},
       "Tools 'node_list.v2' and 'node.list_v2' are both listed by Claude Code as "
       "'mcp__velmora__node_list_v2'; rename one of them."},
      {{"x.y.z", "x_y.z", "x.y_z"},
       "Tools 'x.y.z' and 'x_y.z' are both listed by Claude Code as 'mcp__velmora__x_y_z'; rename "
       "one of them."},
  };
  for (const auto& c : cases) {
    std::vector<ExternalAgentToolDefinition> tools;
    for (const auto& name : c.names) tools.push_back(tool(name));
    ASSERT_TRUE(validate_tool_manifest(tools)) << c.names.size();
    auto listed = validate_claude_tool_listing(tools);
    if (c.error.empty()) {
      EXPECT_TRUE(listed) << listed.error().message;
    } else {
      ASSERT_FALSE(listed) << c.error;
      EXPECT_EQ(listed.error().code, AgentErrorCode::InvalidRequest);
      EXPECT_EQ(listed.error().message, c.error);
      EXPECT_FALSE(listed.error().retryable);
    }
  }
}

TEST(CanvasToolResult, Envelopes) {
  ExternalAgentToolResolution approved{"approved", Json{{"x", 1}}, "ignored", "ignored", 7, "r"};
  EXPECT_EQ(dump_json(canvas_tool_result(approved)),
            R"({"content":[{"text":"{\"x\":1}","type":"text"}],"isError":false,)"
            R"("structuredContent":{"ok":true,"receiptId":"r","result":{"x":1},"revision":7}})");
  ExternalAgentToolResolution bare{"approved"};
  EXPECT_EQ(canvas_tool_result(bare)["content"][0]["text"], "null");

  ExternalAgentToolResolution failed{"error"};
  Json error = canvas_tool_result(failed);
  EXPECT_EQ(dump_json(error["structuredContent"]),
            R"({"error":{"code":"canvas_tool_failed","message":"The Canvas operation failed."},)"
            R"("ok":false,"receiptId":null,"revision":null})");
  EXPECT_EQ(error["content"][0]["text"], dump_json(error["structuredContent"]));
  EXPECT_EQ(error["isError"], true);
  ExternalAgentToolResolution denied{"denied", std::nullopt, "mine"};
  EXPECT_EQ(canvas_tool_result(denied)["structuredContent"]["error"],
            (Json{{"code", "mine"}, {"message", "The application denied this Canvas operation."}}));
}

TEST(CanvasToolResult, NormalizedResolution) {
  ExternalAgentToolResolution r{"denied",
                                std::nullopt,
                                std::string(129, 'c'),
                                "see data:image/png;base64,AAAAAAAAAAAAAAAAAAAA",
                                std::nullopt,
                                std::string(300, 'r')};
  auto n = normalize_tool_resolution(r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n->error_code, std::string(128, 'c') + "...[truncated]");
  EXPECT_EQ(*n->message, "see [media omitted]");
  EXPECT_EQ(n->receipt_id->size(), 256u + 14u);
  // The result's compact text may be 262,144 bytes, not one more.
  ExternalAgentToolResolution fits{"approved", Json(std::string(262142, 'x'))};
  EXPECT_TRUE(normalize_tool_resolution(fits));
  ExternalAgentToolResolution over{"approved", Json(std::string(262143, 'x'))};
  EXPECT_EQ(normalize_tool_resolution(over).error().message, "Tool result exceeds 256 KiB.");
}

TEST(SessionRecord, TokensAndExpiry) {
  regex::Pattern hex64(R"(^[0-9a-f]{64}$)");
  std::set<std::string> tokens;
  for (int i = 0; i < 1000; ++i) {
    auto token = new_capability_token();
    EXPECT_TRUE(hex64.match_whole(token)) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 1000u);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(session_expiry(1000), 1000 + 43'200'000u);
  EXPECT_EQ(session_expiry(max - 43'200'000), max);
  EXPECT_EQ(session_expiry(max - 5), max);
}

}  // namespace
}  // namespace velmora::agent
