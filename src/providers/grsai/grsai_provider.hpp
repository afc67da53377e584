#pragma once
// The client of the grsai image service (provider id "grsai"). Resumable: a draw answers a task
// id, or the finished image at once; result queries report on the task later.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/client_common.hpp"
#include "providers/service_settings.hpp"
#include "util/http_client.hpp"

namespace velmora::providers::grsai {

inline constexpr std::string_view kDrawPath = "/v1/draw/nano-banana";
inline constexpr std::string_view kResultPath = "/v1/draw/result";
inline constexpr std::chrono::nanoseconds kPollInterval = std::chrono::seconds(2);

class GrsaiProvider final : public ResumableClient {
 public:
  GrsaiProvider(std::string base_url, const http::ClientOptions& http_options, PollPacing pacing);

  std::string_view name() const override { return "grsai"; }
  bool supports_model(std::string_view model) const override;
  std::vector<std::string> list_models() const override;
  AiResult<ResumableSubmission> submit_resumable(GenerateRequestDto request) const override;
  AiResult<ResumablePollResult> poll_resumable(ResumableTaskHandle handle) const override;
  AiResult<std::string> generate(GenerateRequestDto request) const override;

  // The draw request; answers the reply value of a 2xx status.
  AiResult<Json> grsai_draw(std::string_view model, const GenerateRequestDto& request) const;
  // One result query.
  AiResult<ResumablePollResult> grsai_query_result(const std::string& task_id) const;

 private:
  // Sends a JSON body with the key and answers the reply value of a 2xx status.
  AiResult<Json> post(const std::string& api_key, const std::string& url, const Json& body,
                      std::string_view what) const;
  // Variant, draw and envelope of a submission, read into its outcome.
  AiResult<ResumableSubmission> draw_task(const GenerateRequestDto& request,
                                          const std::string& model) const;

  std::string base_url_;
};

// The data of a reply envelope: the reply itself without an integer code, else data when code is
// 0, else the failure the code stands for.
AiResult<Json> check_grsai_api_code(const Json& reply);

// data.results[0].url when it is a string.
std::optional<std::string> grsai_result_url(const Json& data);

std::shared_ptr<const AiProvider> new_grsai_provider(const ProviderSettings& settings);

}  // namespace velmora::providers::grsai
