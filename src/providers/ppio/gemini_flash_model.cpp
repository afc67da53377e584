// The gemini-3.1-flash adapter of the ppio client: text to image, or edit when the request carries
// usable reference images.
#include <fmt/format.h>

#include "providers/ppio/ppio_model.hpp"

namespace velmora::providers::ppio {
namespace {

// The first entry holds a "/", so it is the id canonical_id lists. The "-edit" alias does not
// choose edit mode: the references in the request do that, whichever alias was used.
constexpr std::string_view kAliases[] = {"ppio/gemini-3.1-flash", "gemini-3.1-flash",
                                         "gemini-3.1-flash-edit"};
constexpr std::string_view kGeneratePath = "/v3/gemini-3.1-flash-image-text-to-image";
constexpr std::string_view kEditPath = "/v3/gemini-3.1-flash-image-edit";

// Holds no state of its own; the building is left to gemini_build_request, which can also be
// called without an adapter.
class GeminiFlashModel final : public PpioModel {
 public:
  std::span<const std::string_view> aliases() const override { return kAliases; }
  std::string_view main_id() const override { return "gemini-3.1-flash"; }
  AiResult<PpioRequest> build_request(const GenerateRequestDto& request,
                                      std::string_view base_url) const override {
    return gemini_build_request(request, base_url);
  }
};

}  // namespace

std::unique_ptr<PpioModel> new_gemini_flash_model() {
  return std::make_unique<GeminiFlashModel>();
}

AiResult<PpioRequest> gemini_build_request(const GenerateRequestDto& request,
                                           std::string_view base_url) {
  // Members in ascending key order; image_base64s only in edit mode.
  Json body = Json::object();
  body["aspect_ratio"] = request.aspect_ratio;
  // An empty list counts as no references, so such a request goes to the text-to-image endpoint.
  const bool edit = request.reference_images && !request.reference_images->empty();
  std::size_t image_count = 0;
  if (edit) {
    Json images = Json::array();
    // References that cannot be read are skipped, not reported. With three references of which one
    // is unreadable, two are sent and the summary says "images: 2".
    for (const auto& reference : *request.reference_images)
      if (auto encoded = read_ppio_reference_image(reference))
        images.push_back(std::move(*encoded));
    // When references were given but none is usable the request fails; falling through would draw
    // from the prompt alone and ignore the images the caller supplied.
    if (images.empty())
      return std::unexpected(AiError::invalid_request(
          "Reference images are present but no valid base64 payload was found"));
    // Counted before the move below, which leaves images without its entries.
    image_count = images.size();
    body["image_base64s"] = std::move(images);
  }
  body["output_format"] = "image/png";
  body["prompt"] = request.prompt;
  body["size"] = request.size;

  PpioRequest out;
  // Only the log line is shortened; the body above carries the whole prompt.
  std::string_view prompt = truncate_for_log(request.prompt);
  if (edit) {
    out.endpoint = fmt::format("{}{}", base_url, kEditPath);
    out.summary = fmt::format(
        "model: ppio/gemini-3.1-flash, mode: edit, images: {}, size: {}, aspect_ratio: {}, prompt: "
        "{}",
        image_count, request.size, request.aspect_ratio, prompt);
  } else {
    out.endpoint = fmt::format("{}{}", base_url, kGeneratePath);
    out.summary = fmt::format(
        "model: ppio/gemini-3.1-flash, mode: generate, size: {}, aspect_ratio: {}, prompt: {}",
        request.size, request.aspect_ratio, prompt);
  }
  out.body = std::move(body);
  return out;
}

}  // namespace velmora::providers::ppio
