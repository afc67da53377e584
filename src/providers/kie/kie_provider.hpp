#pragma once
// The client of the kie image service (provider id "kie"). Resumable: createTask answers a task
// id, which recordInfo queries report on at any later time.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/nano_banana_models.hpp"
#include "providers/service_settings.hpp"

namespace velmora::providers::kie {

inline constexpr std::string_view kCreateTaskPath = "/api/v1/jobs/createTask";
inline constexpr std::string_view kRecordInfoPath = "/api/v1/jobs/recordInfo";
inline constexpr std::chrono::nanoseconds kPollInterval = std::chrono::milliseconds(2500);

struct KieEndpoints {
  std::string api_base_url;
  std::string upload_base_url;
};

class KieProvider final : public KieOrFalProvider {
 public:
  KieProvider(KieEndpoints endpoints, const http::ClientOptions& http_options, PollPacing pacing);

  std::string_view name() const override { return "kie"; }
  std::vector<std::string> list_models() const override;
  AiResult<ResumableSubmission> submit_resumable(GenerateRequestDto request) const override;
  AiResult<ResumablePollResult> poll_resumable(ResumableTaskHandle handle) const override;
  AiResult<std::string> generate(GenerateRequestDto request) const override;

  // Creates the task with the hosted reference URLs; answers kie's task id.
  AiResult<std::string> kie_create_task(const std::string& api_key,
                                        const GenerateRequestDto& request,
                                        std::string_view normalized_model,
                                        const std::vector<std::string>& image_urls) const;
  // One recordInfo query.
  AiResult<ResumablePollResult> kie_query_task(const std::string& api_key,
                                               const std::string& task_id) const;

 private:
  // Uploads the references, then creates the task.
  AiResult<std::string> upload_and_create(const std::string& api_key,
                                          const GenerateRequestDto& request) const;

  KieEndpoints endpoints_;
};

// The createTask body: {"input":{...},"model":...}, members in ascending key order.
Json kie_create_task_body(const GenerateRequestDto& request, std::string_view normalized_model,
                          const std::vector<std::string>& image_urls);

// The first non-empty entry of resultUrls in a resultJson text; nothing for any other shape.
std::optional<std::string> extract_kie_result_url(std::string_view result_json);

std::shared_ptr<const AiProvider> new_kie_provider(const ProviderSettings& settings);

}  // namespace velmora::providers::kie
