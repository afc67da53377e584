#pragma once
// What the grsai client sends: the model names it serves, the variant a request draws with, the
// inline reference images and the draw body.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/generate_request.hpp"
#include "providers/provider_error.hpp"
#include "util/json_fwd.hpp"

namespace velmora::providers::grsai {

// Any id beginning "grsai/", and the bare nano-banana ids grsai knows (exact, case-sensitive).
bool grsai_supports_model(std::string_view model);

// The model name sent in the draw body: "nano-banana-2", a nano-banana-pro form (possibly chosen
// by extra_params grsai_pro_model), or "nano-banana-pro" for anything else.
std::string grsai_model_variant(const GenerateRequestDto& request);

// One reference as grsai takes it: an http(s) URL as it is, or Base64 text of the image; nothing
// for a blank text or a file that cannot be read.
std::optional<std::string> encode_grsai_reference_image(std::string_view reference);
std::vector<std::string> encode_grsai_reference_images(const std::vector<std::string>& references);

// The draw body in its fixed member order; urls only when at least one reference was encoded.
// Fails when references were given and none could be encoded.
AiResult<Json> grsai_draw_body(std::string_view model, const GenerateRequestDto& request);

}  // namespace velmora::providers::grsai
