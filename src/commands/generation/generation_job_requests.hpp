#pragma once
// The records through which the interface reports the jobs it runs itself: the request of
// create_generation_job and that of update_generation_job_record. Each is read from an object by
// camelCase key (null counts as absent, unknown keys are ignored) or from an array of all its
// values in declared order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velmora {

struct CreateGenerationJobDto {
  std::optional<std::string> job_id;
  std::string media_type;
  std::string provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> config_fingerprint;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::optional<std::string> external_task_id;
  std::optional<Json> poll_descriptor;
  std::optional<std::string> result_url;
  std::optional<std::string> error;
  std::optional<std::string> error_category;
  std::optional<std::string> network_route;
  std::optional<bool> resumable;

  static std::expected<CreateGenerationJobDto, std::string> read(const Json& value);
};

struct UpdateGenerationJobDto {
  std::string job_id;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::optional<std::string> external_task_id;
  std::optional<Json> poll_descriptor;
  std::optional<std::string> result;
  std::optional<std::string> result_url;
  std::optional<std::string> error;
  std::optional<std::string> error_category;
  std::optional<std::string> network_route;
  std::optional<bool> resumable;
  std::optional<std::int64_t> last_poll_at;
  std::optional<std::uint32_t> consecutive_network_errors;

  static std::expected<UpdateGenerationJobDto, std::string> read(const Json& value);
};

}  // namespace velmora
