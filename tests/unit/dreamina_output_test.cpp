// The readers of the Dreamina tool's output, the judging of a finished run and the result record.
#include <gtest/gtest.h>

#include "commands/dreamina/login_commands.hpp"

#include "commands/dreamina/cli_locate.hpp"
#include "commands/dreamina/cli_output.hpp"
#include "commands/dreamina/command_result.hpp"
#include "commands/dreamina/task_commands.hpp"

namespace velmora::dreamina {
namespace {

// Output is read line by line, and lines that are not JSON are skipped, so log lines may surround
// the values. Blanks and a carriage return around a value do no harm, and bare numbers and strings
// count as values too.
TEST(DreaminaParse, JsonValuesFromText) {
  struct Case {
    const char* text;
    std::vector<Json> expected;
  } cases[] = {
      {"  {\"a\":1}\n", {Json{{"a", 1}}}},
      {"log line\n  7  \n{\"b\":true}\r\n\"s\"\nnot json {", {7, Json{{"b", true}}, "s"}},
      // No line reads as JSON: the span from the first "{" to the last "}".
      {"[INFO] go\n{\n  \"a\": {\"b\": 2}\n}\ntrailer", {Json{{"a", Json{{"b", 2}}}}}},
      {"} text {", {}},
      {"", {}},
  };
  // In "} text {" the last "}" stands before the first "{", so there is no span to try and the
  // result is empty, not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_cli_json_values(c.text), c.expected);
  }
}

TEST(DreaminaParse, KeyOrderAndNesting) {
  // Direct members win over nested ones; members are visited in byte order of their keys.
  auto value = Json::parse(R"({"z":{"submit_id":"deep"},"Submit_ID":"top"})");
  // The name matches in any letter case: "Submit_ID" is found by "submit_id".
  EXPECT_EQ(*find_json_key(value, {"submit_id"}), "top");
  value = Json::parse(R"({"message":"m","error":"e"})");
  EXPECT_EQ(*find_json_key(value, {"fail_reason", "error", "message"}), "e");
  value = Json::parse(R"([1,{"b":{"submitId":5}}])");
  // Arrays are searched through as well, and the value comes back with its JSON type, here the
  // number 5. Turning it into text or an integer is left to the converters tested below.
  EXPECT_EQ(*find_json_key(value, {"submit_id", "submitId"}), 5);
  // Only the names of members are matched. A bare string that equals the key is no hit, and a miss
  // is a null pointer, so callers have to test it before they read through it.
  EXPECT_EQ(find_json_key(Json("submit_id"), {"submit_id"}), nullptr);
  // A key that occurs twice keeps its later value.
  EXPECT_EQ(*find_json_key(Json::parse(R"({"k":1,"k":2})"), {"k"}), 2);
}

TEST(DreaminaParse, ScalarConversions) {
  // Integers and texts of digits with at most one sign convert, with blanks around the text
  // ignored. Fractional numbers are refused even when whole, such as 42.0. The upper bound is
  // exact: 9223372036854775807 fits, and one more gives no value, both as text and as an unsigned
  // number, instead of wrapping to a negative one.
  struct IntCase {
    Json value;
    std::optional<std::int64_t> expected;
  } ints[] = {
      {42, 42},
      {-7, -7},
      {" +42 ", 42},
      {"-42", -42},
      {42.0, std::nullopt},
      {"4 2", std::nullopt},
      {"+-1", std::nullopt},
      {"+", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {std::uint64_t{9223372036854775808ull}, std::nullopt},
      {true, std::nullopt},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_value_to_int(c.value), c.expected);
  }
  // Numbers keep their JSON spelling, so 42.0 becomes "42.0" and not "42". Texts are trimmed, and
  // one that is blank afterwards counts as no value, like null, objects and booleans.
  struct TextCase {
    Json value;
    std::optional<std::string> expected;
  } texts[] = {
      {123, "123"}, {2.5, "2.5"},  {42.0, "42.0"},       {" a b ", "a b"},
      {"  ", {}},   {nullptr, {}}, {Json::object(), {}}, {false, {}},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_value_to_text(c.value), c.expected);
  }
}

