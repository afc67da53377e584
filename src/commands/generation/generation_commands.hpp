#pragma once
// The commands that reach the built-in image services through the provider registry without
// keeping a job: set_api_key, list_models and generate_image.
#include <string>
#include <string_view>

#include "base/command_spec.hpp"
#include "providers/generate_request.hpp"
#include "providers/provider_registry.hpp"

namespace velmora {

// The registry of the application state, built on first use.
const providers::ProviderRegistry& provider_registry(AppHandle& app);

// The client that serves a model id: by resolution, else the default provider; null when neither.
providers::SharedProvider choose_provider_for_model(const providers::ProviderRegistry& registry,
                                                    std::string_view model);

// A service's error as it is stored or returned: the configured API keys' exact values and the
// credentials of authorization schemes replaced by the redaction marker, bytes that are not
// UTF-8 replaced by U+FFFD.
std::string service_error_text(const providers::ProviderRegistry& registry, std::string_view text);

CommandResult set_api_key(std::string provider, std::string api_key, AppHandle& app);
CommandResult list_models(AppHandle& app);
CommandResult generate_image(providers::GenerateRequestDto request, AppHandle& app);

}  // namespace velmora
