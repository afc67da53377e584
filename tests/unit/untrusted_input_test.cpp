// Limits on texts that come from outside the process: the one JSON parse entry (depth, duplicate
// member names, error texts), outside texts in log lines, and the access token of the headless
// shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/logging/record_format.hpp"
#include "commands/diagnostic_log/reader.hpp"
#include "shell/core/asset_protocol.hpp"
#include "shell/headless/access_token.hpp"
#include "support/harness.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

std::string nested_arrays(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

TEST(JsonParseEntry, DepthLimitAndItsOnePastCase) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested_arrays(kMaxJsonDepth), true},
      {nested_arrays(kMaxJsonDepth + 1), false},
      {nested_objects(kMaxJsonDepth), true},
      {nested_objects(kMaxJsonDepth + 1), false},
      {"[" + nested_objects(kMaxJsonDepth - 1) + "]", true},
      {"{\"x\":" + nested_arrays(kMaxJsonDepth) + "}", false},
      // The crashing shapes: a deep member followed by another member, and a deep text alone.
      {"{\"a\":" + std::string(60'000, '[') + ",\"b\":1}", false},
      {std::string(100'000, '['), false},
      {nested_arrays(100'000), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted)
        << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
    EXPECT_EQ(parse_json(c.text).has_value(), c.accepted);
    if (!c.accepted && c.text.size() > 1000) {
      EXPECT_EQ(parsed.error().fault, JsonParseFault::TooDeep);
      EXPECT_EQ(parsed.error().message, "nesting deeper than 128 levels");
    }
  }
  // A service reply is read through the same entry.
  http::Response reply;
  reply.status = 200;
  reply.body = nested_arrays(200);
  EXPECT_EQ(http::decode_json(reply).error(),
            "error decoding response body: nesting deeper than 128 levels");
}

TEST(JsonParseEntry, SyntaxErrorsAndDuplicateMembers) {
  auto bad = parse_json_text("{\"a\":1,}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().fault, JsonParseFault::Syntax);
  EXPECT_FALSE(bad.error().message.starts_with("[json.exception")) << bad.error().message;
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;
  EXPECT_FALSE(parse_json_text("1 2"));
  EXPECT_FALSE(parse_json_text(""));

  // The reader's message quotes the bytes last read; it stays UTF-8 whatever they were.
  auto invalid = parse_json_text(
      "\"bad\xFF\xFE"
      "end\"");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(utf8::is_valid(invalid.error().message)) << invalid.error().message;

  // By default the later of two equal member names wins, and the object keeps a second entry of
  // that name for the readers that refuse repeated names; asked for, the text is refused.
  auto repeated = parse_json_text(R"({"limit":1,"x":{"k":0,"k":[3]},"limit":2})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->at("limit"), 2);
  EXPECT_EQ(repeated->at("x").at("k"), Json::array({3}));
  EXPECT_EQ(dump_json(*repeated), R"({"limit":2,"x":{"k":[3],"k":[3]},"limit":2})");
  EXPECT_EQ(diagnostic_log::DiagnosticLogQueryDto::read(*repeated).error(),
            "duplicate field `limit`");
  EXPECT_EQ(diagnostic_log::DiagnosticLogQueryDto::read(*parse_json(R"({"limit":1})"))->limit, 1u);
  const JsonParseOptions strict{.reject_duplicate_keys = true};
  auto twice = parse_json_text(R"({"query":{"limit":1,"limit":2}})", strict);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().fault, JsonParseFault::DuplicateKey);
  EXPECT_EQ(twice.error().message, "duplicate field `limit`");
  auto app = test::TestApp::create();
  auto reply = app->call("read_diagnostic_logs", *parse_json(R"({"query":{"limit":1,"limit":2}})"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value,
            "invalid args `query` for command `read_diagnostic_logs`: duplicate field "
            "`limit`");

  // Equal names in different objects are no duplicates.
  EXPECT_TRUE(parse_json_text(R"({"a":{"limit":1},"b":{"limit":2},"limit":3})", strict));
  EXPECT_TRUE(parse_json_text(R"([{"k":1},{"k":2}])", strict));
}

// The route of a media download names each member once: a repeated one fails argument decoding,
// where the later value would otherwise decide the route.
TEST(JsonParseEntry, RepeatedNetworkRouteMembersFailDecoding) {
  auto app = test::TestApp::create();
  for (const char* command : {"persist_video_source", "prepare_node_image_source_with_headers"}) {
    SCOPED_TRACE(command);
    auto reply = app->call(
        command, *parse_json(R"({"source":"a.png","network":{"route":"direct","route":"bogus"}})"));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, fmt::format("invalid args `network` for command `{}`: duplicate field "
                                       "`route`",
                                       command));
  }
}

// A name given twice inside an object that is later followed by more members of an enclosing
// container: the enclosing storage grows after the repeat was seen, so nothing may point into it.
TEST(JsonParseEntry, RepeatedNamesAtAnyDepthKeepTheLaterValue) {
  struct Case {
    const char* text;
    const char* pointer;  // where the repeated name stands
    const char* later;    // its later value
    const char* dumped;   // the whole value written back
  };
  const Case cases[] = {
      {R"({"o":{"a":1,"a":2},"b":1})", "/o/a", "2", R"({"o":{"a":2,"a":2},"b":1})"},
      {R"({"x":{"a":1,"a":2},"jobId":"j"})", "/x/a", "2", R"({"x":{"a":2,"a":2},"jobId":"j"})"},
      {R"({"b":0,"o":{"a":1,"a":2},"c":1,"d":2,"e":3,"f":4})", "/o/a", "2",
       R"({"b":0,"o":{"a":2,"a":2},"c":1,"d":2,"e":3,"f":4})"},
      {R"({"a":{"b":{"c":{"k":1,"k":{"z":1}},"d":1},"e":1},"f":1})", "/a/b/c/k", R"({"z":1})",
       R"({"a":{"b":{"c":{"k":{"z":1},"k":{"z":1}},"d":1},"e":1},"f":1})"},
      {R"([{"a":1,"a":2},{"a":3},{"b":1,"b":2,"b":3}])", "/2/b", "3",
       R"([{"a":2,"a":2},{"a":3},{"b":3,"b":3,"b":3}])"},
      {R"({"l":[{"n":{"v":1,"v":2},"w":1},{"x":1}],"y":1})", "/l/0/n/v", "2",
       R"({"l":[{"n":{"v":2,"v":2},"w":1},{"x":1}],"y":1})"},
      {R"({"data":{"version":"1","version":"2"},"code":0,"msg":"ok"})", "/data/version", R"("2")",
       R"({"data":{"version":"2","version":"2"},"code":0,"msg":"ok"})"},
      {R"({"o":{"a":1,"a":2},"o":{"a":3},"p":1})", "/o/a", "3",
       R"({"o":{"a":3},"p":1,"o":{"a":3}})"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->at(Json::json_pointer(c.pointer)), *parse_json(c.later)) << c.text;
    EXPECT_EQ(dump_json(*parsed), c.dumped) << c.text;
    auto strict = parse_json_text(c.text, {.reject_duplicate_keys = true});
    ASSERT_FALSE(strict) << c.text;
    EXPECT_EQ(strict.error().fault, JsonParseFault::DuplicateKey);
  }
  // Enough members after the repeat that the enclosing storage surely moves; names repeated
  // after a thousand others are still found.
  std::string wide = R"({"o":{"a":1,"a":2})";
  for (int i = 0; i < 1000; ++i) wide += fmt::format(R"(,"m{}":{{"a":{},"a":{}}})", i, i, i + 1);
  wide += R"(,"m500":{"a":-1},"o":0})";
  auto parsed = parse_json_text(wide);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("o"), 0);
  EXPECT_EQ(parsed->at("m500").at("a"), -1);
  EXPECT_EQ(parsed->at("m999").at("a"), 1000);
  EXPECT_EQ(parsed->size(), 1003u) << "two repeated names, each with one more entry";
  std::string names = "{";
  for (int i = 0; i < 1000; ++i) names += fmt::format(R"("m{}":0,)", i);
  auto strict = parse_json_text(names + R"("m500":1})", {.reject_duplicate_keys = true});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message, "duplicate field `m500`");
  EXPECT_TRUE(parse_json_text(names + R"("m1000":1})", {.reject_duplicate_keys = true}));
}

TEST(JsonParseEntry, ByteArrayMembersAreReadAsBytesAndAnythingElseAsBefore) {
  const JsonParseOptions as_bytes{.byte_array_members = {"bytes"}};
  auto parsed = parse_json_text(R"({"bytes":[0,1,255],"other":[1,2],"o":{"bytes":[3]}})", as_bytes);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->at("bytes").is_binary());
  EXPECT_EQ(record::read_value<std::vector<std::uint8_t>>(parsed->at("bytes")),
            (std::vector<std::uint8_t>{0, 1, 255}));
  EXPECT_TRUE(parsed->at("other").is_array());
  EXPECT_TRUE(parsed->at("o").at("bytes").is_array()) << "only members of the top level";
  EXPECT_TRUE(parse_json_text(R"({"bytes":[]})", as_bytes)->at("bytes").is_binary());
  // An array that is not all bytes, or no array, reads exactly as without the option, and its
  // reader's errors stay the same.
  for (std::string_view text :
       {R"({"bytes":[1,256]})", R"({"bytes":[1,-1]})", R"({"bytes":[1,2.5]})",
        R"({"bytes":[7,"a",8]})", R"({"bytes":[1,[2,300]]})", R"({"bytes":[1,{"a":[1]}]})",
        R"({"bytes":[null]})", R"({"bytes":[true,1]})", R"({"bytes":"AQI="})",
        R"({"bytes":[1],"bytes":[2,3]})", R"([[1,2]])"}) {
    auto plain = parse_json_text(text);
    auto read = parse_json_text(text, as_bytes);
    ASSERT_TRUE(plain && read) << text;
    const Json& member = read->is_object() ? read->at("bytes") : *read;
    const Json& expected = plain->is_object() ? plain->at("bytes") : *plain;
    if (member.is_binary()) {
      EXPECT_EQ(record::read_value<std::vector<std::uint8_t>>(member),
                record::read_value<std::vector<std::uint8_t>>(expected))
          << text;
    } else {
      EXPECT_EQ(dump_json(*read), dump_json(*plain)) << text;
    }
  }
  EXPECT_EQ(record::read_value<std::vector<std::uint8_t>>(
                parse_json_text(R"({"bytes":[1,256]})", as_bytes)->at("bytes"))
                .error(),
            record::read_value<std::vector<std::uint8_t>>(
                parse_json_text(R"({"bytes":[1,256]})")->at("bytes"))
                .error());
  // An array nested in a byte array still counts towards the depth limit.
  JsonParseOptions shallow = as_bytes;
  shallow.max_depth = 2;
  auto deep = parse_json_text(R"({"bytes":[1,[2]]})", shallow);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().fault, JsonParseFault::TooDeep);
}

// Values are counted against a memory budget as they are built: texts whose values cost little
// more than their characters (strings, byte lists) fit a budget of a quarter more than their size
// (what a string or byte list holds beyond its content is cut past that), while texts of
// many small values, a byte list that turns into values late, and a name repeated many times
// before a large value are refused with the budget in the message.
TEST(JsonParseEntry, ValuesPastTheMemoryBudgetAreRefused) {
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string text;
    text.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) text += piece;
    return text;
  };
  const std::string zeros = repeat("0,", 100'000) + "0";
  std::string copies = "{" + repeat(R"("a":1,)", 3000) + R"("a":[)" + repeat("0,", 10'000) + "0]}";
  struct Case {
    std::string text;
    bool fits;  // within a budget of the text's size, a quarter more and 4 KiB
  };
  const Case cases[] = {
      {R"({"bytes":[)" + zeros + "]}", true},
      {R"({"bytes":[)" + zeros + ",256]}", false},
      {"[" + repeat("{},", 100'000) + "{}]", false},
      {"[" + zeros + "]", false},
      {R"([")" + std::string(300'000, 'x') + R"(",")" + std::string(100'000, 'y') + R"("])", true},
      {R"({"k":")" + std::string(100'000, 'z') + R"("})", true},
  };
  for (const auto& c : cases) {
    const std::size_t budget = c.text.size() + c.text.size() / 4 + 4096;
    JsonParseOptions options{.byte_array_members = {"bytes"}, .max_value_bytes = budget};
    auto parsed = parse_json_text(c.text, options);
    ASSERT_EQ(parsed.has_value(), c.fits) << c.text.substr(0, 40);
    if (!c.fits) {
      EXPECT_EQ(parsed.error().fault, JsonParseFault::TooLarge);
      EXPECT_EQ(parsed.error().message, fmt::format("values larger than {} bytes in memory", budget));
    }
    // The default budget leaves the text's size and 128 MiB: all of these fit.
    EXPECT_TRUE(parse_json_text(c.text, {.byte_array_members = {"bytes"}})) << c.text.substr(0, 40);
  }
  // 3,000 repeats of a name, each of which gets the later 10,001-element value: far past the
  // default budget, from a text of 38 KB.
  auto many = parse_json_text(copies);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message,
            fmt::format("values larger than {} bytes in memory", json_value_budget(copies.size())));
  // A refusal by the budget reads as any refused text to the readers of service replies.
  http::Response reply;
  reply.status = 200;
  reply.body = copies;
  EXPECT_EQ(http::decode_json(reply).error(),
            fmt::format("error decoding response body: values larger than {} bytes in memory",
                        json_value_budget(copies.size())));
}

// The stop question is asked before the parse and every kJsonStopBytes characters of the text,
// also inside one long string, and a true answer ends the parse there.
TEST(JsonParseEntry, AStopRequestEndsTheParse) {
  std::string values = "[";
  for (int i = 0; i < 40'000; ++i) values += R"({"k":1},)";
  values += "2]";
  const std::string one_string = "\"" + std::string(std::size_t{1} << 20, 'x') + "\"";
  for (const std::string& text : {values, one_string}) {
    std::size_t asked = 0;
    auto read = parse_json_text(text, {.stop = [&] { return ++asked == 2; }});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, JsonParseFault::Stopped);
    EXPECT_EQ(read.error().message, "the parse was stopped");
    EXPECT_EQ(asked, 2u);
    asked = 0;
    EXPECT_TRUE(parse_json_text(text, {.stop = [&] { return ++asked > 100; }}));
    EXPECT_EQ(asked, 1 + (text.size() - 1) / kJsonStopBytes);
  }
  auto at_once = parse_json_text("[1]", {.stop = [] { return true; }});
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().fault, JsonParseFault::Stopped);
}

// A reply value that cannot be written (a text that is not UTF-8, which only a caller inside the
// process can hand in: parsed bodies are always UTF-8) is answered as the writer's error.
TEST(ReplyPath, AValueThatIsNotUtf8IsAnsweredAsTheWritersError) {
  auto app = test::TestApp::create();
  auto reply = app->call("get_generate_image_job", Json{{"jobId", "x\xFF"}});
  EXPECT_FALSE(reply.ok);
  ASSERT_TRUE(reply.value.is_string())
      << reply.value.dump(-1, ' ', false, Json::error_handler_t::replace);
  EXPECT_EQ(reply.value, "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  auto fine = app->call("get_generate_image_job", Json{{"jobId", "x\uFFFD"}});
  EXPECT_TRUE(fine.ok);
  EXPECT_EQ(fine.value["job_id"], "x\uFFFD");
}

TEST(LogLines, OutsideTextsAreEscapedAndMessagesKeepTheirShape) {
  const auto t = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(3);
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"kie", "kie"},
      {"/home/u/a b.png", "/home/u/a b.png"},
      {"x\n2026-01-01T00:00:00.000000Z ERROR velmora_lib::forged: FORGED LINE",
       "x\\n2026-01-01T00:00:00.000000Z ERROR velmora_lib::forged: FORGED LINE"},
      {"esc\x1b[31mred\r", "esc\\u{1b}[31mred\\r"},
      {"q\"uote\\", "q\\\"uote\\\\"},
      {"bad\xFF"
       "byte",
       "bad\xEF\xBF\xBD"
       "byte"},
      {"Authorization: Bearer sk-live-123", "Authorization: Bearer [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::escaped(c.text), c.escaped) << c.text;

  // The program's own control characters are escaped too, but its line breaks stay.
  EXPECT_EQ(log::format_line(t, log::Level::Info, "t", "a\x1b[2Jb\nnext", {}, false),
            "2026-01-02T03:00:00.000000Z  INFO t: a\\u{1b}[2Jb\nnext\n");
  EXPECT_EQ(log::format_line(t, log::Level::Info, "t", "bad\xC3", {}, false),
            "2026-01-02T03:00:00.000000Z  INFO t: bad\xEF\xBF\xBD\n");
}

TEST(LogLines, AForgedAssetPathStaysOneRecordOfTheReader) {
  test::TempDir root;
  AppPaths paths;
  paths.app_data = root.path() / "data";
  paths.app_local_data = root.path() / "local";
  paths.temp = root.path() / "temp";
  AssetScope scope({"$TEMP/**"}, paths);
  std::string logged;
  {
    log::ScopedCapture capture([&](log::Level, std::string_view, std::string_view line) {
      logged += std::string(line) + "\n";
    });
    auto response = serve_local_asset(scope, "/%2Fetc%2Fx%0A2026-01-01T00:00:00Z%20ERROR%20forged",
                                      std::nullopt, "app://localhost");
    EXPECT_EQ(response.status, 403);
  }
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("/etc/x\\n2026-01-01T00:00:00Z ERROR forged"), std::string::npos) << logged;
  // The reader finds one record (its redaction shortens the path, the rest stays in it).
  auto records = diagnostic_log::parse_log_records("storyboard.log", logged);
  ASSERT_EQ(records.size(), 1u) << logged;
  EXPECT_EQ(records[0].severity, "error");
  EXPECT_TRUE(records[0].message.find("asset protocol not configured") != std::string::npos)
      << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(" ERROR forged")) << records[0].message;
}

TEST(AccessToken, RandomBytesOrAClearErrorInsteadOfSpinning) {
  auto token = new_access_token();
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*token, *new_access_token());

  // Interrupted and short reads are repeated.
  int calls = 0;
  auto patient = new_access_token([&](void* buffer, std::size_t size) -> ssize_t {
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    std::memset(buffer, 0xab, std::min<std::size_t>(size, 5));
    return static_cast<ssize_t>(std::min<std::size_t>(size, 5));
  });
  ASSERT_TRUE(patient) << patient.error();
  std::string all_ab;
  for (int i = 0; i < 32; ++i) all_ab += "ab";
  EXPECT_EQ(*patient, all_ab);

  // A hard failure ends the start with the reason, after one call.
  for (int err : {ENOSYS, EPERM, EFAULT}) {
    int attempts = 0;
    auto failed = new_access_token([&](void*, std::size_t) -> ssize_t {
      ++attempts;
      errno = err;
      return -1;
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(failed.error(), "cannot create the access token: getrandom failed: " +
                                  std::string(std::strerror(err)) + " (os error " +
                                  std::to_string(err) + ")");
  }
  // A source that never yields a byte is broken as well.
  auto empty = new_access_token([](void*, std::size_t) -> ssize_t { return 0; });
  EXPECT_FALSE(empty);
}

}  // namespace
}  // namespace velmora
