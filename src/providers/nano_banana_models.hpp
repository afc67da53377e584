#pragma once
// What the kie and fal clients share beyond the other resumable clients: the model rule.
#include <string_view>

#include "providers/client_common.hpp"

namespace velmora::providers {

// True when the model part of the id is exactly "nano-banana-2" or "nano-banana-pro".
bool kie_or_fal_supports_model(std::string_view model);

class KieOrFalProvider : public ResumableClient {
 public:
  bool supports_model(std::string_view model) const override {
    return kie_or_fal_supports_model(model);
  }

 protected:
  using ResumableClient::ResumableClient;
};

}  // namespace velmora::providers
