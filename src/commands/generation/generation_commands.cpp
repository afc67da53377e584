/*
 * Stores a service's API key, lists models and runs one image generation, each through the
 * registry kept in the application state. Setting a key finds the client by provider id, while
 * generating picks it by model id with a fallback to the default. Failures become error replies,
 * and a generation failure is redacted first.
 */
#include "commands/generation/generation_commands.hpp"

#include "base/log.hpp"
#include "base/logging/redaction.hpp"
#include "base/managed_state.hpp"
#include "commands/generation/job_sanitizers.hpp"
#include "providers/provider_registry.hpp"
#include "util/utf8.hpp"

namespace velmora {
namespace {
constexpr std::string_view kAiCommandsLog = "velmora_lib::commands::ai";
}

const providers::ProviderRegistry& provider_registry(AppHandle& app) {
  return app.state().get<providers::LazyProviderRegistry>().get();
}

providers::SharedProvider choose_provider_for_model(const providers::ProviderRegistry& registry,
                                                    std::string_view model) {
  if (auto provider = registry.resolve_provider_for_model(model)) return provider;
  return registry.lookup_default_provider();
}

std::string service_error_text(const providers::ProviderRegistry& registry, std::string_view text) {
  // Decoding runs first, so the key search sees valid UTF-8; authorization credentials are
  // redacted last, in text already rid of the configured keys.
  return log::redact_authorization(
      redact_api_keys(utf8::decode_lossy(text), registry.configured_api_keys()));
}

CommandResult set_api_key(std::string provider, std::string api_key, AppHandle& app) {
  // Only the provider name is logged, escaped because the caller chose it; the key must stay out
  // of this line.
  log::info(kAiCommandsLog, "Setting API key for provider: {}", log::escaped(provider));
  auto client = provider_registry(app).find(provider);
  if (!client) return fail(fmt::format("Unknown provider: {}", provider));
  auto stored = client->set_api_key(std::move(api_key));
  if (!stored) return fail(stored.error().display_text());
  return Json(nullptr);
}

CommandResult list_models(AppHandle& app) {
  return Json(provider_registry(app).list_all_models());
}

CommandResult generate_image(providers::GenerateRequestDto request, AppHandle& app) {
  log::info(kAiCommandsLog, "Generating image with model: {}", log::escaped(request.model));
  auto client = choose_provider_for_model(provider_registry(app), request.model);
  if (!client) return fail("Provider not found");
  // The request is moved away here, so its model id has to be read for the log and the choice of
  // client before this call.
  auto url = client->generate(std::move(request));
  if (!url) return fail(service_error_text(provider_registry(app), url.error().display_text()));
  return Json(std::move(*url));
}

}  // namespace velmora
