// Data URLs, strict Base64 and percent decoding, each as the program reads what a page or a
// service hands it. Round trips: strict Base64 accepts only the canonical text, so what it decodes
// encodes back to the input; any bytes encode and decode back; any bytes percent-encoded decode
// back; a data URL's bytes written as a data URL decode to the same bytes and type.
#include <cstdint>
#include <string>

#include "commands/image/media/media_sources.hpp"
#include "providers/reference_image.hpp"
#include "support/fuzz_support.hpp"
#include "util/base64.hpp"
#include "util/percent.hpp"
#include "util/url_readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  std::string_view text = fuzz::as_text(data, size);

  auto decoded = base64::decode_explained(text);
  fuzz::check(decoded.has_value() == base64::decode(text).has_value(),
              "the two Base64 entries disagree");
  if (decoded)
    fuzz::check(base64::encode(*decoded) == text, "accepted Base64 is not canonical");
  else
    fuzz::check(!decoded.error().empty(), "a Base64 refusal without a reason");
  auto bytes = base64::decode_bytes(text);
  fuzz::check(bytes.has_value() == decoded.has_value() &&
                  (!bytes || std::string(bytes->begin(), bytes->end()) == *decoded),
              "the fast Base64 reader disagrees with the strict one");
  auto encoded = base64::encode(text);
  fuzz::check(base64::decode(encoded) == std::string(text), "Base64 does not decode back");

  fuzz::check(percent_decode(percent_encode_component(text)) == text,
              "percent-encoding does not decode back");
  (void)percent_decode(text);
  (void)file_url_to_path(text, FileScheme::ExactCase);
  (void)file_url_to_path(text, FileScheme::AnyCase);
  (void)providers::local_reference_path(text);

  (void)providers::data_url_base64_payload(text);
  if (auto url = media::decode_data_url(text)) {
    std::string again = "data:" + url->mime + ";base64," + base64::encode(url->bytes);
    auto read = media::decode_data_url(again);
    fuzz::check(read && read->bytes == url->bytes && read->mime == url->mime,
                "a data URL written again decodes otherwise", again);
  }
  return 0;
}
