#pragma once
// One row of ai_generation_jobs: the values a new row is inserted with, the row as the store reads
// it, and the reply form that every job command answers (all 20 members always present, in a
// fixed order, absent values as null).
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace velmora {

// The values of a new row; the insert applies the status check and the sanitizers to them.
struct NewGenerationJob {
  std::string job_id;
  std::string provider_id;
  std::string media_type;
  std::optional<std::string> model_id;
  std::optional<std::string> config_fingerprint;
  std::string status;
  std::string phase;
  bool resumable = false;
  std::optional<std::string> external_task_id;
  std::optional<std::string> poll_descriptor_json;  // JSON text; stored as validated compact text
  std::optional<std::string> result;
  std::optional<std::string> result_url;
  std::optional<std::string> error;
  std::optional<std::string> error_category;
  std::string network_route;
  std::uint32_t submit_attempts = 0;
};

// A stored row: the values it was inserted with (as sanitized and since updated), then what the
// store keeps besides.
struct GenerationJobRow : NewGenerationJob {
  std::uint32_t consecutive_network_errors = 0;
  std::optional<std::int64_t> last_poll_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct GenerationJobRecord {
  std::string job_id;
  std::string status;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::string media_type;
  std::string provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> config_fingerprint;
  std::string phase;
  std::optional<std::string> external_task_id;
  Json poll_descriptor;  // null when absent
  std::optional<std::string> result_url;
  std::optional<std::string> error_category;
  std::string network_route;
  std::uint32_t submit_attempts = 0;
  std::uint32_t consecutive_network_errors = 0;
  std::optional<std::int64_t> last_poll_at;
  bool resumable = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  Json to_json() const;
};

// Copies the row; the descriptor text becomes a JSON value (null when it does not parse).
GenerationJobRecord to_generation_job_record(const GenerationJobRow& row);

}  // namespace velmora
