#include "support/provider_support.hpp"

#include <fstream>

#include "base/managed_state.hpp"
#include "providers/provider_registry.hpp"

namespace velmora::test {

providers::GenerateRequestDto image_request(std::string model,
                                            std::optional<std::vector<std::string>> references,
                                            std::optional<std::map<std::string, Json>> extra) {
  providers::GenerateRequestDto request;
  request.prompt = "p";
  request.model = std::move(model);
  request.size = "1K";
  request.aspect_ratio = "1:1";
  request.reference_images = std::move(references);
  request.extra_params = std::move(extra);
  return request;
}

providers::PollSleeper SleepRecorder::sleeper() {
  return [shared = shared_](std::chrono::nanoseconds wait) {
    std::lock_guard lock(shared->mutex);
    shared->waits.push_back(wait);
  };
}

std::vector<std::chrono::nanoseconds> SleepRecorder::waits() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waits;
}

providers::ProviderSettings mock_provider_settings(const MockHttpServer& mock,
                                                   providers::PollSleeper sleeper) {
  providers::ProviderSettings settings;
  settings.ppio_base_url = settings.kie_base_url = settings.kie_upload_base_url =
      settings.fal_base_url = settings.grsai_base_url = mock.origin();
  settings.poll_sleep = std::move(sleeper);
  return settings;
}

void use_provider_settings(TestApp& app, providers::ProviderSettings settings) {
  app.state().manage(
      std::make_shared<providers::LazyProviderRegistry>([settings] { return settings; }));
}

std::string describe(const providers::AiResult<providers::ResumablePollResult>& result) {
  if (!result) return result.error().display_text();
  if (auto* done = std::get_if<providers::CompletedImage>(&*result))
    return "completed " + done->result_url;
  if (auto* failed = std::get_if<providers::FailedTask>(&*result))
    return "failed " + failed->message;
  return "pending";
}

std::string describe(const providers::AiResult<providers::ResumableSubmission>& result) {
  if (!result) return result.error().display_text();
  if (auto* done = std::get_if<providers::CompletedImage>(&*result))
    return "completed " + done->result_url;
  const auto& task = std::get<providers::SubmittedTask>(*result);
  return "submitted " + task.external_task_id + (task.poll_descriptor ? " with descriptor" : "");
}

std::string write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

}  // namespace velmora::test
