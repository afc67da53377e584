// Status rules, sanitizers, redaction and poll descriptors of generation jobs.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "commands/generation/job_sanitizers.hpp"
#include "commands/generation/job_status.hpp"
#include "commands/generation/poll_descriptor.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {

// Both texts are compared in full, so a change of wording in the rules must be made here too.
constexpr const char* kDuplicate =
    "generation job submit already attempted; refusing duplicate submission";
constexpr const char* kUnknownNeedsTask =
    "unknown generation jobs require an external task id before recovery";

// Folds success and refusal into one string, so a table can expect either with a single
// comparison. An empty `current` stands for a job that has no row yet.
std::string outcome(std::optional<std::string_view> current, std::string_view next,
                    std::uint32_t attempts) {
  auto r = check_job_status_transition(current, next, attempts);
  return r ? "ok" : r.error();
}

// Every pair of statuses is tried with 0, 1 and 2 attempts. A cell describes the first two counts,
// and the third must be refused whatever the cell says.
TEST(JobStatus, TransitionMatrixForZeroOneAndTwoAttempts) {
  // Rows: current status (first: a new row); columns in the order of kJobStatuses.
  // o = allowed, D = allowed with 0 attempts and the duplicate text with 1, T = terminal,
  // U = the unknown-recovery text.
  struct Row {
    const char* current;
    const char* cells;
  };
  // A stored word outside the known list, such as legacy-word, follows the same cells as queued.
  // The row for submitting has no D: a job already in that state may carry its one attempt. Each
  // of the four terminal rows has a single allowed cell.
  const Row rows[] = {
      {nullptr, "oooooooooo"},         {"queued", "oDoooooooo"},
      {"submitting", "oooooooooo"},    {"running", "oDoooooooo"},
      {"materializing", "oDoooooooo"}, {"recoverable_wait", "oDoooooooo"},
      {"succeeded", "TTTTToTTTT"},     {"failed", "TTTTTToTTT"},
      {"canceled", "TTTTTTToTT"},      {"not_found", "TTTTTTTToT"},
      {"unknown", "UUoUoUUoUo"},       {"legacy-word", "oDoooooooo"},
  };
  for (const auto& row : rows) {
    std::optional<std::string_view> current;
    // The new row stays empty because a string_view must not be built from a null pointer.
    if (row.current) current = row.current;
    // The index serves both the status list and the letters, so a status added to kJobStatuses
    // needs a letter in every row. Without one, the index meets the string's terminator, no case
    // matches, and the empty expectation fails.
    for (std::size_t i = 0; i < std::size(kJobStatuses); ++i) {
      auto next = kJobStatuses[i];
      SCOPED_TRACE(fmt::format("{} -> {}", row.current ? row.current : "(new)", next));
      // Built for the new row too, where it goes unused because that row has no T.
      std::string terminal = fmt::format("terminal generation job cannot transition from {} to {}",
                                         row.current ? row.current : "", next);
      for (std::uint32_t attempts : {0u, 1u}) {
        std::string expected;
        switch (row.cells[i]) {
          case 'o':
            expected = "ok";
            break;
          case 'D':
            expected = attempts == 0 ? "ok" : kDuplicate;
            break;
          case 'T':
            expected = terminal;
            break;
          case 'U':
            expected = kUnknownNeedsTask;
            break;
        }
        EXPECT_EQ(outcome(current, next, attempts), expected) << "attempts " << attempts;
      }
      // Holds even in terminal and unknown rows, which shows that the attempt limit is checked
      // before the rules of the current status.
      EXPECT_EQ(outcome(current, next, 2), "generation job submit_attempts cannot exceed 1");
    }
  }
}

// The 2 attempts would be refused on their own, so getting the status text back proves that the
// word is checked first. Case and surrounding spaces count, and an empty word is refused with
// nothing after the colon.
TEST(JobStatus, StatusWordsAreExactAndCheckedFirst) {
  for (const char* word : {"pending", "Running", " running", ""})
    EXPECT_EQ(outcome(std::nullopt, word, 2),
              fmt::format("unsupported generation job status: {}", word));
  EXPECT_TRUE(status_clears_error("materializing"));
  EXPECT_FALSE(status_clears_error("Running"));
  EXPECT_FALSE(status_clears_error("failed"));
}

