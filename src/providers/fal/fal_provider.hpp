#pragma once
// The client of the fal queue service (provider id "fal"). Resumable: the submit answers a request
// id and a poll descriptor with the model path and fal's own status and result URLs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/nano_banana_models.hpp"
#include "providers/service_settings.hpp"

namespace velmora::providers::fal {

inline constexpr std::chrono::nanoseconds kPollInterval = std::chrono::seconds(2);
inline constexpr std::string_view kDefaultModelPath = "fal-ai/nano-banana-2";

class FalProvider final : public KieOrFalProvider {
 public:
  FalProvider(std::string base_url, const http::ClientOptions& http_options, PollPacing pacing);

  std::string_view name() const override { return "fal"; }
  std::vector<std::string> list_models() const override;
  AiResult<ResumableSubmission> submit_resumable(GenerateRequestDto request) const override;
  AiResult<ResumablePollResult> poll_resumable(ResumableTaskHandle handle) const override;
  AiResult<std::string> generate(GenerateRequestDto request) const override;

 private:
  // Asks the URLs in order until one answers 2xx; 404 and 405 move on to the next.
  AiResult<http::Response> ask_in_turn(const std::string& api_key,
                                       const std::vector<std::string>& urls,
                                       std::string_view what) const;
  AiResult<std::string> fetch_result(const std::string& api_key,
                                     const std::vector<std::string>& urls) const;

  std::string base_url_;
};

// "fal-ai/nano-banana-pro" or "fal-ai/nano-banana-2", with "/edit" when there are references.
std::string fal_model_path(std::string_view model, bool has_references);

// The queue submit body, members in ascending key order.
Json fal_submit_body(const GenerateRequestDto& request);

// "high" or "minimal" from extra_params thinking_level (trimmed, lower-cased); nothing otherwise.
std::optional<std::string> fal_thinking_level(const GenerateRequestDto& request);

// True when both URLs parse (as a browser reads them) and have the same origin: scheme, host and
// port, the scheme's default port written or not.
bool same_origin(std::string_view url, std::string_view base_url);

// The status URLs, then the result URLs a poll asks, for one request id and poll descriptor.
struct FalPollUrls {
  std::vector<std::string> status;
  std::vector<std::string> result;
};
FalPollUrls fal_poll_urls(std::string_view base_url, const std::string& request_id,
                          const std::optional<Json>& descriptor);

std::shared_ptr<const AiProvider> new_fal_provider(const ProviderSettings& settings);

}  // namespace velmora::providers::fal
