/*
 * Gives clients without resumable tasks a ready answer: the base-class operations ignore their
 * argument and forward to free functions that put the client's name() into a Provider error.
 */
#include "providers/provider.hpp"

#include <fmt/format.h>

namespace velmora::providers {

AiResult<ResumableSubmission> AiProvider::submit_resumable(GenerateRequestDto) const {
  return default_submit_resumable(*this);
}

AiResult<ResumablePollResult> AiProvider::poll_resumable(ResumableTaskHandle) const {
  return default_poll_resumable(*this);
}

AiResult<ResumableSubmission> default_submit_resumable(const AiProvider& provider) {
  return std::unexpected(AiError::provider(
      fmt::format("Provider '{}' does not support resumable task submission", provider.name())));
}

AiResult<ResumablePollResult> default_poll_resumable(const AiProvider& provider) {
  return std::unexpected(AiError::provider(
      fmt::format("Provider '{}' does not support resumable task polling", provider.name())));
}

// Later slashes stay: "a/b/c" gives "b/c", and "a/" gives an empty view. The result points into
// the caller's text.
std::string_view normalize_model_id(std::string_view model) {
  auto slash = model.find('/');
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

}  // namespace velmora::providers
