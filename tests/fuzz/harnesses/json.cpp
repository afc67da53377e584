// The one JSON parse entry (every text from outside the process goes through it): no crash at
// any depth or repetition of names, and what it accepts is written back by dump_json to a text
// that parses to an equal value.
#include <cstdint>

#include "support/fuzz_support.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  JsonParseOptions options;
  options.reject_duplicate_keys = input.byte() & 1;
  auto parsed = parse_json_text(input.rest(), options);
  if (!parsed) {
    fuzz::check(!parsed.error().message.empty(), "a refusal without a message");
    return 0;
  }
  std::string text = dump_json(*parsed);
  auto again = parse_json_text(text, options);
  fuzz::check(again.has_value(), "the written text does not parse", text);
  fuzz::check(*again == *parsed, "the written text parses to another value", text);
  return 0;
}
