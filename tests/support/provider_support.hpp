#pragma once
// Helpers for the image-client tests: requests, settings that point every service at a loopback
// mock, a poll sleeper that records instead of waiting, and local reference files.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/generate_request.hpp"
#include "providers/provider.hpp"
#include "providers/service_settings.hpp"
#include "support/harness.hpp"
#include "support/mock_http.hpp"

namespace velmora::test {

providers::GenerateRequestDto image_request(std::string model,
                                            std::optional<std::vector<std::string>> references = {},
                                            std::optional<std::map<std::string, Json>> extra = {});

// Records the waits between polls and returns at once.
class SleepRecorder {
 public:
  providers::PollSleeper sleeper();
  std::vector<std::chrono::nanoseconds> waits() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::chrono::nanoseconds> waits;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Every base URL at the mock's origin; polls wait through `sleeper`.
providers::ProviderSettings mock_provider_settings(const MockHttpServer& mock,
                                                   providers::PollSleeper sleeper);

// Makes the application build its providers from `settings` (call before the first command).
void use_provider_settings(TestApp& app, providers::ProviderSettings settings);

// Writes a file and answers its path.
std::string write_file(const std::filesystem::path& path, std::string_view bytes);

// One outcome as a short text for table expectations: "pending", "completed <url>",
// "failed <message>", "submitted <id>[ with descriptor]", or the error's display text.
std::string describe(const providers::AiResult<providers::ResumablePollResult>& result);
std::string describe(const providers::AiResult<providers::ResumableSubmission>& result);

// The error's display text, or "ok" for a value (keeps table expectations short).
template <class T>
std::string display(const providers::AiResult<T>& result) {
  return result ? std::string("ok") : result.error().display_text();
}

}  // namespace velmora::test
