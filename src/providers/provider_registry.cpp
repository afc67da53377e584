/*
 * Keeps the clients in a vector of id and shared pointer and answers look-ups by linear scan.
 * build_providers fixes the order, init_provider_registry registers the clients one by one, and
 * LazyProviderRegistry runs that chain behind a once flag. The look-ups take no lock, so
 * registration has to finish before threads share the registry.
 */
#include "providers/provider_registry.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/log.hpp"
#include "providers/fal/fal_provider.hpp"
#include "providers/grsai/grsai_provider.hpp"
#include "providers/kie/kie_provider.hpp"
#include "providers/ppio/ppio_provider.hpp"

namespace velmora::providers {

std::vector<SharedProvider> build_providers(const ProviderSettings& settings) {
  // The order matters twice: the first entry becomes the default, and a model that several clients
  // claim goes to the earliest of them.
  return {
      ppio::new_ppio_provider(settings),
      grsai::new_grsai_provider(settings),
      kie::new_kie_provider(settings),
      fal::new_fal_provider(settings),
  };
}

ProviderRegistry init_provider_registry(const ProviderSettings& settings) {
  ProviderRegistry registry;
  for (auto& provider : build_providers(settings)) registry.register_provider(std::move(provider));
  return registry;
}

void ProviderRegistry::register_provider(SharedProvider provider) {
  std::string id(provider->name());
  log::info("velmora_lib::ai", "Registering AI provider: {}", id);
  // A replacement keeps its predecessor's place, so the scan order and the default id do not
  // change.
  auto same_id = [&](const auto& entry) { return entry.first == id; };
  if (auto it = std::find_if(providers_.begin(), providers_.end(), same_id); it != providers_.end())
    it->second = std::move(provider);
  else
    providers_.emplace_back(id, std::move(provider));
  if (!default_provider_id_) default_provider_id_ = id;
}

SharedProvider ProviderRegistry::find(std::string_view provider_id) const {
  for (const auto& [id, provider] : providers_)
    if (id == provider_id) return provider;
  return nullptr;
}

SharedProvider ProviderRegistry::resolve_provider_for_model(std::string_view model) const {
  if (auto slash = model.find('/'); slash != std::string_view::npos) {
    // A known prefix decides alone; supports_model is not asked. With an unknown prefix the scan
    // below gets the whole id, slash included.
    if (auto by_prefix = find(model.substr(0, slash))) return by_prefix;
  }
  for (const auto& entry : providers_)
    if (entry.second->supports_model(model)) return entry.second;
  return nullptr;
}

SharedProvider ProviderRegistry::lookup_default_provider() const {
  if (!default_provider_id_) return nullptr;
  return find(*default_provider_id_);
}

std::vector<std::string> ProviderRegistry::list_all_models() const {
  std::vector<std::string> models;
  std::unordered_set<std::string> seen;
  for (const auto& entry : providers_)
    for (auto& model : entry.second->list_models())
      if (seen.insert(model).second) models.push_back(std::move(model));
  std::sort(models.begin(), models.end());
  return models;
}

std::vector<std::string> ProviderRegistry::configured_api_keys() const {
  std::vector<std::string> keys;
  // Unset and empty keys are left out: a search for an empty text would match everywhere.
  for (const auto& entry : providers_)
    if (auto key = entry.second->configured_api_key(); key && !key->empty())
      keys.push_back(std::move(*key));
  return keys;
}

LazyProviderRegistry::LazyProviderRegistry(SettingsSource settings)
    : settings_(std::move(settings)) {}

const ProviderRegistry& LazyProviderRegistry::get() {
  // Concurrent first callers wait here for the one that builds. If building throws, the flag stays
  // unset and the next call tries again.
  std::call_once(once_, [this] { registry_.emplace(init_provider_registry(settings_())); });
  return *registry_;
}

}  // namespace velmora::providers