TEST(DreaminaParse, LineScanners) {
  // The key is found in any letter case and on any line. The value is a run of letters, digits,
  // "-", "." and "_", so it stops at the blank before "rest".
  EXPECT_EQ(scan_cli_text_field("no key here\nSUBMIT_ID: abc-1.2_x rest", "submit_id"),
            "abc-1.2_x");
  // A line whose value run is empty is passed over.
  EXPECT_EQ(scan_cli_text_field("submit_id: !!\nsubmit_id=ok", "submit_id"), "ok");
  // The key also matches inside a longer word, and the separator is optional: what follows
  // "submit_id" here is "_x", which is taken as the value.
  EXPECT_EQ(scan_cli_text_field("my_submit_id_x", "submit_id"), "_x");
  EXPECT_EQ(scan_cli_text_field("", "submit_id"), std::nullopt);
  // This scanner takes the rest of the line instead of a run of plain characters, so blanks and
  // the signs of a web address survive. An empty quoted value is passed over in favour of a later
  // line.
  EXPECT_EQ(scan_cli_text_url("fail_reason: 'two words'", "fail_reason"), "two words");
  // Quotes go before the blanks, so a closing quote followed by blanks stays.
  EXPECT_EQ(scan_cli_text_url("fail_reason=\"x\"  ", "fail_reason"), "x\"");
  EXPECT_EQ(scan_cli_text_url("fail_reason: ''\nfail_reason: https://a/b?c=d", "fail_reason"),
            "https://a/b?c=d");
}

TEST(DreaminaJudge, ModesAndErrorTexts) {
  using M = DreaminaCheckMode;
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8. Error texts are cut at 400 characters,
  // not bytes: a cut at byte 400 would fall inside the 134th character, since 133 of them fill 399
  // bytes.
  for (int i = 0; i < 1000; ++i) cjk += "图";
  std::string cjk400;
  for (int i = 0; i < 400; ++i) cjk400 += "图";
  // Submit needs an accepted status, Query fails on the status "fail" but accepts a missing one,
  // and Plain looks at the exit code alone. A nonzero exit code fails the run in the modes tried
  // with one. The error is then stderr as printed, or stdout if stderr is blank. A submission
  // refused at exit code 0 without a reason gets the fixed text instead, even when stderr holds
  // "noise".
  struct Case {
    const char* name;
    std::string out, err;
    int rc;
    M mode;
    bool ok;
    std::optional<std::string> error;
  } cases[] = {
      {"submit accepted",
       R"({"submit_id":"a","gen_status":"QUERYING"})",
       "",
       0,
       M::Submit,
       true,
       {}},
      {"submit success", R"({"submit_id":"a","gen_status":"success"})", "", 0, M::Submit, true, {}},
      {"submit fail without reason", R"({"submit_id":"a","gen_status":"fail"})", "", 0, M::Submit,
       false, std::string(kSubmitNotAccepted)},
      {"submit without status", R"({"submit_id":"a"})", "noise", 0, M::Submit, false,
       std::string(kSubmitNotAccepted)},
      {"submit fail with reason", R"({"submit_id":"a","gen_status":"fail","fail_reason":"bad"})",
       "", 0, M::Submit, false, "bad"},
      {"exit code wins over fields", R"({"submit_id":"a","gen_status":"success"})", "boom\n", 1,
       M::Submit, false, "boom\n"},
      {"blank stderr gives stdout", cjk, "  \n", 2, M::Submit, false, cjk400},
      {"query without status", "done", "", 0, M::Query, true, {}},
      {"query fail", "{\"gen_status\":\"fail\"}", "", 0, M::Query, false,
       "{\"gen_status\":\"fail\"}"},
      {"plain ignores status", R"({"gen_status":"fail"})", "", 0, M::Plain, true, {}},
      {"plain exit 1 one word", "word", "", 1, M::Plain, false, "word"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = judge_dreamina_run(c.out, c.err, c.rc, c.mode);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.exit_code, c.rc);
    EXPECT_EQ(r.stdout_text, c.out);  // never shortened
    EXPECT_EQ(r.stderr_text, c.err);
  }
}

TEST(DreaminaResult, EveryMemberInOrder) {
  auto r = judge_dreamina_run(R"({"submit_id":"a","gen_status":"querying"})", "", 0,
                              DreaminaCheckMode::Submit);
  // The record is compared as text because the order of members is part of what is checked, which
  // a comparison of JSON values would not show. Absent values appear as null and are not left out.
  EXPECT_EQ(dump_json(r.to_json()),
            R"({"ok":true,"submitId":"a","genStatus":"querying","failReason":null,)"
            R"("complianceRequired":false,"exitCode":0,)"
            R"("stdout":"{\"submit_id\":\"a\",\"gen_status\":\"querying\"}","stderr":"",)"
            R"("error":null})");
  // A null exitCode tells a run that never took place from one that ended with 0.
  EXPECT_EQ(dump_json(failed_before_run("m").to_json()),
            R"({"ok":false,"submitId":null,"genStatus":null,"failReason":null,)"
            R"("complianceRequired":false,"exitCode":null,"stdout":"","stderr":"","error":"m"})");
}

