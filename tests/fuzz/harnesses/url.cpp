// The URL parser: the input's first line is parsed as an absolute URL and, when there is a second
// part, that part is resolved against it. Round trip: a parsed URL written out (href) parses
// again to the same URL, and its origin and socket host are read without fault.
#include <cstdint>
#include <string>

#include "support/fuzz_support.hpp"
#include "util/url.hpp"

namespace {

void check_round_trip(const velmora::Url& url) {
  using namespace velmora;
  std::string href = url.href();
  auto again = parse_url(href);
  fuzz::check(again.has_value(), "the written URL does not parse", href);
  fuzz::check(again->href() == href, "the written URL parses to another URL",
              href + " -> " + again->href());
  (void)url.origin();
  (void)url.host_for_socket();
  (void)url.port_or_default();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  fuzz::Cursor input(fuzz::as_text(data, size));
  std::string_view first = input.until('\n');
  auto url = parse_url(first);
  if (url) check_round_trip(*url);
  if (input.empty()) return 0;
  auto relative = parse_url(input.rest(), url ? &*url : nullptr);
  if (relative) check_round_trip(*relative);
  return 0;
}
