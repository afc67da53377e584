/*
 * Handles the commands that store a provider's key, list the models and generate an image. Each
 * reaches the provider registry through the application's managed state, which must hold it before
 * a command runs, since get() aborts the process otherwise. An unknown provider or a provider's
 * own error comes back as text through fail().
 */
#include "commands/ai/generation_commands.hpp"

#include "ai/registry.hpp"
#include "base/app_state.hpp"
#include "base/log.hpp"

namespace velmora {
namespace {
constexpr std::string_view kAiCommandsLog = "velmora_lib::commands::ai";
}

const ai::ProviderRegistry& provider_registry(AppHandle& app) {
  return app.state().get<ai::LazyProviderRegistry>().get();
}

// A provider that claims the model wins over the default one. The result can be null, which the
// caller checks.
ai::SharedProvider choose_provider_for_model(const ai::ProviderRegistry& registry,
                                             std::string_view model) {
  if (auto provider = registry.resolve_provider_for_model(model)) return provider;
  return registry.lookup_default_provider();
}

CommandResult set_api_key(std::string provider, std::string api_key, AppHandle& app) {
  // Only the provider's name is logged, not the key.
  log::info(kAiCommandsLog, "Setting API key for provider: {}", provider);
  auto client = provider_registry(app).find(provider);
  if (!client) return fail(fmt::format("Unknown provider: {}", provider));
  auto stored = client->set_api_key(std::move(api_key));
  if (!stored) return fail(stored.error().display_text());
  return Json(nullptr);
}

CommandResult list_models(AppHandle& app) {
  return Json(provider_registry(app).list_all_models());
}

CommandResult generate_image(ai::GenerateRequestDto request, AppHandle& app) {
  log::info(kAiCommandsLog, "Generating image with model: {}", request.model);
  auto client = choose_provider_for_model(provider_registry(app), request.model);
  if (!client) return fail("Provider not found");
  auto url = client->generate(std::move(request));
  if (!url) return fail(url.error().display_text());
  return Json(std::move(*url));
}

}  // namespace velmora
