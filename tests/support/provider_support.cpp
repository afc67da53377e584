#include "support/provider_support.hpp"

#include <fstream>

#include "ai/registry.hpp"
#include "base/app_state.hpp"

namespace velmora::test {

ai::GenerateRequestDto image_request(std::string model,
                                     std::optional<std::vector<std::string>> references,
                                     std::optional<std::map<std::string, Json>> extra) {
  ai::GenerateRequestDto request;
  request.prompt = "p";
  request.model = std::move(model);
  request.size = "1K";
  request.aspect_ratio = "1:1";
  request.reference_images = std::move(references);
  request.extra_params = std::move(extra);
  return request;
}

ai::PollSleeper SleepRecorder::sleeper() {
  return [shared = shared_](std::chrono::nanoseconds wait) {
    std::lock_guard lock(shared->mutex);
    shared->waits.push_back(wait);
  };
}

std::vector<std::chrono::nanoseconds> SleepRecorder::waits() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waits;
}

ai::ProviderSettings mock_provider_settings(const MockHttpServer& mock, ai::PollSleeper sleeper) {
  ai::ProviderSettings settings;
  settings.ppio_base_url = settings.kie_base_url = settings.kie_upload_base_url =
      settings.fal_base_url = settings.grsai_base_url = mock.origin();
  settings.poll_sleep = std::move(sleeper);
  return settings;
}

void use_provider_settings(TestApp& app, ai::ProviderSettings settings) {
  app.state().manage(std::make_shared<ai::LazyProviderRegistry>([settings] { return settings; }));
}

std::string describe(const ai::AiResult<ai::ResumablePollResult>& result) {
  if (!result) return result.error().display_text();
  if (auto* done = std::get_if<ai::CompletedImage>(&*result))
    return "completed " + done->result_url;
  if (auto* failed = std::get_if<ai::FailedTask>(&*result)) return "failed " + failed->message;
  return "pending";
}

std::string describe(const ai::AiResult<ai::ResumableSubmission>& result) {
  if (!result) return result.error().display_text();
  if (auto* done = std::get_if<ai::CompletedImage>(&*result))
    return "completed " + done->result_url;
  const auto& task = std::get<ai::SubmittedTask>(*result);
  return "submitted " + task.external_task_id + (task.poll_descriptor ? " with descriptor" : "");
}

std::string write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

}  // namespace velmora::test
