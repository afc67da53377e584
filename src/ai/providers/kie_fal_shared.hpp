#pragma once
// The state and model rule that the kie and fal clients share.
#include <string_view>

#include "ai/api_key_slot.hpp"
#include "util/http.hpp"

namespace velmora::ai {

struct KieOrFalState {
  http::Client http;
  SharedApiKeySlot api_key;
};

// A client in the providers' configuration and an empty key slot.
KieOrFalState new_kie_or_fal_provider(const http::ClientOptions& options);

// True when the model part of the id is exactly "nano-banana-2" or "nano-banana-pro".
bool kie_or_fal_supports_model(std::string_view model);

}  // namespace velmora::ai
