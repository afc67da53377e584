#pragma once
// The process-wide set of image-service clients, keyed by provider id and built once on first use.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/provider.hpp"
#include "providers/service_settings.hpp"

namespace velmora::providers {

using SharedProvider = std::shared_ptr<const AiProvider>;

class ProviderRegistry {
 public:
  // Adds the client under its name (replacing one of the same id); the first one registered
  // becomes the default provider.
  void register_provider(SharedProvider provider);

  // The exact, case-sensitive look-up by provider id.
  SharedProvider find(std::string_view provider_id) const;
  // By the text before the first "/", else the first client that claims the whole id.
  SharedProvider resolve_provider_for_model(std::string_view model) const;
  SharedProvider lookup_default_provider() const;
  // Every client's model ids, each once, in ascending byte order.
  std::vector<std::string> list_all_models() const;
  // The keys set on the clients, for scrubbing texts that a service echoed them in.
  std::vector<std::string> configured_api_keys() const;

 private:
  // Registration order, which is also the order of the scans; a handful of entries.
  std::vector<std::pair<std::string, SharedProvider>> providers_;
  std::optional<std::string> default_provider_id_;
};

// The clients in registration order; the first becomes the default.
std::vector<SharedProvider> build_providers(const ProviderSettings& settings);
ProviderRegistry init_provider_registry(const ProviderSettings& settings);

// The registry as the application state owns it: built from the settings on the first `get`,
// once even when several commands arrive together, and read-only afterwards.
class LazyProviderRegistry {
 public:
  using SettingsSource = std::function<ProviderSettings()>;
  explicit LazyProviderRegistry(SettingsSource settings = &ProviderSettings::from_environment);

  const ProviderRegistry& get();

 private:
  SettingsSource settings_;
  std::once_flag once_;
  std::optional<ProviderRegistry> registry_;
};

}  // namespace velmora::providers
