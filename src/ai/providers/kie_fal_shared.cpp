/*
 * Sets up the state the two clients start from and decides which models they accept.
 */
#include "ai/providers/kie_fal_shared.hpp"

#include <memory>

#include "ai/provider.hpp"

namespace velmora::ai {

KieOrFalState new_kie_or_fal_provider(const http::ClientOptions& options) {
  // Each call makes a new key slot.
  return {http::Client(options), std::make_shared<ApiKeySlot>()};
}

bool kie_or_fal_supports_model(std::string_view model) {
  std::string_view name = normalize_model_id(model);
  return name == "nano-banana-2" || name == "nano-banana-pro";
}

}  // namespace velmora::ai
