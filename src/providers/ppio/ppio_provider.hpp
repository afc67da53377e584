#pragma once
// The client of the ppio image service (provider id "ppio"). Not resumable: one request whose
// reply already holds the image URL.
#include <memory>
#include <string>
#include <vector>

#include "providers/api_key_slot.hpp"
#include "providers/ppio/ppio_model.hpp"
#include "providers/provider.hpp"
#include "providers/service_settings.hpp"
#include "util/http_client.hpp"

namespace velmora::providers::ppio {

class PpioProvider final : public AiProvider {
 public:
  PpioProvider(std::string base_url, http::ClientOptions http_options,
               std::vector<std::unique_ptr<PpioModel>> models);

  std::string_view name() const override { return "ppio"; }
  bool supports_model(std::string_view model) const override;
  std::vector<std::string> list_models() const override;
  AiResult<void> set_api_key(std::string key) const override;
  std::optional<std::string> configured_api_key() const override { return api_key_->get(); }
  AiResult<std::string> generate(GenerateRequestDto request) const override;

 private:
  const PpioModel* find_model(std::string_view model) const;

  std::string base_url_;
  std::vector<std::unique_ptr<PpioModel>> models_;
  http::Client http_;
  SharedApiKeySlot api_key_ = std::make_shared<ApiKeySlot>();
};

// The client with the base URL and HTTP options of the settings and every registered adapter.
std::shared_ptr<const AiProvider> new_ppio_provider(const ProviderSettings& settings);

}  // namespace velmora::providers::ppio
