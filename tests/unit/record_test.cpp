// Reading typed values and records from JSON, with the reasons the command surface reports.
#include <gtest/gtest.h>

#include "util/record_table.hpp"

namespace velmora {
namespace {

using record::read_value;

// Checks how JSON is read into typed values and whole records, down to the exact wording of each
// refusal. Single values go straight through `read_value`. Records go through one shared check,
// run once over a hand-written `RecordReader` and once over a constexpr member table, so both ways
// must agree on values and reasons. The last tests write records back through a table and try the
// rules a table can add for long arrays and repeated members.
TEST(RecordValues, ReasonsOfTheReader) {
  struct Case {
    const char* json;
    // A plain function pointer, so the lambdas below must stay without captures. Each one reduces
    // its result to "ok" or the reason, which lets readers of different types share one case
    // table.
    std::string (*read)(const Json&);
    const char* reason;
  };
  auto u32 = [](const Json& v) {
    auto r = read_value<std::uint32_t>(v);
    return r ? std::string("ok") : r.error();
  };
  auto i64 = [](const Json& v) {
    auto r = read_value<std::int64_t>(v);
    return r ? std::string("ok") : r.error();
  };
  auto u8 = [](const Json& v) {
    auto r = read_value<std::uint8_t>(v);
    return r ? std::string("ok") : r.error();
  };
  auto text = [](const Json& v) {
    auto r = read_value<std::string>(v);
    return r ? std::string("ok") : r.error();
  };
  auto list = [](const Json& v) {
    auto r = read_value<std::vector<std::string>>(v);
    return r ? std::string("ok") : r.error();
  };
  auto num = [](const Json& v) {
    auto r = read_value<double>(v);
    return r ? std::string("ok") : r.error();
  };
  // The integers sit on the limits of their type: 4294967295 fits u32, and one more is an invalid
  // value. A number written with a point or exponent is an invalid type even when it is whole, so
  // `2.0` and `1e3` are refused. The `num` reader does take the integer `7`.
  const Case cases[] = {
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"2.5", u32, "invalid type: floating point `2.5`, expected u32"},
      {"2.0", u32, "invalid type: floating point `2.0`, expected u32"},
      {"1e3", u32, "invalid type: floating point `1000.0`, expected u32"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"4294967295", u32, "ok"},
      {"0", u32, "ok"},
      {"\"5\"", u32, "invalid type: string \"5\", expected u32"},
      {"null", u32, "invalid type: null, expected u32"},
      {"true", u32, "invalid type: boolean `true`, expected u32"},
      {"[]", u32, "invalid type: sequence, expected u32"},
      {"{}", u32, "invalid type: map, expected u32"},
      {"9223372036854775807", i64, "ok"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775808", i64, "ok"},
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"null", text, "invalid type: null, expected a string"},
      {"12", text, "invalid type: integer `12`, expected a string"},
      {"\"a\\\"b\\n\"", text, "ok"},
      {"[\"a\", 1]", list, "invalid type: integer `1`, expected a string"},
      {"\"x\"", list, "invalid type: string \"x\", expected a sequence"},
      {"7", num, "ok"},
      {"0.1", num, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(Json::parse(c.json)), c.reason) << c.json;
  }
}

TEST(RecordValues, DescribesStringsAndFloatsAsTheReaderPrintsThem) {
  // The input holds a quote, a backslash and a line feed; each comes back escaped, so a reason
  // stays on one line.
  EXPECT_EQ(record::describe(Json("a\"b\\c\n")), "string \"a\\\"b\\\\c\\n\"");
  // Floats are printed without an exponent at both ends of the scale, and a whole one keeps `.0`.
  EXPECT_EQ(record::format_float(0.000001), "0.000001");
  EXPECT_EQ(record::format_float(-12.75), "-12.75");
  EXPECT_EQ(record::format_float(1e21), "1000000000000000000000.0");
}

struct Sample {
  std::string name;
  std::optional<std::uint32_t> limit;
  std::vector<std::string> tags;
  bool flag = true;