TEST(JobSanitizers, CategoryTaskIdAndFingerprint) {
  using Fn = std::optional<std::string> (*)(std::optional<std::string_view>);
  struct Case {
    Fn fn;
    std::string in;
    std::optional<std::string> out;
  };
  const std::string id256(256, 'a');
  // Trimming comes before the length check: the 256-character id with a space and a newline around
  // it is 258 bytes long and passes. A task id is refused for "data:" only at its start, a
  // fingerprint also for one further in. The word "secret" is refused in a fingerprint but allowed
  // in a task id. Key words match in any letter case.
  const Case cases[] = {
      {sanitize_error_category, "network", "network"},
      {sanitize_error_category, "  tls  ", "tls"},
      {sanitize_error_category, "a b", std::nullopt},
      {sanitize_error_category, std::string(64, 'x'), std::string(64, 'x')},
      {sanitize_error_category, std::string(65, 'x'), std::nullopt},
      {sanitize_error_category, "", std::nullopt},
      {sanitize_error_category, "v1.2_x-y", "v1.2_x-y"},
      {sanitize_external_task_id, " " + id256 + "\n", id256},
      {sanitize_external_task_id, id256 + "a", std::nullopt},
      {sanitize_external_task_id, "ab\tcd", std::nullopt},
      {sanitize_external_task_id, "ab\xC2\x85", "ab"},          // NEL is white space: trimmed...
      {sanitize_external_task_id, "a\xC2\x85z", std::nullopt},  // ...and a C1 control inside
      {sanitize_external_task_id, "DATA:abc", std::nullopt},
      {sanitize_external_task_id, "x-data:abc", "x-data:abc"},
      {sanitize_external_task_id, "my-AuthoriZation-1", std::nullopt},
      {sanitize_external_task_id, "secret-1", "secret-1"},
      {sanitize_external_task_id, "Task-ABC", "Task-ABC"},
      {sanitize_external_task_id, "   ", std::nullopt},
      {sanitize_config_fingerprint, "cfg-1a2b", "cfg-1a2b"},
      {sanitize_config_fingerprint, "abc data: x", std::nullopt},
      {sanitize_config_fingerprint, "MySecretCfg", std::nullopt},
      {sanitize_config_fingerprint, "cookie", std::nullopt},
      {sanitize_config_fingerprint, std::string(257, 'f'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.fn(c.in), c.out);
    // A missing value stays missing for each sanitizer, whatever the row tests.
    EXPECT_EQ(c.fn(std::nullopt), std::nullopt);
  }
}

TEST(JobSanitizers, StorableResults) {
  // `plain` is the answer expected when any text may be stored, `url` the one when the text must
  // also be a web address.
  struct Case {
    std::string text;
    bool plain, url;
  };
  const std::string run300(300, 'a');
  const std::string run301 = std::string(150, 'a') + std::string(151, '9');
  // 2000 + 1 + 2095 makes exactly 4096 bytes. The space also keeps the text from being one
  // unbroken Base64 run, which would be refused for its length.
  const std::string spaced4096 = std::string(2000, 'a') + " " + std::string(2095, 'b');
  // The run limit of 300 applies to a text made wholly of Base64 characters, so a space or a colon
  // anywhere lifts it. The address check wants a lower-case scheme but no host, while data: and
  // blob: are refused in any letter case, also behind leading spaces.
  const Case cases[] = {
      {"https://x/y.png", true, true},
      {"http://", true, true},
      {"HTTPS://x/y.png", true, false},
      {"ftp://x", true, false},
      {"  https://x  ", true, true},
      {spaced4096 + " ", true, false},  // 4096 bytes after trimming; not a URL
      {spaced4096 + "a", false, false},
      {"data:image/png;base64,AAAA", false, false},
      {"  Blob:https://x", false, false},
      {run300, true, false},
      {run301, false, false},
      {run301.substr(0, 150) + " " + run301.substr(150), true, false},
      {"https://" + std::string(301, 'a'), true, true},  // ":" is no Base64 byte
      {"", false, false},
      {" \n ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(is_storable_result(c.text, false), c.plain);
    EXPECT_EQ(is_storable_result(c.text, true), c.url);
  }
  // The check trims only for its own judgement: the text that is kept has its outer spaces still.
  EXPECT_EQ(keep_storable_result(" kept as sent "), " kept as sent ");
  EXPECT_EQ(keep_storable_result_url("no-url"), std::nullopt);
  EXPECT_EQ(keep_storable_result_url(std::nullopt), std::nullopt);
}

TEST(JobSanitizers, Redaction) {
  const std::string long_token(161, 'A');
  const std::string at_limit(160, 'A');
  const std::string omit(kCredentialMarker);
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Text is split into words at white space, and each word dropped leaves one marker. So
  // api_key=sk-123 gives one marker, a key followed by a separate value gives two, and an
  // authorization key with its scheme and value gives three. Compact JSON without spaces is a
  // single word and goes as a whole. After Digest the parameters are dropped up to and including
  // "tail", whereas Basic takes just one value. A word of 161 characters counts as payload, one of
  // 160 does not.
  const Case cases[] = {
      {"Authorization: Bearer abc def", omit + " " + omit + " " + omit + " def"},
      {"request failed\n\n  with api_key=sk-123 here", "request failed with " + omit + " here"},
      {"x data:image/png;base64,AAA", "x [payload omitted]"},
      {"see " + long_token + " end", "see [payload omitted] end"},
      {"see " + at_limit, "see " + at_limit},
      {"\"token\": abc, next", omit + " " + omit + " next"},
      {"token token plain", omit + " " + omit + " plain"},  // a second key word ends the run
      {"Cookie=abc ok", omit + " ok"},
      {"bearerXYZ visible", omit + " visible"},
      {"token " + long_token, omit + " [payload omitted]"},
      {"\xE3\x80\x80 a\xE3\x80\x80"
       "b ",
       "a b"},  // ideographic spaces separate words
      {" \t\n ", std::nullopt},
      {"", std::nullopt},
      // Credentials inside compact JSON bodies of services.
      {R"({"error":{"api_key":"sk-1"}})", omit},
      {R"(upstream said {"apiKey":"sk-2","x":1} end)", "upstream said " + omit + " end"},
      {R"({"authorization":"Bearer sk-4"})", omit + " " + omit},
      {R"({"authorization": "Key sk-3"})", omit + " " + omit + " " + omit},
      // The schemes after an authorization key, as in the log; elsewhere "Key" is a word.
      {"Authorization: Basic dXNlcg== ok", omit + " " + omit + " " + omit + " ok"},
      {"Authorization: Digest username=\"u\", response=\"abc\" tail",
       omit + " " + omit + " " + omit + " " + omit + " " + omit},
      {"the key is wrong: Key sk", "the key is wrong: Key sk"},
      // Reply bytes that are not UTF-8.
      {"bad\xFF\xFE"
       "end",
       "bad\uFFFD\uFFFDend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(redact_job_text(c.in), c.out);
  }
  EXPECT_EQ(redact_job_text(std::nullopt), std::nullopt);

  // The configured keys' exact values, wherever they stand; keys too short to search are left.
  const std::vector<std::string> keys = {"sk-FAL-0123456789", "K"};
  // A key is also found inside a longer word, where only the key is replaced and the x stays. If
  // the one-letter key were searched, it would have eaten into both uses of "Key".
  EXPECT_EQ(redact_api_keys("Invalid key: Key sk-FAL-0123456789 (sk-FAL-0123456789x)", keys),
            "Invalid key: Key [redacted] ([redacted]x)");

  // Plain words beyond 2000 characters are cut; reading stops once 2000 are written.
  std::string words;
  // 700 rounds make 2100 characters, just past the limit, but 2800 bytes, so a limit counted in
  // bytes would cut at another place.
  for (int i = 0; i < 700; ++i) words += "w\xC3\xA9 ";  // 3 characters with the space
  auto redacted = redact_job_text(words);
  ASSERT_TRUE(redacted);
  EXPECT_EQ(utf8::count_code_points(*redacted), 2000u);
  // 2000 is 666 * 3 + 2, so the cut falls right after the 667th word and before its space. No mark
  // is added to show that text is missing.
  EXPECT_EQ(*redacted, std::string(utf8::take_code_points(words, 2000)));
}

// Puts `inner` inside `levels` objects, so it sits at depth `levels`, with the outermost object at
// depth 0.
Json nested(int levels, Json inner) {
  for (int i = 0; i < levels; ++i) inner = Json{{"n", std::move(inner)}};
  return inner;
}

TEST(PollDescriptor, LimitsAndRefusals) {
  // Errors get a prefix so that they cannot be mistaken for JSON. The second dereference relies on
  // a present value giving a present text; the absent case is tested separately below.
  auto serialize = [](const Json& v) -> std::string {
    auto r = serialize_poll_descriptor(v);
    if (!r) return "error: " + r.error();
    return **r;
  };
  // Depth 4 is the deepest allowed. At depth 5 even a number or an empty object is refused, while
  // an empty array at depth 4 passes.
  EXPECT_EQ(serialize(nested(4, 1)), R"({"n":{"n":{"n":{"n":1}}}})");
  EXPECT_EQ(serialize(nested(5, 1)), "error: poll descriptor is too deeply nested");
  EXPECT_EQ(serialize(nested(5, Json::object())), "error: poll descriptor is too deeply nested");
  EXPECT_EQ(serialize(nested(4, Json::array())), R"({"n":{"n":{"n":{"n":[]}}}})");

  Json forty_numbers = Json::array();
  Json forty_members = Json::object();
  // The numbers go in ascending, but the members go in from m39 down to m00. Output that begins
  // with m00 and ends with m31 therefore shows that names are sorted before the list is cut to 32.
  // The two-digit names make text order agree with number order.
  for (int i = 39; i >= 0; --i) {
    forty_numbers.push_back(39 - i);
    forty_members[fmt::format("m{:02}", i)] = i;
  }
  auto numbers = parse_json(serialize(forty_numbers));
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->size(), 32u);
  EXPECT_EQ(numbers->back(), 31);
  auto members = serialize(forty_members);
  EXPECT_TRUE(members.starts_with(R"({"m00":0,"m01":1,)")) << members;
  EXPECT_TRUE(members.ends_with(R"("m31":31})")) << members;

  EXPECT_EQ(serialize(Json{{"taskId", "t"}, {"apiKey", "x"}}),
            "error: poll descriptor contains sensitive field: apiKey");
  // The name is compared without its outer spaces and in any letter case, yet the message quotes
  // it as it was given.
  EXPECT_EQ(serialize(Json{{" Header ", 1}}),
            "error: poll descriptor contains sensitive field:  Header ");
  // Members are checked in name order, each name before its value.
  EXPECT_EQ(serialize(Json{{"z", std::string(513, 'a')}, {"body", 1}}),
            "error: poll descriptor contains sensitive field: body");
  EXPECT_EQ(serialize(Json{{"z", std::string(513, 'a')}}),
            "error: poll descriptor string is too long");
  // 512 characters are the longest string allowed; the braces, the quoted name, the colon and the
  // value's quotes add 8.
  EXPECT_EQ(serialize(Json{{"z", std::string(512, 'a')}}).size(), 520u);
  const char* credential = "error: poll descriptor contains credential or payload data";
  // These strings are refused for their form, wherever they stand in the descriptor. The bare
  // words "data" and a closing "bearer" pass, as neither introduces anything.
  EXPECT_EQ(serialize("Bearer abc"), credential);
  EXPECT_EQ(serialize("x?token=1"), credential);
  EXPECT_EQ(serialize("DATA:x"), credential);
  EXPECT_EQ(serialize("data:"), credential);
  EXPECT_EQ(serialize("data"), R"("data")");
  EXPECT_EQ(serialize("ends with bearer"), R"("ends with bearer")");
  // A null member is kept rather than dropped, and the names come out sorted.
  EXPECT_EQ(
      serialize(Json{
          {"status_url", "https://q/s"}, {"model_path", "fal-ai/x"}, {"response_url", nullptr}}),
      R"({"model_path":"fal-ai/x","response_url":null,"status_url":"https://q/s"})");

  // No descriptor is a success that holds nothing, not an error.
  auto absent = serialize_poll_descriptor(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Stored text that is damaged or no longer allowed turns into no descriptor, without an error.
  // Text that passes is written anew, so its spacing and member order are normalized.
  EXPECT_EQ(revalidate_poll_descriptor_text("{not json"), std::nullopt);
  EXPECT_EQ(revalidate_poll_descriptor_text(R"({"apiKey":"x"})"), std::nullopt);
  EXPECT_EQ(revalidate_poll_descriptor_text(R"({ "b" : 1, "a" : [ 2 ] })"), R"({"a":[2],"b":1})");
}

}  // namespace
}  // namespace velmora