// The first flag stands for a network failure, the second for a missing login. They are set
// independently, so one text can raise both, and callers have to decide which one counts first.
TEST(DreaminaClassify, NetworkAndLoginPhrases) {
  struct Case {
    const char* text;
    DreaminaErrorKind expected;
  } cases[] = {
      {"dial tcp 1.2.3.4:443: i/o timeout", {true, false}},
      {"请先登录", {false, true}},
      {"Session expired over TLS", {true, true}},
      {"Unexpected EOF from the author", {true, true}},
      {"disk full", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_dreamina_cli_error(c.text), c.expected);
  }
}

// Entries come out sorted by id, whatever order the tool printed. Session 0 is added if the text
// lacks it, and it goes in front after the sorting, which is why it precedes -2. An entry without
// a name gets one made from its id, such as "Session 3".
TEST(DreaminaSessions, ListingFromJsonAndTable) {
  using List = std::vector<std::pair<std::int64_t, std::string>>;
  struct Case {
    const char* name;
    const char* text;
    List expected;
  } cases[] = {
      {"json under an outer key",
       R"({"data":[{"session_id":12,"session_name":"Two words"},{"session_id":3}]})",
       {{0, "Default"}, {3, "Session 3"}, {12, "Two words"}}},
      {"table with a header",
       "ID NAME DEFAULT CREATED\n0 Default Yes 2025-01-01 00:00:00\n"
       "12   Storyboard one  No  2025-02-03 10:11:12\nnote: 4 sessions\n",
       {{0, "Default"}, {12, "Storyboard one"}}},
      {"json name wins over the table",
       "{\"id\":\" 7 \",\"title\":\"J\"}\n7 T No 2025-01-01 00:00\n-2 Neg No 2025-01-01 00:00",
       {{0, "Default"}, {-2, "Neg"}, {7, "J"}}},  // the default goes in front
      {"a fractional id searches the members",
       R"({"id":7.5,"x":{"sessionId":4,"name":"N"}})",
       {{0, "Default"}, {4, "N"}}},
      {"unreadable", "nothing", {{0, "Default"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List got;
    for (const auto& s : parse_dreamina_session_list(c.text)) got.emplace_back(s.id, s.name);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(DreaminaLogin, VersionAccountAndDeviceFlowReaders) {
  // The two JSON values are not merged: the commit in the second one is not picked up once the
  // first has supplied the version.
  EXPECT_EQ(
      parse_dreamina_version("{\"version\":\"1.2\",\"build_time\":\"t\"}\n{\"commit\":\"c\"}"),
      (DreaminaVersionInfo{"1.2", std::nullopt, "t"}));
  // Version text that is not JSON gives an info with every member empty, which is still a
  // different answer from having no info at all.
  EXPECT_EQ(parse_dreamina_version("dreamina 1.2.3"), DreaminaVersionInfo{});

  // Each member is converted on its own, so a credit of 12.5 is dropped while the level beside it
  // is kept. With both "total_credit" and "credits" present, the second wins because its key sorts
  // first. Plain text such as "credits: 5" is not scanned.
  struct Case {
    const char* name;
    const char* text;
    DreaminaAccountInfo expected;
  } cases[] = {
      {"nested, credit as a string, id as a number",
       R"({"code":0,"data":{"total_credit":"120","user_id":42}})",
       {120, "42", std::nullopt, std::nullopt}},
      {"a fractional credit",
       R"({"total_credit":12.5,"vipLevel":"gold"})",
       {std::nullopt, std::nullopt, std::nullopt, "gold"}},
      {"members visited in key order", R"({"total_credit":1,"credits":2})", {2, {}, {}, {}}},
      {"no JSON at all", "credits: 5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_dreamina_credits(c.text), c.expected);
  }

  // The codes fall back to line scans when the JSON value lacks them; expiry and interval never do.
  EXPECT_EQ(parse_dreamina_oauth_start("{\"interval\":5}\nuser_code: AB-12 now\nexpires_in: 600"),
            (DreaminaOAuthStartFields{std::nullopt, "AB-12", std::nullopt, std::nullopt, 5}));
  EXPECT_EQ(redact_text("xabcabcx abc", "abc"), "x[redacted][redacted]x [redacted]");
  // The search goes on behind each replaced piece and does not overlap: the first two letters are
  // replaced, and the single "a" left over no longer matches.
  EXPECT_EQ(redact_text("aaa", "aa"), "[redacted]a");
}

}  // namespace
}  // namespace velmora::dreamina
