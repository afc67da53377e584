// A job's poll descriptor as a service returns it and as it is read back from a stored row: the
// input is the JSON text, checked and serialised to its storage form.
//
// The storage form reads back as itself (checking it again changes nothing) and equals what the
// write path stores for the same value; it holds no value nested deeper than the limit, no
// container of more entries, no longer string, no sensitive member name and no credential or
// payload text. A refusal has a message.
#include <cstdint>
#include <string>

#include "commands/generation/poll_descriptor.hpp"
#include "support/fuzz_support.hpp"
#include "util/ascii_case.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velmora;

void check_stored(const Json& value, std::size_t depth) {
  fuzz::check(depth <= kMaxPollDescriptorDepth, "a stored value is nested too deep");
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    fuzz::check(text.size() <= kMaxPollDescriptorStringBytes, "a stored string is too long");
    std::string lower = ascii_lower(text);
    fuzz::check(!lower.starts_with("data:") && !lower.starts_with("blob:") &&
                    !contains_any(lower, {"bearer ", "authorization=", "api_key=", "apikey=",
                                          "token="}),
                "a stored string holds a credential or payload", text);
  }
  if (value.is_array() || value.is_object())
    fuzz::check(value.size() <= kMaxPollDescriptorEntries, "a stored container is too large");
  if (value.is_object())
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string name = ascii_lower(utf8::trim_white_space(it.key()));
      fuzz::check(!contains_any(name, {"key", "token", "secret", "auth", "cookie", "header", "body",
                                       "prompt", "data"}),
                  "a stored member name is sensitive", it.key());
    }
  if (value.is_structured())
    for (const auto& element : value) check_stored(element, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::as_text(data, size));
  auto stored = revalidate_poll_descriptor_text(text);
  auto value = parse_json(text);
  if (value) {
    auto written = serialize_poll_descriptor(*value);
    if (written) {
      fuzz::check(written->has_value() && *written == stored,
                  "the write path and the read path store different texts");
    } else {
      fuzz::check(written.error().starts_with("poll descriptor "), "a refusal of another form",
                  written.error());
      fuzz::check(!stored, "a refused value was stored on reading");
    }
  } else {
    fuzz::check(!stored, "a text that is not JSON was stored");
  }
  if (!stored) return 0;
  auto again = parse_json(*stored);
  fuzz::check(again.has_value(), "a stored text is not JSON", *stored);
  check_stored(*again, 0);
  fuzz::check(revalidate_poll_descriptor_text(*stored) == stored,
              "a stored text does not read back as itself", *stored);
  return 0;
}
