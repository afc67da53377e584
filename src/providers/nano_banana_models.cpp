/*
 * Decides by exact comparison, after normalizing the id, whether kie or fal serves it.
 */
#include "providers/nano_banana_models.hpp"

namespace velmora::providers {

bool kie_or_fal_supports_model(std::string_view model) {
  std::string_view name = normalize_model_id(model);
  return name == "nano-banana-2" || name == "nano-banana-pro";
}

}  // namespace velmora::providers