  static std::expected<Sample, std::string> read(const Json& v) {
    Sample s;
    // The count 4 goes into the "with 4 elements" reasons and must match the members chained
    // below. Their order is also the order in which an array supplies them.
    record::RecordReader r(v, "Sample", 4);
    r.required("name", s.name)
        .optional("limit", s.limit)
        .required("tags", s.tags)
        .defaulted("flag", s.flag);
    // The chained calls return no result to check; `finish` gives either the filled record or the
    // reason.
    return r.finish(std::move(s));
  }
};

// The same record read through a member table.
struct TableSample {
  std::string name;
  std::optional<std::uint32_t> limit;
  std::vector<std::string> tags;
  bool flag = true;
};

// Named "Sample", not after its struct, because the name appears in the reasons and the shared
// check expects `struct Sample` from both readers. Reordering the entries would change which array
// position feeds which member.
constexpr record::Table kTableSample{
    "Sample",
    record::required("name", &TableSample::name),
    record::optional("limit", &TableSample::limit),
    record::required("tags", &TableSample::tags),
    record::defaulted("flag", &TableSample::flag),
};

// The two readers return different record types, so this is a template that relies only on equal
// member names.
template <class Reader>
void check_sample_reader(Reader read) {
  // The keys are out of order and `extra` is unknown, yet the object is accepted. The absent
  // `limit` stays empty and the absent `flag` keeps its initial true.
  auto ok = read(Json::parse(R"({"tags":["a"],"name":"n","extra":1})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->name, "n");
  EXPECT_FALSE(ok->limit);
  EXPECT_TRUE(ok->flag);

  auto positional = read(Json::parse(R"(["n", 5, [], false])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->limit, 5u);
  EXPECT_FALSE(positional->flag);

  struct Case {
    const char* json;
    const char* reason;
  };
  // A wrong value is reported before a missing member: the case with `limit` -1 also lacks `name`,
  // but the reason is about the -1. Among missing members the first in order is named. A default
  // covers absence only, so a null `flag` is refused.
  const Case cases[] = {
      {R"({"tags":[]})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `tags`"},
      {R"({"tags":[],"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":null,"tags":[]})", "invalid type: null, expected a string"},
      {R"({"name":"n","tags":[],"flag":null})", "invalid type: null, expected a boolean"},
      {R"(["n", 5])", "invalid length 2, expected struct Sample with 4 elements"},
      {R"(["n", 5, [], true, 1])", "invalid length 5, expected struct Sample with 4 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) {
    auto r = read(Json::parse(c.json));
    // Fatal, because `error()` may not be read from a result that holds a value.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.reason) << c.json;
  }
}

TEST(RecordReader, ObjectsArraysAndTheirErrors) {
  // A failure is reported at a line of the shared check, so the trace tells which reader was being
  // run.
  SCOPED_TRACE("RecordReader");
  check_sample_reader(&Sample::read);
}

TEST(RecordTable, ReadsAsTheRecordReaderDoes) {
  EXPECT_EQ(kTableSample.size(), 4u);
  check_sample_reader([](const Json& v) { return kTableSample.read(v); });
}

struct Inner {
  std::string id;
  // The table that holds this type is only written in these tests, so a writer is enough and no
  // reader is given.
  Json to_json() const { return Json{{"id", id}}; }
};

struct Outer {
  std::uint64_t size = 0;
  std::optional<std::string> note;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  Json extra;
};

constexpr record::Table kOuter{
    "Outer",
    record::required("size", &Outer::size),
    record::optional("note", &Outer::note),
    record::optional("inner", &Outer::inner),
    record::defaulted("items", &Outer::items),
    record::defaulted("extra", &Outer::extra),
};

TEST(RecordTable, WritesEveryMemberInTableOrder) {
  // The values follow the declaration order of the members. `extra` puts `z` before `a` to show
  // that its keys are written as inserted, not sorted.
  Outer outer{7, std::nullopt, Inner{"a"}, {Inner{"b"}, Inner{"c"}}, Json{{"z", 1}, {"a", 2}}};
  EXPECT_EQ(dump_json(kOuter.write(outer)),
            R"({"size":7,"note":null,"inner":{"id":"a"},"items":[{"id":"b"},{"id":"c"}],)"
            R"("extra":{"z":1,"a":2}})");
  // Empty optionals and a default `Json` are written as null, not left out, whichever way the
  // table declares the member.
  EXPECT_EQ(dump_json(kOuter.write(Outer{})),
            R"({"size":0,"note":null,"inner":null,"items":[],"extra":null})");
  EXPECT_EQ(dump_json(record::optional_json(std::optional<Inner>(Inner{"x"}))), R"({"id":"x"})");
  EXPECT_EQ(record::optional_json(std::optional<int>()), nullptr);
}

struct Pair {
  std::string a;
  std::optional<std::uint32_t> b;
};

TEST(RecordTable, RulesBeyondTheMembers) {
  using record::LongerArray;
  // Builds the same two-member table anew for each case, so that only the rules differ.
  auto table = [](record::Rules rules) {
    return record::Table{"Pair", rules, record::required("a", &Pair::a),
                         record::optional("b", &Pair::b)};
  };
  struct Case {
    record::Rules rules;
    const char* text;
    const char* outcome;  // "ok" or the reason
  } cases[] = {
      {{}, R"(["x", 1, 2])", "invalid length 3, expected struct Pair with 2 elements"},
      {{.longer_array = LongerArray::RefusedAsTooMany},
       R"([1, 1, 2])",
       "invalid length 3, expected fewer elements in array"},
      {{.longer_array = LongerArray::RefusedAsTooMany},
       R"(["x"])",
       "invalid length 1, expected struct Pair with 2 elements"},
      // The members are read first: a wrong one is named before the extra value.
      {{.longer_array = LongerArray::RefusedAfterMembers},
       R"([1, 1, 2])",
       "invalid type: integer `1`, expected a string"},
      {{.longer_array = LongerArray::RefusedAfterMembers},
       R"(["x", 1, 2])",
       "invalid length 3, expected fewer elements in array"},
      {{.longer_array = LongerArray::RefusedAfterMembers}, R"(["x", 1])", "ok"},
      {{}, R"({"a":"x","a":"y"})", "ok"},
      {{.refuse_repeated_members = true}, R"({"a":"x","a":"y"})", "duplicate field `a`"},
      {{.refuse_repeated_members = true}, R"({"b":1,"a":"x"})", "ok"},
  };
  for (const auto& c : cases) {
    // The parsed value must still show that a key came twice, or the repeated-member rule would
    // have nothing to find.
    auto value = parse_json_text(c.text);
    ASSERT_TRUE(value) << c.text;
    auto read = table(c.rules).read(*value);
    EXPECT_EQ(read ? std::string("ok") : read.error(), c.outcome) << c.text;
  }
}

}  // namespace
}  // namespace velmora
