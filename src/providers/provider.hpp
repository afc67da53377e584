#pragma once
// The interface of a built-in image-service client and the values its resumable operations
// exchange with the job store.
//
// One client object exists per service and is shared by every task at once, so every operation is
// const; the only mutable state, the API key, sits behind the client's own lock. The operations
// that talk to a service block the calling thread (the blocking pool) until they are done.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "providers/generate_request.hpp"
#include "providers/provider_error.hpp"
#include "util/json.hpp"

namespace velmora::providers {

// The service accepted the task; the job store keeps these two values to poll it later.
struct SubmittedTask {
  std::string external_task_id;
  std::optional<Json> poll_descriptor;  // whatever else polling needs; none when the id suffices
};

// The finished image.
struct CompletedImage {
  std::string result_url;
};

using ResumableSubmission = std::variant<SubmittedTask, CompletedImage>;

// Built from a stored job: the two values of a `SubmittedTask`.
struct ResumableTaskHandle {
  std::string external_task_id;
  std::optional<Json> poll_descriptor;
};

struct PendingTask {};
// The service reports a terminal failure of the task.
struct FailedTask {
  std::string message;
};

using ResumablePollResult = std::variant<PendingTask, CompletedImage, FailedTask>;

class AiProvider {
 public:
  virtual ~AiProvider() = default;

  // The provider id: "fal", "grsai", "kie" or "ppio".
  virtual std::string_view name() const = 0;
  virtual bool supports_model(std::string_view model) const = 0;
  virtual std::vector<std::string> list_models() const = 0;
  // Keeps the key in memory, unchanged, in place of the previous one.
  virtual AiResult<void> set_api_key(std::string key) const = 0;
  // A copy of the key set last, so that texts echoing it can be scrubbed; nothing without one.
  virtual std::optional<std::string> configured_api_key() const { return std::nullopt; }

  virtual bool supports_resumable() const { return false; }
  virtual AiResult<ResumableSubmission> submit_resumable(GenerateRequestDto request) const;
  virtual AiResult<ResumablePollResult> poll_resumable(ResumableTaskHandle handle) const;

  // The URL of the generated image.
  virtual AiResult<std::string> generate(GenerateRequestDto request) const = 0;
};

// The resumable operations of a client that has none: Provider errors naming the provider.
AiResult<ResumableSubmission> default_submit_resumable(const AiProvider& provider);
AiResult<ResumablePollResult> default_poll_resumable(const AiProvider& provider);

// The model part of a model id: the text after the first "/", or the whole id without one.
std::string_view normalize_model_id(std::string_view model);

}  // namespace velmora::providers
