// Finding the image a service reply or a page names: a whole-text URL or data URL, bare Base64,
// or the first reference inside a JSON text, under the walk's depth limit. What is found is a
// reference the media sources can take: a web URL or a data URL.
#include <cstdint>

#include "commands/image/media/media_reference.hpp"
#include "support/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  auto found = media::find_media_in_json(fuzz::as_text(data, size));
  if (!found) return 0;
  fuzz::check(found->starts_with("http://") || found->starts_with("https://") ||
                  found->starts_with("data:"),
              "a reference that is neither a web URL nor a data URL", *found);
  return 0;
}
