// The one JSON parse entry (every text from outside the process goes through it): no crash at
// any depth or repetition of names, and what it accepts is written back by dump_json to a text
// that parses to an equal value. With top-level members read straight into bytes (as the server
// reads a command's byte lists), the text parses as it does without, each such byte array
// becoming a binary value of the same bytes.
//
// Those run with the budget every reader has (json_value_budget: the text's size and 128 MiB).
// The parse runs once more with a budget of kValueBudget bytes, which inputs of a few KiB reach
// with many small values, byte lists that turn into values late, or names repeated before a
// large value: it refuses with that budget in its message, or gives the same value, which then
// holds no more than the budget (counted by the sanitizer's allocator where there is one). The
// library's own parser, which the parse does not use, agrees on the value of an accepted text
// (without repeated names) and on the description of a syntax error.
//
// With the choice's second bit, the text is parsed once more after white space that puts the stop
// question's first ask in the reading (after the one before it) at a place in the text that the
// choice sets: stopped there, the parse says so; when the reading ends before, the library agrees
// with it on the longer text as on any other.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_FUZZ_ASAN 1
#endif
#endif
#if defined(VELMORA_FUZZ_ASAN) && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#define VELMORA_FUZZ_COUNTS_ALLOCATIONS 1
#endif

#include <fmt/format.h>

#include "support/fuzz_support.hpp"
#include "support/stop_padding.hpp"
#include "util/json.hpp"
#include "util/limits.hpp"
#include "util/utf8.hpp"

namespace {

using velmora::Json;

// The small budget of the second parse.
constexpr std::size_t kValueBudget = 16 * 1024;

std::size_t allocated_bytes() {
#ifdef VELMORA_FUZZ_COUNTS_ALLOCATIONS
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

// The value with every binary value written out as the array of its bytes.
Json without_binaries(const Json& value) {
  if (value.is_binary()) {
    Json array = Json::array();
    for (std::uint8_t b : value.get_binary())
      array.push_back(Json(static_cast<Json::number_unsigned_t>(b)));
    return array;
  }
  if (!value.is_structured()) return value;
  Json out = value.is_object() ? Json::object() : Json::array();
  if (value.is_object()) {
    // Member by member, repeated names included, so the entries stay as they were.
    auto& members = out.get_ref<Json::object_t&>();
    for (const auto& [name, member] : value.get_ref<const Json::object_t&>())
      members.Container::emplace_back(name, without_binaries(member));
  } else {
    for (const auto& element : value) out.push_back(without_binaries(element));
  }
  return out;
}

// True when an object anywhere in the value lists a name twice (the parse keeps a repeated name
// as one more entry, see JsonParseOptions).
bool repeats_a_name(const Json& value) {
  if (value.is_object()) {
    const auto& members = value.get_ref<const Json::object_t&>();
    for (auto it = members.begin(); it != members.end(); ++it) {
      for (auto before = members.begin(); before != it; ++before)
        if (before->first == it->first) return true;
      if (repeats_a_name(it->second)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (repeats_a_name(element)) return true;
  }
  return false;
}

// The parse reads texts with a reader of its own; the library's own parser, without our limits,
// agrees with it: on the value of a text without repeated names, and on what a syntax error says.
void check_against_library(std::string_view text,
                           const std::expected<Json, velmora::JsonParseError>& parsed) {
  using velmora::JsonParseFault;
  std::optional<Json> library;
  std::string library_error;
  try {
    library = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with('[') && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    library_error = velmora::utf8::decode_lossy(what);
  }
  if (parsed) {
    velmora::fuzz::check(library.has_value(), "the library refuses a text the parse accepts",
                         library_error);
    if (!repeats_a_name(*parsed))
      velmora::fuzz::check(*parsed == *library, "the library reads another value",
                           velmora::dump_json(*library));
  } else if (parsed.error().fault == JsonParseFault::Syntax) {
    velmora::fuzz::check(!library, "the library accepts a text the parse refuses",
                         parsed.error().message);
    velmora::fuzz::check(parsed.error().message == library_error,
                         "the library describes the fault otherwise", library_error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  const std::uint8_t choice = input.byte();
  JsonParseOptions options;
  options.reject_duplicate_keys = choice & 1;
  auto parsed = parse_json_text(input.rest(), options);

  check_against_library(input.rest(), parsed);

  if (choice & 2) {
    const std::string text = velmora::fuzz::padded_for_stop(
        input.rest(), (choice >> 2) * 4u % (input.rest().size() + 1));
    int asked = 0;
    JsonParseOptions stopping = options;
    stopping.stop = [&asked] { return ++asked == 2; };  // the parse asks once before reading
    auto result = parse_json_text(text, stopping);
    if (asked == 2) {
      fuzz::check(!result && result.error().fault == JsonParseFault::Stopped &&
                      result.error().message == "the parse was stopped",
                  "the stop question did not stop the parse");
    } else {
      check_against_library(text, result);
    }
  }

  JsonParseOptions small = options;
  small.max_value_bytes = kValueBudget;
  const std::size_t before = allocated_bytes();
  auto bounded = parse_json_text(input.rest(), small);
  const std::size_t held = allocated_bytes() - before;
  if (bounded) {
    fuzz::check(parsed.has_value() && *bounded == *parsed, "the budget changes the value",
                dump_json(*bounded));
    fuzz::check(held <= kValueBudget, "the value holds more than its budget",
                fmt::format("{} bytes", held));
  } else if (bounded.error().fault == JsonParseFault::TooLarge) {
    fuzz::check(bounded.error().message ==
                    fmt::format("values larger than {} bytes in memory", kValueBudget),
                "a budget refusal names another budget", bounded.error().message);
  } else {
    fuzz::check(!parsed && bounded.error().message == parsed.error().message,
                "the budget changes the refusal", bounded.error().message);
  }

  JsonParseOptions bytes = options;
  bytes.byte_array_members = {"b", "bytes"};
  auto with_bytes = parse_json_text(input.rest(), bytes);
  fuzz::check(with_bytes.has_value() == parsed.has_value(), "reading bytes changes what parses");
  if (!parsed) {
    fuzz::check(!parsed.error().message.empty(), "a refusal without a message");
    fuzz::check(with_bytes.error().message == parsed.error().message,
                "reading bytes changes the refusal", with_bytes.error().message);
    return 0;
  }
  fuzz::check(without_binaries(*with_bytes) == *parsed, "bytes read otherwise than as JSON",
              dump_json(*parsed));

  std::string text = dump_json(*parsed);
  auto again = parse_json_text(text, options);
  fuzz::check(again.has_value(), "the written text does not parse", text);
  fuzz::check(*again == *parsed, "the written text parses to another value", text);
  return 0;
}
