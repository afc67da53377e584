/*
 * Builds an error's text by using the numeric value of its kind as an index into the table of
 * heads, so table and enum must change together.
 */
#include "providers/provider_error.hpp"

#include <fmt/format.h>

#include "util/http_client.hpp"

namespace velmora::providers {

namespace {

// In the order of AiErrorKind.
constexpr std::string_view kDisplayHeads[] = {
    "Provider error",  "Network error",       "Image processing error", "JSON error",  "IO error",
    "Invalid request", "Model not supported", "Task not found",         "Task failed",
};

}  // namespace

// InvalidRequest is 5, so api_key_not_set() reads "Invalid request: API key not set".
std::string AiError::display_text() const {
  return fmt::format("{}: {}", kDisplayHeads[static_cast<std::size_t>(kind)], detail);
}

AiError AiError::network(const http::Error& error) {
  return network(error.message);
}

}  // namespace velmora::providers
